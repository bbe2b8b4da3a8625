// Wiping the old storage of destructed accounts by walking the storage trie,
// checked against a storage trie built by hand from the same slots.
#include <functional>
#include <map>
#include <set>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/state/snapshot/snapshot.h"
#include "crypto/crypto.h"
#include "rlp/encbuffer.h"
#include "statetest.h"
#include "trie/errors.h"
#include "trie/trie.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Env;
using statetest::Slot;

// The stored slots of an account: hashed key to the RLP string of the value
// without leading zeros.
struct Storage {
  std::map<common::Hash, common::Bytes> slots;
  std::set<std::string> nodePaths;  // every node stored on its own
  common::Hash root;
  double size = 0;  // the wipe's figure: slots and node paths
};

Storage Expected(int n) {
  Storage s;
  trie::Trie t = trie::Trie::NewEmpty(nullptr);
  for (int i = 1; i <= n; ++i) {
    common::Hash value = Slot(static_cast<uint64_t>(i) * 0x10001);
    rlp::EncoderBuffer w;
    w.WriteBytes(common::TrimLeftZeroes(value.View()));
    common::Bytes stored = w.ToBytes();
    common::Hash key = crypto::Keccak256Hash(Slot(static_cast<uint64_t>(i)).View());
    EXPECT_TRUE(t.Update(key.View(), stored));
    s.size += 32 + static_cast<double>(stored.size());
    s.slots[key] = std::move(stored);
  }
  auto c = t.Commit(false);
  EXPECT_TRUE(c);
  s.root = c->root;
  for (const auto& [path, node] : c->nodes->Nodes) {
    s.nodePaths.insert(path);
    s.size += static_cast<double>(path.size());
  }
  return s;
}

template <class Map>
std::map<common::Hash, common::Bytes> Sorted(const Map& m) {
  return {m.begin(), m.end()};
}

void Fill(StateDB& s, const common::Address& a, int n) {
  s.SetBalance(a, 1);
  for (int i = 1; i <= n; ++i) s.SetState(a, Slot(static_cast<uint64_t>(i)), Slot(static_cast<uint64_t>(i) * 0x10001));
}

TEST(StorageWipe, SlowWipeDeletesEveryStoredNode) {
  const common::Address a = Addr(1);
  for (int n : {1, 3, 200}) {
    SCOPED_TRACE(n);
    Storage want = Expected(n);
    Env env;
    auto s = env.Open();
    Fill(*s, a, n);
    s->SetBalance(Addr(2), 5);
    auto root = s->Commit(1, false);
    ASSERT_TRUE(root) << root.error().Message();

    auto next = env.Open(*root);
    ASSERT_EQ(next->GetStorageRoot(a), want.root);
    auto w = StateDBTestPeer::slowDeleteStorage(*next, a, want.root);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_FALSE(w->aborted);
    EXPECT_EQ(Sorted(w->slots), want.slots);
    EXPECT_EQ(w->size, want.size);
    ASSERT_TRUE(w->nodes);
    EXPECT_EQ(w->nodes->Owner, crypto::Keccak256Hash(a.View()));
    std::set<std::string> paths;
    for (const auto& [path, node] : w->nodes->Nodes) {
      EXPECT_TRUE(node.IsDeleted());
      paths.insert(path);
    }
    EXPECT_EQ(paths, want.nodePaths);
    EXPECT_EQ(w->nodes->Size(), std::make_pair(0, static_cast<int>(want.nodePaths.size())));
  }
}

TEST(StorageWipe, SlowWipeOfAMissingTrieFails) {
  Env env;
  auto s = env.Open();
  Fill(*s, Addr(1), 3);
  auto root = s->Commit(1, false);
  ASSERT_TRUE(root);
  auto next = env.Open(*root);
  common::Hash unknown = crypto::Keccak256Hash(common::Bytes{1});
  auto w = StateDBTestPeer::slowDeleteStorage(*next, Addr(1), unknown);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Message().starts_with("failed to open storage trie, err: missing trie node "))
      << w.error().Message();
  EXPECT_NE(w.error().As<trie::MissingNodeError>(), nullptr);
}

// Through the commit: the destructed account's old value and every old slot
// reach the state-change set, whether the old storage is wiped by walking
// the trie or, with a snapshot tree attached, from the flat snapshot (after
// which the new layer shows only the slots written since); and whether the
// account destructed itself, was replaced by a new one, or was given fresh
// storage (a slot written again has its old value as its prior value).
TEST(StorageWipe, DestructionRecordsTheOldStorage) {
  const common::Address a = Addr(1);
  Storage want = Expected(50);
  types::StateAccount before;
  before.Balance = uint256::Int{1};
  before.Root = want.root;
  before.CodeHash = types::EmptyCodeHash.Bytes();
  struct Case {
    const char* name;
    std::function<void(StateDB&)> destruct;
    size_t slotsAfter;              // what the new snapshot layer shows of the account
    std::vector<common::Hash> added;  // slots the account did not hold (prior value empty)
  };
  const Case cases[] = {
      {"self-destructed", [&](StateDB& s) { s.SelfDestruct(a); }, 0, {}},
      {"replaced", [&](StateDB& s) { s.CreateAccount(a); }, 0, {}},
      {"fresh storage", [&](StateDB& s) { s.SetStorage(a, {{Slot(1), Slot(0xabc)}, {Slot(9999), Slot(1)}}); }, 2,
       {Slot(9999)}},
  };
  for (const Case& c : cases) {
    for (bool withTree : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (withTree ? ", through the snapshot" : ", through the trie"));
      Env env;
      auto tree = withTree ? snapshot::Tree::New({}, *env.disk, nullptr, types::EmptyRootHash, 1 << 20) : nullptr;
      auto s = *New(types::EmptyRootHash, env.db, tree);
      Fill(*s, a, 50);
      auto root = s->Commit(1, false);
      ASSERT_TRUE(root);

      auto next = *New(*root, env.db, tree);
      StateDBTestPeer::wipeUnderHashScheme(*next);
      std::shared_ptr<triestate::Set> handed;
      StateDBTestPeer::setOnCommit(*next, [&](const auto& set) { handed = set; });
      c.destruct(*next);
      next->Finalise(true);
      auto after = next->Commit(2, true);
      ASSERT_TRUE(after) << after.error().Message();
      ASSERT_TRUE(handed);
      ASSERT_TRUE(handed->Storages.contains(a));
      auto prior = want.slots;
      for (const auto& k : c.added) prior[crypto::Keccak256Hash(k.View())] = {};
      EXPECT_EQ(Sorted(handed->Storages.at(a)), prior);
      ASSERT_TRUE(handed->Accounts.contains(a));
      EXPECT_EQ(handed->Accounts.at(a), types::SlimAccountRLP(before));
      EXPECT_TRUE(handed->Incomplete.empty());
      if (!tree) continue;
      auto it = tree->StorageIterator(*after, crypto::Keccak256Hash(a.View()), common::Hash{});
      ASSERT_TRUE(it);
      size_t shown = 0;
      while ((*it)->Next()) ++shown;
      EXPECT_TRUE((*it)->Error());
      EXPECT_EQ(shown, c.slotsAfter);
      (*it)->Release();
    }
  }
}

// The same wipe from the flat snapshot: the slots come from the snapshot's
// iterator, the node paths from a stack trie rebuilt from them, and the
// result matches the trie walk.
TEST(StorageWipe, FastWipeMatchesTheTrie) {
  const common::Address a = Addr(1);
  for (int n : {1, 3, 200}) {
    SCOPED_TRACE(n);
    Storage want = Expected(n);
    Env env;
    auto tree = snapshot::Tree::New({}, *env.disk, nullptr, types::EmptyRootHash, 1 << 20);
    auto s = *New(types::EmptyRootHash, env.db, tree);
    Fill(*s, a, n);
    s->SetBalance(Addr(2), 5);
    auto root = s->Commit(1, false);
    ASSERT_TRUE(root) << root.error().Message();

    auto next = *New(*root, env.db, tree);
    auto fast = StateDBTestPeer::fastDeleteStorage(*next, a, want.root);
    ASSERT_TRUE(fast) << fast.error().Message();
    auto slow = StateDBTestPeer::slowDeleteStorage(*next, a, want.root);
    ASSERT_TRUE(slow);
    EXPECT_FALSE(fast->aborted);
    EXPECT_EQ(Sorted(fast->slots), want.slots);
    EXPECT_EQ(fast->size, slow->size);
    std::set<std::string> paths;
    for (const auto& [path, node] : fast->nodes->Nodes) {
      EXPECT_TRUE(node.IsDeleted());
      paths.insert(path);
    }
    EXPECT_EQ(paths, want.nodePaths);
    EXPECT_EQ(fast->nodes->Owner, crypto::Keccak256Hash(a.View()));

    // Slots that do not hash to the expected root prove nothing.
    common::Hash other = crypto::Keccak256Hash(common::Bytes{1});
    auto wrong = StateDBTestPeer::fastDeleteStorage(*next, a, other);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), fmt::format("snapshot is not matched, exp {:x}, got {:x}", other, want.root));
  }
}

}  // namespace
}  // namespace quenbar::state
