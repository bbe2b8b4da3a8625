#include "common/workers/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/process.h"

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

// Spins until `done` holds; a pool that breaks the rule under test would
// otherwise hang the test instead of failing it.
template <class Pred>
bool WaitFor(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A background batch's indices go to the workers only when no other batch
// has any left. Every worker, and the batch's own caller, is first held
// inside a background index; then a batch with one index per worker is
// started and they are let go. Each worker must take one of that batch's
// indices next and holds it until all are taken, so a worker that took a
// background index instead shows in the count. Held by gates, not by time.
TEST(ParallelWorkers, BackgroundBatchWaitsForOtherBatches) {
  // The pool's own sizing; with no workers there is nothing to hand out.
  const size_t workers = std::min<size_t>(platform::UsableProcessors(), 16) - 1;
  constexpr size_t kBackground = 100'000;
  std::vector<std::atomic<uint8_t>> background(kBackground);
  std::atomic<bool> letBackgroundGo{false}, letForegroundGo{false};
  std::atomic<size_t> heldInBackground{0}, startedAfterLetGo{0}, foregroundStarted{0};
  const std::thread::id main = std::this_thread::get_id();
  std::thread::id owner;
  std::thread runner([&] {
    owner = std::this_thread::get_id();
    workers::ParallelForInBackground(kBackground, [&](size_t i) {
      background[i].fetch_add(1);
      const bool held = !letBackgroundGo.load();
      if (std::this_thread::get_id() == owner) {
        // Held too, so that the batch still has indices when the workers go.
        while (!letBackgroundGo.load()) std::this_thread::yield();
        return;
      }
      if (!held) {
        startedAfterLetGo.fetch_add(1);
        return;
      }
      heldInBackground.fetch_add(1);
      while (!letBackgroundGo.load()) std::this_thread::yield();
    });
  });
  ASSERT_TRUE(WaitFor([&] { return heldInBackground.load() == workers; }))
      << heldInBackground.load() << " of " << workers << " workers took a background index";

  std::vector<std::atomic<int>> seen(workers + 1);
  bool allTaken = true;
  size_t backgroundWhileQueued = 0;
  workers::ParallelFor(workers + 1, [&](size_t i) {
    seen[i].fetch_add(1);
    if (std::this_thread::get_id() == main) {
      // The caller takes its batch's first index once the batch is queued.
      letBackgroundGo.store(true);
      allTaken = WaitFor([&] { return foregroundStarted.load() == workers; });
      backgroundWhileQueued = startedAfterLetGo.load();
      letForegroundGo.store(true);
      return;
    }
    foregroundStarted.fetch_add(1);
    while (!letForegroundGo.load()) std::this_thread::yield();
  });
  runner.join();
  EXPECT_TRUE(allTaken) << foregroundStarted.load() << " of " << workers << " indices taken";
  EXPECT_EQ(backgroundWhileQueued, 0u);
  for (size_t i = 0; i <= workers; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  for (size_t i = 0; i < kBackground; ++i) ASSERT_EQ(background[i].load(), 1) << i;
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
