#include "common/bloomfilter/bloomfilter.h"

#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace quenbar::bloomfilter {
namespace {

// Added keys come from one stream and probes from a disjoint one (odd and
// even values), so every positive probe is a false positive.
double measuredRate(Filter& f, uint64_t added, uint64_t probes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < added; ++i) f.Add(rng() | 1);
  uint64_t positives = 0;
  for (uint64_t i = 0; i < probes; ++i) positives += f.Contains(rng() & ~uint64_t{1}) ? 1 : 0;
  return static_cast<double>(positives) / static_cast<double>(probes);
}

TEST(BloomFilter, FalsePositiveRateMeetsItsTarget) {
  struct Case {
    const char* name;
    double target;
    uint64_t items;
  };
  const Case cases[] = {
      {"snapshot layers", 0.02, 99864},
      {"tight", 0.001, 20000},
      {"loose", 0.1, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The usual sizing: m = ceil(n ln p / ln(1 / 2^ln 2)), k = round(m / n ln 2).
    double m = std::ceil(static_cast<double>(c.items) * std::log(c.target) / std::log(1 / std::pow(2, std::log(2))));
    double k = std::round(m / static_cast<double>(c.items) * std::log(2));
    Filter f(static_cast<uint64_t>(m), static_cast<uint64_t>(k));
    double rate = measuredRate(f, c.items, 400000, 7);
    // A filter that ignored some of its bits or functions would miss the
    // target by far; a sound one lands within sampling noise of it.
    EXPECT_LT(rate, c.target * 1.2) << "rate " << rate;
    EXPECT_GT(rate, c.target * 0.5) << "rate " << rate;
  }
}

TEST(BloomFilter, AddedKeysAreAlwaysFound) {
  Filter f(813129, 6);
  std::mt19937_64 rng(1);
  std::vector<uint64_t> keys(50000);
  for (auto& k : keys) {
    k = rng();
    f.Add(k);
  }
  for (uint64_t k : {uint64_t{0}, ~uint64_t{0}}) f.Add(k);
  for (uint64_t k : keys) ASSERT_TRUE(f.Contains(k)) << k;
  EXPECT_TRUE(f.Contains(0));
  EXPECT_TRUE(f.Contains(~uint64_t{0}));
  EXPECT_EQ(f.N(), 50002u);
  EXPECT_EQ(f.K(), 6u);
  EXPECT_EQ(f.M(), 813129u);
}

TEST(BloomFilter, CopyAnswersLikeItsOriginalAndGrowsApart) {
  Filter a(4096, 3);
  for (uint64_t i = 0; i < 300; ++i) a.Add(i * 0x9e3779b97f4a7c15ULL);
  Filter b = a;
  // The same hash keys: the same answer for every probe, members or not.
  for (uint64_t i = 0; i < 20000; ++i) ASSERT_EQ(a.Contains(i * 31 + 5), b.Contains(i * 31 + 5)) << i;
  b.Add(123456789);
  EXPECT_TRUE(b.Contains(123456789));
  EXPECT_EQ(a.N() + 1, b.N());

  // Two filters made apart draw their own hash keys: with a handful of keys
  // in a small filter their false positives differ.
  Filter c(4096, 3), d(4096, 3);
  for (uint64_t i = 0; i < 300; ++i) {
    c.Add(i);
    d.Add(i);
  }
  int differ = 0;
  for (uint64_t i = 1000; i < 21000; ++i) differ += c.Contains(i) != d.Contains(i) ? 1 : 0;
  EXPECT_GT(differ, 0);
}

TEST(BloomFilter, NeedsBitsAndFunctions) {
  EXPECT_EXIT(Filter(0, 6), testing::ExitedWithCode(2), "bloom filter needs bits and functions");
  EXPECT_EXIT(Filter(64, 0), testing::ExitedWithCode(2), "bloom filter needs bits and functions");
}

}  // namespace
}  // namespace quenbar::bloomfilter
