// The big integer against Boost's cpp_int as the model: seeded random signed
// operands of up to 320 bits, and the copies and moves of its storage.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "big/big.h"

namespace quenbar::big {
namespace {

using Model = boost::multiprecision::cpp_int;

// Words come least significant first, so walking them from the end and shifting left by 64 each
// time puts each word in place: {5, 1} gives (1 << 64) | 5. The sign is applied last, so the words
// are read as the magnitude.
Model ToModel(const Int& x) {
  Model m;
  const std::vector<uint64_t> words = ToWords(x);
  for (auto it = words.rbegin(); it != words.rend(); ++it) m = (m << 64) | *it;
  return x.sign() < 0 ? Model(-m) : m;
}

// Draws 0 to 5 words (up to 320 bits; no words gives zero). About one word in three is all ones,
// which drives carries and borrows across word boundaries, and half the values are negated.
Int RandomInt(std::mt19937_64& rng) {
  std::vector<uint64_t> w(rng() % 6);
  for (auto& word : w) word = rng() % 3 == 0 ? UINT64_MAX : rng();
  Int x = FromWords(w);
  return rng() % 2 == 0 ? -x : x;
}

// A fixed seed means every run checks the same 5000 pairs, and SCOPED_TRACE prints the failing
// pair.
TEST(BigArithmetic, MatchesTheModel) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 5000; ++round) {
    const Int a = RandomInt(rng), b = RandomInt(rng);
    const Model ma = ToModel(a), mb = ToModel(b);
    SCOPED_TRACE(::testing::Message() << a << " , " << b);
    EXPECT_EQ(ToModel(a + b), ma + mb);
    EXPECT_EQ(ToModel(a - b), ma - mb);
    EXPECT_EQ(ToModel(a * b), ma * mb);
    EXPECT_EQ(ToModel(-a), -ma);
    if (!b.is_zero()) {
      EXPECT_EQ(ToModel(a / b), ma / mb);  // truncated toward zero
      EXPECT_EQ(ToModel(a % b), ma % mb);  // the dividend's sign
    }
    // Bitwise operations and shifts are checked on magnitudes only, so the model's handling of
    // negative operands never comes into play.
    const Model pa = abs(ma), pb = abs(mb);
    EXPECT_EQ(ToModel(Abs(a) & Abs(b)), pa & pb);
    EXPECT_EQ(ToModel(Abs(a) | Abs(b)), pa | pb);
    EXPECT_EQ(ToModel(Abs(a) ^ Abs(b)), pa ^ pb);
    const unsigned shift = static_cast<unsigned>(rng() % 200);
    EXPECT_EQ(ToModel(Abs(a) << shift), pa << shift);
    EXPECT_EQ(ToModel(Abs(a) >> shift), pa >> shift);
    EXPECT_EQ(a < b, ma < mb);
    EXPECT_EQ(a == b, ma == mb);
    EXPECT_EQ(Sign(a), ma.sign());
    EXPECT_EQ(a.String(), ma.str());
    EXPECT_EQ(BitLen(a), ma.is_zero() ? 0 : boost::multiprecision::msb(pa) + 1);
    EXPECT_EQ(static_cast<int64_t>(a), static_cast<int64_t>(ma));  // saturates
    EXPECT_EQ(static_cast<int32_t>(a), static_cast<int32_t>(ma));
    EXPECT_EQ(Uint64(a), static_cast<uint64_t>(pa & Model(UINT64_MAX)));
    // The round trip is compared with pa, not ma, so the bytes carry the magnitude and the sign is
    // dropped.
    EXPECT_EQ(ToModel(FromBytes(ToBytes(a))), pa);
    const size_t bit = rng() % 330;
    EXPECT_EQ(Bit(a, bit), boost::multiprecision::bit_test(pa, static_cast<unsigned>(bit)));
    if (!pb.is_zero()) {
      // Keeping the exponent below 1000 keeps the power cheap, and the zero modulus is skipped.
      EXPECT_EQ(ToModel(ExpMod(Abs(a), Abs(b) % 1000, Abs(b))), boost::multiprecision::powm(pa, pb % 1000, pb));
    }
  }
  // (-3)^41 = -3 · 9^20: the odd exponent keeps the result negative.
  EXPECT_EQ(Pow(Int(-3), 41), Int(-3) * Pow(Int(9), 20));
}

TEST(BigArithmetic, CopiesAndMovesKeepTheirOwnValue) {
  const Int large = (Int(1) << 300) + 7;  // beyond the inline words: heap-held
  Int a = large;
  Int b = a;
  b += 1;
  EXPECT_EQ(a, large);
  EXPECT_EQ(b, large + 1);
  Int c = std::move(b);
  EXPECT_EQ(c, large + 1);
  b = a;  // a moved-from value takes a new one
  EXPECT_EQ(b, large);
  a = a;  // NOLINT: self-assignment keeps the value
  EXPECT_EQ(a, large);
  std::vector<Int> v(100, large);
  v.insert(v.begin(), Int(-5));  // moves every element
  EXPECT_EQ(v.front(), Int(-5));
  EXPECT_EQ(v.back(), large);
  EXPECT_EQ(static_cast<uint64_t>(large), 7u);  // the low bits
  // -(2^300 + 7) is far below INT64_MIN, so the conversion saturates to INT64_MIN.
  EXPECT_EQ(static_cast<int64_t>(-large), INT64_MIN);
  // A negative value converted to uint64_t throws range_error, and division by zero throws
  // overflow_error.
  EXPECT_THROW(static_cast<void>(static_cast<uint64_t>(Int(-1))), std::range_error);
  EXPECT_THROW(static_cast<void>(Int(1) / Int(0)), std::overflow_error);
}

}  // namespace
}  // namespace quenbar::big
