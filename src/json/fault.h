// Where a text stops being JSON. The structural parser reports most faults
// (a truncated document, a missing comma or brace, a bad byte or escape in
// a string) without a position, or at the start of the object or array it
// was reading; every syntax error names the byte found here instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenbar::json::detail {

// Where `text` stops being one JSON value with optional white space around
// it (RFC 8259; strings must be valid UTF-8): the length of the longest
// prefix that can still begin such a text, with two exceptions that name
// the start of what is wrong rather than the byte where it shows: a literal
// or number token that is not valid ("tru]", "6x", "01") is placed at its
// first byte, and a UTF-8 sequence that is not valid at its first byte.
// text.size() when every byte fits but the value is not complete (a
// truncated text, an empty one); nullopt when the text is one well-formed
// value. Escapes are checked for form only: a lone surrogate escape
// ("\ud800") is well-formed. Nesting is followed on a heap stack, so any
// depth is scanned. Linear in the text's length.
[[nodiscard]] std::optional<size_t> FirstFault(std::string_view text);

// One escape sequence of a string, `i` at the byte after its backslash
// (below text.size()): true with `i` past the escape, false with `i` at the
// fault (text.size() when the text ends inside it). The one rule for
// escapes, shared by the token check of the reader and the fault scan.
[[nodiscard]] bool ScanEscape(std::string_view text, size_t& i) noexcept;

}  // namespace quenbar::json::detail
