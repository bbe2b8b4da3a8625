/*
 * Table tests for the text parsers ParseUint64, ParseBig256 and ParseUint256, which return an
 * empty optional for any rejected input, and for the HexOrDecimal wrappers that read JSON or text
 * and print hex. All three parsers read an empty string as zero and accept decimal or 0x/0X hex.
 * They differ in signs, which only ParseBig256 accepts, and in leading zeros after 0x. The
 * wrappers keep their old value when parsing fails and name the raw input, quoted and escaped, in
 * the error.
 */
#include <gtest/gtest.h>

#include "common/math/math.h"

namespace quenbar::math {
namespace {

// 64 hex f digits after 0x make 2^256 - 1.
const std::string kF64(64, 'f');
// 2^256 in decimal.
const std::string kTwo256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
// The same digits as kTwo256 except the last, so this is 2^256 - 1, the largest magnitude the
// 256-bit parsers accept.
const std::string kMax256 = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(ParseUint64, Table) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  // Leading zeros are allowed in decimal and in hex, and hex leading zeros do not count toward the
  // 16-digit limit. A bare 0x, one past UINT64_MAX in either base, signs, exponents, spaces,
  // underscores, hex digits without a prefix and a doubled prefix are all rejected.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"1000", 1000},
      {"00017", 17},
      {"0x3e8", 1000},
      {"0X3E8", 1000},
      {"0x0011", 17},
      {"0x", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0xffffffffffffffff", UINT64_MAX},
      {"0x00000000000000000ffffffffffffffff", UINT64_MAX},  // leading zeros do not count
      {"0x10000000000000000", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1_000", std::nullopt},
      {"ff", std::nullopt},
      {"0x0x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUint64(c.in), c.want) << c.in;
}

TEST(ParseBig256, Table) {
  struct Case {
    std::string in;
    std::optional<big::Int> want;
  };
  const big::Int max = (big::Int(1) << 256) - 1;
  // The 2^256 - 1 limit applies to the magnitude, so -max parses. A sign is accepted before
  // decimal digits or just after 0x, but not before the 0x prefix.
  const Case cases[] = {
      {"", big::Int(0)},
      {"-5", big::Int(-5)},
      {"+5", big::Int(5)},
      {"0x-5", big::Int(-5)},
      {"0X+a", big::Int(10)},
      {"-0x5", std::nullopt},
      {"0x" + kF64, max},
      {"-0x" + kF64, std::nullopt},
      {"0x-" + kF64, -max},
      {"0x1" + kF64, std::nullopt},
      {"0x00" + kF64, max},
      {kMax256, max},
      {kTwo256, std::nullopt},
      {"000" + kMax256, max},
      {"-" + kMax256, -max},
      {"0x", std::nullopt},
      {"-", std::nullopt},
      {"5-", std::nullopt},
      {"--5", std::nullopt},
      {"1.5", std::nullopt},
      {"0xg", std::nullopt},
      // Either side of the digits that fit one word.
      {"0xffffffffffffffff", big::Int(uint64_t{UINT64_MAX})},
      {"0x0000ffffffffffffffff", big::Int(uint64_t{UINT64_MAX})},
      {"0x10000000000000000", big::Int(1) << 64},
      {"0x-fedcba9876543210", -big::Int(uint64_t{0xfedcba9876543210})},
      {"9999999999999999999", big::Int(uint64_t{9999999999999999999ULL})},
      {"18446744073709551615", big::Int(uint64_t{UINT64_MAX})},
      {"18446744073709551616", big::Int(1) << 64},
      {"0xABCdef", big::Int(0xabcdef)},
      {"12a", std::nullopt},
      {"0x0000000000000000", big::Int(0)},
      {"0x00000000000000000", big::Int(0)},
      {"0x000000000000000g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBig256(c.in), c.want) << c.in;
}

TEST(ParseUint256, Table) {
  struct Case {
    std::string in;
    std::optional<uint256::Int> want;
  };
  // Unlike the other two parsers, ParseUint256 refuses a hex number with a leading zero such as
  // 0x03e8, while 0x0 alone is accepted. Decimal leading zeros are fine and signs are refused.
  const Case cases[] = {
      {"", uint256::Int(0)},
      {"1000", uint256::Int(1000)},
      {"0001000", uint256::Int(1000)},
      {"0x3e8", uint256::Int(1000)},
      {"0X3E8", uint256::Int(1000)},
      {"0x0", uint256::Int(0)},
      {"0x03e8", std::nullopt},
      {"0x", std::nullopt},
      {"0x" + kF64, ~uint256::Int(0)},
      {"0x1" + kF64, std::nullopt},
      {kMax256, ~uint256::Int(0)},
      {kTwo256, std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUint256(c.in), c.want) << c.in;
}

TEST(HexOrDecimal, TextAndJSONForms) {
  struct Case {
    const char* raw;  // as the JSON layer hands it over
    uint64_t want;
  };
  // The JSON form may be a bare number or a quoted string, and a quoted empty string gives 0.
  for (const auto& c : {Case{"1000", 1000}, Case{"\"1000\"", 1000}, Case{"\"0x3e8\"", 1000}, Case{"\"\"", 0},
                        Case{"\"00017\"", 17}, Case{"\"0x0011\"", 17}}) {
    // Starting at 5 shows that a successful parse replaces the old value.
    HexOrDecimal64 v(5);
    ASSERT_TRUE(v.UnmarshalJSON(c.raw).has_value()) << c.raw;
    EXPECT_EQ(v, c.want) << c.raw;
  }
  // MarshalText prints lowercase hex with no leading zeros and 0 as 0x0.
  EXPECT_EQ(HexOrDecimal64(1000).MarshalText(), "0x3e8");
  EXPECT_EQ(HexOrDecimal64(0).MarshalText(), "0x0");

  HexOrDecimal256 b;
  ASSERT_TRUE(b.UnmarshalJSON("\"0x-5\"").has_value());
  EXPECT_EQ(b.ToInt(), -5);
  // The signed 256-bit form prints the sign before the 0x prefix, the reverse of the 0x-5 it read.
  EXPECT_EQ(b.MarshalText(), "-0x5");
  EXPECT_EQ(HexOrDecimal256().MarshalText(), "0x0");
  ASSERT_TRUE(b.UnmarshalJSON("123456789012345678901234567890").has_value());
  // The decimal input is printed as its hex value.
  EXPECT_EQ(b.MarshalText(), "0x18ee90ff6c373e0ee4e3f0ad2");

  HexOrDecimalUint256 u;
  ASSERT_TRUE(u.UnmarshalJSON("\"0x3e8\"").has_value());
  EXPECT_EQ(u.ToInt(), 1000);
  EXPECT_EQ(u.MarshalText(), "0x3e8");
  EXPECT_EQ(HexOrDecimalUint256().MarshalText(), "0x0");
}

TEST(HexOrDecimal, InvalidTextIsQuotedAndValueKept) {
  struct Case {
    std::string raw;
    std::string message;
  };
  // The error quotes the text between the JSON quotes as given, without unescaping it, then
  // escapes backslashes, quotes and control characters for display.
  const Case cases[] = {
      {"1e3", "invalid hex or decimal integer \"1e3\""},
      {"\"-1\"", "invalid hex or decimal integer \"-1\""},
      {"null", "invalid hex or decimal integer \"null\""},
      {"\"0x\"", "invalid hex or decimal integer \"0x\""},
      {"\"a\\\"b\"", "invalid hex or decimal integer \"a\\\\\\\"b\""},  // raw text a\"b, unescaped never
      {"\"tab\there\"", "invalid hex or decimal integer \"tab\\there\""},
      {"\"18446744073709551616\"", "invalid hex or decimal integer \"18446744073709551616\""},
  };
  for (const auto& c : cases) {
    HexOrDecimal64 v(5);
    auto r = v.UnmarshalJSON(c.raw);
    ASSERT_FALSE(r.has_value()) << c.raw;
    EXPECT_EQ(r.error().Message(), c.message) << c.raw;
    // Every failed parse leaves the value at 5.
    EXPECT_EQ(v, 5u) << c.raw;
  }
  HexOrDecimal256 b(big::Int(9));
  // 65 hex digits exceed 256 bits, so parsing fails and b keeps 9.
  auto r = b.UnmarshalText("0x1" + kF64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid hex or decimal integer \"0x1" + kF64 + "\"");
  EXPECT_EQ(b.ToInt(), 9);
  HexOrDecimalUint256 u(uint256::Int(9));
  // 0x03e8 passes the 64-bit parser but is refused by the 256-bit unsigned parser's leading-zero
  // rule, so u keeps 9.
  r = u.UnmarshalText("0x03e8");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid hex or decimal integer \"0x03e8\"");
  EXPECT_EQ(u.ToInt(), 9);
}

TEST(SafeArithmetic, CarryAndOverflow) {
  struct Case {
    uint64_t x, y;
    uint64_t sum;
    bool carry;
    uint64_t product;
    bool overflow;
  };
  // 2^32 + 2^32 carries nothing, but 2^32 * 2^32 = 2^64, which wraps to 0 with overflow.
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

  // BigMax and BigMin return references, so comparing addresses shows which argument came back.
  big::Int a = 3, b = 3, c = 4;
  EXPECT_EQ(&BigMax(a, b), &a);  // ties give the first argument itself
  EXPECT_EQ(&BigMin(a, b), &a);
  EXPECT_EQ(&BigMax(a, c), &c);
  EXPECT_EQ(&BigMin(c, a), &a);
}

}  // namespace
}  // namespace quenbar::math
