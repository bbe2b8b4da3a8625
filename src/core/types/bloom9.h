// The 2048-bit log filter. Each added value sets three bits chosen by its
// Keccak-256 digest: for each of the first three big-endian 16-bit words of
// the digest, bit (word & 2047). Bit i is the bit 1 << (i % 8) of byte
// 255 - i / 8, so the filter read as one big-endian number has bit i at 2^i.
//
// Text form: "0x" and 512 lower-case hex digits; RLP: a 256-byte string.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::types {

inline constexpr size_t BloomByteLength = 256;
inline constexpr size_t BloomBitLength = 8 * BloomByteLength;

struct BloomBit {
  size_t index;  // byte index
  uint8_t mask;
};

// The three (byte index, bit mask) pairs of a value; `scratch` receives the
// first 6 digest bytes, so a loop over many values reuses one buffer.
[[nodiscard]] std::array<BloomBit, 3> bloomValues(common::BytesView data, std::span<uint8_t, 6> scratch) noexcept;

struct Bloom : common::FixedBytes<BloomByteLength> {
  // Sets the three bits of `data`.
  void Add(common::BytesView data) noexcept {
    uint8_t scratch[6];
    add(data, scratch);
  }
  // Add with a caller's scratch buffer.
  void add(common::BytesView data, std::span<uint8_t, 6> scratch) noexcept;
  // True when all three bits of `data` are set (may be a false positive).
  [[nodiscard]] bool Test(common::BytesView data) const noexcept;
  // Copies `d` into the last d.size() bytes; the bytes before stay. More than
  // 256 bytes is a broken invariant.
  void SetBytes(common::BytesView d);
  // The 256 bytes read as an unsigned big-endian number.
  [[nodiscard]] big::Int Big() const;

  [[nodiscard]] std::string MarshalText() const;
  // Exactly "0x" or "0X" and 512 hex digits; unchanged on failure.
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  // The name JSON type errors give the filter (its JSON form is the text form).
  static constexpr std::string_view kJsonTypeName = "types.Bloom";

  constexpr auto operator<=>(const Bloom&) const = default;
};

}  // namespace quenbar::types
