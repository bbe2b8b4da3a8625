#include "trie/alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace quenbar::trie::alloc {
namespace {

// The largest block the pool serves (kMaxPooled, which sanitizer builds do
// not declare).
constexpr size_t kLargestPooled = 512;

// Runs `fn` on a thread of its own that ends before this returns.
template <class Fn>
void OnEndingThread(Fn&& fn) {
  std::thread t(std::forward<Fn>(fn));
  t.join();
}

// The model of the random tests: what is allocated now, each block filled
// with one byte.
struct Live {
  size_t size;
  uint8_t fill;
};
using LiveBlocks = std::map<uint8_t*, Live>;

// Every live block keeps its bytes and no two overlap.
void ExpectIntact(const LiveBlocks& live) {
  uint8_t* end = nullptr;
  for (const auto& [p, b] : live) {
    ASSERT_TRUE(end == nullptr || p >= end) << "blocks overlap";
    for (size_t i = 0; i < b.size; ++i) ASSERT_EQ(p[i], b.fill) << "block overwritten";
    end = p + b.size;
  }
}

TEST(NodeMemoryThreads, EndingThreadsLeaveTheirMemoryToOthers) {
  if (!kPooled) GTEST_SKIP() << "sanitizer builds use the general allocator";
  // Each thread makes a node the main thread frees later, and one it frees
  // itself, then ends: what it did not use of its chunk, and its free list,
  // must serve the next thread instead of a new chunk each time.
  auto threads = [](int n) {
    std::vector<void*> kept;
    for (int i = 0; i < n; ++i) {
      OnEndingThread([&] {
        kept.push_back(Allocate(64));
        Free(Allocate(100), 100);
      });
    }
    for (void* p : kept) Free(p, 64);
  };
  threads(4);
  const size_t before = ChunkBytes();
  threads(500);
  // 500 first chunks of 64 KiB would be 31 MiB; the threads need under
  // 100 KiB together.
  EXPECT_LE(ChunkBytes() - before, size_t{1} << 20);
}

TEST(NodeMemoryThreads, BlocksStayApartAcrossEndingThreads) {
  // Random allocations and frees, on threads that end one after another, of
  // blocks of every size class (and some above them): every live block keeps
  // the bytes written into it, and no two live blocks overlap. A block handed
  // out twice, by a thread and by what an ended thread left, shows here.
  LiveBlocks live;
  std::mt19937_64 rng(20261214);
  auto freeOne = [&] {
    auto it = std::next(live.begin(), static_cast<ptrdiff_t>(rng() % live.size()));
    Free(it->first, it->second.size);
    live.erase(it);
  };
  for (int round = 0; round < 150; ++round) {
    OnEndingThread([&] {
      const int ops = static_cast<int>(rng() % 64);
      for (int i = 0; i < ops; ++i) {
        if (!live.empty() && rng() % 3 == 0) {
          freeOne();
          continue;
        }
        const size_t size = 1 + rng() % (rng() % 8 == 0 ? 700 : kLargestPooled);
        auto* p = static_cast<uint8_t*>(Allocate(size));
        const auto fill = static_cast<uint8_t>(rng());
        std::memset(p, fill, size);
        live[p] = {size, fill};
      }
    });
    ExpectIntact(live);
    if (HasFatalFailure()) return;
  }
  while (!live.empty()) freeOne();
}

// Random allocations and frees of blocks of every size class, on one
// thread, through several fault-ahead scopes in a row and between them:
// every live block keeps its bytes and no two overlap (a chunk handed out
// twice, or one the helper wrote to while blocks lived in it, shows here),
// and the chunks taken stay within what the blocks need plus the few
// faulted ahead, which, left when a scope ends, serve the blocks after it.
TEST(NodeMemoryThreads, FaultAheadScopesKeepBlocksApartAndLoseNoChunk) {
  OnEndingThread([] {
    // Live blocks in a list, for picking one at random in constant time.
    std::vector<std::pair<uint8_t*, Live>> live;
    std::mt19937_64 rng(20261215);
    size_t liveBytes = 0, mostLive = 0;
    auto rounded = [](size_t size) { return (size + 15) / 16 * 16; };
    auto allocate = [&] {
      const size_t size = 1 + rng() % kLargestPooled;
      auto* p = static_cast<uint8_t*>(Allocate(size));
      const auto fill = static_cast<uint8_t>(rng() | 1);
      std::memset(p, fill, size);
      live.push_back({p, {size, fill}});
      liveBytes += rounded(size);
      mostLive = std::max(mostLive, liveBytes);
    };
    auto freeOne = [&] {
      const size_t i = rng() % live.size();
      Free(live[i].first, live[i].second.size);
      liveBytes -= rounded(live[i].second.size);
      live[i] = live.back();
      live.pop_back();
    };
    const size_t before = ChunkBytes();
    for (int round = 0; round < 6; ++round) {
      // Mostly growing, as a trie being built does: several chunks a round.
      auto ops = [&](int n) {
        for (int i = 0; i < n; ++i) {
          if (live.empty() || rng() % 4 != 0) {
            allocate();
          } else {
            freeOne();
          }
        }
      };
      {
        FaultAheadScope scope;
        ops(30000);
      }
      ops(10000);  // after the scope: chunks left by it are carved first
      ExpectIntact(LiveBlocks(live.begin(), live.end()));
      if (testing::Test::HasFatalFailure()) return;
    }
    if (kPooled) {
      // What the blocks needed at most, the unused ends of their chunks
      // (under one block's room each), the small first chunk, and the
      // chunks faulted ahead by the last scope.
      constexpr size_t kChunk = size_t{2} << 20;
      const size_t chunks = mostLive / (kChunk - kLargestPooled) + 1;
      EXPECT_LE(ChunkBytes() - before, (chunks + FaultAheadScope::kAhead + 1) * kChunk + (size_t{64} << 10))
          << "most live " << mostLive;
    }
    while (!live.empty()) freeOne();
  });
}

TEST(NodeMemoryThreads, FaultAheadScopeTakesNothingUntilAChunkIsNeeded) {
  if (!kPooled) GTEST_SKIP() << "sanitizer builds use the general allocator";
  OnEndingThread([] {
    Free(Allocate(64), 64);  // the thread's first chunk
    const size_t before = ChunkBytes();
    {
      FaultAheadScope scope;
      for (int i = 0; i < 1000; ++i) Free(Allocate(64), 64);
    }
    EXPECT_EQ(ChunkBytes(), before);
  });
}

// How 256-byte nodes fill an address space that runs out: made in a child
// process, so that its limit touches nothing else.
struct Filled {
  size_t inScope = 0;  // nodes made inside the scope
  size_t total = 0;    // nodes made before memory ran out for good
};
enum class Scope {
  kNone,         // no scope
  kWhole,        // a scope until memory runs out, then on without one
  kFirstPart,    // a scope over the first `scoped` nodes, then on without one
};

// The address space the calling process has mapped.
size_t MappedBytes() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Makes nodes in a child whose address space may grow by `room`, until
// memory runs out (or `upTo` nodes); every node is written, as a trie's
// are. Stops the test process (exit 3) when the child fails to report.
Filled FillUnderLimit(size_t room, Scope scope, size_t scoped = 0) {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(3);
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(3);
  if (pid == 0) {
    ::close(fds[0]);
    const size_t mapped = MappedBytes();
    const rlimit limit{mapped + room, mapped + room};
    if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    Filled f;
    auto fill = [&](size_t upTo) {
      try {
        for (; f.total < upTo; ++f.total) std::memset(Allocate(256), 1, 256);
      } catch (const std::bad_alloc&) {
      }
    };
    if (scope == Scope::kNone) {
      fill(SIZE_MAX);
    } else {
      {
        FaultAheadScope s;
        fill(scope == Scope::kWhole ? SIZE_MAX : scoped);
        f.inScope = f.total;
      }
      fill(SIZE_MAX);
    }
    ::_exit(::write(fds[1], &f, sizeof f) == sizeof f ? 0 : 3);
  }
  ::close(fds[1]);
  Filled f;
  const bool got = ::read(fds[0], &f, sizeof f) == sizeof f;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(3);
  return f;
}

// Under an address-space limit, a fault-ahead scope fits as many nodes as
// no scope, and leaves as much room after it: its helper thread takes no
// heap arena (the C library reserves 64 MiB of address space for a
// thread's first allocation and keeps it) and keeps no stack once joined.
// When memory runs out, the chunks the scope took ahead are carved, none
// lost. Runs in a process of its own, started afresh: arenas that earlier
// threads of this one left would serve the helper without new room.
TEST(NodeMemoryThreads, FaultAheadScopeFitsAsMuchUnderAnAddressSpaceLimit) {
  if (!kPooled) GTEST_SKIP() << "sanitizer builds have no chunks (and their shadow memory needs no limit)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr size_t kRoom = size_t{192} << 20;
        constexpr size_t kPerChunk = (size_t{2} << 20) / 256;
        const Filled none = FillUnderLimit(kRoom, Scope::kNone);
        const Filled whole = FillUnderLimit(kRoom, Scope::kWhole);
        const Filled part = FillUnderLimit(kRoom, Scope::kFirstPart, none.total / 4);
        std::fprintf(stderr, "no scope %zu nodes; in a scope %zu, then %zu in all; a scope over a quarter, then %zu in all\n",
                     none.total, whole.inScope, whole.total, part.total);
        // While the scope lasts, the helper's small stack may cost a chunk;
        // after it, a chunk lost or room kept would cost at least one. A
        // chunk costs its own size of address space, so the nodes fill most
        // of the room (a chunk that took twice its size filled under half).
        const bool ok = none.total * 256 >= kRoom / 4 * 3 && whole.inScope + kPerChunk >= none.total &&
                        whole.total >= none.total && part.total >= none.total;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Takes every byte the process may still have: the address space up to
// what is mapped now, then what the heap holds free, down to its smallest
// blocks. Only in a child process.
void ExhaustMemory() {
  const size_t mapped = MappedBytes();
  const rlimit limit{mapped, mapped};
  if (mapped == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  for (size_t size = size_t{1} << 20; size >= 16; size /= 4) {
    while (std::malloc(size) != nullptr) {
    }
  }
}

[[noreturn]] void EndThreadAndScopeWhenMemoryHasRunOut() {
  std::set_new_handler(nullptr);
  ::mallopt(M_ARENA_MAX, 1);
  // A thread with a chunk and free blocks, waiting to end.
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, end = false;
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) Free(Allocate(48), 48);
    (void)Allocate(200);
    std::unique_lock lock(mu);
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return end; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  // Whole huge pages of nodes, freed and given back in a scope.
  constexpr size_t kNodes = 6 * (size_t{2} << 20) / 256;
  std::vector<void*> nodes(kNodes);
  for (void*& p : nodes) p = Allocate(256);
  size_t released = 0;
  {
    ReleaseScope scope;
    for (void* p : nodes) Free(p, 256);
    released = scope.ReleaseFreePages();
    if (released < 2 * (size_t{2} << 20)) std::_Exit(4);
    ExhaustMemory();
  }
  {
    std::lock_guard lock(mu);
    end = true;
  }
  cv.notify_all();
  t.join();
  // The pages given back are carved again, without new memory.
  try {
    for (size_t i = 0; i < released / 256; ++i) std::memset(Allocate(256), 1, 256);
  } catch (const std::bad_alloc&) {
    std::_Exit(5);
  }
  std::_Exit(0);
}

// What a thread leaves when it ends, and the pages a release scope gave
// back, go to the store the process shares at moments that must not fail:
// a thread's end, a scope's end, both maybe once memory has run out. With
// no new-handler (a library user's process), an allocation there ended the
// process in std::terminate. Here memory runs out before both, and the
// pages the scope gave back still serve nodes afterwards. In a process of
// its own, with one heap arena for all threads, so the ending thread has
// no arena with room of its own.
TEST(NodeMemoryThreads, ThreadAndScopeEndsTakeNoMemory) {
  if (!kPooled) GTEST_SKIP() << "sanitizer builds use the general allocator (and need no address-space limit)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndThreadAndScopeWhenMemoryHasRunOut(), testing::ExitedWithCode(0), "");
}

// Blocks freed in bursts within a release scope, with memory given back
// between the frees: live blocks keep their bytes (a page given back under
// one reads as zeros), and after the scope the pages given back are carved
// again without a block being handed out twice (a block left on a list
// from a page given back would be).
TEST(NodeMemory, GivingBackKeepsLiveBlocksAndCarvesThePagesAgain) {
  if (!kPooled) GTEST_SKIP() << "sanitizer builds use the general allocator";
  OnEndingThread([] {
    LiveBlocks live;
    std::mt19937_64 rng(35);
    auto allocate = [&](int n, size_t fixed = 0) {
      std::vector<uint8_t*> made;
      for (int i = 0; i < n; ++i) {
        const size_t size = fixed != 0 ? fixed : 1 + rng() % kLargestPooled;
        auto* p = static_cast<uint8_t*>(Allocate(size));
        const auto fill = static_cast<uint8_t>(rng() | 1);
        std::memset(p, fill, size);
        live[p] = {size, fill};
        made.push_back(p);
      }
      return made;
    };
    auto release = [&](uint8_t* p) {
      Free(p, live.at(p).size);
      live.erase(p);
    };
    // Blocks freed before the scope, among ones that stay.
    for (uint8_t* p : allocate(20000)) {
      if (rng() % 2 == 0) release(p);
    }
    size_t given = 0;
    {
      ReleaseScope scope;
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t*> made = allocate(40000);  // about 10 MiB: whole chunks
        // The first half keeps some blocks (its chunks stay); the second half
        // goes entirely, in two steps with memory given back between them.
        for (size_t i = 0; i < made.size(); ++i) {
          if (i < made.size() / 2 ? i % 97 != 0 : i % 2 == 0) release(made[i]);
        }
        given += scope.ReleaseFreePages();
        for (size_t i = made.size() / 2; i < made.size(); ++i) {
          if (i % 2 != 0) release(made[i]);
        }
        given += scope.ReleaseFreePages();
        ExpectIntact(live);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
    EXPECT_GE(given, size_t{4} << 21) << "whole chunks were freed";
    ExpectIntact(live);
    if (testing::Test::HasFatalFailure()) return;
    // Blocks of one size: more than its list holds, so that the rest is
    // carved, from the pages given back.
    constexpr size_t kAfter = 60000;
    const size_t before = ChunkBytes();
    (void)allocate(kAfter, kLargestPooled);
    ExpectIntact(live);
    // New chunks for what the pages given back did not hold, and one more
    // (the one in use when the scope ended, and chunk ends).
    EXPECT_LE(ChunkBytes() - before, kAfter * kLargestPooled - given + (size_t{2} << 21))
        << "the pages given back serve new blocks";
    while (!live.empty()) release(live.begin()->first);
  });
}

}  // namespace
}  // namespace quenbar::trie::alloc
