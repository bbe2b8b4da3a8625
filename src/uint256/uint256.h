// Fixed-width 256-bit unsigned integers (balances, storage values), behind a
// header of our own. Arithmetic wraps modulo 2^256.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::uint256 {

using Int = boost::multiprecision::uint256_t;

[[nodiscard]] inline size_t BitLen(const Int& x) {
  return x.is_zero() ? 0 : boost::multiprecision::msb(x) + 1;
}

[[nodiscard]] inline bool IsUint64(const Int& x) { return BitLen(x) <= 64; }
[[nodiscard]] inline uint64_t Uint64(const Int& x) { return static_cast<uint64_t>(x); }

// The value as 32 big-endian bytes.
[[nodiscard]] std::array<uint8_t, 32> Bytes32(const Int& x) noexcept;
// Minimal big-endian bytes (empty for 0).
[[nodiscard]] common::Bytes Bytes(const Int& x);
// Big-endian bytes; only the last 32 bytes of a longer input count.
[[nodiscard]] Int FromBytes(common::BytesView b) noexcept;

// nullopt when x is negative or needs more than 256 bits.
[[nodiscard]] std::optional<Int> FromBig(const big::Int& x);
[[nodiscard]] inline big::Int ToBig(const Int& x) { return big::Int(x); }

// "0x" and lower-case digits without leading zeros ("0x0" for 0).
[[nodiscard]] std::string Hex(const Int& x);
// Strict hex text: "0x"/"0X" required, one to 64 digits of either case, no
// leading zero digit ("0x0" is 0). Errors are hexutil's: ErrEmptyString,
// ErrMissingPrefix, ErrEmptyNumber, ErrLeadingZero, ErrBig256Range, ErrSyntax.
[[nodiscard]] Result<Int> FromHex(std::string_view s);

}  // namespace quenbar::uint256
