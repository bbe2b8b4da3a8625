// Where a text stops being JSON. The structural parser reports some faults
// (a truncated document, a missing comma or brace, a bad byte in a string)
// without a position, or at the start of the object or array it was
// reading; the syntax error names the byte found here instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quenbar::json::detail {

// The offset of the first byte of `text` after which it can no longer be
// one JSON value with optional white space around it (RFC 8259; strings
// must be valid UTF-8); text.size() when every byte fits but the value is
// not complete (a truncated text, an empty one); nullopt when the text is
// one well-formed value. Nesting is followed on a heap stack, so any depth
// is scanned. Linear in the text's length.
[[nodiscard]] std::optional<size_t> FirstFault(std::string_view text);

// The offset of the first byte that does not start a valid, shortest-form
// UTF-8 sequence; nullopt when all of `text` is valid UTF-8.
[[nodiscard]] std::optional<size_t> FirstInvalidUTF8(std::string_view text);

// The offset of the first control character (below 0x20) inside a string,
// strings found by their unescaped quotes; nullopt when there is none.
[[nodiscard]] std::optional<size_t> FirstRawControlInString(std::string_view text);

// One escape sequence of a string, `i` at the byte after its backslash
// (below text.size()): true with `i` past the escape, false with `i` at the
// fault (text.size() when the text ends inside it). The one rule for
// escapes, shared by the token check of the reader and the fault scan.
[[nodiscard]] bool ScanEscape(std::string_view text, size_t& i) noexcept;

}  // namespace quenbar::json::detail
