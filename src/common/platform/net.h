// Internet address texts, through the C library's own parser and printer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenbar::platform {

struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  bool v4 = false;
};

// A dotted IPv4 or an IPv6 text (inet_pton's grammar); nullopt otherwise.
[[nodiscard]] std::optional<IPAddress> ParseIP(std::string_view text);

// The canonical text of an address (inet_ntop's).
[[nodiscard]] std::string FormatIP(const IPAddress& address);

}  // namespace quenbar::platform
