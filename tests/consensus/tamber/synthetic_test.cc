/*
 * Checks SyntheticModel against digests built here: each byte of an n-by-k model is one byte of a
 * Keccak-256 chunk digest mapped into -63..63 by d % 127 - 63, with 32 bytes taken from each
 * chunk. ChunkDigest rebuilds each chunk's input by hand, so the generator is checked against its
 * rule and not against its own hashing.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "consensus/tamber/tamber.h"
#include "crypto/crypto.h"

namespace quenbar::tamber {
namespace {

// Keccak-256 of the domain tag, the id (2 bytes) and the chunk (8 bytes), all
// big-endian, written out independently of the implementation.
common::Hash ChunkDigest(uint16_t id, uint64_t chunk) {
  common::Bytes in(SyntheticModelDomain.begin(), SyntheticModelDomain.end());
  in.push_back(static_cast<uint8_t>(id >> 8));
  in.push_back(static_cast<uint8_t>(id & 0xff));
  // The chunk index goes in as eight bytes, most significant first: shifts 56, 48, …, 0 emit one
  // byte each.
  for (int shift = 56; shift >= 0; shift -= 8) in.push_back(static_cast<uint8_t>(chunk >> shift));
  // The tag plus 2 id bytes and 8 chunk bytes make 33, so the domain tag must be 23 bytes long.
  EXPECT_EQ(in.size(), 33u);
  return crypto::Keccak256Hash(in);
}

TEST(SyntheticModel, EmptyWhenEitherDimensionIsZero) {
  EXPECT_TRUE(SyntheticModel(1, 0, 2048).empty());
  EXPECT_TRUE(SyntheticModel(1, 128, 0).empty());
}

TEST(SyntheticModel, FortyBytesSpanTwoDigests) {
  // 5 by 8 gives 40 bytes: bytes 0..31 come from chunk 0 and bytes 32..39 from the first eight
  // bytes of chunk 1.
  const common::Bytes got = SyntheticModel(0x0102, 5, 8);
  ASSERT_EQ(got.size(), 40u);
  const common::Hash h0 = ChunkDigest(0x0102, 0), h1 = ChunkDigest(0x0102, 1);
  for (size_t i = 0; i < 40; ++i) {
    const uint8_t d = i < 32 ? h0[i] : h1[i - 32];
    // Example: digest byte 200 gives 200 % 127 = 73, then 73 - 63 = 10. Byte 0 gives -63, and byte
    // 126 gives 63.
    EXPECT_EQ(static_cast<int8_t>(got[i]), static_cast<int>(d % 127) - 63) << "byte " << i;
  }
}

TEST(SyntheticModel, BytesDependOnIdAndPositionOnly) {
  const common::Bytes small = SyntheticModel(7, 128, 2048);
  const common::Bytes large = SyntheticModel(7, 256, 2048);
  ASSERT_EQ(large.size(), 2 * small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
  // 2048 by 128 has the same product as 128 by 2048, so equal bytes show the output depends on id
  // and n*k, not on the shape.
  EXPECT_EQ(SyntheticModel(7, 2048, 128), small);  // same product, same bytes
  EXPECT_NE(SyntheticModel(8, 128, 2048), small);
}

TEST(SyntheticModel, ValuesCoverExactlyMinus63To63) {
  const common::Bytes m = SyntheticModel(3, 1024, 1024);
  std::set<int> seen;
  for (uint8_t b : m) seen.insert(static_cast<int8_t>(b));
  // A million bytes is enough for all 127 values to appear, and the min and max checks rule out
  // anything outside -63..63.
  EXPECT_EQ(seen.size(), 127u);
  EXPECT_EQ(*seen.begin(), -63);
  EXPECT_EQ(*seen.rbegin(), 63);
}

}  // namespace
}  // namespace quenbar::tamber
