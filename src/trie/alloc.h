// Memory for trie nodes: per-thread free lists of small blocks in 16-byte
// size classes, carved from 64 KiB chunks. A trie of a million entries
// allocates and frees millions of small nodes; the general allocator spends
// more time on them than the hashing does. `Allocator` offers the same
// blocks to the standard node-based containers that hold a million small
// entries beside such a trie (the world state's account objects and slots).
//
// A block freed on another thread than the one that allocated it joins the
// freeing thread's list. Chunks are never unmapped, and the memory of
// freed nodes is reused by later nodes for the life of the process. Their
// pages go back to the system in two cases only: a commit that frees a
// large trie gives back the huge pages its free blocks cover entirely
// (ReleaseScope), and a fault-ahead scope gives back the pages of the
// chunks it faulted in ahead and nobody carved (FaultAheadScope). Their
// addresses stay in the pool and are carved again later, reading as zeros.
// When a thread ends, the unused rest of its chunk and the blocks
// on its lists go to a store the process shares, and a thread whose chunk
// runs out takes from there before it asks for a new chunk: threads that
// come and go (one per batch, say) reuse the memory of those that ended.
//
// Sanitizer builds use the general allocator, so that the sanitizers see
// every node's lifetime.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "common/sanitizers.h"

#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
#define QUENBAR_TRIE_GENERAL_ALLOCATOR 1
#endif

namespace quenbar::trie::alloc {

// The bytes of all chunks taken from the system so far (0 in sanitizer
// builds): what the node memory holds, whatever is in use.
[[nodiscard]] size_t ChunkBytes() noexcept;

#ifdef QUENBAR_TRIE_GENERAL_ALLOCATOR
inline constexpr bool kPooled = false;
inline void* Allocate(size_t size) { return ::operator new(size); }
inline void Free(void* p, size_t) noexcept { ::operator delete(p); }
#else
inline constexpr bool kPooled = true;

// Blocks above this size come from the general allocator.
inline constexpr size_t kMaxPooled = 512;
inline constexpr size_t kClasses = kMaxPooled / 16;

void* AllocateSlow(size_t size);
// Makes sure the calling thread gives its memory back when it ends.
void Arm() noexcept;

struct FreeBlock {
  FreeBlock* next;
};

// Per-thread free lists, one per size class.
struct ThreadLists {
  FreeBlock* lists[kClasses] = {};
  bool armed = false;  // the thread's memory goes back when it ends
};
inline thread_local ThreadLists tls_lists;

inline void* Allocate(size_t size) {
  if (size > kMaxPooled) return ::operator new(size);
  size_t cls = (size - 1) / 16;
  FreeBlock*& head = tls_lists.lists[cls];
  if (FreeBlock* b = head; b != nullptr) {
    head = b->next;
    return b;
  }
  return AllocateSlow(size);
}

inline void Free(void* p, size_t size) noexcept {
  if (size > kMaxPooled) {
    ::operator delete(p);
    return;
  }
  // A thread that only frees (nodes made elsewhere) holds blocks too.
  if (!tls_lists.armed) [[unlikely]] Arm();
  auto* b = static_cast<FreeBlock*>(p);
  FreeBlock*& head = tls_lists.lists[(size - 1) / 16];
  b->next = head;
  head = b;
}
#endif

// Giving memory back while a thread frees a large structure. A scope sets
// the calling thread's free lists aside; each ReleaseFreePages takes the
// blocks freed since the last one off the lists (the first time, the ones
// set aside too, as a huge page may hold blocks freed before and after),
// holds them, and gives back every huge page they now cover entirely. Each
// block is thus walked once, however often memory is given back. When the
// scope ends, the blocks held go back on the lists, except those on pages
// given back, and those pages become free for any thread to carve. A scope
// that never gives back costs the setting aside, and at its end a walk of
// each class's list filled during the scope where blocks of that class
// were set aside (they go back behind the new ones). Ends on the thread
// that began it; scopes do not nest.
class ReleaseScope {
 public:
  ReleaseScope() noexcept;
  ~ReleaseScope();
  ReleaseScope(const ReleaseScope&) = delete;
  ReleaseScope& operator=(const ReleaseScope&) = delete;

  // Gives back to the system every huge page that the free blocks looked
  // at so far cover entirely; the bytes given back.
  size_t ReleaseFreePages();

 private:
  struct Held;
#ifndef QUENBAR_TRIE_GENERAL_ALLOCATOR
  FreeBlock* saved_[kClasses];  // the lists before the scope, until the first release
#endif
  std::unique_ptr<Held> held_;  // from the first release on (small tries never get there)
};

// Faulting in a thread's next chunks ahead of it. A thread building a
// large structure (a million-account trie) takes a fresh chunk every few
// thousand nodes, and its first write to each makes the kernel (on a
// virtual machine, the host too) clear a huge page: a third of the time of
// such a build. Within the scope the thread still takes its chunks from
// the general allocator itself, so they come from where they always would;
// a helper thread the scope owns writes to the pages of the next few while
// the thread carves the current one. A chunk the helper has not finished is
// not waited for: the thread takes another and faults it itself. At most
// kAhead chunks are taken and not yet carved at any time; those left when
// the scope ends have the pages the helper wrote given back, join what
// ended threads left, and serve the next chunk any thread needs. Only the
// chunk the thread needs now can fail for lack of memory, and only once
// the chunks queued are used up: one ahead that the system refuses is not
// queued. The helper starts when the thread needs its first chunk in the
// scope, on a stack of its own that goes when the scope ends, and takes
// nothing from the general heap (which would keep an arena of address
// space for it for good), so the scope leaves the process's address space
// as it found it. If the helper cannot start, chunks are taken as without
// a scope. Ends on the thread that began it; scopes do not nest. Sanitizer
// builds have no chunks, and the scope does nothing there.
namespace detail {
struct Ahead;
}  // namespace detail
class FaultAheadScope {
 public:
  // Chunks faulted ahead at most: with one helper faulting a chunk in a few
  // milliseconds and the thread carving one in about ten, two are enough to
  // keep up; a third covers a burst.
  static constexpr size_t kAhead = 3;

  FaultAheadScope();
  ~FaultAheadScope();
  FaultAheadScope(const FaultAheadScope&) = delete;
  FaultAheadScope& operator=(const FaultAheadScope&) = delete;

 private:
  std::unique_ptr<detail::Ahead> ahead_;
};

// A standard allocator over these blocks. Stateless, so every instance is
// equal and containers may exchange nodes; sizes above the pooled ones (a
// hash table's bucket array) go to the general allocator. Memory a
// container frees stays in its thread's lists, for later nodes and entries.
template <class T>
struct Allocator {
  static_assert(alignof(T) <= 16, "blocks are 16-byte aligned");
  using value_type = T;
  using is_always_equal = std::true_type;

  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  [[nodiscard]] T* allocate(size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { Free(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quenbar::trie::alloc
