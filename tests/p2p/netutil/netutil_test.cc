/*
 * Checks the netutil prefix lists and CIDR parsing. Special4 and Special6 must hold exactly the
 * listed prefixes, in order and of the right family. ParsePrefix must clear host bits and refuse
 * malformed text with ErrInvalidCIDR and a message that quotes the input. Netlist::Add must leave
 * the list unchanged when it refuses a prefix.
 */
#include <gtest/gtest.h>

#include <vector>

#include "p2p/netutil/netutil.h"

namespace quenbar::netutil {
namespace {

// Turns the list into strings so that order and canonical form are compared at once.
std::vector<std::string> Texts(const Netlist& l) {
  std::vector<std::string> out;
  for (const Prefix& p : l.Prefixes()) out.push_back(p.String());
  return out;
}

TEST(Netutil, SpecialPurposeLists) {
  EXPECT_EQ(Texts(Special4()),
            (std::vector<std::string>{"0.0.0.0/8", "192.0.0.0/29", "192.0.0.9/32", "192.0.0.170/32",
                                      "192.0.0.171/32", "192.0.2.0/24", "192.31.196.0/24", "192.52.193.0/24",
                                      "192.88.99.0/24", "192.175.48.0/24", "198.18.0.0/15", "198.51.100.0/24",
                                      "203.0.113.0/24", "255.255.255.255/32"}));
  EXPECT_EQ(Texts(Special6()),
            (std::vector<std::string>{"100::/64", "2001::/32", "2001:1::1/128", "2001:2::/48", "2001:3::/32",
                                      "2001:4:112::/48", "2001:5::/32", "2001:10::/28", "2001:20::/28",
                                      "2001:db8::/32", "2002::/16"}));
  // The v4 flag must agree with the list each prefix comes from.
  for (const Prefix& p : Special4().Prefixes()) EXPECT_TRUE(p.v4) << p.String();
  for (const Prefix& p : Special6().Prefixes()) EXPECT_FALSE(p.v4) << p.String();
}

TEST(Netutil, ParsePrefix) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.255/31", "10.1.2.254/31"},
      {"2001:db8::ffff/112", "2001:db8::/112"},
      {"::1/128", "::1/128"},
      {"::/0", "::/0"},
      {"10.1.2.3", nullptr},
      {"10.1.2.3/", nullptr},
      {"10.1.2.3/33", nullptr},
      {"10.1.2.3/-1", nullptr},
      {"10.1.2.3/+8", nullptr},
      {"10.1.2.3/8x", nullptr},
      {"10.1.2/8", nullptr},
      {"::/129", nullptr},
      {"gg::/16", nullptr},
      {"/8", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParsePrefix(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().Is(ErrInvalidCIDR)) << c.in;
      // The message is the fixed prefix plus the raw input, so empty input ends right after the
      // colon and space.
      EXPECT_EQ(got.error().Message(), std::string("invalid CIDR address: ") + c.in);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want);
    }
  }
  Netlist l;
  // A bare address without a length is refused, and Add returns false.
  EXPECT_FALSE(l.Add("1.2.3.4"));
  EXPECT_TRUE(l.Prefixes().empty()) << "a refused prefix is not added";
}

}  // namespace
}  // namespace quenbar::netutil
