// Character classes of the texts this system reads.
#pragma once

#include <string_view>

namespace quenbar::common {

// JSON's insignificant whitespace (RFC 8259): space, tab, line feed,
// carriage return.
[[nodiscard]] constexpr bool IsJSONSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// White space of the C locale (isspace): JSON's, vertical tab and form feed.
[[nodiscard]] constexpr bool IsSpace(char c) noexcept { return IsJSONSpace(c) || c == '\v' || c == '\f'; }

// `s` without IsSpace characters at either end.
[[nodiscard]] constexpr std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace quenbar::common
