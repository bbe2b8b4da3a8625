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
#include <type_traits>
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
  bool promised = false;  // Leftovers has room for the chunk's rest when the thread ends
};
constinit thread_local Chunk tls_chunk;

using Range = std::pair<uint8_t*, uint8_t*>;

// What ended threads left: the unused ends of their chunks, each with room
// for a block of any class, and their free lists, whole. It is given to
// where nothing may fail: a thread's end, a scope's end, both maybe when
// memory has run out. So it is made before the program runs and never
// destroyed (threads, the main thread among them, end while static objects
// are being destroyed), a list is chained through its own first block, and
// a chunk end goes into room promised for it beforehand, where a failure
// is the promiser's to handle. (The chunk ends are kept apart from their
// memory: a scope gives their pages back first, and writing into one would
// fault a page in again.)
struct Leftovers {
  std::mutex mu;
  FreeBlock* lists[kClasses] = {};  // each list's first block leads to the next list (NextList)
  Range* ranges = nullptr;          // `count` chunk ends in room for `capacity`
  size_t count = 0;
  size_t capacity = 0;
  size_t promised = 0;  // of the room beyond `count`, what is kept for chunk ends yet to come
};
static_assert(std::is_trivially_destructible_v<Leftovers>);
constinit Leftovers shared;

// The second word of a list's first block (every block has room for two):
// the next list of the same class in Leftovers.
FreeBlock*& NextList(FreeBlock* head) { return reinterpret_cast<FreeBlock**>(head)[1]; }

// Whether Leftovers holds a chunk end, or a list of a class: read without
// the lock, so that a thread takes the lock only when there is something.
constinit std::atomic<bool> has_ranges{false};
constinit std::atomic<bool> has_list[kClasses] = {};

// Keeps room in Leftovers for `n` more chunk ends, which the caller gives
// later (GiveRangeLocked) without allocating, or takes back. A failure is
// handled as operator new handles its own.
void Promise(size_t n) {
  std::lock_guard lock(shared.mu);
  if (const size_t need = shared.count + shared.promised + n; need > shared.capacity) {
    const size_t capacity = std::max(need, 2 * shared.capacity);
    auto* grown = static_cast<Range*>(::operator new(capacity * sizeof(Range)));
    std::copy(shared.ranges, shared.ranges + shared.count, grown);
    ::operator delete(shared.ranges);
    shared.ranges = grown;
    shared.capacity = capacity;
  }
  shared.promised += n;
}

// A chunk end into room promised for it. Under the lock.
void GiveRangeLocked(Range r) noexcept {
  shared.ranges[shared.count++] = r;
  --shared.promised;
  has_ranges.store(true, std::memory_order_relaxed);
}

// Gives the thread's chunk rest and free lists to Leftovers, when the
// thread ends.
void ThreadEnds(platform::ThreadEndHook*) noexcept {
  Chunk& c = tls_chunk;
  std::lock_guard lock(shared.mu);
  if (c.promised) {
    if (c.next != nullptr && static_cast<size_t>(c.end - c.next) >= kMaxPooled) {
      GiveRangeLocked({c.next, c.end});
    } else {
      --shared.promised;
    }
    c.promised = false;
  }
  c.next = c.end = nullptr;
  for (size_t cls = 0; cls < kClasses; ++cls) {
    if (FreeBlock* head = std::exchange(tls_lists.lists[cls], nullptr)) {
      NextList(head) = shared.lists[cls];
      shared.lists[cls] = head;
      has_list[cls].store(true, std::memory_order_relaxed);
    }
  }
  // Blocks freed later in the thread's end (by another object's end) arm
  // it again.
  tls_lists.armed = false;
}
constinit thread_local platform::ThreadEndHook tls_end{&ThreadEnds};

// A list of class `cls` an ended thread left: its first block, the rest
// becoming the calling thread's list (which is empty). Null when there is
// none.
void* TakeList(size_t cls) {
  std::lock_guard lock(shared.mu);
  FreeBlock* taken = shared.lists[cls];
  if (taken == nullptr) return nullptr;
  shared.lists[cls] = NextList(taken);
  has_list[cls].store(shared.lists[cls] != nullptr, std::memory_order_relaxed);
  tls_lists.lists[cls] = taken->next;
  return taken;
}

// A chunk end an ended thread left becomes the calling thread's chunk (the
// old one's last bytes are left unused, as when a chunk runs out). False
// when there is none.
bool TakeRange(Chunk& c) {
  std::lock_guard lock(shared.mu);
  if (shared.count == 0) return false;
  std::tie(c.next, c.end) = shared.ranges[--shared.count];
  has_ranges.store(shared.count != 0, std::memory_order_relaxed);
  return true;
}

// A new chunk, or null when the system has no memory for one. Mapped on
// its own: from the C library's aligned allocation a 2 MiB chunk took
// twice its address space.
uint8_t* TryFreshChunk() noexcept {
  void* p = platform::MapHuge(kChunk);
  if (p == nullptr) return nullptr;
  chunk_bytes.fetch_add(kChunk, std::memory_order_relaxed);
  return static_cast<uint8_t*>(p);
}

// A new chunk; a failure is handled as operator new handles its own.
uint8_t* FreshChunk() {
  uint8_t* p;
  while ((p = TryFreshChunk()) == nullptr) platform::AllocationFailed();
  return p;
}

// Chunks taken and not carved go where ended threads leave theirs, into
// the room promised for `promised` of them.
void LeaveChunks(std::span<uint8_t* const> chunks, size_t promised) noexcept {
  std::lock_guard lock(shared.mu);
  for (uint8_t* p : chunks) GiveRangeLocked({p, p + kChunk});
  shared.promised -= promised - chunks.size();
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
      // Room where the chunks left at the end go, kept now: the scope's end
      // cannot fail, and may come when memory has run out.
      Promise(FaultAheadScope::kAhead);
      started = helper.Start(&Run, this) ? kRunning : kFailed;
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
    if (started != kIdle) LeaveChunks({queue, count}, FaultAheadScope::kAhead);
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
  tls_lists.armed = true;
  platform::AtThreadEnd(tls_end);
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
    if (!c.promised) {
      // Room for the rest of the thread's chunk when it ends.
      Promise(1);
      c.promised = true;
    }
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
  PageBytes() : slots_(1024, Slot{kEmpty, 0, false}) {}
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
  // Marks a page (one whose every byte is free) as given back.
  void MarkReleased(uintptr_t page) { find(page).released = true; }
  // Whether the page was given back.
  [[nodiscard]] bool Released(uintptr_t page) {
    const Slot& s = find(page);
    return s.page == page && s.released;
  }

 private:
  static constexpr uintptr_t kEmpty = UINTPTR_MAX;
  struct Slot {
    uintptr_t page;
    uint32_t bytes;
    bool released;
  };
  Slot& find(uintptr_t page) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = (page * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
      if (slots_[i].page == page || slots_[i].page == kEmpty) return slots_[i];
    }
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, {kEmpty, 0, false});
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
  std::vector<Range> released;  // room promised in Leftovers for each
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
        if (held_->free.Released(a / kUnit) || held_->free.Released((a + size - 1) / kUnit)) continue;
        *link = reinterpret_cast<FreeBlock*>(a);
        link = &(*link)->next;
      }
    }
    *link = saved_[cls];
  }
  if (held_ == nullptr || held_->released.empty()) return;
  // Into the room promised as the pages went back: the scope's end
  // allocates nothing, and may come when memory has run out.
  std::lock_guard lock(shared.mu);
  for (const Range& r : held_->released) GiveRangeLocked(r);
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
  // that any thread may carve again when the scope ends. The room for them
  // is made first, so that a failure leaves every page as it was.
  std::sort(pages.begin(), pages.end());
  size_t runs = 1;
  for (size_t i = 1; i < pages.size(); ++i) runs += pages[i] != pages[i - 1] + 1 ? 1 : 0;
  held_->released.reserve(held_->released.size() + runs);
  Promise(runs);
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
    auto* begin = reinterpret_cast<uint8_t*>(pages[i] * kUnit);
    const size_t bytes = (j - i) * kUnit;
    platform::DiscardPages(begin, bytes);
    for (size_t k = i; k < j; ++k) held_->free.MarkReleased(pages[k]);
    held_->released.emplace_back(begin, begin + bytes);
    i = j;
  }
  return pages.size() * kUnit;
}

}  // namespace quenbar::trie::alloc

#endif
