#include "common/platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace quenbar::platform {

HugeBlock AllocateHuge(size_t size) noexcept {
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) return {nullptr, 0};
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: failure changes nothing
  return {p, rounded};
}

void DiscardPages(void* p, size_t size) noexcept {
  (void)::madvise(p, size, MADV_DONTNEED);  // advice: on failure the pages merely stay
}

void ReleaseFreeHeap() noexcept { (void)::malloc_trim(0); }

void AllocationFailed() {
  std::new_handler handler = std::get_new_handler();
  if (handler == nullptr) throw std::bad_alloc();
  handler();
}

}  // namespace quenbar::platform
