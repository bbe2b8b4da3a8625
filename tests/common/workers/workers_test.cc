#include "common/workers/workers.h"

#include <atomic>
#include <stdexcept>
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
