// The three forms of a trie key and their conversions.
//
//   key bytes  the key as the caller gives it.
//   nibbles    one byte per nibble, high nibble of each byte first; a complete
//              key ends with the terminator 16 (key bytes of length n give
//              2n+1 nibbles). Node paths are nibble strings without it.
//   compact    the hex-prefix form that short nodes carry in their encoding:
//                flags   = 0x20 if the nibble key ends with the terminator
//                        + 0x10 if the nibble count (terminator excluded) is odd
//                byte 0  = flags, plus the first nibble when the count is odd
//                byte 1… = the remaining nibbles, two per byte, high first
//              so (nibbles without terminator) / 2 + 1 bytes in all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace quenbar::trie {

inline constexpr uint8_t kTerminator = 16;

// Nibble form of key bytes, with the terminator.
[[nodiscard]] common::Bytes KeybytesToHex(common::BytesView key);
// Key bytes of a nibble key (a trailing terminator is dropped). An odd count
// of nibbles is a broken invariant and stops the process.
[[nodiscard]] common::Bytes HexToKeybytes(common::BytesView hex);
// Compact form of a nibble key.
[[nodiscard]] common::Bytes HexToCompact(common::BytesView hex);
// Compact form written over the front of `hex` (whose nibbles are destroyed);
// returns that prefix. `hex` must not be empty.
std::span<uint8_t> HexToCompactInPlace(std::span<uint8_t> hex) noexcept;
// Nibble form of a compact key. An empty input gives an empty key; flag
// nibbles of 2 and more read as a leaf, and only the lowest flag bit decides
// an odd length.
[[nodiscard]] common::Bytes CompactToHex(common::BytesView compact);
// Byte length of the compact form of a nibble key.
[[nodiscard]] constexpr size_t CompactLen(size_t hex_len, bool terminated) noexcept {
  return (hex_len - (terminated ? 1 : 0)) / 2 + 1;
}
// Writes the compact form of `hex` to out[0, CompactLen); returns the end.
uint8_t* WriteCompact(common::BytesView hex, uint8_t* out) noexcept;

// True when the key is non-empty and ends with the terminator.
[[nodiscard]] inline bool HasTerm(common::BytesView hex) noexcept {
  return !hex.empty() && hex.back() == kTerminator;
}
// True when s begins with prefix.
[[nodiscard]] inline bool HasPrefix(common::BytesView s, common::BytesView prefix) noexcept {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}
// Number of leading positions at which a and b are equal.
[[nodiscard]] size_t PrefixLen(common::BytesView a, common::BytesView b) noexcept;
// Packs nibble pairs into `out` (nibbles.size() / 2 bytes), high nibble first.
void DecodeNibbles(common::BytesView nibbles, uint8_t* out) noexcept;

}  // namespace quenbar::trie
