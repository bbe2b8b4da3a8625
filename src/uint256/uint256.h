// Fixed-width 256-bit unsigned integers (balances, storage values).
// Arithmetic wraps modulo 2^256, as the machine's own unsigned types do.
//
// The type is four words of our own, so that the many files that hold a
// balance do not parse a big-number library: addition, comparison, shifts
// and multiplication are inline here, and only division and the decimal
// text go out of line.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::uint256 {

class Int {
 public:
  constexpr Int() noexcept = default;
  // Any built-in integer, as it converts to a built-in unsigned type: a
  // negative value becomes its two's complement.
  template <std::integral T>
  constexpr Int(T v) noexcept  // NOLINT(google-explicit-constructor): a number like any other
      : w_{static_cast<uint64_t>(v), Extend(v), Extend(v), Extend(v)} {}

  // The low bits for an unsigned type; a signed type takes the value, or
  // its largest value when the value does not fit.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr explicit operator T() const noexcept {
    if constexpr (std::is_signed_v<T>) {
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
      if ((w_[1] | w_[2] | w_[3]) != 0 || w_[0] > kMax) return std::numeric_limits<T>::max();
    }
    return static_cast<T>(w_[0]);
  }
  constexpr explicit operator bool() const noexcept { return !is_zero(); }

  // Words, least significant first.
  [[nodiscard]] constexpr const std::array<uint64_t, 4>& words() const noexcept { return w_; }
  [[nodiscard]] static constexpr Int FromWords(const std::array<uint64_t, 4>& w) noexcept {
    Int x;
    x.w_ = w;
    return x;
  }

  [[nodiscard]] constexpr bool is_zero() const noexcept { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  // Decimal text.
  [[nodiscard]] std::string String() const;

  friend constexpr bool operator==(const Int&, const Int&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Int& a, const Int& b) noexcept {
    for (int i = 3; i >= 0; --i) {
      if (a.w_[i] != b.w_[i]) return a.w_[i] <=> b.w_[i];
    }
    return std::strong_ordering::equal;
  }

  constexpr Int& operator+=(const Int& o) noexcept {
    unsigned carry = 0;
    for (size_t i = 0; i < 4; ++i) {
      const uint64_t s = w_[i] + o.w_[i];
      const unsigned c1 = s < w_[i];
      w_[i] = s + carry;
      carry = c1 | (w_[i] < s);
    }
    return *this;
  }
  constexpr Int& operator-=(const Int& o) noexcept {
    unsigned borrow = 0;
    for (size_t i = 0; i < 4; ++i) {
      const uint64_t d = w_[i] - o.w_[i];
      const unsigned b1 = w_[i] < o.w_[i];
      w_[i] = d - borrow;
      borrow = b1 | (d < borrow);
    }
    return *this;
  }
  constexpr Int& operator*=(const Int& o) noexcept {
    std::array<uint64_t, 4> r{};
    for (size_t i = 0; i < 4; ++i) {
      unsigned __int128 carry = 0;
      for (size_t j = 0; i + j < 4; ++j) {
        carry += static_cast<unsigned __int128>(w_[i]) * o.w_[j] + r[i + j];
        r[i + j] = static_cast<uint64_t>(carry);
        carry >>= 64;
      }
    }
    w_ = r;
    return *this;
  }
  // Division by zero throws std::overflow_error, as a big-number library does.
  Int& operator/=(const Int& o);
  Int& operator%=(const Int& o);
  constexpr Int& operator&=(const Int& o) noexcept {
    for (size_t i = 0; i < 4; ++i) w_[i] &= o.w_[i];
    return *this;
  }
  constexpr Int& operator|=(const Int& o) noexcept {
    for (size_t i = 0; i < 4; ++i) w_[i] |= o.w_[i];
    return *this;
  }
  constexpr Int& operator^=(const Int& o) noexcept {
    for (size_t i = 0; i < 4; ++i) w_[i] ^= o.w_[i];
    return *this;
  }
  // Shifts by 256 bits or more give 0.
  constexpr Int& operator<<=(unsigned n) noexcept {
    if (n >= 256) return *this = Int();
    const unsigned words = n / 64, bits = n % 64;
    for (int i = 3; i >= 0; --i) {
      const int from = i - static_cast<int>(words);
      uint64_t v = from >= 0 ? w_[from] << bits : 0;
      if (bits != 0 && from >= 1) v |= w_[from - 1] >> (64 - bits);
      w_[i] = v;
    }
    return *this;
  }
  constexpr Int& operator>>=(unsigned n) noexcept {
    if (n >= 256) return *this = Int();
    const unsigned words = n / 64, bits = n % 64;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned from = i + words;
      uint64_t v = from < 4 ? w_[from] >> bits : 0;
      if (bits != 0 && from + 1 < 4) v |= w_[from + 1] << (64 - bits);
      w_[i] = v;
    }
    return *this;
  }
  constexpr Int& operator++() noexcept { return *this += 1; }
  constexpr Int& operator--() noexcept { return *this -= 1; }
  constexpr Int operator++(int) noexcept {
    Int old = *this;
    ++*this;
    return old;
  }
  constexpr Int operator--(int) noexcept {
    Int old = *this;
    --*this;
    return old;
  }

  friend constexpr Int operator+(Int a, const Int& b) noexcept { return a += b; }
  friend constexpr Int operator-(Int a, const Int& b) noexcept { return a -= b; }
  friend constexpr Int operator*(Int a, const Int& b) noexcept { return a *= b; }
  friend Int operator/(Int a, const Int& b) { return a /= b; }
  friend Int operator%(Int a, const Int& b) { return a %= b; }
  friend constexpr Int operator&(Int a, const Int& b) noexcept { return a &= b; }
  friend constexpr Int operator|(Int a, const Int& b) noexcept { return a |= b; }
  friend constexpr Int operator^(Int a, const Int& b) noexcept { return a ^= b; }
  friend constexpr Int operator<<(Int a, unsigned n) noexcept { return a <<= n; }
  friend constexpr Int operator>>(Int a, unsigned n) noexcept { return a >>= n; }
  friend constexpr Int operator~(Int a) noexcept {
    for (auto& w : a.w_) w = ~w;
    return a;
  }

 private:
  template <std::integral T>
  static constexpr uint64_t Extend(T v) noexcept {
    if constexpr (std::is_signed_v<T>) return v < 0 ? UINT64_MAX : 0;
    return 0;
  }

  std::array<uint64_t, 4> w_{};
};

// Decimal text, as tests print values.
std::ostream& operator<<(std::ostream& os, const Int& x);

[[nodiscard]] constexpr size_t BitLen(const Int& x) noexcept {
  const auto& w = x.words();
  for (int i = 3; i >= 0; --i) {
    if (w[i] != 0) return static_cast<size_t>(i) * 64 + 64 - static_cast<size_t>(__builtin_clzll(w[i]));
  }
  return 0;
}

[[nodiscard]] constexpr bool IsUint64(const Int& x) noexcept { return BitLen(x) <= 64; }
[[nodiscard]] constexpr uint64_t Uint64(const Int& x) noexcept { return x.words()[0]; }

// The value as 32 big-endian bytes.
[[nodiscard]] std::array<uint8_t, 32> Bytes32(const Int& x) noexcept;
// Minimal big-endian bytes (empty for 0).
[[nodiscard]] common::Bytes Bytes(const Int& x);
// Big-endian bytes; only the last 32 bytes of a longer input count.
[[nodiscard]] Int FromBytes(common::BytesView b) noexcept;

// nullopt when x is negative or needs more than 256 bits.
[[nodiscard]] std::optional<Int> FromBig(const big::Int& x);
// x modulo 2^256 (a negative x as its two's complement).
[[nodiscard]] Int WrapBig(const big::Int& x);
[[nodiscard]] big::Int ToBig(const Int& x);

// "0x" and lower-case digits without leading zeros ("0x0" for 0).
[[nodiscard]] std::string Hex(const Int& x);
// Strict hex text: "0x"/"0X" required, one to 64 digits of either case, no
// leading zero digit ("0x0" is 0). Errors are hexutil's: ErrEmptyString,
// ErrMissingPrefix, ErrEmptyNumber, ErrLeadingZero, ErrBig256Range, ErrSyntax.
[[nodiscard]] Result<Int> FromHex(std::string_view s);

}  // namespace quenbar::uint256
