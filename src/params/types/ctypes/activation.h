// Block activations as the layouts hold them: arbitrary-precision integers,
// written in JSON as bare decimal numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "big/big.h"
#include "json/bigint.h"
#include "json/codec.h"

namespace quenbar::ctypes {

// The low 64 bits of the magnitude as a new value (0 for zero; the sign is
// not looked at), or absent.
[[nodiscard]] inline std::optional<uint64_t> BigNewU64(const std::optional<big::Int>& v) {
  if (!v) return std::nullopt;
  return big::Uint64(*v);
}

// Absent makes the field absent; a value makes it a new integer equal to it.
inline void SetBig(std::optional<big::Int>& field, std::optional<uint64_t> n) {
  if (n) {
    field = big::Int(*n);
  } else {
    field.reset();
  }
}

// JSON codec of a block activation: a JSON integer from 0 to 2^64 - 1. A
// fraction, an exponent or a quoted number fails with the math/big message;
// an integer out of that range (which no getter could answer) is refused as
// a type error naming the field, instead of being cut to its low 64 bits.
struct ActivationBlockCodec : json::CodecDefaults {
  static Result<void> Read(json::Value& v, big::Int& out);
  static void Write(json::Writer& w, const big::Int& in) { json::Codec<big::Int>::Write(w, in); }
  static bool IsEmpty(const big::Int&) { return false; }
  static std::string TypeName() { return "uint64"; }
};
using OptionalActivationBlockCodec = json::OptionalOf<ActivationBlockCodec>;

// Field types and codecs of the layouts' JSON tables.
namespace layout {
using Block = std::optional<big::Int>;  // a block activation
using Time = std::optional<uint64_t>;   // a time activation
using BlockCodec = OptionalActivationBlockCodec;
using BigCodec = json::Codec<std::optional<big::Int>>;  // chain ID, terminal total difficulty, counts
using TimeCodec = json::Codec<std::optional<uint64_t>>;
template <class T>
using Own = json::Codec<T>;
}  // namespace layout

}  // namespace quenbar::ctypes
