#include "trie/alloc.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <cstdint>
#include <new>

#include "common/platform/memory.h"

namespace quenbar::trie::alloc {

namespace {
// A thread's first chunk is small (most threads make few nodes); later ones
// are 2 MiB, aligned so that the kernel can back each with one huge page:
// building a large trie then takes one page fault per 2 MiB instead of 512.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kChunk = platform::kHugePage;

struct Chunk {
  uint8_t* next = nullptr;
  uint8_t* end = nullptr;
  bool first = true;
};
thread_local Chunk tls_chunk;

uint8_t* NewChunk(Chunk& c) {
  if (c.first) {
    c.first = false;
    return static_cast<uint8_t*>(::operator new(kFirstChunk, std::align_val_t{16}));
  }
  platform::HugeBlock b;
  while ((b = platform::AllocateHuge(kChunk)).data == nullptr) platform::AllocationFailed();
  return static_cast<uint8_t*>(b.data);
}
}  // namespace

void* AllocateSlow(size_t size) {
  size_t rounded = (size + 15) / 16 * 16;
  Chunk& c = tls_chunk;
  if (c.next == nullptr || static_cast<size_t>(c.end - c.next) < rounded) {
    // The rest of the old chunk is left unused; chunks live as long as the
    // process, since blocks carved from them may be in use anywhere.
    size_t size = c.first ? kFirstChunk : kChunk;
    c.next = NewChunk(c);
    c.end = c.next + size;
  }
  void* p = c.next;
  c.next += rounded;
  return p;
}

}  // namespace quenbar::trie::alloc

#endif
