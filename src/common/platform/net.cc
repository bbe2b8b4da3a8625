#include "common/platform/net.h"

#include <arpa/inet.h>

namespace quenbar::platform {

std::optional<IPAddress> ParseIP(std::string_view text) {
  // inet_pton stops at a NUL; one inside the text would cut it short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IPAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string FormatIP(const IPAddress& address) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace quenbar::platform
