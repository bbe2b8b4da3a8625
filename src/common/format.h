// How every package prints values inside messages, so that one value reads
// the same in every error text:
//
//   Quote(s)      "%q": s in double quotes; quotes, backslashes and
//                 characters that do not print are backslash-escaped.
//   QuoteBounded(s), Bounded(s)
//                 the same, and the plain text (quoted where it would not
//                 print as itself), of at most a bounded prefix of s: for
//                 values from outside (a file, a command line), which may
//                 be huge or hold any byte.
//   Hex08(v)      "%#08x": "0x" and at least eight lower-case hex digits.
//   V(x)          "%v"/"%s": the value's usual text, "<nil>" when absent
//                 (null pointer, empty optional).
//
// "%d", "%x" and the rest are plain fmt::format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

namespace quenbar::common {

inline constexpr std::string_view kNil = "<nil>";

// Double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v for
// those characters, \xNN for other control bytes and bytes that are not
// valid UTF-8, \uNNNN or \UNNNNNNNN for code points that do not print (format
// characters, separators, private use, non-characters). Other UTF-8 text is
// kept as it is.
[[nodiscard]] std::string Quote(std::string_view s);

// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

// The most of a value from outside (a file, a command line) that a message
// shows: longer than any valid value of the formats read (a 256-bit number
// in decimal has 78 digits), short enough to keep an error on one line.
inline constexpr size_t kShownBytes = 128;

// True when every character of `s` prints as itself on one line: valid
// UTF-8 with no control, separator or other non-printing character.
[[nodiscard]] bool PrintsAsItself(std::string_view s);

// `s` when it has at most kShownBytes bytes; otherwise its first bytes up
// to that many, cut before a UTF-8 sequence that would not fit, followed by
// "... (N bytes)". A message that shows such a value stays short however
// large the value is. Where the bytes shown do not print as themselves (a
// newline, an escape sequence), the value is shown as QuoteBounded(s)
// instead, so that it cannot break the message's line or reach a terminal
// as control codes.
[[nodiscard]] std::string Bounded(std::string_view s);
// Quote(s) of the same prefix, followed by the same mark when cut:
// "abc"... (400000 bytes).
[[nodiscard]] std::string QuoteBounded(std::string_view s);

// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns the code point
// and its width, or -1 and width 1 for a byte that does not start a valid,
// shortest-form sequence (surrogates and values above U+10FFFF included).
[[nodiscard]] std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);

[[nodiscard]] inline std::string Hex08(uint64_t v) { return fmt::format("0x{:08x}", v); }

namespace format_internal {
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
}  // namespace format_internal

// The usual text of a value: its String() where it has one (the decimal
// text of a big integer), else fmt's own.
template <class T>
[[nodiscard]] std::string V(const T& v) {
  if constexpr (format_internal::HasString<T>) {
    return v.String();
  } else {
    return fmt::format("{}", v);
  }
}
template <class T>
[[nodiscard]] std::string V(T* p) {
  if (p == nullptr) return std::string(kNil);
  if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
    return std::string(p);
  } else {
    return V(*p);
  }
}
template <class T>
[[nodiscard]] std::string V(const std::optional<T>& o) {
  return o ? V(*o) : std::string(kNil);
}
template <class T>
[[nodiscard]] std::string V(const std::shared_ptr<T>& p) {
  return V(p.get());
}
template <class T>
[[nodiscard]] std::string V(const std::unique_ptr<T>& p) {
  return V(p.get());
}

}  // namespace quenbar::common
