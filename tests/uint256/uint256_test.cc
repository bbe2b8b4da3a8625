#include "uint256/uint256.h"

#include <gtest/gtest.h>

#include "common/hexutil/hexutil.h"

namespace quenbar::uint256 {
namespace {

TEST(Uint256Hex, StrictReading) {
  const std::string f64(64, 'f');
  struct Case {
    std::string in;
    const ErrorKind* err;
    Int want;
  };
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
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in << ": got " << r.error().Message();
    }
  }
}

TEST(Uint256Hex, Printing) {
  EXPECT_EQ(Hex(0), "0x0");
  EXPECT_EQ(Hex(1000), "0x3e8");
  EXPECT_EQ(Hex(Int(1) << 255), "0x8" + std::string(63, '0'));
  EXPECT_EQ(Hex(~Int(0)), "0x" + std::string(64, 'f'));
}

}  // namespace
}  // namespace quenbar::uint256
