// JSON form of arbitrary-precision integers as the chain configurations hold
// them: a bare JSON integer of any size and sign ("chainId": 6637). Anything
// else (a fraction, an exponent, a quoted number, another JSON kind) is
// refused with "math/big: cannot unmarshal %q into a *big.Int", quoting the
// raw JSON value. As an optional member, null is absence.
#pragma once

#include <string>

#include "big/big.h"
#include "common/error.h"
#include "json/codec.h"

namespace quenbar::json {

// Reads a bare JSON integer token; the math/big error otherwise.
[[nodiscard]] Result<big::Int> ParseBigIntToken(std::string_view raw);

template <>
struct Codec<big::Int> : CodecDefaults {
  static Result<void> Read(Value& v, big::Int& out) {
    ASSIGN_OR_RETURN(std::string_view raw, v.Raw());
    ASSIGN_OR_RETURN(out, ParseBigIntToken(raw));
    return {};
  }
  static void Write(Writer& w, const big::Int& in) { w.Number(big::ToDecimal(in)); }
  // Only absence (of an optional) counts as empty.
  static bool IsEmpty(const big::Int&) { return false; }
  static std::string TypeName() { return "big.Int"; }
};

}  // namespace quenbar::json
