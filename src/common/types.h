// The fixed-size values every component exchanges: the 32-byte Hash and the
// 20-byte Address. Both are plain values: copied on assignment, compared byte
// by byte, usable as keys of ordered and unordered maps.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::common {

inline constexpr size_t HashLength = 32;
inline constexpr size_t AddressLength = 20;

template <size_t N>
struct FixedBytes {
  std::array<uint8_t, N> b{};

  static constexpr size_t kLength = N;

  [[nodiscard]] constexpr uint8_t* data() noexcept { return b.data(); }
  [[nodiscard]] constexpr const uint8_t* data() const noexcept { return b.data(); }
  [[nodiscard]] static constexpr size_t size() noexcept { return N; }
  [[nodiscard]] constexpr uint8_t& operator[](size_t i) noexcept { return b[i]; }
  [[nodiscard]] constexpr uint8_t operator[](size_t i) const noexcept { return b[i]; }
  [[nodiscard]] constexpr BytesView View() const noexcept { return {b.data(), N}; }
  [[nodiscard]] constexpr bool IsZero() const noexcept {
    for (uint8_t v : b) {
      if (v != 0) return false;
    }
    return true;
  }
  // A new byte string holding the value.
  [[nodiscard]] common::Bytes Bytes() const { return common::Bytes(b.begin(), b.end()); }
  // Writes `in` right-aligned; only the last N bytes of a longer input are
  // used, and bytes in front of a shorter one are left as they were.
  constexpr void SetBytes(BytesView in) noexcept {
    if (in.size() > N) in = in.subspan(in.size() - N);
    std::copy(in.begin(), in.end(), b.begin() + static_cast<ptrdiff_t>(N - in.size()));
  }
  // -1, 0 or 1 in the order of the unsigned big-endian values.
  [[nodiscard]] constexpr int Cmp(const FixedBytes& o) const noexcept {
    auto c = *this <=> o;
    return (c > 0) - (c < 0);
  }
  // Byte order, taken eight bytes at a time as big-endian words: these are
  // the keys of large ordered maps and sorts, where a call to memcmp per
  // comparison was a good part of the cost.
  [[nodiscard]] constexpr std::strong_ordering operator<=>(const FixedBytes& o) const noexcept {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t x = Word(i), y = o.Word(i);
      if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
  }
  [[nodiscard]] constexpr bool operator==(const FixedBytes& o) const noexcept {
    for (size_t i = 0; i < N; i += 8) {
      if (Word(i) != o.Word(i)) return false;
    }
    return true;
  }

 private:
  // Bytes i.. as a big-endian word, zero-filled past the end.
  [[nodiscard]] constexpr uint64_t Word(size_t i) const noexcept {
    if (!std::is_constant_evaluated() && i + 8 <= N) {
      uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
      return w;
    }
    uint64_t w = 0;
    for (size_t k = 0; k < 8; ++k) w = w << 8 | (i + k < N ? b[i + k] : 0);
    return w;
  }
};

struct AnyValue;

struct Hash : FixedBytes<HashLength> {
  // "0x" and 64 lower-case hex digits.
  [[nodiscard]] std::string Hex() const;
  [[nodiscard]] std::string String() const { return Hex(); }
  // "%x..%x" of the first and last three bytes.
  [[nodiscard]] std::string TerminalString() const;

  // Text and JSON forms: "0x" and exactly 64 digits (either case when read).
  [[nodiscard]] std::string MarshalText() const { return Hex(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // The text for a formatting verb (v s q x X d; others print
  // "%!<verb>(hash=<digits>)"); `alternate` is the "#" flag.
  [[nodiscard]] std::string Format(char verb, bool alternate = false) const;

  // Database forms: Scan takes exactly 32 bytes; Value gives them.
  [[nodiscard]] Result<void> Scan(const AnyValue& src);
  [[nodiscard]] common::Bytes Value() const { return Bytes(); }
  // Query-layer scalar "Bytes32", read from text.
  [[nodiscard]] static bool ImplementsGraphQLType(std::string_view name) noexcept { return name == "Bytes32"; }
  [[nodiscard]] Result<void> UnmarshalGraphQL(const AnyValue& input);

  constexpr auto operator<=>(const Hash&) const = default;
};

struct Address : FixedBytes<AddressLength> {
  // The EIP-55 mixed-case checksum form.
  [[nodiscard]] std::string Hex() const;
  [[nodiscard]] std::string String() const { return Hex(); }
  // "0x" and 40 lower-case digits (the text and JSON form).
  [[nodiscard]] std::string LowerHex() const;

  // Text and JSON forms: written in lower case; read from "0x" and exactly
  // 40 digits of either case (a checksum is not verified).
  [[nodiscard]] std::string MarshalText() const { return LowerHex(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // v and s give the checksum form, x and X the plain digits; see Hash.
  [[nodiscard]] std::string Format(char verb, bool alternate = false) const;

  [[nodiscard]] Result<void> Scan(const AnyValue& src);
  [[nodiscard]] common::Bytes Value() const { return Bytes(); }
  [[nodiscard]] static bool ImplementsGraphQLType(std::string_view name) noexcept { return name == "Address"; }
  [[nodiscard]] Result<void> UnmarshalGraphQL(const AnyValue& input);

  constexpr auto operator<=>(const Address&) const = default;
};

// An address whose text form has no "0x" (the key of a genesis allocation).
// Reading accepts the digits with or without the prefix.
struct UnprefixedAddress : FixedBytes<AddressLength> {
  constexpr UnprefixedAddress() = default;
  constexpr UnprefixedAddress(const Address& a) noexcept { b = a.b; }  // NOLINT: same value
  [[nodiscard]] constexpr Address ToAddress() const noexcept {
    Address a;
    a.b = b;
    return a;
  }

  // 40 lower-case digits.
  [[nodiscard]] std::string MarshalText() const;
  [[nodiscard]] std::string String() const { return MarshalText(); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  // A JSON string (escapes resolved) read as text.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  constexpr auto operator<=>(const UnprefixedAddress&) const = default;
};

[[nodiscard]] inline Hash BytesToHash(BytesView b) noexcept {
  Hash h;
  h.SetBytes(b);
  return h;
}
[[nodiscard]] inline Address BytesToAddress(BytesView b) noexcept {
  Address a;
  a.SetBytes(b);
  return a;
}
[[nodiscard]] inline Hash HexToHash(std::string_view s) { return BytesToHash(FromHex(s)); }
[[nodiscard]] inline Address HexToAddress(std::string_view s) { return BytesToAddress(FromHex(s)); }

// True for exactly 40 hex digits, after one optional "0x"/"0X" prefix.
[[nodiscard]] bool IsHexAddress(std::string_view s) noexcept;

namespace types_internal {
template <class T>
constexpr T AllOnes() noexcept {
  T v;
  v.b.fill(0xff);
  return v;
}
}  // namespace types_internal

// 20 and 32 bytes of 0xff.
inline constexpr Address MaxAddress = types_internal::AllOnes<Address>();
inline constexpr Hash MaxHash = types_internal::AllOnes<Hash>();

}  // namespace quenbar::common

// Keccak outputs are uniformly distributed, so the first word is a good hash;
// addresses are mostly derived from Keccak digests too.
template <>
struct std::hash<quenbar::common::Hash> {
  size_t operator()(const quenbar::common::Hash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};
template <>
struct std::hash<quenbar::common::Address> {
  size_t operator()(const quenbar::common::Address& a) const noexcept {
    size_t v, w;
    std::memcpy(&v, a.data(), sizeof v);
    std::memcpy(&w, a.data() + 12, sizeof w);
    return v ^ (w * 0x9e3779b97f4a7c15ULL);
  }
};
template <>
struct std::hash<quenbar::common::UnprefixedAddress> {
  size_t operator()(const quenbar::common::UnprefixedAddress& a) const noexcept {
    return std::hash<quenbar::common::Address>()(a.ToAddress());
  }
};

// fmt::format("{:x}", hash), "{:#x}", "{:q}", "{}" (as v): the verbs of
// Hash::Format and Address::Format.
namespace quenbar::common::types_internal {
template <class T>
struct VerbFormatter {
  char verb = 'v';
  bool alternate = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') verb = *it++;
    return it;
  }
  template <class Context>
  auto format(const T& v, Context& ctx) const {
    std::string s = v.Format(verb, alternate);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
}  // namespace quenbar::common::types_internal

template <>
struct fmt::formatter<quenbar::common::Hash> : quenbar::common::types_internal::VerbFormatter<quenbar::common::Hash> {};
template <>
struct fmt::formatter<quenbar::common::Address>
    : quenbar::common::types_internal::VerbFormatter<quenbar::common::Address> {};
