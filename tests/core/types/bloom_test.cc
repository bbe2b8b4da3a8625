/*
 * Exercises the 2048-bit bloom filter: adding and testing a value, how each digest picks a byte
 * and bit mask, right-aligned SetBytes with Big, and the hex text and JSON forms with their error
 * messages. FindValue searches for inputs whose Keccak digest begins with chosen bytes, so each
 * bit position is checked against a real hash rather than a hand-built one.
 */
#include "core/types/bloom9.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>

#include "crypto/crypto.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

// Sums popcount over all 256 bytes. Add may set fewer than three bits when two picks land on the
// same bit, which is why the test below accepts 1 to 3.
int SetBits(const Bloom& b) {
  int n = 0;
  for (uint8_t v : b.b) n += std::popcount(v);
  return n;
}

// The first 4-byte counter whose digest starts with bytes matching `want`.
common::Bytes FindValue(const std::function<bool(uint8_t, uint8_t)>& want) {
  // Counters are tried from zero upward as big-endian 4-byte values. The loop exits only on a
  // match, so a predicate that no digest satisfies never returns.
  for (uint32_t i = 0;; ++i) {
    common::Bytes v = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    auto d = crypto::Keccak256Hash(v);
    if (want(d[0], d[1])) return v;
  }
}

TEST(Bloom, AddAndTest) {
  Bloom b;
  auto addr = testutil::Hex("3333333333333333333333333333333333333333");
  EXPECT_FALSE(b.Test(addr));
  b.Add(addr);
  EXPECT_TRUE(b.Test(addr));
  EXPECT_GE(SetBits(b), 1);
  EXPECT_LE(SetBits(b), 3);
  Bloom before = b;
  b.Add(addr);
  // Adding the same value again sets the same bits, so the filter is unchanged.
  EXPECT_EQ(b, before);
}

TEST(Bloom, BitNumbering) {
  // The first digest word picks the first bit; its high five bits never matter.
  struct Case {
    const char* name;
    std::function<bool(uint8_t, uint8_t)> digest;
    size_t index;
    uint8_t mask;
  };
  // The low 11 bits of the first two digest bytes name a bit counted from the filter's end. For
  // 0x07ff that is bit 2047, stored in byte 255 - 2047/8 = 0 with mask 1 << (2047 % 8) = 0x80. For
  // 0x000a it is bit 10, in byte 255 - 1 = 254 with mask 1 << 2 = 0x04.
  const Case cases[] = {
      {"bit 2047 from 07ff", [](uint8_t h0, uint8_t h1) { return h0 == 0x07 && h1 == 0xff; }, 0, 0x80},
      {"bit 2047 with high bits set", [](uint8_t h0, uint8_t h1) { return (h0 & 0xf8) != 0 && (h0 & 7) == 7 && h1 == 0xff; },
       0, 0x80},
      {"bit 0 from 0000", [](uint8_t h0, uint8_t h1) { return (h0 & 7) == 0 && h1 == 0; }, 255, 0x01},
      {"bit 10 from xx0a", [](uint8_t h0, uint8_t h1) { return (h0 & 7) == 0 && h1 == 0x0a; }, 254, 0x04},
  };
  for (const auto& c : cases) {
    common::Bytes v = FindValue(c.digest);
    uint8_t scratch[6];
    auto bits = bloomValues(v, scratch);
    EXPECT_EQ(bits[0].index, c.index) << c.name;
    EXPECT_EQ(bits[0].mask, c.mask) << c.name;
    auto d = crypto::Keccak256Hash(v);
    EXPECT_TRUE(std::equal(scratch, scratch + 6, d.data())) << c.name;
    Bloom b;
    b.Add(v);
    EXPECT_EQ(b[c.index] & c.mask, c.mask) << c.name;
  }
}

TEST(Bloom, SetBytesBigAndText) {
  Bloom b;
  // Filling with 0xff first shows that SetBytes copies only the given bytes into the tail and
  // leaves byte 253 as it was.
  b.b.fill(0xff);
  b.SetBytes(testutil::Hex("0102"));
  EXPECT_EQ(b[253], 0xff);
  EXPECT_EQ(b[254], 0x01);
  EXPECT_EQ(b[255], 0x02);

  Bloom one;
  one.SetBytes(testutil::Hex("01"));
  EXPECT_EQ(one.Big(), 1);

  Bloom zero;
  EXPECT_EQ(zero.MarshalText(), "0x" + std::string(512, '0'));
  Bloom back;
  // The round trip uses the filter ending in 0102, so both ends of the 512-digit text are checked.
  ASSERT_TRUE(back.UnmarshalText(b.MarshalText()).has_value());
  EXPECT_EQ(back, b);
  ASSERT_TRUE(json::Unmarshal("\"" + one.MarshalText() + "\"", back).has_value());
  EXPECT_EQ(json::Marshal(one), "\"" + one.MarshalText() + "\"");
  EXPECT_EQ(back, one);

  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"0x" + std::string(510, '0'), "hex string has length 510, want 512 for Bloom"},
      {std::string(512, '0'), "hex string without 0x prefix"},
      {"0x" + std::string(511, '0'), "hex string of odd length"},
      {"0x" + std::string(511, '0') + "z", "invalid hex string"},
  };
  for (const auto& c : cases) {
    // Each bad text must leave the filter as it was, so a failed parse writes nothing.
    Bloom keep = one;
    auto r = keep.UnmarshalText(c.text);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(keep, one);
  }
  auto notString = json::Unmarshal("12", back);
  ASSERT_FALSE(notString.has_value());
  EXPECT_EQ(notString.error().Message(), "json: cannot unmarshal number 12 into Go value of type types.Bloom");
}

TEST(BloomDeathTest, MoreThan256BytesIsABrokenInvariant) {
  Bloom b;
  // More than 256 bytes is not reported as an error result; the process exits with code 2 and both
  // sizes in the message.
  EXPECT_EXIT(b.SetBytes(common::Bytes(257, 1)), testing::ExitedWithCode(2), "bloom bytes too big 256 257");
}

}  // namespace
}  // namespace quenbar::types
