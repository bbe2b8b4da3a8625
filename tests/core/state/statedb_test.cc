// The state's operations beyond reverting: queries, account replacement and
// destruction, slot layers and their per-block records, finalisation,
// copies, errors, the access list, transient storage and the code caches.
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/rawdb/accessors.h"
#include "core/state/caching_db.h"
#include "core/state/snapshot/layers.h"
#include "crypto/crypto.h"
#include "rlp/errors.h"
#include "statetest.h"
#include "testutil/testutil.h"
#include "trie/trie.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Env;
using statetest::Slot;

const common::Address A = Addr(1), B = Addr(2), C = Addr(3);

// A committed state holding A (balance 10, slot 1 = 0x..0101) and B (empty),
// opened again.
struct Committed {
  Env env;
  common::Hash root;
  std::unique_ptr<StateDB> s;

  Committed() {
    auto w = env.Open();
    w->AddBalance(A, 10);
    w->SetState(A, Slot(1), Slot(0x0101));
    w->CreateAccount(B);
    root = *w->Commit(0, false);
    s = env.Open(root);
  }
};

TEST(StateQueries, MissingAndEmptyAccounts) {
  Committed c;
  auto& s = *c.s;
  EXPECT_FALSE(s.Exist(C));
  EXPECT_TRUE(s.Empty(C));
  EXPECT_EQ(s.GetCodeHash(C), common::Hash{});
  EXPECT_EQ(s.GetBalance(C), 0);
  EXPECT_EQ(s.GetStorageRoot(C), common::Hash{});
  EXPECT_TRUE(s.Exist(B));
  EXPECT_TRUE(s.Empty(B));
  EXPECT_EQ(s.GetCodeHash(B), types::EmptyCodeHash);
  EXPECT_EQ(s.GetCodeSize(B), 0);
  EXPECT_TRUE(s.GetCode(B).empty());
  EXPECT_FALSE(s.Empty(A));
  EXPECT_NE(s.GetStorageRoot(A), types::EmptyRootHash);
  EXPECT_FALSE(s.Exist(C)) << "a query must not create the account";
  EXPECT_FALSE(s.Error().has_value());
}

// Records this system makes hold a 32-byte code hash; a stored record may
// hold another length (20 bytes, none at all). Such a record must read as
// the hash BytesToHash gives, count as non-empty, and go back into the trie
// and the state-change set byte for byte, from the state and from a copy.
TEST(AccountRecord, CodeHashOfAnotherLengthKeepsItsBytes) {
  Env env;
  types::StateAccount odd, none, plain;
  odd.Nonce = 1;
  odd.Balance = uint256::Int(7);
  odd.Root = types::EmptyRootHash;
  odd.CodeHash = common::Bytes(20, 0xab);
  none = odd;
  none.Nonce = 0;
  none.Balance = uint256::Int(0);
  none.CodeHash = common::Bytes{};
  plain = odd;
  plain.CodeHash = types::EmptyCodeHash.Bytes();
  const std::vector<std::pair<common::Address, types::StateAccount>> stored = {{A, odd}, {B, none}, {C, plain}};

  auto tr = env.db->OpenTrie(types::EmptyRootHash);
  ASSERT_TRUE(tr);
  for (const auto& [addr, rec] : stored) ASSERT_TRUE((*tr)->UpdateAccount(addr, rec));
  auto committed = (*tr)->Commit(false);
  ASSERT_TRUE(committed);
  trienode::MergedNodeSet nodes = trienode::NewMergedNodeSet();
  ASSERT_TRUE(nodes.Merge(committed->nodes));
  ASSERT_TRUE(env.triedb->Update(committed->root, types::EmptyRootHash, 0, std::move(nodes), nullptr));

  auto s = env.Open(committed->root);
  EXPECT_EQ(s->GetCodeHash(A), common::BytesToHash(*odd.CodeHash));
  EXPECT_EQ(s->GetCodeHash(B), common::Hash{});
  EXPECT_FALSE(s->Empty(B)) << "no code hash is not the empty code hash";
  EXPECT_EQ(s->GetCodeSize(C), 0);

  // Every record changes by its balance alone; the trie built by hand holds
  // the same code hash bytes.
  for (const auto& [addr, rec] : stored) s->AddBalance(addr, 1);
  auto copy = s->Copy();
  trie::Trie want = trie::Trie::NewEmpty(nullptr);
  for (auto [addr, rec] : stored) {
    rec.Balance = *rec.Balance + 1;
    ASSERT_TRUE(want.Update(crypto::Keccak256Hash(addr.View()).View(), types::FullAccountEncoding(rec)));
  }
  for (StateDB* st : {s.get(), copy.get()}) {
    std::shared_ptr<triestate::Set> set;
    StateDBTestPeer::setOnCommit(*st, [&](const auto& handed) { set = handed; });
    auto root = st->Commit(1, false);
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(*root, want.Hash());
    ASSERT_TRUE(set);
    for (const auto& [addr, rec] : stored) EXPECT_EQ(set->Accounts.at(addr), types::SlimAccountRLP(rec)) << addr.LowerHex();
  }
}

// A plain account holds the empty code, the empty code hash and the empty
// storage root as marks, anything else apart: each must read back the same
// through changes between the forms, their reverts, a copy and a commit.
TEST(AccountRecord, CodeAndRootReadTheSameInEveryForm) {
  const common::Bytes code1 = {0x60, 0x01}, code2 = {0x60, 0x02, 0x60, 0x03};
  struct Want {
    common::Bytes code;
    bool root;  // the storage root is not the empty trie's
    bool slot;  // slot 1 holds 9
  };
  auto expect = [](StateDB& s, const common::Address& a, const Want& w) {
    SCOPED_TRACE(a.LowerHex());
    EXPECT_EQ(s.GetCode(a), w.code);
    EXPECT_EQ(s.GetCodeSize(a), static_cast<int>(w.code.size()));
    EXPECT_EQ(s.GetCodeHash(a), crypto::Keccak256Hash(w.code));
    EXPECT_EQ(s.GetStorageRoot(a) != types::EmptyRootHash, w.root);
    EXPECT_EQ(s.GetState(a, Slot(1)), w.slot ? Slot(9) : common::Hash{});
  };
  Env env;
  auto s = env.Open();
  s->AddBalance(A, 1);
  s->SetCode(A, {});
  s->AddBalance(B, 1);
  s->SetCode(B, code1);
  s->SetState(B, Slot(1), Slot(9));
  s->AddBalance(C, 1);
  (void)s->IntermediateRoot(false);

  const int rev = s->Snapshot();
  s->SetCode(A, code2);
  s->SetState(A, Slot(1), Slot(9));
  s->SetCode(B, {});
  s->SetCode(C, code1);
  expect(*s, A, {code2, false, true});  // the root changes at the next hashing
  expect(*s, B, {{}, true, true});
  expect(*s, C, {code1, false, false});
  s->RevertToSnapshot(rev);
  s->SetCode(C, {});
  s->SetState(C, Slot(1), Slot(9));
  (void)s->IntermediateRoot(false);

  auto copy = s->Copy();
  for (StateDB* st : {s.get(), copy.get()}) {
    expect(*st, A, {{}, false, false});
    expect(*st, B, {code1, true, true});
    expect(*st, C, {{}, true, true});
  }
  auto root = s->Commit(0, false);
  auto rootCopy = copy->Commit(0, false);
  ASSERT_TRUE(root && rootCopy);
  EXPECT_EQ(*root, *rootCopy);
  auto reopened = env.Open(*root);
  expect(*reopened, A, {{}, false, false});
  expect(*reopened, B, {code1, true, true});
  expect(*reopened, C, {{}, true, true});
}

// The object keeps a balance as its 64-bit limbs: every limb must come
// back, a value with fewer limbs must not read leftovers of a larger one,
// and arithmetic wraps modulo 2^256.
TEST(AccountRecord, BalancesKeepEveryLimb) {
  const uint256::Int max = ~uint256::Int(0);
  const struct {
    const char* name;
    uint256::Int value;
  } rows[] = {
      {"zero", 0},
      {"one limb", 0xfedcba9876543210ull},
      {"second limb", uint256::Int(1) << 64},
      {"top limb and the lowest", (uint256::Int(0xabc) << 192) + 5},
      {"all bits", max},
  };
  Env env;
  auto s = env.Open();
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const common::Address a = Addr(100 + i);
    s->SetBalance(a, max);  // every limb set before the value
    s->SetBalance(a, rows[i].value);
    EXPECT_EQ(s->GetBalance(a), rows[i].value);
    EXPECT_EQ(s->Empty(a), rows[i].value == 0);
  }
  s->AddBalance(A, max);
  s->AddBalance(A, 2);
  EXPECT_EQ(s->GetBalance(A), 1) << "addition wraps";
  s->SubBalance(A, 2);
  EXPECT_EQ(s->GetBalance(A), max) << "subtraction wraps";
  auto root = s->Commit(0, false);
  ASSERT_TRUE(root);
  auto reopened = env.Open(*root);
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(reopened->GetBalance(Addr(100 + i)), rows[i].value) << rows[i].name;
  EXPECT_EQ(reopened->GetBalance(A), max);
}

TEST(StateChanges, AccountReplacementAndDestruction) {
  Committed c;
  auto& s = *c.s;
  // Only accounts created in the same transaction self-destruct under EIP-6780.
  s.Selfdestruct6780(A);
  EXPECT_FALSE(s.HasSelfDestructed(A));
  s.CreateAccount(C);
  s.AddBalance(C, 4);
  s.Selfdestruct6780(C);
  EXPECT_TRUE(s.HasSelfDestructed(C));
  EXPECT_EQ(s.GetBalance(C), 0);
  EXPECT_TRUE(s.Exist(C)) << "a self-destructed account exists until the transaction ends";

  // A new account over a live one keeps its balance and loses its storage.
  s.CreateAccount(A);
  EXPECT_EQ(s.GetBalance(A), 10);
  EXPECT_EQ(s.GetState(A, Slot(1)), common::Hash{});
  EXPECT_EQ(StateDBTestPeer::destructs(s).at(A)->Balance, 10);

  s.SelfDestruct(A);
  s.Finalise(false);
  EXPECT_FALSE(s.Exist(A));
  EXPECT_FALSE(s.Exist(C));
  // Created again after its destruction: zero balance, and the destruct
  // set keeps the first prior account.
  s.CreateAccount(A);
  EXPECT_EQ(s.GetBalance(A), 0);
  EXPECT_EQ(StateDBTestPeer::destructs(s).at(A)->Balance, 10);
  // Storage of an account destructed earlier in the block reads zero even
  // while it exists again.
  EXPECT_EQ(s.GetCommittedState(A, Slot(1)), common::Hash{});

  auto root = s.Commit(1, false);
  ASSERT_TRUE(root);
  auto back = c.env.Open(*root);
  EXPECT_TRUE(back->Exist(A));
  EXPECT_EQ(back->GetState(A, Slot(1)), common::Hash{});
  EXPECT_FALSE(back->Exist(C));
}

TEST(StateChanges, SetStorageGivesFreshStorage) {
  // A holds slot 1 when opened. Slot 4 is written and slot 6 read (as 0x66)
  // before SetStorage; stored slot 7 is never touched.
  Env env;
  common::Hash root;
  {
    auto w = env.Open();
    w->AddBalance(A, 10);
    w->SetState(A, Slot(1), Slot(0x11));
    w->SetState(A, Slot(6), Slot(0x66));
    w->SetState(A, Slot(7), Slot(0x77));
    root = *w->Commit(0, false);
  }
  auto s = env.Open(root);
  s->SetState(A, Slot(4), Slot(0x44));
  EXPECT_EQ(s->GetState(A, Slot(6)), Slot(0x66));
  s->SetStorage(A, {{Slot(2), Slot(5)}, {Slot(7), Slot(0x78)}});
  EXPECT_TRUE(StateDBTestPeer::destructs(*s).contains(A));
  // Recorded as it was when the block began, as any destructed account is.
  const auto& before = StateDBTestPeer::destructs(*s).at(A);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->Balance, uint256::Int{10});
  EXPECT_EQ(before->Root, env.Open(root)->GetStorageRoot(A));
  struct Slot_ {
    const char* name;
    common::Hash key, want;
  };
  const Slot_ slots[] = {
      {"stored, untouched, not in the map", Slot(1), {}},
      {"set by the map", Slot(2), Slot(5)},
      {"stored, overwritten by the map", Slot(7), Slot(0x78)},
      {"written earlier in the transaction", Slot(4), Slot(0x44)},
      {"read earlier in the block", Slot(6), Slot(0x66)},
  };
  for (const auto& c : slots) EXPECT_EQ(s->GetState(A, c.key), c.want) << c.name;

  // The commit holds exactly what the reads saw: the same root as a state
  // built with those slots alone, and nothing stored comes back.
  auto committed = s->Commit(1, false);
  ASSERT_TRUE(committed);
  auto back = env.Open(*committed);
  for (const auto& c : slots) EXPECT_EQ(back->GetState(A, c.key), c.want) << "after commit: " << c.name;
  Env fresh;
  auto w = fresh.Open();
  w->AddBalance(A, 10);
  for (const auto& c : slots) w->SetState(A, c.key, c.want);
  EXPECT_EQ(*committed, *w->Commit(0, false));

  // An empty map drops every stored slot, and the new root is written.
  auto again = env.Open(*committed);
  again->SetStorage(A, {});
  auto emptied = again->Commit(2, false);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(env.Open(*emptied)->GetStorageRoot(A), types::EmptyRootHash);
  EXPECT_EQ(env.Open(*emptied)->GetBalance(A), 10);
}

TEST(StateChanges, JournalEntriesOfNoOps) {
  Committed c;
  auto& s = *c.s;
  auto entries = [&] { return StateDBTestPeer::journalLength(s); };
  struct Case {
    std::string name;
    std::function<void()> op;
    size_t added;
  };
  std::vector<Case> cases = {
      {"slot set to its value", [&] { s.SetState(A, Slot(1), Slot(0x0101)); }, 0},
      {"zero added to a non-empty account", [&] { s.AddBalance(A, 0); }, 0},
      {"zero added to an empty account touches it", [&] { s.AddBalance(B, 0); }, 1},
      {"zero taken never touches", [&] { s.SubBalance(B, 0); }, 0},
      {"transient slot set to its value", [&] { s.SetTransientState(A, Slot(1), common::Hash{}); }, 0},
      {"new preimage", [&] { s.AddPreimage(Slot(7), common::Bytes{1}); }, 1},
      {"known preimage", [&] { s.AddPreimage(Slot(7), common::Bytes{2}); }, 0},
      {"slot of an address not in the access list", [&] { s.AddSlotToAccessList(C, Slot(1)); }, 2},
      {"known slot", [&] { s.AddSlotToAccessList(C, Slot(1)); }, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    size_t before = entries();
    k.op();
    EXPECT_EQ(entries() - before, k.added);
  }
  EXPECT_EQ(s.Preimages().at(Slot(7)), common::Bytes{1});
}

TEST(StateChanges, RefundCounter) {
  Env env;
  auto s = env.Open();
  s->AddRefund(5);
  s->SubRefund(5);
  EXPECT_EQ(s->GetRefund(), 0u);
  s->AddRefund(3);
  s->Finalise(false);
  EXPECT_EQ(s->GetRefund(), 0u) << "a transaction's end resets the counter";
}

// The slot layers and the per-block records they fill: the value written
// into the trie is trimmed of leading zeros, the snapshot form is its RLP
// string, deletions record nothing, and the first previous value stays.
TEST(StorageRecords, UpdatesAndPriorValues) {
  {
    // Without a snapshot tree the new values are not kept (nothing reads
    // them); the prior values are.
    Committed d;
    d.s->SetState(A, Slot(5), Slot(5));
    (void)d.s->IntermediateRoot(false);
    EXPECT_TRUE(StateDBTestPeer::accounts(*d.s).empty());
    EXPECT_TRUE(StateDBTestPeer::storages(*d.s).empty());
    EXPECT_EQ(StateDBTestPeer::storagesOrigin(*d.s).at(A).size(), 1u);
  }
  Committed c;
  auto& s = *c.s;
  StateDBTestPeer::recordFlat(s);
  const common::Hash addrHash = crypto::Keccak256Hash(A.View());
  auto slotHash = [](uint64_t n) { return crypto::Keccak256Hash(Slot(n).View()); };
  const auto full = common::HexToHash("ff000000000000000000000000000000000000000000000000000000000000ee");

  s.SetState(A, Slot(1), common::Hash{});  // delete a stored slot
  s.SetState(A, Slot(2), Slot(1));         // 0x00..01
  s.SetState(A, Slot(3), full);
  s.SetState(A, Slot(4), Slot(9));
  s.SetState(A, Slot(4), common::Hash{});  // set back to its committed value
  (void)s.IntermediateRoot(false);
  EXPECT_EQ(s.StorageUpdated, 2);
  EXPECT_EQ(s.StorageDeleted, 1);

  const auto& written = StateDBTestPeer::storages(s).at(addrHash);
  EXPECT_EQ(written.at(slotHash(1)), common::Bytes{});
  EXPECT_EQ(written.at(slotHash(2)), common::Bytes{0x01});
  common::Bytes fullEnc = {0xa0};
  fullEnc.insert(fullEnc.end(), full.b.begin(), full.b.end());
  EXPECT_EQ(written.at(slotHash(3)), fullEnc);
  EXPECT_FALSE(written.contains(slotHash(4)));

  const auto& prior = StateDBTestPeer::storagesOrigin(s).at(A);
  EXPECT_EQ(prior.at(slotHash(1)), (common::Bytes{0x82, 0x01, 0x01}));
  EXPECT_EQ(prior.at(slotHash(2)), common::Bytes{});

  // Changed again in the same block: the first previous value stays.
  s.SetState(A, Slot(2), Slot(2));
  (void)s.IntermediateRoot(false);
  EXPECT_EQ(StateDBTestPeer::storagesOrigin(s).at(A).at(slotHash(2)), common::Bytes{});
  EXPECT_EQ(StateDBTestPeer::storages(s).at(addrHash).at(slotHash(2)), common::Bytes{0x02});
  EXPECT_EQ(s.GetCommittedState(A, Slot(2)), Slot(2));
  EXPECT_EQ(StateDBTestPeer::accountsOrigin(s).at(A).empty(), false);
}

// The prior values of the accounts a block writes reach the state-change
// set alike whether an IntermediateRoot recorded them before Commit or
// Commit's own account writes did: a stored account with its value before
// the block (also when two transactions changed it), a new one as absent.
TEST(AccountRecords, PriorValuesReachTheCommitSetAlike) {
  const common::Address D = Addr(4);
  auto handed = [&](bool hashFirst) {
    Committed c;
    auto& s = *c.s;
    std::shared_ptr<triestate::Set> set;
    StateDBTestPeer::setOnCommit(s, [&](const auto& h) { set = h; });
    s.AddBalance(A, 5);
    s.AddBalance(C, 1);
    (void)s.IntermediateRoot(false);
    s.AddBalance(A, 1);
    s.SetNonce(B, 3);
    s.AddBalance(D, 2);
    if (hashFirst) (void)s.IntermediateRoot(false);
    EXPECT_TRUE(s.Commit(1, false));
    EXPECT_TRUE(set);
    return set ? std::map<common::Address, common::Bytes>(set->Accounts.begin(), set->Accounts.end())
               : std::map<common::Address, common::Bytes>{};
  };
  const auto viaCommit = handed(false);
  EXPECT_EQ(viaCommit, handed(true));

  Committed c;
  types::StateAccount a;
  a.Balance = 10;
  a.Root = c.s->GetStorageRoot(A);
  a.CodeHash = types::EmptyCodeHash.Bytes();
  types::StateAccount b;
  b.Root = types::EmptyRootHash;
  b.CodeHash = types::EmptyCodeHash.Bytes();
  const std::map<common::Address, common::Bytes> want = {
      {A, types::SlimAccountRLP(a)}, {B, types::SlimAccountRLP(b)}, {C, {}}, {D, {}}};
  EXPECT_EQ(viaCommit, want);
}

// Enough accounts change slots in one block that their storage tries are
// written side by side on the worker pool; each transaction's slots, the
// per-block records (new values, first prior values, counts) and the
// stored tries must come out as a plain model of the same random script
// says. A record mixed up between accounts, a prior value overwritten by a
// later transaction or a lost count shows here.
TEST(StorageRecords, SideBySideUpdatesMatchAModel) {
  using Slots = std::map<uint64_t, uint64_t>;  // slot number -> value (0: absent)
  constexpr uint64_t kAccounts = 200, kSlotRange = 12;
  std::mt19937_64 rng(20261215);
  auto encode = [](uint64_t v) {
    const common::Hash h = Slot(v);
    const auto trimmed = common::TrimLeftZeroes(h.View());
    common::Bytes out(trimmed.begin(), trimmed.end());
    if (!out.empty() && !(out.size() == 1 && out[0] < 0x80)) {
      out.insert(out.begin(), static_cast<uint8_t>(0x80 + out.size()));
    }
    return out;
  };
  auto slotHash = [](uint64_t n) { return crypto::Keccak256Hash(Slot(n).View()); };

  Env env;
  std::map<uint64_t, Slots> stored;
  common::Hash root;
  {
    auto w = env.Open();
    for (uint64_t a = 0; a < kAccounts; ++a) {
      w->AddBalance(Addr(a + 1), 1);
      for (uint64_t k = 1; k <= kSlotRange; ++k) {
        if (rng() % 2 != 0) continue;
        stored[a][k] = 1 + rng() % 1000;
        w->SetState(Addr(a + 1), Slot(k), Slot(stored[a][k]));
      }
    }
    root = *w->Commit(0, false);
  }
  // The block reads its storage tries from the store, on the workers.
  ASSERT_TRUE(env.triedb->Commit(root, false));
  Env fresh = env.Reopened();

  auto s = fresh.Open(root);
  StateDBTestPeer::recordFlat(*s);
  std::map<uint64_t, Slots> inTrie = stored, newValues, priors;
  int updated = 0, deleted = 0;
  for (int tx = 0; tx < 3; ++tx) {
    SCOPED_TRACE(tx);
    std::map<uint64_t, Slots> set;  // this transaction's last writes
    for (int op = 0; op < 1500; ++op) {
      const uint64_t a = rng() % kAccounts, k = 1 + rng() % kSlotRange;
      // A third of the writes delete, some write the stored value back.
      const uint64_t pick = rng() % 6;
      const uint64_t v = pick < 2 ? 0 : pick == 2 ? stored[a][k] : 1 + rng() % 1000;
      s->SetState(Addr(a + 1), Slot(k), Slot(v));
      set[a][k] = v;
    }
    (void)s->IntermediateRoot(false);
    for (const auto& [a, slots] : set) {
      for (const auto& [k, v] : slots) {
        if (inTrie[a][k] == v) continue;
        inTrie[a][k] = v;
        newValues[a][k] = v;
        priors[a].try_emplace(k, stored[a][k]);
        ++(v == 0 ? deleted : updated);
      }
    }
  }
  EXPECT_EQ(s->StorageUpdated, updated);
  EXPECT_EQ(s->StorageDeleted, deleted);

  const auto& storages = StateDBTestPeer::storages(*s);
  const auto& origins = StateDBTestPeer::storagesOrigin(*s);
  EXPECT_EQ(storages.size(), newValues.size());
  EXPECT_EQ(origins.size(), priors.size());
  for (const auto& [a, slots] : newValues) {
    SCOPED_TRACE(a);
    const auto& got = storages.at(crypto::Keccak256Hash(Addr(a + 1).View()));
    ASSERT_EQ(got.size(), slots.size());
    for (const auto& [k, v] : slots) EXPECT_EQ(got.at(slotHash(k)), encode(v)) << k;
    const auto& prior = origins.at(Addr(a + 1));
    ASSERT_EQ(prior.size(), priors.at(a).size());
    for (const auto& [k, v] : priors.at(a)) EXPECT_EQ(prior.at(slotHash(k)), encode(v)) << k;
  }

  // The tries hold what the model holds.
  auto committed = s->Commit(1, false);
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_GT(fresh.store->gets.load(), 0);
  auto r = fresh.Open(*committed);
  for (uint64_t a = 0; a < kAccounts; ++a) {
    for (uint64_t k = 1; k <= kSlotRange; ++k) {
      auto it = inTrie[a].find(k);
      EXPECT_EQ(r->GetState(Addr(a + 1), Slot(k)), Slot(it == inTrie[a].end() ? 0 : it->second)) << a << " " << k;
    }
  }
}

TEST(Finalise, EmptyAccounts) {
  for (bool deleteEmpty : {false, true}) {
    SCOPED_TRACE(deleteEmpty);
    Committed c;
    auto& s = *c.s;
    s.AddBalance(B, 0);  // touch the stored empty account
    s.AddBalance(C, 0);  // touch a missing one: created empty
    auto root = s.Commit(1, deleteEmpty);
    ASSERT_TRUE(root);
    auto back = c.env.Open(*root);
    EXPECT_EQ(back->Exist(B), !deleteEmpty);
    EXPECT_EQ(back->Exist(C), !deleteEmpty);
    EXPECT_TRUE(back->Exist(A));
  }
  Committed c;
  c.s->AddBalance(B, 0);
  c.s->Finalise(true);
  EXPECT_TRUE(StateDBTestPeer::destructs(*c.s).at(B) != nullptr) << "a stored empty account is recorded as destructed";
}

TEST(Copy, CommitsLikeItsSourceAndStaysApart) {
  Committed c;
  auto& s = *c.s;
  s.AddBalance(A, 5);
  s.SetState(A, Slot(2), Slot(2));
  (void)s.IntermediateRoot(false);
  s.SetNonce(C, 3);
  s.AddLog(statetest::NewLog(A));
  auto copy = s.Copy();

  int rev = copy->Snapshot();
  copy->AddBalance(B, 1);
  EXPECT_EQ(s.GetBalance(B), 0);
  EXPECT_EQ(copy->GetBalance(B), 1);
  copy->RevertToSnapshot(rev);
  copy->Logs()[0]->Data = {9};
  EXPECT_TRUE(s.Logs()[0]->Data.empty());
  s.SetState(A, Slot(3), Slot(3));
  EXPECT_EQ(copy->GetState(A, Slot(3)), common::Hash{});
  s.SetState(A, Slot(3), common::Hash{});

  std::shared_ptr<triestate::Set> fromSource, fromCopy;
  StateDBTestPeer::setOnCommit(s, [&](const auto& set) { fromSource = set; });
  StateDBTestPeer::setOnCommit(*copy, [&](const auto& set) { fromCopy = set; });
  auto rootSource = s.Commit(1, false);
  auto rootCopy = copy->Commit(1, false);
  ASSERT_TRUE(rootSource);
  ASSERT_TRUE(rootCopy);
  EXPECT_EQ(*rootSource, *rootCopy);
  ASSERT_TRUE(fromSource && fromCopy);
  EXPECT_EQ(fromSource->Accounts, fromCopy->Accounts);
  EXPECT_EQ(fromSource->Storages, fromCopy->Storages);
}

// The keys of the stored trie nodes, all but the root's.
std::vector<common::Bytes> StoredNodesBut(Env& env, const common::Hash& root) {
  std::vector<common::Bytes> keys;
  auto it = env.store->inner.NewIterator({}, {});
  while (it->Next()) {
    if (it->Key()->size() == 32 && common::BytesToHash(*it->Key()) != root) keys.emplace_back(it->Key()->begin(), it->Key()->end());
  }
  it->Release();
  return keys;
}

TEST(Errors, FirstReadErrorStaysAndCommitRefuses) {
  Env env;
  auto w = env.Open();
  for (uint64_t i = 0; i < 200; ++i) w->AddBalance(Addr(i), i + 1);
  auto root = w->Commit(0, false);
  ASSERT_TRUE(root);
  ASSERT_TRUE(env.triedb->Commit(*root, false));
  // Lose every stored node except the root.
  const std::vector<common::Bytes> keys = StoredNodesBut(env, *root);
  for (const auto& k : keys) ASSERT_TRUE(env.store->inner.Delete(k));

  Env fresh = env.Reopened();
  auto s = fresh.Open(*root);
  EXPECT_FALSE(s->Exist(Addr(1)));
  ASSERT_TRUE(s->Error().has_value());
  std::string first = s->Error()->Message();
  EXPECT_NE(first.find("getDeleteStateObject ("), std::string::npos) << first;
  EXPECT_NE(first.find("missing trie node"), std::string::npos) << first;
  EXPECT_FALSE(s->Exist(Addr(2)));
  EXPECT_EQ(s->Error()->Message(), first);

  auto r = s->Commit(1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "commit aborted due to earlier error: " + first);
}

// An error met while Commit computes the root also refuses the commit: a
// slot deleted from a storage trie of two slots folds the branch into the
// other slot's leaf, whose node is lost, though nothing read before the
// commit needed it.
TEST(Errors, ErrorOfTheCommitsOwnRootComputationRefuses) {
  Env env;
  auto w = env.Open();
  w->AddBalance(A, 1);
  w->SetState(A, Slot(1), Slot(0x11));
  w->SetState(A, Slot(2), Slot(0x22));
  auto root = w->Commit(0, false);
  ASSERT_TRUE(root);
  ASSERT_TRUE(env.triedb->Commit(*root, false));
  // Lose every node that reading the account and its first slot does not
  // need: one at a time, kept where the read then fails.
  const std::vector<common::Bytes> keys = StoredNodesBut(env, *root);
  auto readsFirstSlot = [&] {
    Env reopened = env.Reopened();
    auto s = reopened.Open(*root);
    return s->GetState(A, Slot(1)) == Slot(0x11) && !s->Error();
  };
  size_t lost = 0;
  for (const auto& k : keys) {
    auto value = env.store->inner.Get(k);
    ASSERT_TRUE(value);
    ASSERT_TRUE(env.store->inner.Delete(k));
    if (readsFirstSlot()) {
      ++lost;
    } else {
      ASSERT_TRUE(env.store->inner.Put(k, *value));
    }
  }
  ASSERT_GT(lost, 0u) << "the second slot's leaf is a node of its own";

  Env fresh = env.Reopened();
  auto s = fresh.Open(*root);
  s->SetState(A, Slot(1), common::Hash{});
  ASSERT_FALSE(s->Error()) << s->Error()->Message();
  auto r = s->Commit(1, false);
  ASSERT_FALSE(r) << "committed as " << r->Hex();
  EXPECT_NE(r.error().Message().find("commit aborted due to earlier error: "), std::string::npos)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("missing trie node"), std::string::npos) << r.error().Message();
}

TEST(Logs, IndicesAndBlockFields) {
  Env env;
  auto s = env.Open();
  const common::Hash tx1 = common::HexToHash("11"), tx2 = common::HexToHash("22");
  s->SetTxContext(tx1, 0);
  s->AddLog(std::make_shared<types::Log>());
  s->AddLog(std::make_shared<types::Log>());
  s->SetTxContext(tx2, 1);
  s->AddLog(std::make_shared<types::Log>());
  auto logs = s->GetLogs(tx1, 7, common::HexToHash("bb"));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]->Index, 1u);
  EXPECT_EQ(logs[1]->TxHash, tx1);
  EXPECT_EQ(logs[1]->BlockNumber, 7u);
  EXPECT_EQ(logs[1]->BlockHash, common::HexToHash("bb"));
  auto second = s->GetLogs(tx2, 7, {});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->Index, 2u);
  EXPECT_EQ(second[0]->TxIndex, 1u);
  EXPECT_TRUE(s->GetLogs(common::HexToHash("33"), 7, {}).empty());
  EXPECT_EQ(s->Logs().size(), 3u);
}

TEST(AccessList, SlotSetsAndReverseDeletion) {
  accessList al;
  EXPECT_EQ(al.AddSlot(A, Slot(1)), std::make_pair(true, true));
  EXPECT_FALSE(al.AddAddress(A)) << "an address with slots is present";
  EXPECT_EQ(al.Contains(A, Slot(1)), std::make_pair(true, true));
  EXPECT_TRUE(al.AddAddress(B));
  EXPECT_EQ(al.Contains(B, Slot(1)), std::make_pair(true, false));
  EXPECT_EQ(al.Contains(C, Slot(1)), std::make_pair(false, false));
  EXPECT_EQ(al.AddSlot(B, Slot(2)), std::make_pair(false, true));
  EXPECT_EQ(al.Index(B), 1);
  EXPECT_EQ(al.AddSlot(B, Slot(2)), std::make_pair(false, false));
  accessList copy = al.Copy();

  al.DeleteSlot(B, Slot(2));
  al.DeleteSlot(A, Slot(1));
  EXPECT_EQ(al.SlotSets(), 0u);
  EXPECT_EQ(al.Index(A), -1);
  EXPECT_EQ(al.Index(B), -1);
  EXPECT_EQ(copy.Contains(B, Slot(2)), std::make_pair(true, true)) << "a copy keeps its own sets";
}

TEST(TransientStorage, ZeroValuesAndCopies) {
  transientStorage ts;
  ts.Set(A, Slot(1), common::Hash{});
  EXPECT_TRUE(ts.Holds(A, Slot(1)));
  EXPECT_EQ(ts.Get(B, Slot(1)), common::Hash{});
  transientStorage copy = ts.Copy();
  ts.Set(A, Slot(2), Slot(2));
  EXPECT_EQ(copy.Get(A, Slot(2)), common::Hash{});
  EXPECT_EQ(ts.Get(A, Slot(2)), Slot(2));
}

TEST(Prepare, AccessListAndTransientStorage) {
  Env env;
  auto s = env.Open();
  const common::Address sender = Addr(10), coinbase = Addr(11), dst = Addr(12), pre = Addr(13);
  types::AccessList list = {{A, {Slot(1), Slot(1)}}, {A, {Slot(2)}}, {sender, {}}};
  s->SetTransientState(A, Slot(1), Slot(1));
  const std::vector<common::Address> precompiles = {pre};
  s->Prepare(true, false, sender, coinbase, &dst, precompiles, list);
  for (const auto& a : {sender, dst, pre, A}) EXPECT_TRUE(s->AddressInAccessList(a)) << a.Hex();
  EXPECT_FALSE(s->AddressInAccessList(coinbase));
  EXPECT_EQ(s->SlotInAccessList(A, Slot(1)), std::make_pair(true, true));
  EXPECT_EQ(s->SlotInAccessList(A, Slot(2)), std::make_pair(true, true));
  EXPECT_EQ(StateDBTestPeer::accesses(*s).SlotSets(), 1u) << "a repeated address shares its slot set";
  EXPECT_EQ(s->GetTransientState(A, Slot(1)), common::Hash{});
  EXPECT_EQ(StateDBTestPeer::journalLength(*s), 1u) << "preparing journals nothing";

  s->SetTransientState(A, Slot(1), Slot(1));
  s->Prepare(false, true, coinbase, coinbase, nullptr, {}, {});
  EXPECT_TRUE(s->AddressInAccessList(dst)) << "without EIP-2930 the list stays";
  EXPECT_FALSE(s->AddressInAccessList(coinbase));
  EXPECT_EQ(s->GetTransientState(A, Slot(1)), common::Hash{});

  s->Prepare(true, true, sender, coinbase, nullptr, {}, {});
  EXPECT_TRUE(s->AddressInAccessList(coinbase));
  EXPECT_FALSE(s->AddressInAccessList(dst));
}

TEST(CachingDB, CodeCaches) {
  Env env;
  cachingDB& db = dynamic_cast<cachingDB&>(*env.db);
  const common::Bytes code = {0x60, 0x01};
  const common::Hash hash = crypto::Keccak256Hash(code);
  const common::Bytes legacy = {0x60, 0x02};
  const common::Hash legacyHash = crypto::Keccak256Hash(legacy);
  rawdb::WriteCode(*env.disk, hash, code);
  ASSERT_TRUE(env.store->inner.Put(legacyHash.View(), legacy));  // the older key: the bare hash

  auto got = db.ContractCode(A, hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, code);
  int reads = env.store->gets;
  auto size = db.ContractCodeSize(B, hash);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 2);
  EXPECT_EQ(env.store->gets, reads) << "the size comes from the size cache";

  EXPECT_TRUE(db.ContractCode(A, legacyHash));
  auto prefixed = db.ContractCodeWithPrefix(A, crypto::Keccak256Hash(common::Bytes{0x60, 0x03}));
  ASSERT_FALSE(prefixed);
  EXPECT_EQ(prefixed.error().Message(), "not found");
  Env other;
  cachingDB& fresh = dynamic_cast<cachingDB&>(*other.db);
  ASSERT_TRUE(other.store->inner.Put(legacyHash.View(), legacy));
  EXPECT_FALSE(fresh.ContractCodeWithPrefix(A, legacyHash)) << "only the prefixed key is read";
  auto missing = fresh.ContractCodeSize(A, hash);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "not found");

  EXPECT_TRUE(db.OpenTrie(types::EmptyRootHash));
}

class ForeignTrie final : public Trie {
 public:
  Result<TrieCommit> Commit(bool) override { return TrieCommit{}; }
  Result<void> DeleteAccount(const common::Address&) override { return {}; }
  Result<void> DeleteStorage(const common::Address&, common::BytesView) override { return {}; }
  Result<std::optional<types::StateAccount>> GetAccount(const common::Address&) override { return std::nullopt; }
  common::Bytes GetKey(common::BytesView) override { return {}; }
  Result<common::Bytes> GetStorage(const common::Address&, common::BytesView) override { return common::Bytes{}; }
  common::Hash Hash() override { return {}; }
  Result<trie::NodeIterator> NodeIterator(common::BytesView) override {
    return Unexpected(common::Error::New("not supported"));
  }
  Result<void> Prove(common::BytesView, ethdb::KeyValueWriter&) override { return {}; }
  Result<void> UpdateAccount(const common::Address&, const types::StateAccount&) override { return {}; }
  Result<void> UpdateContractCode(const common::Address&, const common::Hash&, common::BytesView) override {
    return {};
  }
  Result<void> UpdateStorage(const common::Address&, common::BytesView, common::BytesView) override { return {}; }
};

TEST(CachingDB, CopyOfForeignTrieStops) {
  Env env;
  ForeignTrie t;
  EXPECT_EXIT((void)env.db->CopyTrie(t), testing::ExitedWithCode(2),
              "unknown trie type quenbar::state::\\(anonymous namespace\\)::ForeignTrie");
}


common::Hash slotHash(const common::Hash& slot) { return crypto::Keccak256Hash(slot.View()); }
common::Hash addrHash(const common::Address& a) { return crypto::Keccak256Hash(a.View()); }

TEST(SnapshotReads, LayerFirstTrieOnFailure) {
  Committed c;  // the tries hold A (balance 10, slot 1) and B
  // The flat snapshot at the committed root knows only C, which the tries
  // do not hold, and says nothing of B.
  types::StateAccount acc;
  acc.Nonce = 3;
  acc.Balance = uint256::Int(77);
  rawdb::WriteAccountSnapshot(*c.env.disk, addrHash(C), types::SlimAccountRLP(acc));
  rawdb::WriteStorageSnapshot(*c.env.disk, addrHash(C), slotHash(Slot(1)), common::Bytes{0x82, 0x01, 0x02});
  rawdb::WriteStorageSnapshot(*c.env.disk, addrHash(C), slotHash(Slot(2)), common::Bytes{0xb8});  // not RLP
  auto tree = snapshot::Tree::New({}, *c.env.disk, nullptr, c.root, 1 << 20);
  auto s = New(c.root, c.env.db, tree);
  ASSERT_TRUE(s);
  auto& st = **s;

  EXPECT_EQ(st.GetBalance(C), 77);
  EXPECT_EQ(st.GetNonce(C), 3u);
  EXPECT_EQ(st.GetCodeHash(C), types::EmptyCodeHash);
  EXPECT_EQ(st.GetStorageRoot(C), types::EmptyRootHash);
  EXPECT_FALSE(st.Exist(B)) << "the layer is trusted";
  EXPECT_EQ(st.GetState(C, Slot(1)), Slot(0x0102));
  EXPECT_FALSE(st.Error().has_value());
  EXPECT_EQ(st.GetState(C, Slot(2)), common::Hash{});
  ASSERT_TRUE(st.Error().has_value());
  EXPECT_TRUE(st.Error()->Is(rlp::ErrUnexpectedEOF)) << st.Error()->Message();

  // A layer that cannot answer (generation has not reached any key yet)
  // sends reads to the trie.
  auto generating = std::make_shared<snapshot::diskLayer>(*c.env.disk, nullptr, nullptr, c.root, common::Bytes{});
  auto partial = std::make_shared<snapshot::Tree>(snapshot::Config{}, *c.env.disk, nullptr, generating);
  auto t = New(c.root, c.env.db, partial);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->GetBalance(A), 10);
  EXPECT_EQ((*t)->GetState(A, Slot(1)), Slot(0x0101));
  EXPECT_FALSE((*t)->Exist(C));
  EXPECT_FALSE((*t)->Error().has_value());
}

TEST(SnapshotReads, CommitAddsALayerAndReadsBackThroughIt) {
  Env env;
  auto tree = snapshot::Tree::New({}, *env.disk, nullptr, types::EmptyRootHash, 1 << 20);
  auto w = *New(types::EmptyRootHash, env.db, tree);
  w->AddBalance(A, 10);
  w->SetState(A, Slot(1), Slot(0x0101));
  w->CreateAccount(B);
  auto first = w->Commit(1, false);
  ASSERT_TRUE(first) << first.error().Message();

  auto s = *New(*first, env.db, tree);
  EXPECT_EQ(s->GetBalance(A), 10);
  EXPECT_EQ(s->GetState(A, Slot(1)), Slot(0x0101));
  EXPECT_TRUE(s->Exist(B));
  s->SetState(A, Slot(1), Slot(2));
  s->SelfDestruct(B);
  s->AddBalance(C, 1);
  auto root = s->Commit(2, false);
  ASSERT_TRUE(root) << root.error().Message();

  auto layer = tree->Snapshot(*root);
  ASSERT_TRUE(layer);
  EXPECT_EQ(*layer->Storage(addrHash(A), slotHash(Slot(1))), common::Bytes{0x02});
  EXPECT_EQ(*layer->Account(addrHash(B)), std::nullopt);
  auto c = *layer->Account(addrHash(C));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Balance, uint256::Int(1));
  EXPECT_EQ(tree->Snapshots(*root, -1, false).size(), 3u) << "two diff layers on the disk layer";

  // A state read through the tree agrees with one read through the tries.
  auto viaTree = *New(*root, env.db, tree);
  auto viaTrie = env.Open(*root);
  for (const auto& a : {A, B, C}) {
    EXPECT_EQ(viaTree->Exist(a), viaTrie->Exist(a));
    EXPECT_EQ(viaTree->GetBalance(a), viaTrie->GetBalance(a));
    EXPECT_EQ(viaTree->GetState(a, Slot(1)), viaTrie->GetState(a, Slot(1)));
  }
}

}  // namespace
}  // namespace quenbar::state
