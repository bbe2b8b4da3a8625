#include "p2p/netutil/netutil.h"

#include <charconv>
#include <initializer_list>

#include "common/platform/net.h"

namespace quenbar::netutil {

namespace {

Error Invalid(std::string_view cidr) { return common::Wrapf(ErrInvalidCIDR, "invalid CIDR address: {}", cidr); }

// Parses a constant list; a text that does not parse is a broken invariant.
Netlist MustList(std::initializer_list<std::string_view> cidrs) {
  Netlist l;
  for (std::string_view c : cidrs) {
    if (auto r = l.Add(c); !r) common::Fatal(r.error().Message());
  }
  return l;
}

}  // namespace

Result<Prefix> ParsePrefix(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return Unexpected(Invalid(cidr));
  const std::string_view len = cidr.substr(slash + 1);

  const std::optional<platform::IPAddress> ip = platform::ParseIP(cidr.substr(0, slash));
  if (!ip) return Unexpected(Invalid(cidr));
  Prefix p;
  p.addr = ip->bytes;
  p.v4 = ip->v4;
  const int max_bits = p.v4 ? 32 : 128;
  const char* end = len.data() + len.size();
  auto [ptr, ec] = std::from_chars(len.data(), end, p.bits);
  if (len.empty() || len.front() == '+' || len.front() == '-' || ec != std::errc() || ptr != end ||
      p.bits > max_bits) {
    return Unexpected(Invalid(cidr));
  }
  for (int i = p.bits; i < max_bits; ++i) p.addr[static_cast<size_t>(i / 8)] &= ~(0x80 >> (i % 8));
  return p;
}

std::string Prefix::String() const {
  return fmt::format("{}/{}", platform::FormatIP({addr, v4}), bits);
}

Result<void> Netlist::Add(std::string_view cidr) {
  ASSIGN_OR_RETURN(Prefix p, ParsePrefix(cidr));
  list_.push_back(p);
  return {};
}

const Netlist& Special4() {
  static const Netlist* const l = new Netlist(MustList({
      "0.0.0.0/8",      // "This" network
      "192.0.0.0/29",   // IPv4 service continuity
      "192.0.0.9/32",   // PCP anycast
      "192.0.0.170/32", "192.0.0.171/32",  // NAT64/DNS64 discovery
      "192.0.2.0/24",   // documentation (TEST-NET-1)
      "192.31.196.0/24",   // AS112
      "192.52.193.0/24",   // AMT
      "192.88.99.0/24",    // 6to4 relay anycast
      "192.175.48.0/24",   // AS112 direct delegation
      "198.18.0.0/15",     // benchmarking
      "198.51.100.0/24",   // documentation (TEST-NET-2)
      "203.0.113.0/24",    // documentation (TEST-NET-3)
      "255.255.255.255/32",  // limited broadcast
  }));
  return *l;
}

const Netlist& Special6() {
  static const Netlist* const l = new Netlist(MustList({
      "100::/64",        // discard-only
      "2001::/32",       // TEREDO
      "2001:1::1/128",   // PCP anycast
      "2001:2::/48",     // benchmarking
      "2001:3::/32",     // AMT
      "2001:4:112::/48",  // AS112-v6
      "2001:5::/32",     // EID space for LISP
      "2001:10::/28",    // deprecated ORCHID
      "2001:20::/28",    // ORCHIDv2
      "2001:db8::/32",   // documentation
      "2002::/16",       // 6to4
  }));
  return *l;
}

namespace {
// The lists are filled when the program starts.
[[maybe_unused]] const bool kListsFilled = !Special4().Prefixes().empty() && !Special6().Prefixes().empty();
}  // namespace

}  // namespace quenbar::netutil
