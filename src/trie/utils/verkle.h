// Verkle tree keys of account fields, storage slots and code chunks.
//
// A tree key is 32 bytes: a 31-byte stem shared by up to 256 leaves, then a
// one-byte sub-index. The stem comes from a commitment over the address and
// a 256-bit tree index:
//
//   address point  P(a)    = index0Point + lo16(a)·G_1 + hi16(a)·G_2
//   key(a, t, s)           = reverse(bytes(P(a) + lo16(t)·G_3 + hi16(t)·G_4)),
//                            last byte replaced by s
//
// where the address is left-padded to 32 bytes, lo16/hi16 read the first and
// the last 16 bytes of a 32-byte little-endian value, and index0Point is the
// fixed commitment 16386·G_0 (the constant term 2 + 256·64 of the public
// scheme). Layout of one address:
//
//   version, balance, nonce, code hash, code size   tree index 0, sub-index 0..4
//   storage slot s < 64                             tree index 0, sub-index 64 + s
//   code chunk c                                    tree index (128 + c) / 256, sub-index (128 + c) % 256
//   storage slot s >= 64                            tree index (s >> 8) + 2^31, sub-index s % 256
//
// The address point is the costly part and depends on the address alone, so
// PointCache keeps it per address.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/lru/basiclru.h"
#include "crypto/banderwagon/element.h"
#include "uint256/uint256.h"

namespace quenbar::utils {

inline constexpr uint8_t VersionLeafKey = 0;
inline constexpr uint8_t BalanceLeafKey = 1;
inline constexpr uint8_t NonceLeafKey = 2;
inline constexpr uint8_t CodeKeccakLeafKey = 3;
inline constexpr uint8_t CodeSizeLeafKey = 4;

inline constexpr unsigned verkleNodeWidthLog2 = 8;
inline const uint256::Int verkleNodeWidth = 256;
// First sub-index of the storage slots and code chunks under the account stem.
inline const uint256::Int headerStorageOffset = 64;
inline const uint256::Int codeOffset = 128;
inline const uint256::Int codeStorageDelta = 64;
// 256 << (31 - 8): the tree index at which main storage begins.
inline const uint256::Int mainStorageOffsetLshVerkleNodeWidth = uint256::Int(1) << 31;

using Point = banderwagon::Element;
using TreeKey = std::array<uint8_t, 32>;
using Stem = std::array<uint8_t, 31>;

// The stem of a key (its first 31 bytes).
[[nodiscard]] inline Stem StemOf(const TreeKey& key) noexcept {
  Stem s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = key[i];
  return s;
}

// Address points by address, least recently used dropped first. Safe for
// concurrent use: every lookup holds the lock, also while it computes a
// missing point.
class PointCache {
 public:
  explicit PointCache(long maxItems) : lru_(maxItems) {}

  // The address point of `address` (bytes of any length; a 20-byte address
  // and its 32-byte left-padded form give one point in two entries).
  [[nodiscard]] Point Get(common::BytesView address);
  // The stem of the account fields (tree index 0).
  [[nodiscard]] Stem GetStem(common::BytesView address);

 private:
  lru::BasicLRU<std::string, Point> lru_;
  std::mutex lock_;
};

[[nodiscard]] std::shared_ptr<PointCache> NewPointCache(long maxItems);

[[nodiscard]] TreeKey GetTreeKeyWithEvaluatedAddress(const Point& evaluated, const uint256::Int& treeIndex,
                                                     uint8_t subIndex);
[[nodiscard]] TreeKey CodeChunkKeyWithEvaluatedAddress(const Point& evaluated, const uint256::Int& chunk);
[[nodiscard]] TreeKey StorageSlotKeyWithEvaluatedAddress(const Point& evaluated, common::BytesView storageKey);

// The steps behind the keys, for callers that derive many keys side by side
// without the cache's lock (and for tests).
[[nodiscard]] Point evaluateAddressPoint(common::BytesView address);
[[nodiscard]] TreeKey pointToHash(const Point& point, uint8_t subIndex);
// pointToHash of many points with one field inversion.
[[nodiscard]] std::vector<TreeKey> pointsToHashes(std::span<const Point> points, uint8_t subIndex);
[[nodiscard]] std::pair<uint256::Int, uint8_t> codeChunkIndex(const uint256::Int& chunk);
[[nodiscard]] std::pair<uint256::Int, uint8_t> storageIndex(common::BytesView storageKey);

}  // namespace quenbar::utils
