// Run with the argument "metrics", which switches collection on for the
// whole process (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <memory>

#include "common/types.h"
#include "metrics/metrics.h"
#include "trie/utils/verkle.h"

namespace quenbar::utils {
namespace {

// A missing or non-gauge metric fails the expectation and returns -1, so the comparisons that
// follow fail instead of crashing.
int64_t GaugeValue(const char* name) {
  auto g = std::dynamic_pointer_cast<metrics::Gauge>(metrics::DefaultRegistry().Get(name));
  EXPECT_NE(g, nullptr) << name;
  return g ? g->Snapshot().Value() : -1;
}

TEST(PointCacheMetrics, MissThenHit) {
  ASSERT_TRUE(metrics::Enabled());
  PointCache cache(8);
  common::Address a;
  a[19] = 1;
  const Point first = cache.Get(a.View());
  // The first lookup of an address is a miss; repeating it is a hit that returns the same point.
  EXPECT_EQ(GaugeValue("trie/verkle/cache/miss"), 1);
  EXPECT_EQ(GaugeValue("trie/verkle/cache/hit"), 0);
  EXPECT_EQ(cache.Get(a.View()), first);
  EXPECT_EQ(GaugeValue("trie/verkle/cache/miss"), 1);
  EXPECT_EQ(GaugeValue("trie/verkle/cache/hit"), 1);
  (void)cache.GetStem(a.View());
  // GetStem on an address already cached counts as another hit.
  EXPECT_EQ(GaugeValue("trie/verkle/cache/hit"), 2);
}

}  // namespace
}  // namespace quenbar::utils
