// Network ranges: address prefixes ("192.0.2.0/24", "2001:db8::/32") and the
// two lists of special-purpose ranges (IANA's IPv4 and IPv6 special-purpose
// address registries, RFC 6890), filled when the program starts. The
// program opens no connection; nothing reads the lists.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenbar::netutil {

inline constexpr ErrorKind ErrInvalidCIDR{"invalid CIDR address"};

// An IPv4 or IPv6 network: the address with every bit past the prefix
// cleared, and the prefix length.
struct Prefix {
  bool v4 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  int bits = 0;

  // "a.b.c.d/n" or the RFC 5952 form of an IPv6 address with "/n".
  [[nodiscard]] std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses "address/length"; ErrInvalidCIDR (with the text) for anything
// else, a length beyond the address's bits included.
[[nodiscard]] Result<Prefix> ParsePrefix(std::string_view cidr);

class Netlist {
 public:
  // Adds the parsed prefix.
  Result<void> Add(std::string_view cidr);
  [[nodiscard]] std::span<const Prefix> Prefixes() const noexcept { return list_; }

 private:
  std::vector<Prefix> list_;
};

// The special-purpose IPv4 and IPv6 ranges, in registry order.
[[nodiscard]] const Netlist& Special4();
[[nodiscard]] const Netlist& Special6();

}  // namespace quenbar::netutil
