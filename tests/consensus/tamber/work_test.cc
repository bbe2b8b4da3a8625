#include <gtest/gtest.h>

#include "consensus/tamber/tamber.h"

namespace quenbar::tamber {
namespace {

big::Int Big(std::string_view decimal) { return *big::ParseDecimal(decimal); }

TEST(CompactToBig, DecodesExponentMantissaAndSign) {
  struct Case {
    uint32_t compact;
    big::Int want;
  };
  const Case cases[] = {
      {0x00123456, 0},
      {0x01123456, 0x12},
      {0x02123456, 0x1234},
      {0x03123456, 0x123456},
      {0x04123456, big::Int(0x12345600)},
      {0x04923456, -big::Int(0x12345600)},
      {0x01800000, 0},  // sign bit on a zero value: no negative zero
      {0x1e010000, big::Int(1) << 232},
      // No bound on the size: exponent 255 shifts the mantissa by 252 bytes.
      {0xff000001, big::Int(1) << (8 * 252)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactToBig(c.compact), c.want) << std::hex << c.compact;
  }
}

TEST(CalcWork, GenesisTargetsOfTheThreeNetworks) {
  EXPECT_EQ(CalcWork(0x1b00ffff), Big("281479271743489"));   // mainnet
  EXPECT_EQ(CalcWork(0x1a140af0), Big("3595199527125316"));  // testnet
  EXPECT_EQ(CalcWork(0x1e010000), Big("16777215"));          // devnet: 2^256 / (2^232 + 1)
}

TEST(CalcWork, NoWorkForTargetsZeroNegativeOrBeyond256Bits) {
  const uint32_t zeroOrNegative[] = {
      0x00000000, 0x1d000000,  // zero mantissa
      0x00123456, 0x00ffffff,  // exponent 0
      0x1d800001, 0x04923456,  // sign bit
  };
  for (uint32_t bits : zeroOrNegative) EXPECT_EQ(CalcWork(bits), 0) << std::hex << bits;

  // Around 2^256: the division leaves 1 just below it and 0 from it on.
  EXPECT_EQ(CalcWork(0x2100ffff), 1);                   // 0xffff * 2^240
  EXPECT_EQ(CalcWork(0x21010000), 0);                   // exactly 2^256
  EXPECT_EQ(CalcWork(0x22010000), 0);                   // 2^264
  EXPECT_EQ(CalcWork(0x20010000), 255);                 // 2^248
  EXPECT_EQ(CalcWork(0x03000001), big::Int(1) << 255);  // target 1: 2^256 / 2
}

}  // namespace
}  // namespace quenbar::tamber
