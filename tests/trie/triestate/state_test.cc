/*
 * Tests the triestate Set's size accounting: addresses, account values, slot keys and slot values
 * all add to the byte count, and editing the held maps after a size has been computed leaves the
 * reported size unchanged.
 */
#include "trie/triestate/state.h"

#include <gtest/gtest.h>

namespace quenbar::triestate {
namespace {

common::Address Addr(uint8_t b) {
  common::Address a;
  a.b.fill(b);
  return a;
}

common::Hash H(uint8_t b) {
  common::Hash h;
  h.b.fill(b);
  return h;
}

TEST(TrieState, Size) {
  struct Case {
    const char* name;
    Set::AccountMap accounts;
    Set::StorageMap storages;
    Set::AddressSet incomplete;
    double want;
  };
  // An address adds 20, an account its value length, a slot 32 plus its value: 20+70=90,
  // 90+20+33+35=178, 178+40=218.
  const Case cases[] = {
      {"empty", {}, {}, {}, 0},
      {"one account of 70 bytes", {{Addr(1), common::Bytes(70)}}, {}, {}, 90},
      {"plus two slots", {{Addr(1), common::Bytes(70)}}, {{Addr(2), {{H(1), common::Bytes(1)}, {H(2), common::Bytes(3)}}}},
       {}, 178},
      {"plus two incomplete", {{Addr(1), common::Bytes(70)}},
       {{Addr(2), {{H(1), common::Bytes(1)}, {H(2), common::Bytes(3)}}}}, {Addr(3), Addr(4)}, 218},
      {"a created account", {{Addr(1), {}}}, {}, {}, 20},
  };
  for (const auto& c : cases) {
    auto set = New(c.accounts, c.storages, c.incomplete);
    EXPECT_EQ(set->Size().bytes, c.want) << c.name;
  }
}

TEST(TrieState, SizeIsKeptOnceComputed) {
  Set::AccountMap accounts{{Addr(1), common::Bytes(10)}};
  auto set = New(accounts, {}, {});
  // 20 for the address plus 10 for the value.
  EXPECT_EQ(set->Size().bytes, 30);
  // The maps are held as given; a later change does not alter the kept size.
  set->Accounts[Addr(2)] = common::Bytes(100);
  EXPECT_EQ(set->Size().bytes, 30);
}

}  // namespace
}  // namespace quenbar::triestate
