// What value types need of JSON to read their own raw JSON text: the type
// error they report for a value of the wrong JSON kind, and the tests and
// unescaping of a single string token. The document reader lives elsewhere;
// it hands each value type the exact text of its value, quotes kept.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace quenbar::common {

// Identity of every JSON type error; its message is built per error.
inline constexpr ErrorKind ErrJSONType{"json: cannot unmarshal"};
// A string token with a bad escape or a raw control character.
inline constexpr ErrorKind ErrJSONString{"json: invalid string literal"};

// Detail of a JSON type error: what was found ("non-string", "number", or a
// reader's own message) and the name of the target type ("common.Hash").
struct JSONTypeError : ErrorDetail {
  std::string value;
  std::string type;
};

// "json: cannot unmarshal <value> into Go value of type <type>", recognised
// by Is(ErrJSONType) and As<JSONTypeError>().
[[nodiscard]] Error NewJSONTypeError(std::string_view value, std::string_view type);

// True for a token that starts and ends with a double quote (two characters
// at least); the characters between are not examined.
[[nodiscard]] constexpr bool IsJSONString(std::string_view raw) noexcept {
  return raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
}

// The JSON kind of a complete value token by its first character: "string",
// "null", "bool", "object", "array" or "number".
[[nodiscard]] std::string_view JSONKind(std::string_view raw) noexcept;

// The contents of a JSON string token with its escapes resolved (\uXXXX
// pairs for characters beyond U+FFFF; a lone surrogate becomes U+FFFD).
[[nodiscard]] Result<std::string> UnquoteJSONString(std::string_view raw);

}  // namespace quenbar::common
