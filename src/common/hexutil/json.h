// The hex text types: values that carry their own "0x" text and JSON forms.
//
// Every type has MarshalText (also its String and, as a JSON string, its JSON
// form), UnmarshalText and UnmarshalJSON. UnmarshalJSON takes the raw JSON
// value: a string token's characters between the quotes go to UnmarshalText
// unchanged (no unescaping); any other JSON value, and any fixed hex error,
// is a JSON type error naming the type ("hexutil.Bytes", "*hexutil.Big",
// "hexutil.Uint64", "hexutil.Uint"). A failed read leaves the value as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "big/big.h"
#include "common/anyvalue.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/hexutil/hexutil.h"

namespace quenbar::hexutil {

// A byte string, possibly empty. Reading takes "0x" and an even number of
// digits; the empty text is the empty byte string.
class Bytes : public common::Bytes {
 public:
  using common::Bytes::Bytes;
  Bytes() = default;
  Bytes(common::Bytes b) noexcept : common::Bytes(std::move(b)) {}  // NOLINT: same value
  explicit Bytes(common::BytesView b) : common::Bytes(b.begin(), b.end()) {}

  [[nodiscard]] std::string MarshalText() const { return Encode(*this); }
  [[nodiscard]] std::string String() const { return Encode(*this); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // Query-layer scalar "Bytes": a text read by Decode (so "" is refused).
  [[nodiscard]] static bool ImplementsGraphQLType(std::string_view name) noexcept { return name == "Bytes"; }
  [[nodiscard]] Result<void> UnmarshalGraphQL(const common::AnyValue& input);
};

// An arbitrary-precision integer. Reading yields 0 to 2^256-1 (at most 64
// digits); writing takes any value, "-0x" and the magnitude when negative.
class Big {
 public:
  Big() = default;
  Big(big::Int v) noexcept : v_(std::move(v)) {}  // NOLINT: same value

  // The integer itself, no copy.
  [[nodiscard]] big::Int& ToInt() noexcept { return v_; }
  [[nodiscard]] const big::Int& ToInt() const noexcept { return v_; }

  [[nodiscard]] std::string MarshalText() const { return EncodeBig(v_); }
  [[nodiscard]] std::string String() const { return EncodeBig(v_); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // Query-layer scalar "BigInt": a text, or a 32-bit integer with its sign.
  [[nodiscard]] static bool ImplementsGraphQLType(std::string_view name) noexcept { return name == "BigInt"; }
  [[nodiscard]] Result<void> UnmarshalGraphQL(const common::AnyValue& input);

  friend bool operator==(const Big&, const Big&) = default;

 private:
  big::Int v_;
};

// An unsigned 64-bit integer; at most 16 digits.
class Uint64 {
 public:
  constexpr Uint64() = default;
  constexpr Uint64(uint64_t v) noexcept : v_(v) {}  // NOLINT: same value
  constexpr operator uint64_t() const noexcept { return v_; }  // NOLINT: same value

  // The value as a new big integer.
  [[nodiscard]] big::Int Big() const { return big::Int(v_); }

  [[nodiscard]] std::string MarshalText() const { return EncodeUint64(v_); }
  [[nodiscard]] std::string String() const { return EncodeUint64(v_); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  // Query-layer scalar "Long": a text, or a 32-bit integer sign-extended to
  // 64 bits and kept as unsigned.
  [[nodiscard]] static bool ImplementsGraphQLType(std::string_view name) noexcept { return name == "Long"; }
  [[nodiscard]] Result<void> UnmarshalGraphQL(const common::AnyValue& input);

 private:
  uint64_t v_ = 0;
};

// An unsigned machine-word integer (64 bits here); as Uint64, except that
// too many digits is ErrUintRange.
class Uint {
 public:
  constexpr Uint() = default;
  constexpr Uint(uint64_t v) noexcept : v_(v) {}  // NOLINT: same value
  constexpr operator uint64_t() const noexcept { return v_; }  // NOLINT: same value

  [[nodiscard]] std::string MarshalText() const { return EncodeUint64(v_); }
  [[nodiscard]] std::string String() const { return EncodeUint64(v_); }
  [[nodiscard]] Result<void> UnmarshalText(std::string_view text);
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

 private:
  uint64_t v_ = 0;
};

}  // namespace quenbar::hexutil
