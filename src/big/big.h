// Arbitrary-precision signed integers (chain IDs, difficulty, supply, block
// activations), behind a header of our own. Boost.Multiprecision's cpp_int
// does the arithmetic, exactly, but only big.cc includes it: the value sits
// here as opaque storage, so that the many files that hold a chain
// configuration or a header do not parse the whole library.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/bytes.h"

namespace quenbar::big {

class Int {
 public:
  Int() noexcept;
  template <std::integral T>
  Int(T v) noexcept  // NOLINT(google-explicit-constructor): a number like any other
      : Int(Tag{}, v) {}
  Int(const Int& o);
  Int(Int&& o) noexcept;
  Int& operator=(const Int& o);
  Int& operator=(Int&& o) noexcept;
  ~Int();

  // A signed type takes the value, or the nearest end of its range when the
  // value does not fit; an unsigned type takes the low bits of a
  // non-negative value (a negative one throws std::range_error).
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  explicit operator T() const {
    if constexpr (std::is_signed_v<T>) {
      const int64_t v = ToInt64();
      if (v > static_cast<int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
      return static_cast<T>(v);
    } else {
      return static_cast<T>(ToUint64());
    }
  }
  explicit operator bool() const noexcept { return !is_zero(); }

  [[nodiscard]] bool is_zero() const noexcept;
  // -1, 0 or 1.
  [[nodiscard]] int sign() const noexcept;
  // Decimal text with a leading "-" for negatives.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Int& a, const Int& b) noexcept;
  friend std::strong_ordering operator<=>(const Int& a, const Int& b) noexcept;

  Int& operator+=(const Int& o);
  Int& operator-=(const Int& o);
  Int& operator*=(const Int& o);
  // Quotient truncated toward zero; the remainder takes the dividend's sign.
  // Division by zero throws std::overflow_error.
  Int& operator/=(const Int& o);
  Int& operator%=(const Int& o);
  // Bitwise operators on non-negative values.
  Int& operator&=(const Int& o);
  Int& operator|=(const Int& o);
  Int& operator^=(const Int& o);
  Int& operator<<=(unsigned n);
  Int& operator>>=(unsigned n);
  Int& operator++() { return *this += 1; }
  Int& operator--() { return *this -= 1; }

  friend Int operator+(Int a, const Int& b) { return a += b; }
  friend Int operator-(Int a, const Int& b) { return a -= b; }
  friend Int operator*(Int a, const Int& b) { return a *= b; }
  friend Int operator/(Int a, const Int& b) { return a /= b; }
  friend Int operator%(Int a, const Int& b) { return a %= b; }
  friend Int operator&(Int a, const Int& b) { return a &= b; }
  friend Int operator|(Int a, const Int& b) { return a |= b; }
  friend Int operator^(Int a, const Int& b) { return a ^= b; }
  friend Int operator<<(Int a, unsigned n) { return a <<= n; }
  friend Int operator>>(Int a, unsigned n) { return a >>= n; }
  friend Int operator-(const Int& a);

 private:
  struct Tag {};
  friend struct Access;

  template <std::integral T>
  Int(Tag, T v) noexcept : Int() {
    if constexpr (std::is_signed_v<T>) {
      SetInt64(static_cast<int64_t>(v));
    } else {
      SetUint64(static_cast<uint64_t>(v));
    }
  }
  void SetInt64(int64_t v) noexcept;
  void SetUint64(uint64_t v) noexcept;
  [[nodiscard]] int64_t ToInt64() const noexcept;
  [[nodiscard]] uint64_t ToUint64() const;

  // A cpp_int lives here; big.cc checks that it fits.
  alignas(16) std::byte rep_[32];
};

// Decimal text, as tests print values.
std::ostream& operator<<(std::ostream& os, const Int& x);

// Bits of the magnitude; 0 for 0.
[[nodiscard]] size_t BitLen(const Int& x) noexcept;
[[nodiscard]] inline int Sign(const Int& x) noexcept { return x.sign(); }
[[nodiscard]] Int Abs(const Int& x);
// Bit i of the magnitude, for every i: false from BitLen(x) on.
[[nodiscard]] bool Bit(const Int& x, size_t i) noexcept;
// x^e.
[[nodiscard]] Int Pow(const Int& x, unsigned e);
// x^e mod m for e >= 0 and m > 0. The residue takes the sign of x^e, as %
// does: a negative base with an odd exponent gives a result in (-m, 0]
// (ExpMod(-2, 3, 5) is -3), otherwise it lies in [0, m).
[[nodiscard]] Int ExpMod(const Int& x, const Int& e, const Int& m);

// Magnitude as minimal big-endian bytes (empty for 0).
[[nodiscard]] common::Bytes ToBytes(const Int& x);
// Magnitude big-endian into exactly out.size() bytes; false when it does not fit.
[[nodiscard]] bool FillBytes(const Int& x, std::span<uint8_t> out);
// Unsigned big-endian bytes to a non-negative integer.
[[nodiscard]] Int FromBytes(common::BytesView b);
// Little-endian 64-bit words to a non-negative integer, and the magnitude
// back as words (none for 0).
[[nodiscard]] Int FromWords(std::span<const uint64_t> words);
[[nodiscard]] std::vector<uint64_t> ToWords(const Int& x);

// True when x fits in an unsigned 64-bit integer.
[[nodiscard]] inline bool IsUint64(const Int& x) { return x.sign() >= 0 && BitLen(x) <= 64; }
// The low 64 bits of the magnitude.
[[nodiscard]] uint64_t Uint64(const Int& x) noexcept;

// Decimal text with a leading "-" for negatives.
[[nodiscard]] inline std::string ToDecimal(const Int& x) { return x.String(); }
// Lower-case hex digits of the magnitude without prefix ("0" for 0).
[[nodiscard]] std::string ToHexDigits(const Int& x);

// Parses digits in base 10 or 16 (no prefix, no sign, no empty text);
// nullopt on any other character.
[[nodiscard]] std::optional<Int> ParseDigits(std::string_view digits, int base);

// An optional "+" or "-" and decimal digits, nothing else.
[[nodiscard]] std::optional<Int> ParseDecimal(std::string_view text);

}  // namespace quenbar::big
