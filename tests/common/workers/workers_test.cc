#include "common/workers/workers.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quenbar::workers {
namespace {

TEST(ParallelWorkers, RunEveryIndexOnce) {
  for (size_t n : {1u, 16u, 100u}) {
    std::vector<std::atomic<int>> seen(n);
    workers::ParallelFor(n, [&](size_t i) { seen[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " " << i;
  }
  // A batch started from inside a batch finishes too.
  std::atomic<int> inner{0};
  workers::ParallelFor(16, [&](size_t) { workers::ParallelFor(16, [&](size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 256);
}

// A background batch's indices go to the workers only when no other batch
// has any left: while a batch started later is handed out, the workers take
// none of the background batch's (its own caller goes on with it). Counted
// by the workers' starts, not by time; with no workers there is nothing to
// count. Both batches still run every index once.
TEST(ParallelWorkers, BackgroundBatchWaitsForOtherBatches) {
  constexpr size_t kBackground = 200'000, kForeground = 2000;
  std::vector<std::atomic<uint8_t>> background(kBackground);
  std::atomic<bool> stop{false};
  std::atomic<size_t> started{0}, startedByWorkers{0};
  std::thread::id owner;
  std::thread runner([&] {
    owner = std::this_thread::get_id();
    workers::ParallelForInBackground(kBackground, [&](size_t i) {
      background[i].fetch_add(1);
      started.fetch_add(1);
      if (std::this_thread::get_id() != owner) startedByWorkers.fetch_add(1);
      if (stop.load()) return;
      // Long enough that the pool's lock is mostly free for the batch below.
      volatile uint64_t spin = i;
      for (int k = 0; k < 2000; ++k) spin = spin * 31 + k;
    });
  });
  while (started.load() < 1000) std::this_thread::yield();
  std::vector<std::atomic<int>> seen(kForeground);
  const size_t before = startedByWorkers.load();
  size_t during = 0;
  workers::ParallelFor(kForeground, [&](size_t i) {
    seen[i].fetch_add(1);
    volatile uint64_t spin = i;
    for (int k = 0; k < 2000; ++k) spin = spin * 31 + k;
    // The last index is handed out last.
    if (i + 1 == kForeground) during = startedByWorkers.load() - before;
  });
  stop.store(true);
  runner.join();
  for (size_t i = 0; i < kForeground; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  for (size_t i = 0; i < kBackground; ++i) ASSERT_EQ(background[i].load(), 1) << i;
  // Only the workers that took a background index between the count above
  // and the batch's start; without the priority, most of the workers' turns.
  EXPECT_LT(during, kForeground / 10);
}

// The pool's threads live for the process: a child forked while one of them
// held the pool's lock would wait for it for ever. The child runs the test
// anew in a fresh process instead.
TEST(ParallelWorkersDeathTest, FailureInAWorkerStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(workers::ParallelFor(16,
                          [](size_t i) {
                            if (i == 9) throw std::runtime_error("slot 9 broke");
                          }),
              ::testing::ExitedWithCode(2), "trie: hashing worker failed: slot 9 broke");
}

}  // namespace
}  // namespace quenbar::workers
