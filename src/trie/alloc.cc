#include "trie/alloc.h"

#include <atomic>

#ifdef QUENBAR_TRIE_GENERAL_ALLOCATOR

namespace quenbar::trie::alloc {
size_t ChunkBytes() noexcept { return 0; }
struct ReleaseScope::Held {};
ReleaseScope::ReleaseScope() noexcept = default;
ReleaseScope::~ReleaseScope() = default;
size_t ReleaseScope::ReleaseFreePages() { return 0; }
struct detail::Ahead {};
FaultAheadScope::FaultAheadScope() = default;
FaultAheadScope::~FaultAheadScope() = default;
}  // namespace quenbar::trie::alloc

#else

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/platform/memory.h"
#include "common/platform/thread.h"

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

// A new chunk, or null when the system has no memory for one.
uint8_t* TryFreshChunk() noexcept {
  const platform::HugeBlock b = platform::AllocateHuge(kChunk);
  if (b.data == nullptr) return nullptr;
  chunk_bytes.fetch_add(kChunk, std::memory_order_relaxed);
  return static_cast<uint8_t*>(b.data);
}

// A new chunk; a failure is handled as operator new handles its own.
uint8_t* FreshChunk() {
  uint8_t* p;
  while ((p = TryFreshChunk()) == nullptr) platform::AllocationFailed();
  return p;
}

// Chunks taken and not carved go where ended threads leave theirs.
void LeaveChunks(std::span<uint8_t* const> chunks) {
  if (chunks.empty()) return;
  Leftovers& l = Shared();
  std::lock_guard lock(l.mu);
  for (uint8_t* p : chunks) l.ranges.emplace_back(p, p + kChunk);
  has_ranges.store(true, std::memory_order_relaxed);
}
}  // namespace

// The chunks a fault-ahead scope has taken and not yet handed out: the
// owning thread takes them from the system and queues them; the helper
// writes to their pages, first queued first; the owner carves them once
// written. The queue is a fixed array and the helper runs on a BareThread,
// so that the helper takes nothing from the C library's heap: its first
// allocation would get it an arena of address space the process keeps for
// good. Fields under mu, but `helper` and `started`, which only the owning
// thread touches.
struct detail::Ahead {
  std::mutex mu;
  std::condition_variable wake;     // the helper waits for a chunk to write, or for stop
  std::condition_variable written;  // the owner waits for the chunk being written
  uint8_t* queue[FaultAheadScope::kAhead];
  size_t count = 0;      // chunks queued
  size_t done = 0;       // the first `done` are written
  bool writing = false;  // the helper is writing queue[done]
  bool stop = false;
  platform::BareThread helper;
  enum { kIdle, kRunning, kFailed } started = kIdle;  // kFailed: chunks are taken as without a scope

  static void Run(void* self) { static_cast<Ahead*>(self)->Write(); }

  void Write() {
    // A huge page faults in whole on its first write; without one, each
    // ordinary page needs a write of its own.
    constexpr size_t kPage = 4096;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || done < count; });
      if (stop) return;
      // The owner takes only written chunks from the front and unwritten
      // ones from the back, and shifts the queue under the lock, so the
      // chunk being written stays at index `done`.
      volatile uint8_t* p = queue[done];
      writing = true;
      lock.unlock();
      for (size_t at = 0; at < kChunk; at += kPage) p[at] = 0;
      lock.lock();
      writing = false;
      ++done;
      written.notify_one();
    }
  }

  // The first written chunk, or null. Under mu.
  uint8_t* TakeWritten() {
    if (done == 0) return nullptr;
    uint8_t* p = queue[0];
    std::copy(queue + 1, queue + count, queue);
    --count;
    --done;
    return p;
  }

  // The owning thread's next chunk: one faulted ahead when the helper got
  // to it, else a fresh one; then the queue is topped up to kAhead chunks.
  // Only the chunk the thread needs now may fail: when the system has no
  // memory for it, the chunks queued serve first, written or not, and a
  // chunk ahead that cannot be had is simply not queued. Nothing taken is
  // ever dropped on the way.
  uint8_t* Next() {
    if (started == kIdle) {
      started = helper.Start(&Run, this) ? kRunning : kFailed;
      // Room where the chunks left at the end go, made now: the scope's end
      // cannot fail, and may come when memory has run out.
      Leftovers& l = Shared();
      std::lock_guard lock(l.mu);
      l.ranges.reserve(l.ranges.size() + FaultAheadScope::kAhead);
    }
    if (started == kFailed) return FreshChunk();
    uint8_t* got;
    {
      std::lock_guard lock(mu);
      got = TakeWritten();
    }
    if (got == nullptr) got = TryFreshChunk();
    if (got == nullptr) got = TakeQueued();
    if (got == nullptr) got = FreshChunk();
    size_t queued;
    {
      std::lock_guard lock(mu);
      queued = count;
    }
    uint8_t* more[FaultAheadScope::kAhead];
    size_t n = 0;
    while (queued + n < FaultAheadScope::kAhead && (more[n] = TryFreshChunk()) != nullptr) ++n;
    if (n != 0) {
      {
        std::lock_guard lock(mu);
        std::copy(more, more + n, queue + count);
        count += n;
      }
      wake.notify_one();
    }
    return got;
  }

  // With no memory left: a queued chunk the helper is not writing (the
  // last), else the one it is writing, once written. Null when none is
  // queued.
  uint8_t* TakeQueued() {
    std::unique_lock lock(mu);
    if (count > done + (writing ? 1 : 0)) return queue[--count];
    written.wait(lock, [&] { return !writing; });
    return TakeWritten();
  }

  // Stops the helper; the chunks still queued join what ended threads
  // left.
  ~Ahead() {
    if (started == kRunning) {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      wake.notify_one();
      helper.Join();
    }
    // The structure built, what comes next may be the process's peak: the
    // chunks faulted for nothing are given back (they read as zeros when
    // carved again), like those a release scope gives back; the helper
    // writes a chunk whole before it looks again, so the others were never
    // written.
    for (size_t i = 0; i < done; ++i) platform::DiscardPages(queue[i], kChunk);
    LeaveChunks({queue, count});
  }
};

namespace {
thread_local detail::Ahead* tls_ahead = nullptr;

uint8_t* NewChunk(Chunk& c) {
  if (c.first) {
    c.first = false;
    chunk_bytes.fetch_add(kFirstChunk, std::memory_order_relaxed);
    return static_cast<uint8_t*>(::operator new(kFirstChunk, std::align_val_t{16}));
  }
  if (tls_ahead != nullptr) return tls_ahead->Next();
  return FreshChunk();
}
}  // namespace

FaultAheadScope::FaultAheadScope() : ahead_(std::make_unique<detail::Ahead>()) {
  if (tls_ahead != nullptr) common::Fatal("trie memory: fault-ahead scopes do not nest");
  tls_ahead = ahead_.get();
}

FaultAheadScope::~FaultAheadScope() {
  tls_ahead = nullptr;
  ahead_.reset();
}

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
    // The rest of the old chunk joins the free lists as one block, so that
    // every byte of a chunk is either in use or on a list, and a chunk whose
    // nodes are all freed can be given back whole.
    if (const size_t rest = c.next == nullptr ? 0 : static_cast<size_t>(c.end - c.next); rest >= 16) {
      auto* b = reinterpret_cast<FreeBlock*>(c.next);
      FreeBlock*& head = tls_lists.lists[rest / 16 - 1];
      b->next = head;
      head = b;
    }
    c.next = c.end = nullptr;
    if (!has_ranges.load(std::memory_order_relaxed) || !TakeRange(c)) {
      // Chunks live as long as the process, since blocks carved from them
      // may be in use anywhere.
      const size_t chunk = c.first ? kFirstChunk : kChunk;
      c.next = NewChunk(c);
      c.end = c.next + chunk;
    }
  }
  void* p = c.next;
  c.next += rounded;
  return p;
}

namespace {
// Memory goes back in whole huge pages, aligned: the chunks are backed by
// them, and giving back a part of one makes the kernel split it, which
// costs more than the commit that freed the nodes. A large trie's nodes
// fill whole chunks, which is what there is to give back.
constexpr uintptr_t kUnit = platform::kHugePage;

// Free bytes per huge page (still called pages below): an open-addressing
// table, as millions of blocks each add to one of a few hundred.
class PageBytes {
 public:
  PageBytes() : slots_(1024, Slot{kEmpty, 0}) {}
  // Adds free bytes to a page; its free bytes now.
  uint32_t Add(uintptr_t page, uint32_t bytes) {
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Slot& s = find(page);
    if (s.page == kEmpty) {
      s.page = page;
      ++used_;
    }
    return s.bytes += bytes;
  }
  // Whether every byte of the page is free.
  [[nodiscard]] bool Full(uintptr_t page) {
    const Slot& s = find(page);
    return s.page == page && s.bytes == kUnit;
  }

 private:
  static constexpr uintptr_t kEmpty = UINTPTR_MAX;
  struct Slot {
    uintptr_t page;
    uint32_t bytes;
  };
  Slot& find(uintptr_t page) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = (page * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
      if (slots_[i].page == page || slots_[i].page == kEmpty) return slots_[i];
    }
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, {kEmpty, 0});
    for (const Slot& s : old) {
      if (s.page != kEmpty) find(s.page) = s;
    }
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};
}  // namespace

struct ReleaseScope::Held {
  std::vector<uintptr_t> looked[kClasses];  // blocks looked at, off the lists
  PageBytes free;                           // their bytes per huge page
  // Released pages, kept from reuse until the scope ends: a block carved
  // there anew and freed could be taken for one of the blocks looked at.
  std::vector<std::pair<uint8_t*, uint8_t*>> released;
};

ReleaseScope::ReleaseScope() noexcept {
  for (size_t cls = 0; cls < kClasses; ++cls) saved_[cls] = std::exchange(tls_lists.lists[cls], nullptr);
}

ReleaseScope::~ReleaseScope() {
  // Back on the lists: the blocks freed since the last look, those looked
  // at that lie on no page given back, then the ones set aside. (The part
  // of a block straddling a page given back and a kept one is lost to the
  // pool; only blocks of a small first chunk can straddle.)
  for (size_t cls = 0; cls < kClasses; ++cls) {
    const uintptr_t size = (cls + 1) * 16;
    FreeBlock** link = &tls_lists.lists[cls];
    if (saved_[cls] == nullptr && held_ == nullptr) continue;  // nothing to append
    while (*link != nullptr) link = &(*link)->next;
    if (held_ != nullptr) {
      for (uintptr_t a : held_->looked[cls]) {
        if (held_->free.Full(a / kUnit) || held_->free.Full((a + size - 1) / kUnit)) continue;
        *link = reinterpret_cast<FreeBlock*>(a);
        link = &(*link)->next;
      }
    }
    *link = saved_[cls];
  }
  if (held_ == nullptr || held_->released.empty()) return;
  Leftovers& l = Shared();
  std::lock_guard lock(l.mu);
  l.ranges.insert(l.ranges.end(), held_->released.begin(), held_->released.end());
  has_ranges.store(true, std::memory_order_relaxed);
}

size_t ReleaseScope::ReleaseFreePages() {
  if (held_ == nullptr) {
    // The first time, the older blocks are looked at too (once): a chunk
    // whose nodes were freed partly before the scope began and partly
    // within it is free all the same.
    held_ = std::make_unique<Held>();
    for (size_t cls = 0; cls < kClasses; ++cls) {
      FreeBlock** link = &tls_lists.lists[cls];
      while (*link != nullptr) link = &(*link)->next;
      *link = std::exchange(saved_[cls], nullptr);
    }
  }
  // The blocks freed since the last look leave the lists for the scope's
  // hold; each adds its bytes to the huge pages it lies on (a block from a
  // small first chunk may straddle two), and a page whose every byte is
  // now free goes back.
  std::vector<uintptr_t> pages;
  auto add = [&](uintptr_t page, uintptr_t bytes) {
    if (held_->free.Add(page, static_cast<uint32_t>(bytes)) == kUnit) pages.push_back(page);
  };
  for (size_t cls = 0; cls < kClasses; ++cls) {
    const uintptr_t size = (cls + 1) * 16;
    for (FreeBlock* b = std::exchange(tls_lists.lists[cls], nullptr); b != nullptr; b = b->next) {
      const auto a = reinterpret_cast<uintptr_t>(b);
      held_->looked[cls].push_back(a);
      const uintptr_t split = std::min(a + size, (a / kUnit + 1) * kUnit);
      add(a / kUnit, split - a);
      if (split < a + size) add(split / kUnit, a + size - split);
    }
  }
  if (pages.empty()) return 0;
  // Runs of neighbouring pages go back together, and become chunk ends
  // that any thread may carve again when the scope ends.
  std::sort(pages.begin(), pages.end());
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
    auto* begin = reinterpret_cast<uint8_t*>(pages[i] * kUnit);
    const size_t bytes = (j - i) * kUnit;
    platform::DiscardPages(begin, bytes);
    held_->released.emplace_back(begin, begin + bytes);
    i = j;
  }
  return pages.size() * kUnit;
}

}  // namespace quenbar::trie::alloc

#endif
