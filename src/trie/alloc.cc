#include "trie/alloc.h"

#include <atomic>

#ifdef QUENBAR_TRIE_GENERAL_ALLOCATOR

namespace quenbar::trie::alloc {
size_t ChunkBytes() noexcept { return 0; }
}  // namespace quenbar::trie::alloc

#else

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/platform/memory.h"

namespace quenbar::trie::alloc {

namespace {
// A thread's first chunk is small (most threads make few nodes); later ones
// are 2 MiB, aligned so that the kernel can back each with one huge page:
// building a large trie then takes one page fault per 2 MiB instead of 512.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kChunk = platform::kHugePage;

constinit std::atomic<size_t> chunk_bytes{0};

struct Chunk {
  uint8_t* next = nullptr;
  uint8_t* end = nullptr;
  bool first = true;
};
thread_local Chunk tls_chunk;

// What ended threads left: the unused ends of their chunks, each with room
// for a block of any class, and their free lists, whole. Immortal, since
// threads (the main thread among them) end while static objects are being
// destroyed.
struct Leftovers {
  std::mutex mu;
  std::vector<std::pair<uint8_t*, uint8_t*>> ranges;
  std::vector<FreeBlock*> lists[kClasses];
};
Leftovers& Shared() {
  static Leftovers* const leftovers = new Leftovers;
  return *leftovers;
}
// Whether Leftovers holds a chunk end, or a list of a class: read without
// the lock, so that a thread takes the lock only when there is something.
constinit std::atomic<bool> has_ranges{false};
constinit std::atomic<bool> has_list[kClasses] = {};

// Gives the thread's chunk rest and free lists to Leftovers.
struct ThreadEnd {
  bool armed = false;
  ~ThreadEnd() {
    Chunk& c = tls_chunk;
    Leftovers& l = Shared();
    std::lock_guard lock(l.mu);
    if (c.next != nullptr && static_cast<size_t>(c.end - c.next) >= kMaxPooled) {
      l.ranges.emplace_back(c.next, c.end);
      has_ranges.store(true, std::memory_order_relaxed);
    }
    c.next = c.end = nullptr;
    for (size_t cls = 0; cls < kClasses; ++cls) {
      if (FreeBlock* head = std::exchange(tls_lists.lists[cls], nullptr)) {
        l.lists[cls].push_back(head);
        has_list[cls].store(true, std::memory_order_relaxed);
      }
    }
  }
};
thread_local ThreadEnd tls_end;

// A list of class `cls` an ended thread left: its first block, the rest
// becoming the calling thread's list (which is empty). Null when there is
// none.
void* TakeList(size_t cls) {
  Leftovers& l = Shared();
  std::lock_guard lock(l.mu);
  if (l.lists[cls].empty()) return nullptr;
  FreeBlock* taken = l.lists[cls].back();
  l.lists[cls].pop_back();
  has_list[cls].store(!l.lists[cls].empty(), std::memory_order_relaxed);
  tls_lists.lists[cls] = taken->next;
  return taken;
}

// A chunk end an ended thread left becomes the calling thread's chunk (the
// old one's last bytes are left unused, as when a chunk runs out). False
// when there is none.
bool TakeRange(Chunk& c) {
  Leftovers& l = Shared();
  std::lock_guard lock(l.mu);
  if (l.ranges.empty()) return false;
  std::tie(c.next, c.end) = l.ranges.back();
  l.ranges.pop_back();
  has_ranges.store(!l.ranges.empty(), std::memory_order_relaxed);
  return true;
}

uint8_t* NewChunk(Chunk& c) {
  if (c.first) {
    c.first = false;
    chunk_bytes.fetch_add(kFirstChunk, std::memory_order_relaxed);
    return static_cast<uint8_t*>(::operator new(kFirstChunk, std::align_val_t{16}));
  }
  platform::HugeBlock b;
  while ((b = platform::AllocateHuge(kChunk)).data == nullptr) platform::AllocationFailed();
  chunk_bytes.fetch_add(kChunk, std::memory_order_relaxed);
  return static_cast<uint8_t*>(b.data);
}
}  // namespace

size_t ChunkBytes() noexcept { return chunk_bytes.load(std::memory_order_relaxed); }

void Arm() noexcept {
  // The first use of the thread's ThreadEnd registers its destructor.
  tls_end.armed = true;
  tls_lists.armed = true;
}

void* AllocateSlow(size_t size) {
  const size_t cls = (size - 1) / 16;
  if (!tls_lists.armed) Arm();
  if (has_list[cls].load(std::memory_order_relaxed)) {
    if (void* b = TakeList(cls)) return b;
  }
  const size_t rounded = (size + 15) / 16 * 16;
  Chunk& c = tls_chunk;
  if (c.next == nullptr || static_cast<size_t>(c.end - c.next) < rounded) {
    if (!has_ranges.load(std::memory_order_relaxed) || !TakeRange(c)) {
      // The rest of the old chunk is left unused; chunks live as long as
      // the process, since blocks carved from them may be in use anywhere.
      const size_t chunk = c.first ? kFirstChunk : kChunk;
      c.next = NewChunk(c);
      c.end = c.next + chunk;
    }
  }
  void* p = c.next;
  c.next += rounded;
  return p;
}

}  // namespace quenbar::trie::alloc

#endif
