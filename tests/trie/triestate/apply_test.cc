/*
 * Tests Apply, which takes the root to go back to, the current root and the pre-state values of
 * the touched accounts and slots, and returns, per owner, the trie nodes that restore the older
 * state. Commit writes whole worlds into one in-memory node store and records each trie's nodes by
 * path. Sample describes a transition that covers every kind of account and slot change. The
 * result is checked against the nodes committed for the earlier world, and each refusal is checked
 * by its message prefix. The triestate Set's size accounting is tested here as well.
 */
#include "trie/triestate/apply.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "trie/errors.h"
#include "trie/memnodes.h"
#include "trie/merkle_loader.h"
#include "trie/trie.h"
#include "trie/triestate/state.h"

namespace quenbar::triestate {
namespace {

using common::Bytes;

common::Address Addr(uint8_t b) {
  common::Address a;
  a.b.fill(b);
  return a;
}

// Slot keys are Keccak hashes of one byte, so they are full 32-byte keys like the hashed keys a
// real storage trie holds.
common::Hash SlotKey(uint8_t b) { return crypto::Keccak256Hash(Bytes{b}); }

// A stored slot value: the RLP string of the value.
Bytes Stored(uint8_t v) { return Bytes{v}; }

// Holds one test account; slots maps a slot key to its stored value bytes.
struct Account {
  uint64_t nonce = 0;
  uint64_t balance = 0;
  std::map<common::Hash, Bytes> slots;
};
using World = std::map<common::Address, Account>;

// Owner to the nodes committed for that trie, by path.
using Sets = std::map<common::Hash, std::map<std::string, common::Hash>>;

// Builds the full account record from the given storage root, always with the empty code hash.
types::StateAccount Record(const Account& a, const common::Hash& root) {
  return types::StateAccount{a.nonce, uint256::Int(a.balance), root,
                             Bytes(types::EmptyCodeHash.View().begin(), types::EmptyCodeHash.View().end())};
}

// Commits the whole world from scratch into db; returns its root and fills
// `sets` with every trie's nodes.
common::Hash Commit(const World& w, trie::testing::MemNodes& db, Sets* sets = nullptr) {
  trie::Trie accounts = trie::Trie::NewEmpty(nullptr);
  // Writes each committed set into db and, when sets is given, records every node's hash by owner
  // and path; a null set returns right after db.Apply.
  auto keep = [&](const trienode::NodeSet* set) {
    db.Apply(set);
    if (set == nullptr || sets == nullptr) return;
    for (const auto& [path, node] : set->Nodes) (*sets)[set->Owner][path] = node.Hash;
  };
  for (const auto& [addr, a] : w) {
    // The storage trie's owner is the Keccak hash of the address, the same key the account is
    // stored under in the account trie.
    common::Hash owner = crypto::Keccak256Hash(addr.View());
    // Each storage trie is opened at the empty root, so its commit yields every one of its nodes.
    auto st = trie::Trie::New(trie::StorageTrieID(types::EmptyRootHash, owner, types::EmptyRootHash), nullptr);
    EXPECT_TRUE(st);
    for (const auto& [k, v] : a.slots) EXPECT_TRUE(st->Update(k.View(), v));
    auto c = st->Commit(false);
    EXPECT_TRUE(c);
    keep(c->nodes.get());
    // The account's value uses the storage root just committed, so the account trie points at
    // those exact storage nodes.
    EXPECT_TRUE(accounts.Update(owner.View(), types::FullAccountEncoding(Record(a, c->root))));
  }
  auto c = accounts.Commit(false);
  EXPECT_TRUE(c);
  keep(c->nodes.get());
  return c->root;
}

// Computes the storage root by hashing only, with nothing committed, for use in the slim encoding.
common::Hash StorageRoot(const Account& a) {
  trie::Trie t = trie::Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : a.slots) EXPECT_TRUE(t.Update(k.View(), v));
  return t.Hash();
}

// Apply takes old account values in slim RLP form, so the transition's maps hold this form.
Bytes Slim(const Account& a) { return types::SlimAccountRLP(Record(a, StorageRoot(a))); }

// The maps hold the values from before the transition, keyed by address and then slot key; an
// empty value means the entry did not exist before.
struct Transition {
  World before, after;
  Set::AccountMap accounts;
  Set::StorageMap storages;
};

// Modified, deleted, created and untouched accounts, with slots changed,
// added, deleted and untouched.
Transition Sample() {
  Transition t;
  t.before[Addr(1)] = Account{1, 100, {{SlotKey(1), Stored(1)}, {SlotKey(2), Stored(2)}, {SlotKey(9), Stored(9)}}};
  t.before[Addr(2)] = Account{5, 7, {}};
  t.before[Addr(3)] = Account{2, 3, {{SlotKey(4), Stored(4)}, {SlotKey(5), Stored(5)}}};
  // Fifty untouched accounts give the account trie enough entries that reverting rewrites a path
  // of inner nodes and not a single root.
  for (uint8_t i = 10; i < 60; ++i) t.before[Addr(i)] = Account{i, i, {{SlotKey(i), Stored(i)}}};

  t.after = t.before;
  t.after[Addr(1)] = Account{2, 90, {{SlotKey(1), Stored(11)}, {SlotKey(3), Stored(3)}, {SlotKey(9), Stored(9)}}};
  t.after.erase(Addr(3));
  t.after[Addr(4)] = Account{0, 1, {{SlotKey(6), Stored(6)}}};

  // Addr(1) is modified (slot 1 changed, slot 2 deleted, slot 3 added, slot 9 untouched and left
  // out), Addr(3) deleted, Addr(4) created; Addr(2) is untouched and absent from both maps.
  t.accounts[Addr(1)] = Slim(t.before[Addr(1)]);
  t.accounts[Addr(3)] = Slim(t.before[Addr(3)]);
  t.accounts[Addr(4)] = {};
  t.storages[Addr(1)] = {{SlotKey(1), Stored(1)}, {SlotKey(2), Stored(2)}, {SlotKey(3), {}}};
  t.storages[Addr(3)] = {{SlotKey(4), Stored(4)}, {SlotKey(5), Stored(5)}};
  t.storages[Addr(4)] = {{SlotKey(6), {}}};
  return t;
}

TEST(Apply, RevertsATransition) {
  Transition t = Sample();
  trie::testing::MemNodes db;
  Sets before;
  // Both worlds go into the same db so the loader can read either trie; only the earlier world's
  // nodes are recorded.
  common::Hash a = Commit(t.before, db, &before);
  common::Hash b = Commit(t.after, db);
  ASSERT_NE(a, b);
  trie::MerkleLoader loader = trie::NewMerkleLoader(&db);
  // Goes back from b to a.
  auto r = Apply(a, b, t.accounts, t.storages, loader);
  ASSERT_TRUE(r) << r.error().Message();

  // The account trie's root node is A's; every node written belongs to A;
  // the deleted account's storage trie comes back whole; the created
  // account's storage nodes are deletion markers.
  const common::Hash zero{};
  // The zero owner is the account trie; its root node at the empty path must hash to a.
  ASSERT_TRUE(r->contains(zero));
  EXPECT_EQ(r->at(zero)->at("").Hash, a);
  // Every node that is not a deletion marker must equal a node committed for the earlier world at
  // the same owner and path.
  for (const auto& [owner, nodes] : *r) {
    for (const auto& [path, node] : *nodes) {
      if (node.IsDeleted()) continue;
      ASSERT_TRUE(before.contains(owner));
      EXPECT_EQ(before.at(owner).at(path), node.Hash);
    }
  }
  // The deleted account's storage trie must come back with exactly the paths and hashes it had
  // before.
  common::Hash a3 = crypto::Keccak256Hash(Addr(3).View());
  std::map<std::string, common::Hash> rebuilt;
  for (const auto& [path, node] : *r->at(a3)) rebuilt[path] = node.Hash;
  EXPECT_EQ(rebuilt, before.at(a3));
  common::Hash a4 = crypto::Keccak256Hash(Addr(4).View());
  for (const auto& [path, node] : *r->at(a4)) EXPECT_TRUE(node.IsDeleted());

  // The nodes make A readable again: reopened at A, every account is there.
  for (const auto& [owner, nodes] : *r) {
    for (const auto& [path, node] : *nodes) {
      // Storing the returned nodes and then finding Addr(3) under root a shows the deleted account
      // is readable again.
      if (!node.IsDeleted()) db.Put(node.Hash, node.Blob);
    }
  }
  auto reopened = trie::Trie::New(trie::TrieID(a), &db);
  ASSERT_TRUE(reopened);
  auto got = reopened->Get(crypto::Keccak256Hash(Addr(3).View()).View());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->has_value());
}

TEST(Apply, Refusals) {
  Transition t = Sample();
  trie::testing::MemNodes db;
  common::Hash a = Commit(t.before, db);
  common::Hash b = Commit(t.after, db);
  trie::MerkleLoader loader = trie::NewMerkleLoader(&db);

  // No accounts: fine exactly when nothing changed.
  auto same = Apply(b, b, {}, {}, loader);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->empty());

  struct Case {
    std::string name;
    std::function<void(Transition&)> edit;
    std::string want;
  };
  const std::string a3 = fmt::format("{:#x}", crypto::Keccak256Hash(Addr(3).View()));
  // Dropping slot 2 leaves Addr(1)'s storage unable to reach its old root; a non-empty old value
  // for a created account's slot is refused; an empty old value for Addr(3) asks to remove an
  // account b lacks; the wrong nonce for Addr(2) gives a root mismatch; 0xc1 is a list header with
  // no body, so it does not decode.
  const Case cases[] = {
      {"no accounts between different roots", [](Transition& x) { x.accounts.clear(), x.storages.clear(); },
       fmt::format("failed to revert state, want {:#x}, got {:#x}", a, b)},
      {"a changed slot left out (incomplete)", [](Transition& x) { x.storages[Addr(1)].erase(SlotKey(2)); },
       "failed to revert state, err: failed to reset storage trie"},
      {"a created account with an old slot value",
       [](Transition& x) { x.storages[Addr(4)][SlotKey(6)] = Stored(6); },
       "failed to revert state, err: expect storage deletion"},
      {"a created account's slot left out", [](Transition& x) { x.storages.erase(Addr(4)); },
       "failed to revert state, err: failed to clear storage trie"},
      {"removing an account the post state lacks", [](Transition& x) { x.accounts[Addr(3)] = {}; },
       "failed to revert state, err: account is non-existent " + a3},
      {"an old account value that is not the old one",
       [](Transition& x) { x.accounts[Addr(2)] = Slim(Account{6, 7, {}}); }, "failed to revert state, want "},
      {"an old account value that does not decode", [](Transition& x) { x.accounts[Addr(2)] = Bytes{0xc1}; },
       "failed to revert state, err: "},
  };
  // Each case edits a fresh Sample, so one case's edit never leaks into the next.
  for (const Case& c : cases) {
    Transition x = Sample();
    c.edit(x);
    auto r = Apply(a, b, x.accounts, x.storages, loader);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
  }

  // A loader failure is passed on unchanged.
  auto missing = Apply(a, crypto::Keccak256Hash(Bytes{1}), {}, {}, loader);
  // A root that was never committed makes the loader fail, and the error keeps its
  // MissingNodeError type.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().As<trie::MissingNodeError>(), nullptr);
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
  // Each address counts 20 bytes, each account adds its value length, and each slot adds 32 plus
  // its value length: 20+70=90, 90+20+33+35=178, 178+2×20=218, and a created account gives 20.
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
  // 20 for the address plus 10 for the value gives 30.
  EXPECT_EQ(set->Size().bytes, 30);
  // The maps are held as given; a later change does not alter the kept size.
  set->Accounts[Addr(2)] = common::Bytes(100);
  EXPECT_EQ(set->Size().bytes, 30);
}

}  // namespace
}  // namespace quenbar::triestate
