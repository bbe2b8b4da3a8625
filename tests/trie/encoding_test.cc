/*
 * Checks the trie's key forms against fixed vectors and random keys: nibble keys ending in the
 * terminator 16, the compact form with a flag nibble and two nibbles per byte, and plain byte
 * keys. Every conversion is checked both ways, CompactLen against the real compact size, and
 * HexToKeybytes must exit on an odd nibble count.
 */
#include "trie/encoding.h"

#include <random>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace quenbar::trie {
namespace {

using common::Bytes;

TEST(KeyEncoding, HexAndCompactForms) {
  struct Case {
    const char* name;
    Bytes hex;
    const char* compact;
  };
  // Flag nibble 2 marks a terminator and 1 an odd count: {1,2,3} packs as 0x11 0x23 with its first
  // nibble inside the flag byte, while {1,2,16} gets a zero pad, 0x20 0x12.
  const Case cases[] = {
      {"empty extension", {}, "00"},
      {"leaf with empty key", {16}, "20"},
      {"odd extension", {1, 2, 3}, "1123"},
      {"odd leaf", {1, 2, 3, 16}, "3123"},
      {"even leaf", {1, 2, 16}, "2012"},
      {"even extension", {0, 1, 2, 3, 4, 5}, "00012345"},
      {"even leaf leading zero", {0, 15, 1, 12, 11, 8, 16}, "200f1cb8"},
      {"odd leaf high nibble", {15, 1, 12, 11, 8, 16}, "3f1cb8"},
      {"odd extension one nibble", {5}, "15"},
  };
  for (const auto& c : cases) {
    Bytes want = testutil::Hex(c.compact);
    EXPECT_EQ(HexToCompact(c.hex), want) << c.name;
    EXPECT_EQ(CompactLen(c.hex.size(), HasTerm(c.hex)), want.size()) << c.name;
    EXPECT_EQ(CompactToHex(want), c.hex) << c.name;
    if (!c.hex.empty()) {
      Bytes buf = c.hex;
      // Run on a copy, since the in-place form rewrites the buffer it is given.
      auto out = HexToCompactInPlace(buf);
      EXPECT_EQ(Bytes(out.begin(), out.end()), want) << c.name;
    }
  }
}

TEST(KeyEncoding, CompactReadingIsLenient) {
  // An empty compact key is an extension with no nibbles; flag nibbles of 2
  // and more read as a leaf; the low half of an even key's flag byte is not
  // part of the key.
  EXPECT_EQ(CompactToHex({}), Bytes{});
  EXPECT_EQ(CompactToHex(testutil::Hex("00")), Bytes{});
  EXPECT_EQ(CompactToHex(testutil::Hex("0f12")), (Bytes{1, 2}));
  // Flag 4 is even, so its low nibble 0xa is dropped and the terminator appended.
  EXPECT_EQ(CompactToHex(testutil::Hex("4a12")), (Bytes{1, 2, 16}));
  EXPECT_EQ(CompactToHex(testutil::Hex("5a12")), (Bytes{10, 1, 2, 16}));
}

TEST(KeyEncoding, KeybytesRoundTrip) {
  EXPECT_EQ(KeybytesToHex({}), Bytes{16});
  EXPECT_EQ(KeybytesToHex(testutil::Hex("12f0")), (Bytes{1, 2, 15, 0, 16}));
  EXPECT_EQ(HexToKeybytes(Bytes{1, 2, 15, 0, 16}), testutil::Hex("12f0"));
  EXPECT_EQ(HexToKeybytes(Bytes{1, 2}), testutil::Hex("12"));
  EXPECT_EQ(HexToKeybytes(Bytes{16}), Bytes{});

  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Bytes key(rng() % 40);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Bytes hex = KeybytesToHex(key);
    ASSERT_EQ(HexToKeybytes(hex), key);
    ASSERT_EQ(CompactToHex(HexToCompact(hex)), hex);
    // Without the terminator too (extension keys of every length).
    Bytes ext(hex.begin(), hex.end() - 1 - (n % 2 ? 1 : 0) * (hex.size() > 1));
    // For odd n one more nibble goes, so both parities are covered: a one-byte key's {a,b,16}
    // becomes {a}, and the empty key's {16} becomes {}.
    ASSERT_EQ(CompactToHex(HexToCompact(ext)), ext);
    if (!ext.empty()) {
      Bytes buf = ext;
      auto out = HexToCompactInPlace(buf);
      ASSERT_EQ(Bytes(out.begin(), out.end()), HexToCompact(ext));
    }
  }
}

// Only even nibble counts make whole bytes, so three nibbles must end the process with exit code
// 2.
TEST(KeyEncodingDeathTest, OddHexKeyIsABrokenInvariant) {
  EXPECT_EXIT((void)HexToKeybytes(Bytes{1, 2, 3, 16}), ::testing::ExitedWithCode(2),
              "can't convert hex key of odd length");
}

TEST(KeyEncoding, PrefixLen) {
  EXPECT_EQ(PrefixLen(Bytes{}, Bytes{1}), 0u);
  EXPECT_EQ(PrefixLen(Bytes{1, 2, 3}, Bytes{1, 2, 4}), 2u);
  EXPECT_EQ(PrefixLen(Bytes{1, 2}, Bytes{1, 2, 4}), 2u);
  EXPECT_EQ(PrefixLen(Bytes{1, 2, 3}, Bytes{1, 2, 3}), 3u);
}

}  // namespace
}  // namespace quenbar::trie
