#include "common/platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

void* MapHuge(size_t size) noexcept {
  constexpr int kProt = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  // The kernel places a mapping of whole huge pages on a huge-page boundary
  // when it can; when it did not, one with room for the alignment is
  // mapped, and its ends beyond the aligned block are given back.
  void* p = ::mmap(nullptr, size, kProt, kFlags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (reinterpret_cast<uintptr_t>(p) % kHugePage != 0) {
    (void)::munmap(p, size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t span = size + kHugePage - page;
    void* q = ::mmap(nullptr, span, kProt, kFlags, -1, 0);
    if (q == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(q);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned != start) (void)::munmap(q, aligned - start);
    if (const uintptr_t end = start + span; end != aligned + size) {
      (void)::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    }
    p = reinterpret_cast<void*>(aligned);
  }
  (void)::madvise(p, size, MADV_HUGEPAGE);  // a hint: failure changes nothing
  return p;
}

void UnmapHuge(void* p, size_t size) noexcept { (void)::munmap(p, size); }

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
