// The world state over one Verkle tree in the path-keyed scheme: accounts,
// code and storage committed, reopened at the root and read back, from the
// node database's diff layer and from the store, and changed again on top;
// storage tries that are the account tree itself, and copies of such a
// state.
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "statetest.h"
#include "triedb/database/preimages.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Slot;

constexpr triedb::Config kVerkle{false, true, nullptr, &pathdb::Defaults};

struct Account {
  uint64_t balance = 0, nonce = 0;
  common::Bytes code;
  std::map<common::Hash, common::Hash> storage;
};
using World = std::map<common::Address, Account>;

common::Bytes Code(size_t size, uint8_t seed) {
  common::Bytes code(size);
  for (size_t i = 0; i < size; ++i) code[i] = static_cast<uint8_t>(seed + i * 7);
  return code;
}

class VerkleStateTest : public ::testing::Test {
 protected:
  VerkleStateTest() : store_(rawdb::NewMemoryDatabase()), db_(NewDatabaseWithConfig(*store_, &kVerkle)) {}

  std::unique_ptr<StateDB> Open(const common::Hash& root) {
    auto s = New(root, db_, nullptr);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  static void Apply(StateDB& s, const World& changes) {
    for (const auto& [addr, acc] : changes) {
      s.AddBalance(addr, acc.balance);
      s.SetCode(addr, acc.code);
      s.SetNonce(addr, acc.nonce);
      for (const auto& [key, value] : acc.storage) s.SetState(addr, key, value);
    }
  }

  void ReadBack(const common::Hash& root, const World& world) {
    auto s = Open(root);
    ASSERT_NE(s, nullptr);
    for (const auto& [addr, want] : world) {
      EXPECT_TRUE(s->Exist(addr));
      EXPECT_EQ(s->GetBalance(addr), uint256::Int(want.balance));
      EXPECT_EQ(s->GetNonce(addr), want.nonce);
      EXPECT_EQ(s->GetCode(addr), want.code);
      EXPECT_EQ(s->GetCodeHash(addr), crypto::Keccak256Hash(want.code));
      for (const auto& [key, value] : want.storage) EXPECT_EQ(s->GetState(addr, key), value);
    }
    EXPECT_FALSE(s->Exist(Addr(999)));
    EXPECT_FALSE(s->Error().has_value()) << s->Error()->Message();
  }

  std::unique_ptr<ethdb::Database> store_;
  std::shared_ptr<Database> db_;
};

TEST_F(VerkleStateTest, CommitReopenAndReadBack) {
  ASSERT_TRUE(db_->TrieDB().IsVerkle());
  ASSERT_EQ(db_->TrieDB().Scheme(), "path");

  World world;
  world[Addr(1)] = {10, 1, {}, {{Slot(0), Slot(0x0101)}, {Slot(0x100), Slot(7)}}};  // header and main storage
  world[Addr(2)] = {0, 0, {}, {}};                                                      // kept though empty
  world[Addr(3)] = {5, 2, Code(300, 0x60), {{Slot(63), Slot(1)}, {Slot(64), Slot(2)}}};
  world[Addr(4)] = {1, 0, Code(31 * 129, 0x5f), {}};  // code past the account stem's 128 chunks
  auto s = Open(types::EmptyRootHash);
  ASSERT_NE(s, nullptr);
  Apply(*s, world);
  auto root = s->Commit(0, false);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  ASSERT_NE(*root, types::EmptyRootHash);

  ReadBack(*root, world);  // the nodes are in the node database's diff layer
  ASSERT_TRUE(db_->TrieDB().Commit(*root, false));
  EXPECT_FALSE(rawdb::ReadAccountTrieNode(*store_, {}).node.empty());
  ReadBack(*root, world);  // now from the store

  // A second block: a balance raised, a slot cleared, a new account.
  World changes;
  changes[Addr(1)] = {5, 1, {}, {{Slot(0x100), common::Hash{}}}};
  changes[Addr(5)] = {3, 9, Code(40, 1), {{Slot(2), Slot(3)}}};
  auto s2 = Open(*root);
  ASSERT_NE(s2, nullptr);
  Apply(*s2, changes);
  auto root2 = s2->Commit(1, false);
  ASSERT_TRUE(root2.has_value()) << root2.error().Message();
  World after = world;
  after[Addr(1)].balance = 15;
  after[Addr(1)].storage[Slot(0x100)] = common::Hash{};
  after[Addr(5)] = changes[Addr(5)];
  ReadBack(*root2, after);
  ReadBack(*root, world);
}

TEST_F(VerkleStateTest, StorageTriesAreTheAccountTree) {
  auto account = db_->OpenTrie(types::EmptyRootHash);
  ASSERT_TRUE(account.has_value());
  auto storage = db_->OpenStorageTrie(types::EmptyRootHash, Addr(1), common::Hash{}, account->get());
  ASSERT_TRUE(storage.has_value());
  ASSERT_TRUE((*storage)->UpdateStorage(Addr(1), Slot(5).View(), common::Bytes{0x2a}));
  EXPECT_EQ(*(*account)->GetStorage(Addr(1), Slot(5).View()), common::Bytes{0x2a});
  EXPECT_EQ((*storage)->Hash(), (*account)->Hash());

  // Without an account trie there is nothing to hold the storage.
  EXPECT_FALSE(db_->OpenStorageTrie(types::EmptyRootHash, Addr(1), common::Hash{}, nullptr).has_value());

  // A copy of the account trie is a tree of its own, both ways.
  auto copied = db_->CopyTrie(**account);
  ASSERT_TRUE(copied->UpdateStorage(Addr(1), Slot(5).View(), common::Bytes{0x2b}));
  ASSERT_TRUE((*account)->UpdateStorage(Addr(1), Slot(6).View(), common::Bytes{0x2c}));
  EXPECT_EQ(*(*account)->GetStorage(Addr(1), Slot(5).View()), common::Bytes{0x2a});
  EXPECT_EQ(*copied->GetStorage(Addr(1), Slot(5).View()), common::Bytes{0x2b});
  EXPECT_EQ(*copied->GetStorage(Addr(1), Slot(6).View()), common::Bytes{});
  // A storage view copied alone would still write into the source's tree.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((void)db_->CopyTrie(**storage), testing::ExitedWithCode(2),
              "open it again over the copied account trie");
}

TEST_F(VerkleStateTest, PreimagesOnlyWhenAsked) {
  // A Verkle database records none unless its configuration asks.
  const common::Hash hash = crypto::Keccak256Hash(Addr(1).View());
  database::Preimages preimages;
  preimages.Set(hash, Addr(1).View());
  db_->TrieDB().InsertPreimage(preimages);
  EXPECT_FALSE(db_->TrieDB().Preimage(hash).has_value());
  EXPECT_EQ(std::get<2>(db_->TrieDB().Size()).bytes, 0);
}

// Copies of a Verkle state, whose storage tries are views of its account
// tree: one made mid-block, after a storage read opened such a view, and
// one made after a root computation, with the prefetcher started again (it
// loads into a copy of the account tree). Each computes the roots a
// plain state reaches with the same changes, and neither sees the other's
// changes. The original goes first, so a copy left pointing into its tree
// would read freed memory.
class VerkleCopyTest : public VerkleStateTest {
 protected:
  using Change = std::function<void(StateDB&)>;

  static void Tx1(StateDB& s) {
    (void)s.GetState(Addr(1), Slot(0x100));  // through the trie, without a snapshot layer
    s.AddBalance(Addr(1), 7);
    s.SetState(Addr(1), Slot(0), Slot(0x11));
    s.SetState(Addr(3), Slot(64), common::Hash{});
    s.SetNonce(Addr(6), 1);
  }
  static void Tx2(StateDB& s) {
    s.SetState(Addr(1), Slot(0x100), Slot(0x22));
    s.SetState(Addr(2), Slot(5), Slot(5));
    s.AddBalance(Addr(3), 1);
  }

  // The root after each group of changes is computed in turn, on a state
  // at `base` without snapshots: a Verkle root also tells a slot cleared in
  // an earlier computation from one never written.
  common::Hash PlainRoot(const common::Hash& base, const std::vector<std::vector<Change>>& rounds) {
    auto s = Open(base);
    common::Hash root;
    for (const auto& round : rounds) {
      for (const Change& c : round) c(*s);
      root = s->IntermediateRoot(true);
    }
    return root;
  }

  void CopiesStayApart(bool withSnapshots) {
    auto tree =
        withSnapshots ? snapshot::Tree::New({}, *store_, nullptr, types::EmptyRootHash, 1 << 20) : nullptr;
    World world;
    world[Addr(1)] = {10, 1, {}, {{Slot(0), Slot(1)}, {Slot(0x100), Slot(2)}}};
    world[Addr(2)] = {3, 0, Code(40, 1), {}};
    world[Addr(3)] = {5, 2, {}, {{Slot(64), Slot(4)}}};
    common::Hash base;
    {
      auto w = *New(types::EmptyRootHash, db_, tree);
      Apply(*w, world);
      auto root = w->Commit(1, false);
      ASSERT_TRUE(root.has_value()) << root.error().Message();
      base = *root;
    }
    const Change setSlot1 = [](StateDB& s) { s.SetState(Addr(1), Slot(1), Slot(0xa)); };
    const Change setSlot2 = [](StateDB& s) { s.SetState(Addr(1), Slot(2), Slot(0xb)); };
    const Change setSlot3 = [](StateDB& s) { s.SetState(Addr(1), Slot(3), Slot(0x33)); };

    auto s = *New(base, db_, tree);
    s->StartPrefetcher("verkle");
    Tx1(*s);
    s->Finalise(true);
    auto mid = s->Copy();
    setSlot3(*mid);
    EXPECT_EQ(mid->IntermediateRoot(true), PlainRoot(base, {{Tx1, setSlot3}}));
    mid.reset();
    EXPECT_EQ(s->GetState(Addr(1), Slot(3)), common::Hash{});
    EXPECT_EQ(s->IntermediateRoot(true), PlainRoot(base, {{Tx1}}));

    // Started again after a root computation: the prefetcher copies the
    // account tree, which holds that computation's writes.
    s->StartPrefetcher("verkle");
    Tx2(*s);
    s->Finalise(true);
    auto twin = s->Copy();
    auto copy = s->Copy();
    setSlot1(*s);
    setSlot2(*copy);
    EXPECT_EQ(s->GetState(Addr(1), Slot(2)), common::Hash{});
    EXPECT_EQ(copy->GetState(Addr(1), Slot(1)), common::Hash{});
    EXPECT_EQ(s->IntermediateRoot(true), PlainRoot(base, {{Tx1}, {Tx2, setSlot1}}));
    EXPECT_FALSE(s->Error().has_value());
    s.reset();
    EXPECT_EQ(twin->IntermediateRoot(true), PlainRoot(base, {{Tx1}, {Tx2}}));
    twin.reset();

    auto root = copy->Commit(2, true);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    EXPECT_EQ(*root, PlainRoot(base, {{Tx1}, {Tx2, setSlot2}}));
    copy.reset();
    World after = world;
    after[Addr(1)].balance = 17;
    after[Addr(1)].storage = {{Slot(0), Slot(0x11)},
                              {Slot(0x100), Slot(0x22)},
                              {Slot(1), common::Hash{}},
                              {Slot(2), Slot(0xb)},
                              {Slot(3), common::Hash{}}};
    after[Addr(2)].balance = 3;
    after[Addr(2)].storage = {{Slot(5), Slot(5)}};
    after[Addr(3)].balance = 6;
    after[Addr(3)].storage = {{Slot(64), common::Hash{}}};
    after[Addr(6)] = {0, 1, {}, {}};
    ReadBack(*root, after);
  }
};

TEST_F(VerkleCopyTest, CopiesStayApart) { CopiesStayApart(false); }

// With a snapshot tree, so with prefetchers: labelled for the thread
// sanitizer.
TEST_F(VerkleCopyTest, CopiesStayApartWithPrefetchers) { CopiesStayApart(true); }

}  // namespace
}  // namespace quenbar::state
