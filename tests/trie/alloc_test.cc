#include "trie/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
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
  struct Live {
    size_t size;
    uint8_t fill;
  };
  std::map<uint8_t*, Live> live;  // the model: what is allocated now
  std::mt19937_64 rng(20261214);
  auto check = [&] {
    uint8_t* end = nullptr;
    for (const auto& [p, b] : live) {
      ASSERT_TRUE(end == nullptr || p >= end) << "blocks overlap";
      for (size_t i = 0; i < b.size; ++i) ASSERT_EQ(p[i], b.fill) << "block overwritten";
      end = p + b.size;
    }
  };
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
    check();
    if (HasFatalFailure()) return;
  }
  while (!live.empty()) freeOne();
}

}  // namespace
}  // namespace quenbar::trie::alloc
