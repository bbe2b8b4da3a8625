/*
 * Checks strict hex reading and printing of the 256-bit type, then compares its arithmetic with
 * Boost's uint256_t on seeded random operands, and pins down the conversions from built-in
 * integers and from big::Int. The hex table pairs each input with either a value or the hexutil
 * error kind it must report. The model test draws operand pairs from a fixed seed, so a failure
 * comes back on the next run. The last test adds FromBig cases on either side of the 64-bit word
 * boundary.
 */
#include "uint256/uint256.h"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <random>
#include <sstream>

#include "common/hexutil/hexutil.h"

namespace quenbar::uint256 {
namespace {

TEST(Uint256Hex, StrictReading) {
  const std::string f64(64, 'f');
  struct Case {
    std::string in;
    // A null err means the input must parse to want; otherwise want is unused and the error is
    // matched with Is against this kind.
    const ErrorKind* err;
    Int want;
  };
  // Only "0x0" may begin with a zero digit, so "0x03e8" fails while "0x3e8" reads as 1000; 65
  // digits is one past 256 bits.
  const Case cases[] = {
      {"0x0", nullptr, 0},
      {"0x3e8", nullptr, 1000},
      {"0X3E8", nullptr, 1000},
      {"0x" + f64, nullptr, ~Int(0)},
      {"", &hexutil::ErrEmptyString, 0},
      {"3e8", &hexutil::ErrMissingPrefix, 0},
      {"0x", &hexutil::ErrEmptyNumber, 0},
      {"0x03e8", &hexutil::ErrLeadingZero, 0},
      {"0x1" + f64, &hexutil::ErrBig256Range, 0},
      {"0x3g8", &hexutil::ErrSyntax, 0},
  };
  for (const auto& c : cases) {
    auto r = FromHex(c.in);
    if (c.err == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is read only
      // when r holds an error.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in << ": got " << r.error().Message();
    }
  }
}

// Output is lowercase with no leading zeros, which is exactly the form FromHex accepts, so each
// string here would read back.
TEST(Uint256Hex, Printing) {
  EXPECT_EQ(Hex(0), "0x0");
  EXPECT_EQ(Hex(1000), "0x3e8");
  // 2^255 is the top bit alone: the digit 8 followed by 63 zeros, 64 digits in all.
  EXPECT_EQ(Hex(Int(1) << 255), "0x8" + std::string(63, '0'));
  EXPECT_EQ(Hex(~Int(0)), "0x" + std::string(64, 'f'));
}

// The 256-bit type against Boost's uint256_t as the model: seeded random
// operands shaped to hit the carries, borrows and word boundaries.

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
  // Words at or above width stay zero; width runs 0 to 4, so 0 gives the value zero and 4 fills
  // every word.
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
  // The fixed seed replays the same 20000 pairs on every run.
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
    // Division and remainder by zero throw, as the last test checks, so zero divisors are left
    // out.
    if (!b.is_zero()) {
      EXPECT_EQ(ToModel(a / b), Model(ma / mb));
      EXPECT_EQ(ToModel(a % b), Model(ma % mb));
    }
    EXPECT_EQ(ToModel(a & b), Model(ma & mb));
    EXPECT_EQ(ToModel(a | b), Model(ma | mb));
    EXPECT_EQ(ToModel(a ^ b), Model(ma ^ mb));
    EXPECT_EQ(ToModel(~a), Model(~ma));
    // Shifts run from 0 to 299, so some reach past the width; for 256 and above the expected
    // result is written as 0 instead of being taken from the model.
    const unsigned shift = static_cast<unsigned>(rng() % 300);
    EXPECT_EQ(ToModel(a << shift), shift >= 256 ? Model(0) : Model(ma << shift)) << shift;
    EXPECT_EQ(ToModel(a >> shift), shift >= 256 ? Model(0) : Model(ma >> shift)) << shift;
    EXPECT_EQ(a < b, ma < mb);
    EXPECT_EQ(a == b, ma == mb);
    EXPECT_EQ(a.String(), ma.str());
    // BitLen is the highest set bit plus one, 0 for zero; 1000 has its top bit at 9, so BitLen is
    // 10.
    EXPECT_EQ(BitLen(a), ma.is_zero() ? 0 : boost::multiprecision::msb(ma) + 1);
    EXPECT_EQ(static_cast<int64_t>(a), static_cast<int64_t>(ma));
    EXPECT_EQ(static_cast<uint32_t>(a), static_cast<uint32_t>(ma));
    EXPECT_EQ(FromBytes(Bytes(a)), a);
    EXPECT_EQ(FromBytes(Bytes32(a)), a);
    EXPECT_EQ(FromBig(ToBig(a)), a);
    // Negating in big::Int and wrapping must match the wrapping negation 0 - a.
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
  // Either side of one word.
  EXPECT_EQ(FromBig(big::Int(0)), Int(0));
  EXPECT_EQ(FromBig(big::Int(uint64_t{UINT64_MAX})), Int(uint64_t{UINT64_MAX}));
  // 2^64 is the words {0,1,0,0}: the low word empty and the next word set.
  EXPECT_EQ(FromBig(big::Int(1) << 64), Int(1) << 64);
  // Words {UINT64_MAX, 0, 1, 0}, with a zero word between two set words.
  EXPECT_EQ(FromBig((big::Int(1) << 64) - 1 + (big::Int(1) << 128)), (Int(1) << 128) + Int(uint64_t{UINT64_MAX}));
  std::ostringstream os;
  os << ~Int(0);
  // This is 2^256 - 1 in decimal, the largest value the type holds.
  EXPECT_EQ(os.str(), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
}

}  // namespace
}  // namespace quenbar::uint256
