// Numbers of hand-written configuration files and a few integer helpers.
//
// The hex-or-decimal types read "0x"/"0X" hex or plain decimal text, leading
// zeros allowed, and bare JSON numbers; they always write "0x" hex. A failed
// read is "invalid hex or decimal integer %q" and leaves the value unchanged.
//
// As JSON values, a string token loses its first and last character and the
// rest (not unescaped) is read as text; any other token is read as text
// itself, so the number 1000 reads like the string "1000". The JSON form is
// MarshalText as a JSON string; object member names use the same text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "big/big.h"
#include "common/error.h"
#include "uint256/uint256.h"

namespace quenbar::math {

// Text to an unsigned 64-bit value: "" is 0; "0x"/"0X" and one or more hex
// digits, or one or more decimal digits; nothing else, and below 2^64.
[[nodiscard]] std::optional<uint64_t> ParseUint64(std::string_view s) noexcept;
// Text to a big integer: "" is 0; after "0x"/"0X" base 16, else base 10, each
// with one optional sign; the magnitude fits in 256 bits.
[[nodiscard]] std::optional<big::Int> ParseBig256(std::string_view s);
// Text to a 256-bit value: "" is 0; after "0x"/"0X" the strict hex reading
// (no leading zero digit, at most 64 digits); else decimal digits below 2^256.
[[nodiscard]] std::optional<uint256::Int> ParseUint256(std::string_view s);

class HexOrDecimal64 {
 public:
  constexpr HexOrDecimal64() = default;
  constexpr HexOrDecimal64(uint64_t v) noexcept : v_(v) {}  // NOLINT: same value
  constexpr operator uint64_t() const noexcept { return v_; }  // NOLINT: same value

  [[nodiscard]] std::string MarshalText() const;
  [[nodiscard]] std::string String() const { return MarshalText(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

 private:
  uint64_t v_ = 0;
};

// A big integer; reading limits the magnitude to 256 bits, writing takes any
// value ("-0x" and the magnitude when negative).
class HexOrDecimal256 {
 public:
  HexOrDecimal256() = default;
  HexOrDecimal256(big::Int v) noexcept : v_(std::move(v)) {}  // NOLINT: same value

  // A copy of the value.
  [[nodiscard]] big::Int ToInt() const { return v_; }
  [[nodiscard]] const big::Int& Value() const noexcept { return v_; }

  [[nodiscard]] std::string MarshalText() const;
  [[nodiscard]] std::string String() const { return MarshalText(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  friend bool operator==(const HexOrDecimal256&, const HexOrDecimal256&) = default;

 private:
  big::Int v_;
};

class HexOrDecimalUint256 {
 public:
  HexOrDecimalUint256() = default;
  HexOrDecimalUint256(uint256::Int v) noexcept : v_(v) {}  // NOLINT: same value

  [[nodiscard]] uint256::Int ToInt() const noexcept { return v_; }

  [[nodiscard]] std::string MarshalText() const;
  [[nodiscard]] std::string String() const { return MarshalText(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  friend bool operator==(const HexOrDecimalUint256&, const HexOrDecimalUint256&) = default;

 private:
  uint256::Int v_;
};

// a^b as a new big integer (b >= 0).
[[nodiscard]] big::Int BigPow(int64_t a, int64_t b);

// y when x < y, else x (x on a tie): one of the arguments, not a copy.
[[nodiscard]] inline const big::Int& BigMax(const big::Int& x, const big::Int& y) noexcept {
  return x < y ? y : x;
}
// y when x > y, else x (x on a tie).
[[nodiscard]] inline const big::Int& BigMin(const big::Int& x, const big::Int& y) noexcept {
  return x > y ? y : x;
}

// x + y modulo 2^64, and whether the sum carried out of 64 bits.
[[nodiscard]] constexpr std::pair<uint64_t, bool> SafeAdd(uint64_t x, uint64_t y) noexcept {
  uint64_t sum = x + y;
  return {sum, sum < x};
}
// The low 64 bits of x * y, and whether the high 64 bits are not zero.
[[nodiscard]] constexpr std::pair<uint64_t, bool> SafeMul(uint64_t x, uint64_t y) noexcept {
  unsigned __int128 p = static_cast<unsigned __int128>(x) * y;
  return {static_cast<uint64_t>(p), (p >> 64) != 0};
}

// 2^256 - 1 and 2^63 - 1. Made once before main; do not read them from
// another static initializer.
inline const big::Int MaxBig256 = BigPow(2, 256) - 1;
inline const big::Int MaxBig63 = BigPow(2, 63) - 1;

}  // namespace quenbar::math
