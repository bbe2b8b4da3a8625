/*
 * Checks SafeAdd and SafeMul, which return the wrapped 64-bit result paired with a carry or
 * overflow flag, and the big-integer helpers BigPow, BigMax, BigMin, MaxBig256 and MaxBig63.
 */
#include <gtest/gtest.h>

#include "common/math/math.h"

namespace quenbar::math {
namespace {

TEST(SafeArithmetic, CarryAndOverflow) {
  struct Case {
    uint64_t x, y;
    uint64_t sum;
    bool carry;
    uint64_t product;
    bool overflow;
  };
  // (2^64-1)^2 = 2^128 - 2^65 + 1, which wraps to 1 with overflow. (2^32-1)(2^32+1) = 2^64-1 fits
  // exactly.
  const Case cases[] = {
      {0, 0, 0, false, 0, false},
      {UINT64_MAX, 1, 0, true, UINT64_MAX, false},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1, true, 1, true},
      {1ULL << 32, 1ULL << 32, 1ULL << 33, false, 0, true},
      {(1ULL << 32) - 1, (1ULL << 32) + 1, 1ULL << 33, false, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeAdd(c.x, c.y), std::make_pair(c.sum, c.carry)) << c.x << "+" << c.y;
    EXPECT_EQ(SafeMul(c.x, c.y), std::make_pair(c.product, c.overflow)) << c.x << "*" << c.y;
  }
}

TEST(BigHelpers, PowMinMaxAndConstants) {
  EXPECT_EQ(BigPow(2, 0), 1);
  EXPECT_EQ(BigPow(10, 18), big::Int(1000000000000000000LL));
  EXPECT_EQ(BigPow(-2, 3), -8);
  EXPECT_EQ(MaxBig256, (big::Int(1) << 256) - 1);
  EXPECT_EQ(MaxBig63, big::Int(INT64_MAX));

  big::Int a = 3, b = 3, c = 4;
  EXPECT_EQ(&BigMax(a, b), &a);  // ties give the first argument itself
  EXPECT_EQ(&BigMin(a, b), &a);
  EXPECT_EQ(&BigMax(a, c), &c);
  EXPECT_EQ(&BigMin(c, a), &a);
}

}  // namespace
}  // namespace quenbar::math
