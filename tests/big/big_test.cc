#include "big/big.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quenbar::big {
namespace {

TEST(ParseDigits, MatchesTheDigitsOfEveryLength) {
  // Lengths around the word-sized chunks (18 decimal, 15 hex digits) and long ones.
  std::mt19937_64 rng(7);
  for (size_t len : {1, 2, 14, 15, 16, 17, 18, 19, 30, 36, 37, 64, 65, 200}) {
    for (int base : {10, 16}) {
      std::string digits;
      const char* alphabet = base == 10 ? "0123456789" : "0123456789abcdefABCDEF";
      size_t size = base == 10 ? 10 : 22;
      for (size_t i = 0; i < len; ++i) digits += alphabet[rng() % size];
      SCOPED_TRACE(digits);
      auto got = ParseDigits(digits, base);
      ASSERT_TRUE(got.has_value());
      Int want;
      for (char c : digits) want = want * base + common::HexDigitValue(c);
      EXPECT_EQ(*got, want);
    }
  }
}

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
  EXPECT_EQ(ParseDigits("18446744073709551616", 10), Int(1) << 64);
  EXPECT_EQ(ParseDigits("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 16),
            (Int(1) << 256) - 1);
}

TEST(ParseDecimal, OneOptionalSignThenDecimalDigits) {
  struct Case {
    const char* text;
    std::optional<Int> want;
  };
  const Case cases[] = {
      {"0", Int(0)},   {"+7", Int(7)},   {"-7", Int(-7)},    {"-0", Int(0)},
      {"007", Int(7)}, {"", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {"--1", std::nullopt}, {" 1", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
      {"-18446744073709551616", -(Int(1) << 64)},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quenbar::big
