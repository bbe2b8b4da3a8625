// Reverting: every kind of change is undone back to the revision, newest
// first, including the per-block records and the journal's dirty counts.
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/types/log.h"
#include "crypto/crypto.h"
#include "statetest.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Env;
using statetest::Slot;

const common::Address A = Addr(1), B = Addr(2), C = Addr(3), E = Addr(4);
const std::vector<common::Address> kAddrs = {A, B, C, E, ripemd};
const std::vector<common::Hash> kSlots = {Slot(1), Slot(2), Slot(3)};

// Everything observable about a state: its accounts, the per-transaction
// records, the per-block records, the journal's dirty counts and the root
// that its copy would hash to.
struct Fingerprint {
  std::map<std::string, std::string> values;
  bool operator==(const Fingerprint&) const = default;
};

void PrintTo(const Fingerprint& f, std::ostream* os) {
  for (const auto& [k, v] : f.values) *os << "\n  " << k << " = " << v;
}

std::string hex(common::BytesView b) { return common::Bytes2Hex(b); }

Fingerprint fingerprint(StateDB& s) {
  Fingerprint f;
  auto& v = f.values;
  for (const auto& a : kAddrs) {
    std::string p = a.LowerHex() + ".";
    v[p + "exist"] = std::to_string(s.Exist(a));
    v[p + "empty"] = std::to_string(s.Empty(a));
    v[p + "balance"] = uint256::Hex(s.GetBalance(a));
    v[p + "nonce"] = std::to_string(s.GetNonce(a));
    v[p + "code"] = hex(s.GetCode(a));
    v[p + "codehash"] = s.GetCodeHash(a).Hex();
    v[p + "destructed"] = std::to_string(s.HasSelfDestructed(a));
    v[p + "warm"] = std::to_string(s.AddressInAccessList(a));
    for (const auto& k : kSlots) {
      std::string q = p + "slot" + k.Hex().substr(64) + ".";
      v[q + "current"] = s.GetState(a, k).Hex();
      v[q + "committed"] = s.GetCommittedState(a, k).Hex();
      v[q + "transient"] = s.GetTransientState(a, k).Hex();
      v[q + "warm"] = std::to_string(s.SlotInAccessList(a, k).second);
    }
    auto accessIndex = StateDBTestPeer::accesses(s).Index(a);
    v[p + "accessindex"] = accessIndex ? std::to_string(*accessIndex) : "absent";
  }
  v["refund"] = std::to_string(s.GetRefund());
  for (const auto& l : s.Logs()) v["log." + std::to_string(l->Index)] = l->TxHash.Hex() + hex(l->Data);
  for (const auto& [h, pre] : s.Preimages()) v["preimage." + h.Hex()] = hex(pre);
  for (const auto& [a, n] : StateDBTestPeer::dirties(s)) v["dirty." + a.LowerHex()] = std::to_string(n);
  for (const auto& [h, enc] : StateDBTestPeer::accounts(s)) v["accounts." + h.Hex()] = hex(enc);
  for (const auto& [h, slots] : StateDBTestPeer::storages(s))
    for (const auto& [k, enc] : slots) v["storages." + h.Hex() + k.Hex()] = hex(enc);
  for (const auto& [a, enc] : StateDBTestPeer::accountsOrigin(s)) v["accountsOrigin." + a.LowerHex()] = hex(enc);
  for (const auto& [a, slots] : StateDBTestPeer::storagesOrigin(s))
    for (const auto& [k, enc] : slots) v["storagesOrigin." + a.LowerHex() + k.Hex()] = hex(enc);
  for (const auto& [a, prev] : StateDBTestPeer::destructs(s))
    v["destruct." + a.LowerHex()] = prev ? hex(types::SlimAccountRLP(*prev)) : "none";
  v["root"] = s.Copy()->IntermediateRoot(false).Hex();
  return f;
}

// A committed state with accounts A (balance, nonce, code, slots) and B
// (balance), opened again; in the open block A and B were changed in an
// earlier transaction (so the per-block records are filled), and the
// current transaction has changes of its own before the revision is taken.
std::unique_ptr<StateDB> base(const Env& env) {
  auto s = env.Open();
  s->AddBalance(A, 100);
  s->SetNonce(A, 1);
  s->SetCode(A, common::Bytes{0x60, 0x00});
  s->SetState(A, Slot(1), Slot(11));
  s->SetState(A, Slot(2), Slot(22));
  s->AddBalance(B, 5);
  auto root = s->Commit(0, false);
  EXPECT_TRUE(root);
  auto o = env.Open(*root);
  StateDBTestPeer::recordFlat(*o);
  // An earlier transaction of the block.
  o->SetState(A, Slot(1), Slot(12));
  o->AddBalance(B, 1);
  o->CreateAccount(E);
  (void)o->IntermediateRoot(false);
  // The current transaction so far.
  o->SetTxContext(common::HexToHash("01"), 0);
  o->SetState(A, Slot(2), Slot(23));
  o->AddRefund(3);
  o->AddLog(statetest::NewLog(A, {1}));
  o->SetTransientState(B, Slot(1), Slot(5));
  o->AddSlotToAccessList(A, Slot(1));
  o->AddPreimage(common::HexToHash("aa"), common::Bytes{7});
  return o;
}

using Change = std::function<void(StateDB&)>;

struct Row {
  std::string name;
  Change change;
};

std::vector<Row> rows() {
  const common::Bytes otherCode = {0x60, 0x01, 0x60, 0x02};
  std::vector<Row> r = {
      {"create a missing account", [](StateDB& s) { s.CreateAccount(C); }},
      {"create over a live account (keeps its balance)", [](StateDB& s) { s.CreateAccount(A); }},
      {"create over an account changed earlier in the block", [](StateDB& s) { s.CreateAccount(B); }},
      {"self-destruct", [](StateDB& s) { s.SelfDestruct(A); }},
      {"self-destruct of an account created in the transaction",
       [](StateDB& s) {
         s.CreateAccount(C);
         s.AddBalance(C, 9);
         s.Selfdestruct6780(C);
       }},
      {"touch of an empty account", [](StateDB& s) { s.AddBalance(E, 0); }},
      {"balance changes",
       [](StateDB& s) {
         s.AddBalance(A, 7);
         s.SubBalance(B, 2);
         s.SetBalance(A, 1);
         s.AddBalance(C, 3);
       }},
      {"nonce", [](StateDB& s) { s.SetNonce(A, 9); }},
      {"code", [otherCode](StateDB& s) {
         s.SetCode(A, otherCode);
         s.SetCode(C, otherCode);
       }},
      {"code removed", [](StateDB& s) { s.SetCode(A, {}); }},
      {"storage",
       [](StateDB& s) {
         s.SetState(A, Slot(1), Slot(5));
         s.SetState(A, Slot(2), common::Hash{});
         s.SetState(A, Slot(3), Slot(7));
         s.SetState(C, Slot(1), Slot(1));
       }},
      {"transient storage",
       [](StateDB& s) {
         s.SetTransientState(A, Slot(1), Slot(1));
         s.SetTransientState(B, Slot(1), common::Hash{});
       }},
      {"refund",
       [](StateDB& s) {
         s.AddRefund(10);
         s.SubRefund(13);
       }},
      {"logs",
       [](StateDB& s) {
         s.AddLog(statetest::NewLog(A, {2}));
         s.SetTxContext(common::HexToHash("02"), 1);
         s.AddLog(statetest::NewLog(B, {3}));
       }},
      {"preimage", [](StateDB& s) { s.AddPreimage(common::HexToHash("bb"), common::Bytes{8}); }},
      {"access list address", [](StateDB& s) { s.AddAddressToAccessList(C); }},
      {"access list slot of a new address", [](StateDB& s) { s.AddSlotToAccessList(C, Slot(2)); }},
      {"access list slot of a listed address", [](StateDB& s) { s.AddSlotToAccessList(A, Slot(2)); }},
      {"access list slot of an address without slots",
       [](StateDB& s) {
         s.AddAddressToAccessList(B);
         s.AddSlotToAccessList(B, Slot(3));
       }},
  };
  // All of them, one after the other, in one revision.
  std::vector<Change> all;
  for (const auto& row : r) all.push_back(row.change);
  r.push_back({"everything at once", [all](StateDB& s) {
                 for (const auto& c : all) c(s);
               }});
  return r;
}

TEST(Revert, EveryChangeIsUndone) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    Env env;
    auto s = base(env);
    Fingerprint before = fingerprint(*s);
    size_t length = StateDBTestPeer::journalLength(*s);
    int rev = s->Snapshot();
    row.change(*s);
    ASSERT_NE(fingerprint(*s), before) << "the change changed nothing";
    s->RevertToSnapshot(rev);
    EXPECT_EQ(fingerprint(*s), before);
    EXPECT_EQ(StateDBTestPeer::journalLength(*s), length);
  }
}

TEST(Revert, NestedRevisions) {
  Env env;
  auto s = base(env);
  Fingerprint f0 = fingerprint(*s);
  int r0 = s->Snapshot();
  s->AddBalance(A, 1);
  s->SetState(A, Slot(1), Slot(99));
  Fingerprint f1 = fingerprint(*s);
  int r1 = s->Snapshot();
  s->AddBalance(A, 1);
  s->CreateAccount(C);
  int r2 = s->Snapshot();
  s->SetNonce(C, 4);

  s->RevertToSnapshot(r1);  // drops r2 with it
  EXPECT_EQ(fingerprint(*s), f1);
  EXPECT_EXIT(s->RevertToSnapshot(r2), testing::ExitedWithCode(2), "revision id 2 cannot be reverted");
  s->RevertToSnapshot(r0);
  EXPECT_EQ(fingerprint(*s), f0);
  EXPECT_EXIT(s->RevertToSnapshot(r0), testing::ExitedWithCode(2), "revision id 0 cannot be reverted");
  EXPECT_EXIT(s->RevertToSnapshot(17), testing::ExitedWithCode(2), "revision id 17 cannot be reverted");
  // Ids are never reused.
  EXPECT_EQ(s->Snapshot(), 3);
}

TEST(Revert, RevertingToTheCurrentLengthChangesNothing) {
  Env env;
  auto s = base(env);
  Fingerprint before = fingerprint(*s);
  s->RevertToSnapshot(s->Snapshot());
  EXPECT_EQ(fingerprint(*s), before);
}

// Sizing the maps for many more accounts in the middle of a transaction
// moves every entry to new buckets: the changes after it (on the account
// changed just before, whose object and count the state keeps at hand) and
// the revert must come out as in a state that never reserved.
TEST(Revert, ReservingMidTransactionChangesNothing) {
  Env env, plainEnv;
  auto s = base(env), plain = base(plainEnv);
  Fingerprint before = fingerprint(*s);
  ASSERT_EQ(fingerprint(*plain), before);
  auto changes = [](StateDB& st, bool reserve) {
    int rev = st.Snapshot();
    st.AddBalance(A, 7);
    if (reserve) st.Reserve(100000);
    st.AddBalance(A, 1);
    st.SetState(A, Slot(3), Slot(33));
    st.SetNonce(C, 2);
    return rev;
  };
  int rev = changes(*s, true), plainRev = changes(*plain, false);
  EXPECT_EQ(fingerprint(*s), fingerprint(*plain));
  s->RevertToSnapshot(rev);
  plain->RevertToSnapshot(plainRev);
  EXPECT_EQ(fingerprint(*s), before);
  EXPECT_EQ(fingerprint(*plain), before);
}

// Address 3 keeps one dirty count more than its entries, so a reverted touch
// leaves it dirty: finalising with empty accounts removed then deletes it
// as if the touch had stood. Any other address forgets the reverted touch.
TEST(Revert, TouchOfAddressThreeSurvives) {
  for (const auto& addr : {ripemd, E}) {
    SCOPED_TRACE(addr.LowerHex());
    Env env;
    auto s = env.Open();
    s->CreateAccount(addr);  // exists, empty
    auto root = s->Commit(0, false);
    ASSERT_TRUE(root);
    auto o = env.Open(*root);
    ASSERT_TRUE(o->Exist(addr));

    int rev = o->Snapshot();
    o->AddBalance(addr, 0);  // a touch
    const auto& dirties = StateDBTestPeer::dirties(*o);
    EXPECT_EQ(StateDBTestPeer::journalLength(*o), 1u);
    EXPECT_EQ(dirties.contains(addr) ? dirties.at(addr) : 0, addr == ripemd ? 2 : 1);
    o->RevertToSnapshot(rev);
    EXPECT_EQ(StateDBTestPeer::journalLength(*o), 0u);
    EXPECT_EQ(dirties.contains(addr) ? dirties.at(addr) : 0, addr == ripemd ? 1 : 0);

    o->Finalise(true);
    EXPECT_EQ(o->Exist(addr), addr != ripemd);
  }
}

// A touch of address 3 on a fresh state creates its object; reverting the
// creation leaves the dirty mark without an object, which finalising skips.
TEST(Revert, DirtyMarkWithoutObjectIsSkipped) {
  Env env;
  auto s = env.Open();
  int rev = s->Snapshot();
  s->AddBalance(ripemd, 0);
  s->RevertToSnapshot(rev);
  EXPECT_EQ(StateDBTestPeer::dirties(*s).at(ripemd), 1);
  EXPECT_FALSE(StateDBTestPeer::hasObject(*s, ripemd));
  EXPECT_EQ(s->IntermediateRoot(true), types::EmptyRootHash);
}

// A plain model of a few accounts (base+0, base+1, ...) and of the journal
// length, for the random revert tests; a revision keeps the model as it was
// when it was taken.
struct ModelAccount {
  uint64_t balance = 0, nonce = 0;
  std::map<uint64_t, uint64_t> slots;  // nonzero values only
};
struct Model {
  std::map<uint64_t, ModelAccount> accounts;
  size_t entries = 0;
};
struct Revision {
  int id;
  Model model;
};

// The state holds exactly the model's accounts among the first `count`
// from `base`, with their balances, nonces and first `slotKeys` slots, and
// the journal is as long as the model says.
void ExpectModel(StateDB& s, const Model& want, uint64_t base, uint64_t count, uint64_t slotKeys) {
  ASSERT_EQ(StateDBTestPeer::journalLength(s), want.entries);
  for (uint64_t a = 0; a < count; ++a) {
    auto it = want.accounts.find(a);
    ASSERT_EQ(s.Exist(Addr(base + a)), it != want.accounts.end()) << "account " << a;
    if (it == want.accounts.end()) continue;
    const ModelAccount& acc = it->second;
    ASSERT_EQ(s.GetBalance(Addr(base + a)), acc.balance) << "account " << a;
    ASSERT_EQ(s.GetNonce(Addr(base + a)), acc.nonce) << "account " << a;
    for (uint64_t k = 0; k < slotKeys; ++k) {
      auto slot = acc.slots.find(k);
      ASSERT_EQ(s.GetState(Addr(base + a), Slot(k)), Slot(slot == acc.slots.end() ? 0 : slot->second))
          << "account " << a << " slot " << k;
    }
  }
}

// A long transaction against a plain model: random changes of a few
// accounts, revisions taken and reverted at random, tens of thousands of
// entries, so the journal grows through its small chunks into large ones
// and reverts across their boundaries. After every revert the state and
// the journal length must match the model as it was at that revision.
TEST(Revert, LongTransactionAgainstAModel) {
  constexpr uint64_t kAccounts = 8, kSlotKeys = 4;
  Env env;
  auto s = env.Open();
  Model m;
  for (uint64_t a = 0; a < kAccounts; ++a) {
    s->AddBalance(Addr(100 + a), 1);  // a creation and a balance entry
    m.accounts[a].balance = 1;
    m.entries += 2;
  }
  auto check = [&](const Model& want) { ExpectModel(*s, want, 100, kAccounts, kSlotKeys); };
  std::vector<Revision> open{{s->Snapshot(), m}};
  std::mt19937_64 rng(7);
  size_t reverts = 0, longest = 0;
  for (int step = 0; step < 120000; ++step) {
    const uint64_t a = rng() % kAccounts;
    ModelAccount& acc = m.accounts[a];
    switch (rng() % 3) {
      case 0: {
        const uint64_t add = 1 + rng() % 5;
        s->AddBalance(Addr(100 + a), add);
        acc.balance += add;
        ++m.entries;
        break;
      }
      case 1:
        s->SetNonce(Addr(100 + a), ++acc.nonce);
        ++m.entries;
        break;
      default: {
        const uint64_t k = rng() % kSlotKeys, v = rng() % 3;  // 0 clears the slot
        auto it = acc.slots.find(k);
        const uint64_t prev = it == acc.slots.end() ? 0 : it->second;
        s->SetState(Addr(100 + a), Slot(k), Slot(v));
        if (v != prev) ++m.entries;  // setting the current value journals nothing
        if (v == 0) {
          acc.slots.erase(k);
        } else {
          acc.slots[k] = v;
        }
      }
    }
    longest = std::max(longest, m.entries);
    const uint64_t roll = rng() % 1000;
    if (roll < 10) {
      open.push_back({s->Snapshot(), m});
    } else if (roll < 12 && open.size() > 1) {
      // Mostly one of the newest revisions; now and then an old one, which
      // undoes a long stretch at once.
      size_t back = rng() % 40 == 0 ? rng() % open.size() : rng() % std::min<size_t>(open.size(), 3);
      size_t at = open.size() - 1 - back;
      s->RevertToSnapshot(open[at].id);
      m = open[at].model;
      open.resize(at);
      ++reverts;
      check(m);
      if (HasFatalFailure()) return;
      open.push_back({s->Snapshot(), m});
    }
  }
  check(m);
  ASSERT_GT(longest, size_t{30000}) << "the journal never outgrew its small chunks";
  ASSERT_GT(reverts, size_t{50});
  s->RevertToSnapshot(open.front().id);
  check(open.front().model);
}

// Revisions that open and close again: between them nothing can be
// reverted, and entries are counted without being kept. Random balance,
// nonce, slot and re-creation changes, revisions taken and reverted (often
// back past the oldest, closing them all) and transactions ended, against a
// model; after every revert the state and the journal length must match
// the model as it was at that revision.
TEST(Revert, RevisionsOpeningAndClosingAgainstAModel) {
  constexpr uint64_t kAccounts = 6, kSlotKeys = 3;
  Env env;
  auto s = env.Open();
  Model m;
  auto check = [&](const Model& want) { ExpectModel(*s, want, 200, kAccounts, kSlotKeys); };
  std::vector<Revision> open;
  std::mt19937_64 rng(11);
  size_t reverts = 0, closedAll = 0, unkept = 0;
  for (int step = 0; step < 40000; ++step) {
    const uint64_t a = rng() % kAccounts;
    const common::Address addr = Addr(200 + a);
    const bool existed = m.accounts.contains(a);
    if (open.empty()) ++unkept;
    switch (rng() % 4) {
      case 0: {
        const uint64_t add = 1 + rng() % 5;
        s->AddBalance(addr, add);
        m.accounts[a].balance += add;
        m.entries += existed ? 1 : 2;  // a creation first
        break;
      }
      case 1:
        s->SetNonce(addr, ++m.accounts[a].nonce);
        m.entries += existed ? 1 : 2;
        break;
      case 2: {
        const uint64_t k = rng() % kSlotKeys, v = 1 + rng() % 3;
        ModelAccount& acc = m.accounts[a];
        if (!existed) ++m.entries;
        if (acc.slots[k] != v) ++m.entries;  // setting the current value journals nothing
        acc.slots[k] = v;
        s->SetState(addr, Slot(k), Slot(v));
        break;
      }
      default: {
        // A new account in place of a live one keeps only the balance; the
        // replaced object must outlive the entry whether it is kept or not.
        s->CreateAccount(addr);
        m.accounts[a] = ModelAccount{existed ? m.accounts[a].balance : 0, 0, {}};
        ++m.entries;
      }
    }
    const uint64_t roll = rng() % 100;
    if (roll < 6) {
      open.push_back({s->Snapshot(), m});
    } else if (roll < 10 && !open.empty()) {
      const size_t at = rng() % 3 == 0 ? 0 : open.size() - 1 - rng() % std::min<size_t>(open.size(), 2);
      s->RevertToSnapshot(open[at].id);
      m = open[at].model;
      open.resize(at);
      ++reverts;
      if (open.empty()) ++closedAll;
      check(m);
      if (HasFatalFailure()) return;
    } else if (roll == 10) {
      // The end of a transaction drops every revision and the journal.
      s->Finalise(false);
      open.clear();
      m.entries = 0;
      check(m);
      if (HasFatalFailure()) return;
    }
  }
  check(m);
  ASSERT_GT(reverts, size_t{500});
  ASSERT_GT(closedAll, size_t{100});
  ASSERT_GT(unkept, size_t{5000});
}

TEST(Revert, BrokenInvariantsStopTheProcess) {
  Env env;
  auto s = env.Open();
  EXPECT_EXIT(s->SubRefund(1), testing::ExitedWithCode(2), "Refund counter below zero \\(gas: 1 > refund: 0\\)");
  accessList al;
  EXPECT_EXIT(al.DeleteSlot(A, Slot(1)), testing::ExitedWithCode(2),
              "reverting slot change, address not present in list");
}

}  // namespace
}  // namespace quenbar::state
