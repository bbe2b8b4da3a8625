/*
 * Checks the digit parsers and the big integer's arithmetic, the arithmetic against Boost's
 * cpp_int as a model on seeded random operands. ParseDigits is compared with a value built digit
 * by digit, at lengths on both sides of the word-sized chunks, and ParseDecimal is held to one
 * optional sign and then decimal digits. ToModel and RandomInt carry values between the two types,
 * so every operation is checked against the model's answer for the same operands. Table cases then
 * cover Bit at very large indices, ExpMod with negative bases, and copies, moves and
 * self-assignment of a heap-held value.
 */
#include "big/big.h"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quenbar::big {
namespace {

TEST(ParseDigits, MatchesTheDigitsOfEveryLength) {
  // Lengths around the word-sized chunks (18 decimal, 15 hex digits) and long ones.
  std::mt19937_64 rng(7);
  for (size_t len : {1, 2, 14, 15, 16, 17, 18, 19, 30, 36, 37, 64, 65, 200}) {
    for (int base : {10, 16}) {
      std::string digits;
      // The hex alphabet has both letter cases, 22 characters, and size must match it, or digits
      // would be drawn past its end.
      const char* alphabet = base == 10 ? "0123456789" : "0123456789abcdefABCDEF";
      size_t size = base == 10 ? 10 : 22;
      for (size_t i = 0; i < len; ++i) digits += alphabet[rng() % size];
      SCOPED_TRACE(digits);
      auto got = ParseDigits(digits, base);
      ASSERT_TRUE(got.has_value());
      Int want;
      // The reference value is built by multiply-and-add per digit: "1f" in base 16 gives (0·16 +
      // 1)·16 + 15 = 31.
      for (char c : digits) want = want * base + common::HexDigitValue(c);
      EXPECT_EQ(*got, want);
    }
  }
}

// Signs, prefixes, spaces and the empty string are refused. The last case puts its bad character
// after 40 good ones, past the first chunk.
TEST(ParseDigits, RefusesAnythingButDigits) {
  for (auto [text, base] : std::initializer_list<std::pair<const char*, int>>{
           {"", 10},
           {"12a", 10},
           {"-1", 10},
           {"+1", 16},
           {"0x10", 16},
           {"1 2", 10},
           {"1234567890123456789012345678901234567890g", 16}}) {
    EXPECT_EQ(ParseDigits(text, base), std::nullopt) << text;
  }
  // 18446744073709551616 is one past UINT64_MAX, so parsing it must carry into a second word.
  EXPECT_EQ(ParseDigits("18446744073709551616", 10), Int(1) << 64);
  // Sixty-four f digits are 2^256 - 1, four full words.
  EXPECT_EQ(ParseDigits("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 16),
            (Int(1) << 256) - 1);
}

TEST(ParseDecimal, OneOptionalSignThenDecimalDigits) {
  struct Case {
    const char* text;
    std::optional<Int> want;
  };
  // "-0" gives zero, leading zeros are accepted, and a sign with no digits, a second sign, spaces,
  // exponents and prefixes are refused.
  const Case cases[] = {
      {"0", Int(0)},   {"+7", Int(7)},   {"-7", Int(-7)},    {"-0", Int(0)},
      {"007", Int(7)}, {"", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt}, {" 1", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
      {"-18446744073709551616", -(Int(1) << 64)},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

// The big integer against Boost's cpp_int as the model: seeded random signed
// operands of up to 320 bits, and the copies and moves of its storage.

using Model = boost::multiprecision::cpp_int;

Model ToModel(const Int& x) {
  Model m;
  const std::vector<uint64_t> words = ToWords(x);
  for (auto it = words.rbegin(); it != words.rend(); ++it) m = (m << 64) | *it;
  return x.sign() < 0 ? Model(-m) : m;
}

Int RandomInt(std::mt19937_64& rng) {
  std::vector<uint64_t> w(rng() % 6);
  for (auto& word : w) word = rng() % 3 == 0 ? UINT64_MAX : rng();
  Int x = FromWords(w);
  return rng() % 2 == 0 ? -x : x;
}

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
    EXPECT_EQ(ToModel(FromBytes(ToBytes(a))), pa);
    const size_t bit = rng() % 330;
    // Indices run up to 329, past the 320 bits an operand can hold, so reads beyond the top word
    // must give false.
    EXPECT_EQ(Bit(a, bit), ((pa >> bit) & 1) != 0);
    if (!pb.is_zero()) {
      EXPECT_EQ(ToModel(ExpMod(Abs(a), Abs(b) % 1000, Abs(b))), boost::multiprecision::powm(pa, pb % 1000, pb));
      // Signed bases too: the residue has the sign of x^e, as % gives it.
      const unsigned e = static_cast<unsigned>(rng() % 7);
      // The exponent stays below 7 to keep the power cheap. The model's % truncates, so (-2)^3 mod
      // 5 gives -8 % 5 = -3.
      EXPECT_EQ(ToModel(ExpMod(a, Int(e), Abs(b))), boost::multiprecision::pow(ma, e) % pb);
    }
  }
  EXPECT_EQ(Pow(Int(-3), 41), Int(-3) * Pow(Int(9), 20));
}

// A case at index 2^32 + 64 on 2^64 + 1 must read false. If the index were cut to 32 bits it would
// become 64, which is set, and the read would give true.
TEST(BigArithmetic, BitReadsTheMagnitudeAtEveryIndex) {
  const Int two64 = Int(1) << 64;
  struct Case {
    const char* name;
    Int x;
    size_t i;
    bool want;
  };
  const Case cases[] = {
      {"low bit", Int(1), 0, true},
      {"zero", Int(0), 0, false},
      {"negative reads its magnitude", Int(-6), 1, true},
      {"past the top", Int(1), 1, false},
      {"second word", two64, 64, true},
      {"index beyond 32 bits", Int(1), size_t{1} << 32, false},
      {"index beyond 32 bits, low bits set", two64 + 1, (size_t{1} << 32) + 64, false},
      {"largest index", -(two64 - 1), SIZE_MAX, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Bit(c.x, c.i), c.want) << c.name;
}

// -8 % 5 = -3 under truncated division; (-2)^2 = 4 is positive; -10 is a multiple of 5, so the
// result is 0; an exponent of 0 gives 1 whatever the base.
TEST(BigArithmetic, ExpModOfANegativeBaseKeepsTheSignOfThePower) {
  EXPECT_EQ(ExpMod(Int(-2), Int(3), Int(5)), Int(-3));  // -8 % 5
  EXPECT_EQ(ExpMod(Int(-2), Int(2), Int(5)), Int(4));
  EXPECT_EQ(ExpMod(Int(-10), Int(1), Int(5)), Int(0));
  EXPECT_EQ(ExpMod(Int(-2), Int(0), Int(5)), Int(1));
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
  // Assigning through a reference makes the source and the target the same object.
  Int& self = a;
  a = self;  // self-assignment keeps the value
  EXPECT_EQ(a, large);
  // Holds 100 heap-held copies. Inserting at the front relocates each of them, so each must keep
  // its own words.
  std::vector<Int> v(100, large);
  v.insert(v.begin(), Int(-5));  // moves every element
  EXPECT_EQ(v.front(), Int(-5));
  EXPECT_EQ(v.back(), large);
  EXPECT_EQ(static_cast<uint64_t>(large), 7u);  // the low bits
  // -(2^300 + 7) is below INT64_MIN, so the conversion saturates to INT64_MIN.
  EXPECT_EQ(static_cast<int64_t>(-large), INT64_MIN);
  EXPECT_THROW(static_cast<void>(static_cast<uint64_t>(Int(-1))), std::range_error);
  EXPECT_THROW(static_cast<void>(Int(1) / Int(0)), std::overflow_error);
}

}  // namespace
}  // namespace quenbar::big
