/*
 * Checks how tree keys are derived from addresses: the stem a PointCache gives for an address, the
 * (tree index, sub-index) pairs that storageIndex and codeChunkIndex give for slots and code
 * chunks, and which stems the resulting keys fall under. A TreeKey is 31 bytes of stem followed by
 * the sub-index in byte 31. Evaluated address points are reused across all key builders.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "trie/utils/verkle.h"
#include "testutil/testutil.h"

namespace quenbar::utils {
namespace {

// Copies the span into Bytes so stems and keys can be compared as hex text.
std::string HexOf(std::span<const uint8_t> b) { return common::Bytes2Hex(common::Bytes(b.begin(), b.end())); }

TEST(VerkleKeysTest, AccountStemsOfPublishedAddresses) {
  struct Case {
    const char* address;
    const char* stem;
  } cases[] = {
      {"0000000000000000000000000000000000000000", "bf101a6e1c8e83c11bd203a582c7981b91097ec55cbd344ce09005c1f26d19"},
      {"71562b71999873DB5b286dF957af199Ec94617f7", "274cde18dd9dbb04caf16ad5ee969c19fe6ca764d5688b5e1d419f4ac6cd16"},
  };
  // Capacity 16 holds both addresses, so nothing is evicted in this test.
  PointCache cache(16);
  for (const auto& c : cases) {
    common::Bytes address = testutil::Hex(c.address);
    EXPECT_EQ(HexOf(cache.GetStem(address)), c.stem) << c.address;
    // Every key of tree index 0 shares the stem, whatever its sub-index.
    for (uint8_t sub : {VersionLeafKey, CodeSizeLeafKey, uint8_t{200}}) {
      // Tree index 0 over the address point gives the account stem, so only byte 31, the
      // sub-index, varies with sub.
      TreeKey key = GetTreeKeyWithEvaluatedAddress(cache.Get(address), 0, sub);
      EXPECT_EQ(HexOf(StemOf(key)), c.stem);
      EXPECT_EQ(key[31], sub);
    }
  }
}

TEST(VerkleKeysTest, StorageAndCodeIndexes) {
  // Main storage adds this offset to the tree index. Slot s from 64 up maps to tree index main +
  // s/256 and sub-index s%256: slot 256 gives (main+1, 0). Slots 0..63 map to (0, 64+s). Chunk c
  // maps to position 128+c, split by 256: chunk 384 gives 512, that is (2, 0).
  const uint256::Int main = uint256::Int(1) << 31;
  struct Case {
    const char* name;
    std::pair<uint256::Int, uint8_t> got, want;
  } cases[] = {
      {"slot 0", storageIndex(testutil::Hex("00")), {0, 64}},
      {"slot 63", storageIndex(testutil::Hex("3f")), {0, 127}},
      {"slot 64", storageIndex(testutil::Hex("40")), {main, 64}},
      {"slot 255", storageIndex(testutil::Hex("ff")), {main, 255}},
      {"slot 256", storageIndex(testutil::Hex("0100")), {main + 1, 0}},
      {"slot 2^256-1", storageIndex(common::Bytes(32, 0xff)),
       {main + (~uint256::Int(0) >> 8), 255}},
      // Of a longer key the last 32 bytes count.
      {"33-byte key", storageIndex(testutil::Hex("01" + std::string(62, '0') + "05")), {0, 69}},
      {"chunk 0", codeChunkIndex(0), {0, 128}},
      {"chunk 127", codeChunkIndex(127), {0, 255}},
      {"chunk 128", codeChunkIndex(128), {1, 0}},
      {"chunk 383", codeChunkIndex(383), {1, 255}},
      {"chunk 384", codeChunkIndex(384), {2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.first, c.want.first) << c.name;
    EXPECT_EQ(c.got.second, c.want.second) << c.name;
  }
}

TEST(VerkleKeysTest, KeysOfSlotsAndChunksLandUnderTheRightStems) {
  PointCache cache(4);
  common::Bytes address = testutil::Hex("71562b71999873DB5b286dF957af199Ec94617f7");
  // p is evaluated once and passed to every key builder below.
  Point p = cache.Get(address);
  Stem account = cache.GetStem(address);
  // Header storage and the first 128 chunks live under the account stem.
  TreeKey slot63 = StorageSlotKeyWithEvaluatedAddress(p, testutil::Hex("3f"));
  TreeKey chunk127 = CodeChunkKeyWithEvaluatedAddress(p, 127);
  EXPECT_EQ(StemOf(slot63), account);
  EXPECT_EQ(slot63[31], 127);
  EXPECT_EQ(StemOf(chunk127), account);
  EXPECT_EQ(chunk127[31], 255);
  // Main storage and later chunks do not.
  TreeKey slot64 = StorageSlotKeyWithEvaluatedAddress(p, testutil::Hex("40"));
  TreeKey chunk128 = CodeChunkKeyWithEvaluatedAddress(p, 128);
  EXPECT_NE(StemOf(slot64), account);
  EXPECT_NE(StemOf(chunk128), account);
  // Chunk 128 is position 256, so tree index 1 and sub-index 0.
  EXPECT_EQ(chunk128, GetTreeKeyWithEvaluatedAddress(p, 1, 0));
  // Slots 0x100 and 0x101 share a stem, differ in sub-index.
  TreeKey a = StorageSlotKeyWithEvaluatedAddress(p, testutil::Hex("0100"));
  TreeKey b = StorageSlotKeyWithEvaluatedAddress(p, testutil::Hex("0101"));
  EXPECT_NE(a, b);
  EXPECT_EQ(StemOf(a), StemOf(b));
  // Slot 0x100 has tree index main+1, slot 0x40 has main, hence different stems.
  EXPECT_NE(StemOf(a), StemOf(slot64));
}

TEST(VerkleKeysTest, CacheKeepsPointsPerAddressBytes) {
  PointCache cache(2);
  common::Bytes short20 = testutil::Hex("71562b71999873DB5b286dF957af199Ec94617f7");
  // The 20-byte address left-padded with 12 zero bytes to 32 bytes.
  common::Bytes padded32 = common::Bytes(12, 0);
  padded32.insert(padded32.end(), short20.begin(), short20.end());
  Point a = cache.Get(short20);
  EXPECT_EQ(cache.Get(padded32), a);
  EXPECT_EQ(cache.Get(short20), a);
  EXPECT_EQ(evaluateAddressPoint(short20), a);
  // A third address evicts the least recently used entry and still answers.
  common::Bytes other = testutil::Hex("0000000000000000000000000000000000000001");
  EXPECT_EQ(cache.Get(other), evaluateAddressPoint(other));
  // Whatever was evicted, Get still returns the point that evaluating the bytes gives.
  EXPECT_EQ(cache.Get(padded32), a);
}

}  // namespace
}  // namespace quenbar::utils
