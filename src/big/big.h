// Arbitrary-precision signed integers (chain IDs, difficulty, supply, block
// activations), behind a header of our own. Boost.Multiprecision's cpp_int is
// header-only, exact, and shares its backend with the 256-bit type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/bytes.h"

namespace quenbar::big {

using Int = boost::multiprecision::cpp_int;

// Bits of the magnitude; 0 for 0.
[[nodiscard]] inline size_t BitLen(const Int& x) {
  if (x.is_zero()) return 0;
  Int mag = boost::multiprecision::abs(x);
  return boost::multiprecision::msb(mag) + 1;
}

[[nodiscard]] inline int Sign(const Int& x) { return x.sign(); }

// Magnitude as minimal big-endian bytes (empty for 0).
[[nodiscard]] common::Bytes ToBytes(const Int& x);
// Magnitude big-endian into exactly out.size() bytes; false when it does not fit.
[[nodiscard]] bool FillBytes(const Int& x, std::span<uint8_t> out);
// Unsigned big-endian bytes to a non-negative integer.
[[nodiscard]] Int FromBytes(common::BytesView b);

// True when x fits in an unsigned 64-bit integer.
[[nodiscard]] inline bool IsUint64(const Int& x) { return x.sign() >= 0 && BitLen(x) <= 64; }
// The low 64 bits of the magnitude.
[[nodiscard]] inline uint64_t Uint64(const Int& x) {
  Int mag = boost::multiprecision::abs(x);
  return static_cast<uint64_t>(mag & Int(UINT64_MAX));
}

// Decimal text with a leading "-" for negatives.
[[nodiscard]] std::string ToDecimal(const Int& x);
// Lower-case hex digits of the magnitude without prefix ("0" for 0).
[[nodiscard]] std::string ToHexDigits(const Int& x);

// Parses digits in base 10 or 16 (no prefix, no sign, no empty text);
// nullopt on any other character.
[[nodiscard]] std::optional<Int> ParseDigits(std::string_view digits, int base);

// An optional "+" or "-" and decimal digits, nothing else.
[[nodiscard]] std::optional<Int> ParseDecimal(std::string_view text);

}  // namespace quenbar::big
