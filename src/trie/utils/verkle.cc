/*
 * Derives Verkle tree keys. The address point is built from a fixed base point plus both halves of
 * the padded address, and GetTreeKeyWithEvaluatedAddress adds both halves of the tree index to it.
 * The resulting point is serialised into a key whose last byte is the sub-index. codeChunkIndex
 * and storageIndex map a chunk number or a storage key to its tree index and sub-index. PointCache
 * memoises address points under its mutex and counts hits and misses.
 */
#include "trie/utils/verkle.h"

#include <algorithm>

#include "common/error.h"
#include "crypto/banderwagon/commit.h"
#include "metrics/metrics.h"

namespace quenbar::utils {

namespace {

using banderwagon::Fr;

// Each PointCache::Get raises exactly one of these two gauges by one.
const auto cacheHitGauge = metrics::NewRegisteredGauge("trie/verkle/cache/hit", nullptr);
const auto cacheMissGauge = metrics::NewRegisteredGauge("trie/verkle/cache/miss", nullptr);

// 16386·G_0, kept in serialised form rather than recomputed.
const Point& index0Point() {
  // Decoded once on first use; a decode failure is fatal because every key derivation starts from
  // this point.
  static const Point p = [] {
    static constexpr std::array<uint8_t, 32> kBytes{
        0x22, 0x19, 0x6d, 0xf2, 0xc1, 0x05, 0x90, 0xe0, 0x4c, 0x34, 0xbd, 0x5c, 0xc5, 0x7e, 0x09, 0x91,
        0x1b, 0x98, 0xc7, 0x82, 0xa5, 0x03, 0xd2, 0x1b, 0xc1, 0x83, 0x8e, 0x1c, 0x6e, 0x1a, 0x10, 0xbf};
    auto e = Point::FromBytes(kBytes);
    if (!e) common::Fatalf("verkle: index0Point does not decode: {}", e.error().Message());
    return *e;
  }();
  return p;
}

// A 256-bit tree index as 32 little-endian bytes.
std::array<uint8_t, 32> LittleEndian(const uint256::Int& v) {
  // Bytes32 is big-endian, so reversing puts the low half in bytes 0..15, the half that lo16
  // reads.
  auto be = uint256::Bytes32(v);
  std::reverse(be.begin(), be.end());
  return be;
}

}  // namespace

Point evaluateAddressPoint(common::BytesView address) {
  common::Bytes padded(address.begin(), address.end());
  // For example, a 20-byte address gets 12 leading zero bytes.
  if (padded.size() < 32) padded.insert(padded.begin(), 32 - padded.size(), 0);
  const common::BytesView all(padded);
  Point p = index0Point();
  const std::array<banderwagon::Term, 2> terms{banderwagon::Term{1, Fr::FromLEBytes(all.subspan(0, 16))},
                                               banderwagon::Term{2, Fr::FromLEBytes(all.subspan(16))}};
  banderwagon::AddBasisMultiples(p, terms);
  return p;
}

TreeKey pointToHash(const Point& point, uint8_t subIndex) {
  // The serialised point is reversed first, so the sub-index overwrites what was the
  // serialisation's first byte.
  TreeKey key = point.Bytes();
  std::reverse(key.begin(), key.end());
  key[31] = subIndex;
  return key;
}

std::vector<TreeKey> pointsToHashes(std::span<const Point> points, uint8_t subIndex) {
  std::vector<TreeKey> keys(points.size());
  // A batch shares one field inversion; each key then gets the same reverse-and-overwrite step as
  // pointToHash.
  banderwagon::SerializeBatch(points, keys);
  for (TreeKey& key : keys) {
    std::reverse(key.begin(), key.end());
    key[31] = subIndex;
  }
  return keys;
}

TreeKey GetTreeKeyWithEvaluatedAddress(const Point& evaluated, const uint256::Int& treeIndex, uint8_t subIndex) {
  const auto le = LittleEndian(treeIndex);
  Point p = evaluated;
  banderwagon::AddBasisMultiple(p, 3, Fr::FromLEBytes(std::span(le).subspan(0, 16)));
  banderwagon::AddBasisMultiple(p, 4, Fr::FromLEBytes(std::span(le).subspan(16)));
  return pointToHash(p, subIndex);
}

std::pair<uint256::Int, uint8_t> codeChunkIndex(const uint256::Int& chunk) {
  const uint256::Int pos = codeOffset + chunk;  // wraps modulo 2^256
  // For example, chunk 200 gives pos 328, so tree index 1 and sub-index 72.
  return {pos >> verkleNodeWidthLog2, static_cast<uint8_t>(pos & 0xff)};
}

std::pair<uint256::Int, uint8_t> storageIndex(common::BytesView storageKey) {
  const uint256::Int k = uint256::FromBytes(storageKey);
  // Slots below 64 sit beside the account header, so slot 5 gives tree index 0 and sub-index 69.
  // Slot 300 gives tree index 2^31 + 1 and sub-index 44.
  if (k < codeStorageDelta) return {0, static_cast<uint8_t>(headerStorageOffset + k)};
  return {mainStorageOffsetLshVerkleNodeWidth + (k >> verkleNodeWidthLog2), static_cast<uint8_t>(k & 0xff)};
}

TreeKey CodeChunkKeyWithEvaluatedAddress(const Point& evaluated, const uint256::Int& chunk) {
  auto [treeIndex, subIndex] = codeChunkIndex(chunk);
  return GetTreeKeyWithEvaluatedAddress(evaluated, treeIndex, subIndex);
}

TreeKey StorageSlotKeyWithEvaluatedAddress(const Point& evaluated, common::BytesView storageKey) {
  auto [treeIndex, subIndex] = storageIndex(storageKey);
  return GetTreeKeyWithEvaluatedAddress(evaluated, treeIndex, subIndex);
}

Point PointCache::Get(common::BytesView address) {
  std::lock_guard lock(lock_);
  std::string key(reinterpret_cast<const char*>(address.data()), address.size());
  if (auto hit = lru_.Get(key)) {
    cacheHitGauge->Inc(1);
    return *hit;
  }
  cacheMissGauge->Inc(1);
  Point p = evaluateAddressPoint(address);
  lru_.Add(key, p);
  return p;
}

Stem PointCache::GetStem(common::BytesView address) {
  // The commitment of tree index 0 is the identity, so the address point
  // alone gives the account stem.
  return StemOf(pointToHash(Get(address), 0));
}

// maxItems bounds how many address points stay cached.
std::shared_ptr<PointCache> NewPointCache(long maxItems) { return std::make_shared<PointCache>(maxItems); }

}  // namespace quenbar::utils
