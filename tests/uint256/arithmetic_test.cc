// The 256-bit type against Boost's uint256_t as the model: seeded random
// operands shaped to hit the carries, borrows and word boundaries.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <random>
#include <sstream>

#include "uint256/uint256.h"

namespace quenbar::uint256 {
namespace {

using Model = boost::multiprecision::uint256_t;

// Folds the words from index 3 down to 0, shifting 64 bits each time, so words()[0] lands least
// significant; words {5,1,0,0} give 2^64 + 5.
Model ToModel(const Int& x) {
  Model m;
  for (int i = 3; i >= 0; --i) m = (m << 64) | x.words()[i];
  return m;
}

// Words of all ones, zero, one, a lone top bit, or random: sums and
// products that carry across every word.
Int RandomInt(std::mt19937_64& rng) {
  // Words at or above width stay zero; width runs 0 to 4, so 0 yields zero and 4 fills every word.
  std::array<uint64_t, 4> w{};
  const int width = static_cast<int>(rng() % 5);  // words in use
  for (int i = 0; i < width; ++i) {
    switch (rng() % 5) {
      case 0: w[i] = UINT64_MAX; break;
      case 1: w[i] = 0; break;
      case 2: w[i] = 1; break;
      case 3: w[i] = uint64_t{1} << 63; break;
      default: w[i] = rng(); break;
    }
  }
  return Int::FromWords(w);
}

TEST(Uint256Arithmetic, MatchesTheModel) {
  // The fixed seed replays the same 20000 operand pairs on every run, so a failure recurs.
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 20000; ++round) {
    const Int a = RandomInt(rng), b = RandomInt(rng);
    const Model ma = ToModel(a), mb = ToModel(b);
    // Prints both operands beside any failed expectation in this round.
    SCOPED_TRACE(::testing::Message() << a << " , " << b);
    EXPECT_EQ(ToModel(a + b), Model(ma + mb));
    // Both types wrap modulo 2^256, so 1 - 2 must give 2^256 - 1.
    EXPECT_EQ(ToModel(a - b), Model(ma - mb));
    EXPECT_EQ(ToModel(a * b), Model(ma * mb));
    // Division and remainder by zero throw, as the next test checks, so zero divisors are left
    // out.
    if (!b.is_zero()) {
      EXPECT_EQ(ToModel(a / b), Model(ma / mb));
      EXPECT_EQ(ToModel(a % b), Model(ma % mb));
    }
    EXPECT_EQ(ToModel(a & b), Model(ma & mb));
    EXPECT_EQ(ToModel(a | b), Model(ma | mb));
    EXPECT_EQ(ToModel(a ^ b), Model(ma ^ mb));
    EXPECT_EQ(ToModel(~a), Model(~ma));
    // Shifts run from 0 to 299; for 256 and above the expected result is written as 0 instead of
    // being taken from the model.
    const unsigned shift = static_cast<unsigned>(rng() % 300);
    EXPECT_EQ(ToModel(a << shift), shift >= 256 ? Model(0) : Model(ma << shift)) << shift;
    EXPECT_EQ(ToModel(a >> shift), shift >= 256 ? Model(0) : Model(ma >> shift)) << shift;
    EXPECT_EQ(a < b, ma < mb);
    EXPECT_EQ(a == b, ma == mb);
    EXPECT_EQ(a.String(), ma.str());
    // BitLen is the highest set bit plus one, 0 for zero; 1000 has its top bit at 9, giving 10.
    EXPECT_EQ(BitLen(a), ma.is_zero() ? 0 : boost::multiprecision::msb(ma) + 1);
    EXPECT_EQ(static_cast<int64_t>(a), static_cast<int64_t>(ma));
    EXPECT_EQ(static_cast<uint32_t>(a), static_cast<uint32_t>(ma));
    // Round trips through Bytes, Bytes32 and big::Int must each bring back the same value.
    EXPECT_EQ(FromBytes(Bytes(a)), a);
    EXPECT_EQ(FromBytes(Bytes32(a)), a);
    EXPECT_EQ(FromBig(ToBig(a)), a);
    EXPECT_EQ(WrapBig(-ToBig(a)), Int(0) - a);
  }
}

TEST(Uint256Arithmetic, BuiltInIntegersConvertAsToAnUnsignedType) {
  EXPECT_EQ(Int(-1), ~Int(0));
  EXPECT_EQ(Int(int8_t{-2}), ~Int(0) - 1);
  EXPECT_EQ(Int(uint64_t{UINT64_MAX}).words(), (std::array<uint64_t, 4>{UINT64_MAX, 0, 0, 0}));
  // 2^63 is one above INT64_MAX, so the signed cast gives INT64_MAX rather than the low bits.
  EXPECT_EQ(static_cast<int64_t>(Int(1) << 63), INT64_MAX);  // saturates
  EXPECT_EQ(static_cast<uint64_t>((Int(1) << 64) + 5), 5u);  // low bits
  EXPECT_TRUE(static_cast<bool>(Int(1) << 200));
  EXPECT_FALSE(static_cast<bool>(Int(0)));
  EXPECT_THROW(static_cast<void>(Int(1) / Int(0)), std::overflow_error);
  EXPECT_THROW(static_cast<void>(Int(1) % Int(0)), std::overflow_error);
  // Beyond 256 bits only the value modulo 2^256 remains; negatives wrap.
  EXPECT_EQ(WrapBig((big::Int(1) << 256) + 3), Int(3));
  EXPECT_EQ(WrapBig(big::Int(-1)), ~Int(0));
  EXPECT_EQ(FromBig(big::Int(1) << 256), std::nullopt);
  // Unlike WrapBig, FromBig refuses values outside 0 to 2^256 - 1 and returns nullopt.
  EXPECT_EQ(FromBig(big::Int(-1)), std::nullopt);
  std::ostringstream os;
  os << ~Int(0);
  // This is 2^256 - 1 in decimal, the largest value the type holds.
  EXPECT_EQ(os.str(), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
}

}  // namespace
}  // namespace quenbar::uint256
