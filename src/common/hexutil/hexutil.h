// "0x"-prefixed hex text, the form every JSON document of the system uses for
// byte strings and numbers.
//
// Reading is strict: the prefix is required, numbers carry no leading zero
// digit, ranges are checked before anything is stored, and a reader leaves
// its target unchanged on failure. Writing is canonical: lower-case digits,
// numbers without leading zeros ("0x0" for zero).
//
// The text types with their JSON forms are in common/hexutil/json.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::hexutil {

inline constexpr ErrorKind ErrEmptyString{"empty hex string"};
inline constexpr ErrorKind ErrSyntax{"invalid hex string"};
inline constexpr ErrorKind ErrMissingPrefix{"hex string without 0x prefix"};
inline constexpr ErrorKind ErrOddLength{"hex string of odd length"};
inline constexpr ErrorKind ErrEmptyNumber{"hex string \"0x\""};
inline constexpr ErrorKind ErrLeadingZero{"hex number with leading zero digits"};
inline constexpr ErrorKind ErrUint64Range{"hex number > 64 bits"};
// Same text as ErrUint64Range (the machine word is 64 bits wide), its own identity.
inline constexpr ErrorKind ErrUintRange{"hex number > 64 bits"};
inline constexpr ErrorKind ErrBig256Range{"hex number > 256 bits"};

// True when err is one of the fixed values above (not merely wrapping one):
// the JSON readers turn exactly these into JSON type errors.
[[nodiscard]] bool IsDecError(const Error& err) noexcept;

// "0x" and two lower-case digits per byte; "0x" for no bytes.
[[nodiscard]] std::string Encode(common::BytesView b);
// "0x" and the value's digits without leading zeros; "0x0" for 0.
[[nodiscard]] std::string EncodeUint64(uint64_t v);
// As EncodeUint64; a negative value is "-0x" and the digits of its magnitude.
[[nodiscard]] std::string EncodeBig(const big::Int& v);

// Prefixed hex text to bytes. Empty text is ErrEmptyString, a missing prefix
// ErrMissingPrefix; a bad character anywhere (checked first) is ErrSyntax,
// else an odd digit count is ErrOddLength. "0x" is no bytes.
[[nodiscard]] Result<common::Bytes> Decode(std::string_view input);

// The shared first steps of the number readers: the digits after the prefix.
// Empty text passes as no digits (the readers take it as 0); otherwise
// ErrMissingPrefix, ErrEmptyNumber ("0x" alone) or ErrLeadingZero (more than
// one digit and the first is "0", decided before any digit is validated).
[[nodiscard]] Result<std::string_view> CheckNumberText(std::string_view input);

// Fills `out` (n bytes) from text with exactly 2n hex digits; `type_name`
// names the target in the length error "hex string has length %d, want %d
// for %s". The prefix is required (UnmarshalFixedText) or optional
// (UnmarshalFixedUnprefixedText). Checks run in this order: prefix,
// odd length (ErrOddLength), digit count, digits (ErrSyntax); `out` is
// written only when all pass.
[[nodiscard]] Result<void> UnmarshalFixedText(std::string_view type_name, std::string_view input,
                                              std::span<uint8_t> out);
[[nodiscard]] Result<void> UnmarshalFixedUnprefixedText(std::string_view type_name,
                                                        std::string_view input, std::span<uint8_t> out);
// The raw JSON value must be a string token; its characters between the
// quotes (not unescaped) go to UnmarshalFixedText with `type_name` (for
// example "common.Hash"). A non-string value, or a fixed hex error, is a JSON
// type error naming `type_name`; the length error passes through unchanged.
[[nodiscard]] Result<void> UnmarshalFixedJSON(std::string_view type_name, std::string_view raw,
                                              std::span<uint8_t> out);

namespace internal {
// Reads at most 64 digits (validated here) as a 32-byte big-endian value;
// ErrSyntax on a bad character.
[[nodiscard]] Result<std::array<uint8_t, 32>> ParseDigits256(std::string_view digits);
// Reads at most 16 digits; ErrSyntax on a bad character.
[[nodiscard]] Result<uint64_t> ParseUint64Digits(std::string_view digits);
// Wraps a reader's error for a JSON value: a fixed hex error becomes a JSON
// type error naming `type_name`; anything else is returned unchanged.
[[nodiscard]] Error JSONError(Error err, std::string_view type_name);
}  // namespace internal

}  // namespace quenbar::hexutil
