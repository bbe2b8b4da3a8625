// The world state over one Verkle tree in the path-keyed scheme: accounts,
// code and storage committed, reopened at the root and read back, from the
// node database's diff layer and from the store, and changed again on top;
// storage tries that are the account tree itself, and copies of such a
// state; deletions, self-destructs and re-creations.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "common/workers/workers.h"
#include "crypto/crypto.h"
#include "pathstate.h"
#include "statetest.h"
#include "testutil/testutil.h"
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

// --- Deletions ---------------------------------------------------------------
//
// A Verkle tree deletes by writing zero leaves, and a stem with any leaf in
// it is there: a deleted account must still read back as absent, the slots
// it held as zero once it is created again, and the root must be the same
// whether reads go through a snapshot tree or the tree itself.

// A node database (and optionally a snapshot tree) of its own.
struct VerkleChain : statetest::Chain {
  explicit VerkleChain(bool snapshots) : Chain(&kVerkle, snapshots) {}
};

std::string Variant(bool snapshots) { return snapshots ? "with a snapshot tree" : "without one"; }

// An empty account, with one slot or none, created and deleted in the
// first block (Commit with deleteEmptyObjects). It used to read back as an
// account with a zero code hash whose code could not be loaded, which made
// the next state unable to commit.
TEST(VerkleDeletionTest, EmptyAccountDeletedAtCommitReadsAbsent) {
  for (bool snapshots : {false, true}) {
    for (bool slot : {false, true}) {
      SCOPED_TRACE(Variant(snapshots) + (slot ? ", one slot" : ", no slot"));
      VerkleChain c(snapshots);
      auto s = c.Open(types::EmptyRootHash);
      s->AddBalance(Addr(2), 5);
      if (slot) {
        s->SetState(Addr(1), Slot(1), Slot(7));
      } else {
        s->AddBalance(Addr(1), 0);
      }
      auto root = s->Commit(1, true);
      ASSERT_TRUE(root.has_value()) << root.error().Message();

      auto next = c.Open(*root);
      EXPECT_FALSE(next->Exist(Addr(1)));
      EXPECT_EQ(next->GetCodeHash(Addr(1)), common::Hash{});
      EXPECT_EQ(next->GetState(Addr(1), Slot(1)), common::Hash{});
      next->AddBalance(Addr(1), 3);
      EXPECT_TRUE(next->GetCode(Addr(1)).empty());
      auto root2 = next->Commit(2, true);
      ASSERT_TRUE(root2.has_value()) << root2.error().Message();

      auto after = c.Open(*root2);
      EXPECT_TRUE(after->Exist(Addr(1)));
      EXPECT_EQ(after->GetBalance(Addr(1)), uint256::Int(3));
      EXPECT_EQ(after->GetCodeHash(Addr(1)), types::EmptyCodeHash);
      EXPECT_EQ(after->GetState(Addr(1), Slot(1)), common::Hash{});
      EXPECT_FALSE(after->Error().has_value()) << after->Error()->Message();
    }
  }
}

// The same first block, then one change to the deleted account or beside
// it: the root with a snapshot tree attached is the root without one.
TEST(VerkleDeletionTest, RootDoesNotDependOnASnapshotTree) {
  using Change = std::function<void(StateDB&)>;
  const std::vector<std::pair<std::string, Change>> cases = {
      {"balance", [](StateDB& s) { s.AddBalance(Addr(1), 1); }},
      {"slot", [](StateDB& s) { s.SetState(Addr(1), Slot(1), Slot(9)); }},
      {"nonce and a cleared slot",
       [](StateDB& s) {
         s.SetNonce(Addr(1), 1);
         s.SetState(Addr(1), Slot(1), common::Hash{});
       }},
      {"the other account", [](StateDB& s) { s.AddBalance(Addr(2), 1); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    common::Hash roots[2];
    for (bool snapshots : {false, true}) {
      VerkleChain c(snapshots);
      auto s = c.Open(types::EmptyRootHash);
      s->AddBalance(Addr(2), 5);
      s->SetState(Addr(1), Slot(1), Slot(7));
      auto root = s->Commit(1, true);
      ASSERT_TRUE(root.has_value()) << root.error().Message();
      auto next = c.Open(*root);
      change(*next);
      roots[snapshots] = next->IntermediateRoot(true);
      EXPECT_FALSE(next->Error().has_value()) << next->Error()->Message();
    }
    EXPECT_EQ(roots[0], roots[1]);
  }
}

// An account with code and slots in the account stem and beyond it, put
// into the tree by a root computation and self-destructed later in the
// block of the state that made it, then made again in the next block on a
// state opened at the root: each commit succeeds with and without a
// snapshot tree (without one it used to need the trie's node iterator to
// wipe the storage), to the same roots, and no old slot comes back.
TEST(VerkleDeletionTest, SelfDestructedAccountCommits) {
  std::vector<common::Hash> roots[2];
  for (bool snapshots : {false, true}) {
    SCOPED_TRACE(Variant(snapshots));
    VerkleChain c(snapshots);
    auto s = c.Open(types::EmptyRootHash);
    const std::vector<common::Hash> keys = {Slot(1), Slot(63), Slot(64), Slot(0x100)};
    s->SetNonce(Addr(1), 2);
    s->AddBalance(Addr(1), 9);
    s->SetCode(Addr(1), Code(31 * 130, 0x60));  // past the account stem's chunks
    for (const common::Hash& k : keys) s->SetState(Addr(1), k, Slot(0x55));
    s->AddBalance(Addr(2), 1);
    roots[snapshots].push_back(s->IntermediateRoot(true));

    s->SelfDestruct(Addr(1));
    s->Finalise(true);
    auto root = s->Commit(1, true);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    roots[snapshots].push_back(*root);
    for (bool viaTree : {false, true}) {
      auto read = New(*root, c.db, viaTree ? nullptr : c.tree);
      ASSERT_TRUE(read.has_value());
      EXPECT_FALSE((*read)->Exist(Addr(1)));
      for (const common::Hash& k : keys) EXPECT_EQ((*read)->GetState(Addr(1), k), common::Hash{});
      EXPECT_FALSE((*read)->Error().has_value()) << (*read)->Error()->Message();
    }

    s = c.Open(*root);
    s->AddBalance(Addr(1), 4);
    s->SetState(Addr(1), Slot(2), Slot(3));
    for (const common::Hash& k : keys) EXPECT_EQ(s->GetState(Addr(1), k), common::Hash{});
    root = s->Commit(2, true);
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    roots[snapshots].push_back(*root);
    for (bool viaTree : {false, true}) {
      auto read = New(*root, c.db, viaTree ? nullptr : c.tree);
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE((*read)->Exist(Addr(1)));
      EXPECT_EQ((*read)->GetBalance(Addr(1)), uint256::Int(4));
      EXPECT_EQ((*read)->GetNonce(Addr(1)), 0u);
      EXPECT_EQ((*read)->GetCodeHash(Addr(1)), types::EmptyCodeHash);
      EXPECT_EQ((*read)->GetState(Addr(1), Slot(2)), Slot(3));
      for (const common::Hash& k : keys) EXPECT_EQ((*read)->GetState(Addr(1), k), common::Hash{});
      EXPECT_FALSE((*read)->Error().has_value()) << (*read)->Error()->Message();
    }
  }
  EXPECT_EQ(roots[0], roots[1]);
}

// An account made again over one with code past the account stem's
// chunks and slots in and beyond the stem, which a root computation put
// into the tree: however it happens, within a transaction, over a root
// computation, or over the live account without a destruction, the tree
// ends the same, as if the old account had been deleted on its own. Over a
// commit, the next block's state did not make the account and cannot list
// its slots: it refuses.
TEST(VerkleDeletionTest, CreatedAgainAsIfDeletedFirst) {
  using Change = std::function<void(StateDB&)>;
  const Change destroy = [](StateDB& s) {
    s.SelfDestruct(Addr(1));
    s.Finalise(true);
  };
  const Change create = [](StateDB& s) {
    s.CreateAccount(Addr(1));
    s.SetBalance(Addr(1), 9);
    s.SetState(Addr(1), Slot(2), Slot(3));
  };
  // The block after the old account's; with `nextBlock` on a state opened
  // at the root of a block that made the old account.
  struct Case {
    std::string name;
    Change change;
    bool nextBlock = false;
  };
  const std::vector<Case> cases = {
      {"destroyed, then made again",
       [&](StateDB& s) {
         destroy(s);
         create(s);
       }},
      {"over a root computation",
       [&](StateDB& s) {
         destroy(s);
         (void)s.IntermediateRoot(true);
         create(s);
       }},
      {"without a destruction",
       [](StateDB& s) {
         s.CreateAccount(Addr(1));
         s.SetState(Addr(1), Slot(2), Slot(3));
       }},
      {"over a commit",
       [&](StateDB& s) {
         destroy(s);
         create(s);
       },
       true},
  };
  std::vector<common::Hash> roots;
  for (const auto& [name, change, nextBlock] : cases) {
    SCOPED_TRACE(name);
    VerkleChain c(false);
    auto s = c.Open(types::EmptyRootHash);
    s->SetNonce(Addr(1), 2);
    s->SetBalance(Addr(1), 9);
    s->SetCode(Addr(1), Code(31 * 130, 0x60));
    for (const common::Hash& k : {Slot(1), Slot(64), Slot(0x100)}) s->SetState(Addr(1), k, Slot(0x55));
    (void)s->IntermediateRoot(true);
    if (nextBlock) {
      auto first = s->Commit(1, true);
      ASSERT_TRUE(first.has_value()) << first.error().Message();
      s = c.Open(*first);
    }
    change(*s);
    auto root = s->Commit(nextBlock ? 2 : 1, true);
    if (nextBlock) {
      ASSERT_FALSE(root.has_value());
      EXPECT_NE(root.error().Message().find("cannot list"), std::string::npos) << root.error().Message();
      continue;
    }
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    roots.push_back(*root);
    auto read = c.Open(*root);
    EXPECT_EQ(read->GetBalance(Addr(1)), uint256::Int(9));
    EXPECT_EQ(read->GetCodeHash(Addr(1)), types::EmptyCodeHash);
    EXPECT_EQ(read->GetState(Addr(1), Slot(1)), common::Hash{});
    EXPECT_EQ(read->GetState(Addr(1), Slot(0x100)), common::Hash{});
    EXPECT_EQ(read->GetState(Addr(1), Slot(2)), Slot(3));
  }
  for (size_t i = 1; i < roots.size(); ++i) EXPECT_EQ(roots[i], roots[0]) << cases[i].name;
}

// The tree cannot list an account's slots, so a state can wipe only the
// storage of an account it made itself (every slot of it went through the
// state). Destroying the storage of an account that was in the tree when
// the state opened is refused with a plain error, with or without a
// snapshot tree; a destruction taken back by a revert is not.
TEST(VerkleDeletionTest, DestructionsOfStorageTheStateCannotListAreRefused) {
  using Change = std::function<void(StateDB&)>;
  const std::vector<std::tuple<std::string, Change, bool>> cases = {
      {"self-destruct", [](StateDB& s) { s.SelfDestruct(Addr(1)); }, true},
      {"created again", [](StateDB& s) { s.CreateAccount(Addr(1)); }, true},
      {"fresh storage",
       [](StateDB& s) {
         s.SetStorage(Addr(1), {{Slot(2), Slot(2)}});
       },
       true},
      {"emptied and deleted", [](StateDB& s) { s.SubBalance(Addr(1), 1); }, true},
      {"self-destruct reverted",
       [](StateDB& s) {
         const int rev = s.Snapshot();
         s.SelfDestruct(Addr(1));
         s.CreateAccount(Addr(1));
         s.RevertToSnapshot(rev);
         s.AddBalance(Addr(1), 1);
       },
       false},
      {"slots changed", [](StateDB& s) { s.SetState(Addr(1), Slot(0x100), common::Hash{}); }, false},
  };
  for (bool snapshots : {false, true}) {
    for (const auto& [name, change, refused] : cases) {
      SCOPED_TRACE(Variant(snapshots) + ", " + name);
      VerkleChain c(snapshots);
      auto s = c.Open(types::EmptyRootHash);
      s->AddBalance(Addr(1), 1);
      s->SetState(Addr(1), Slot(0x100), Slot(1));
      auto root = s->Commit(1, true);
      ASSERT_TRUE(root.has_value()) << root.error().Message();

      auto next = c.Open(*root);
      change(*next);
      next->Finalise(true);
      auto root2 = next->Commit(2, true);
      if (!refused) {
        EXPECT_TRUE(root2.has_value()) << root2.error().Message();
        continue;
      }
      ASSERT_FALSE(root2.has_value());
      EXPECT_NE(root2.error().Message().find("cannot list"), std::string::npos) << root2.error().Message();
      // Nothing was written: the state at the first root is as it was.
      auto again = c.Open(*root);
      EXPECT_TRUE(again->Exist(Addr(1)));
      EXPECT_EQ(again->GetState(Addr(1), Slot(0x100)), Slot(1));
    }
  }
}

// Seeded random scripts of blocks that create, change, empty, self-destruct
// and create again a few accounts, with slots in the account stem and
// beyond it and code past the account stem's chunks, each block committed
// deleting empty accounts, some transactions followed by a root
// computation. Each block runs on a state opened at the root of the one
// before, which cannot list the slots of the accounts it finds there: only
// accounts absent when the block began are destroyed, made again or
// emptied (a refusal of the others is a case of its own). A Verkle root
// depends on where roots were computed (a slot cleared after one is a zero
// leaf, one never written is none), so every run computes them at the same
// places. Each script runs four times: over the tree alone; with a snapshot
// tree and the prefetcher; over the tree alone going on from a copy of the
// state after every transaction, with one more root computation before each
// commit; and over the tree alone with the workers' work done on one
// thread, in order. Every run first puts bystander accounts into the tree,
// so that the script's few changed stems lie under inner nodes below the
// root too, and ten of them pay in every block. The four agree on every
// root (a changed leaf or inner node the workers commit differently, or
// not at all, shows as a root one worker does not reach), and each root
// reads back as the plain model says, through the tree and through the
// snapshot tree.
class VerkleDeletionRandom : public ::testing::Test {
 protected:
  enum Run { kTree, kSnapshots, kCopies, kOneWorker };
  static constexpr uint64_t kBystanders = 64;
  struct Step {
    pathstate::Tx tx;
    bool root = false;  // IntermediateRoot after the transaction
  };
  using Block = std::vector<Step>;

  static std::vector<common::Address> Addrs() {
    std::vector<common::Address> out;
    for (uint64_t i = 1; i <= 6; ++i) out.push_back(Addr(i));
    return out;
  }
  static std::vector<common::Hash> Keys() {
    return {Slot(0), Slot(5), Slot(63), Slot(64), Slot(0x100), Slot(0x10000)};
  }

  static std::vector<Block> Script(uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const auto addrs = Addrs();
    const auto keys = Keys();
    pathstate::World w;
    std::vector<Block> blocks(3 + pick(3));
    for (Block& block : blocks) {
      const pathstate::World base = w;  // the accounts the block's state finds
      block.resize(1 + pick(3));
      for (Step& step : block) {
        step.root = pick(3) == 0;
        std::vector<common::Address> destroyed;  // nothing touches them again in the transaction
        pathstate::World view = w;               // the accounts live as the transaction goes
        for (size_t ops = 1 + pick(4); ops > 0; --ops) {
          const common::Address addr = addrs[pick(addrs.size())];
          if (std::find(destroyed.begin(), destroyed.end(), addr) != destroyed.end()) continue;
          pathstate::Op op;
          op.addr = addr;
          switch (view.contains(addr) || pick(2) == 0 ? pick(7) : pick(3)) {
            case 0: {
              op.kind = pathstate::Op::Create;
              op.nonce = pick(2);
              op.balance = pick(3);
              const size_t code = pick(6);
              if (code >= 3)
                op.code = Code(code == 5 ? 31 * 129 + 7 : 20 + pick(60), static_cast<uint8_t>(rng()));
              for (size_t n = pick(3); n > 0; --n) op.slots[keys[pick(keys.size())]] = Slot(1 + pick(3));
              break;
            }
            case 1:
              op.kind = pathstate::Op::SetSlot;
              op.key = keys[pick(keys.size())];
              op.value = pick(3) == 0 ? common::Hash{} : Slot(1 + pick(5));
              break;
            case 2:
              op.kind = pathstate::Op::SetBalance;
              op.balance = pick(3);
              break;
            case 3:
            case 4:
              op.kind = pathstate::Op::Destroy;
              destroyed.push_back(addr);
              break;
            case 5:
              op.kind = pathstate::Op::SetNonce;
              op.nonce = pick(3);
              break;
            default:
              op.kind = pathstate::Op::SetSlot;
              op.key = keys[pick(keys.size())];
              op.value = common::Hash{};
              break;
          }
          // An account of the base may change, but not go or be made again.
          pathstate::World after = view;
          pathstate::ApplyTx(after, {op});
          if (base.contains(addr) && (op.kind == pathstate::Op::Create || !after.contains(addr))) {
            if (op.kind == pathstate::Op::Destroy) destroyed.pop_back();
            continue;
          }
          step.tx.push_back(op);
          view = std::move(after);
        }
        pathstate::ApplyTx(w, step.tx);
      }
    }
    return blocks;
  }

  // The commit roots of the blocks, and the differences from the model
  // found on the way (empty when none).
  static std::pair<std::vector<common::Hash>, std::string> RunScript(const std::vector<Block>& blocks,
                                                                     Run run) {
    std::optional<workers::OneWorker> one;
    if (run == kOneWorker) one.emplace();
    VerkleChain c(run == kSnapshots);
    std::vector<common::Hash> roots;
    std::string diffs;
    pathstate::World want;
    common::Hash parent = types::EmptyRootHash;
    for (size_t b = 0; b < blocks.size(); ++b) {
      auto s = c.Open(parent);
      if (b == 0) {
        for (uint64_t i = 0; i < kBystanders; ++i) s->AddBalance(Addr(1000 + i), 1 + i);
      }
      // Some bystanders pay in every block: with the script's changes,
      // enough changed stems to be committed on the workers.
      for (uint64_t k = 0; k < 10; ++k) s->AddBalance(Addr(1000 + (b * 7 + k * 13) % kBystanders), 1);
      if (run == kSnapshots) s->StartPrefetcher("verkle");
      for (const Step& step : blocks[b]) {
        pathstate::ApplyTx(*s, step.tx);
        pathstate::ApplyTx(want, step.tx);
        if (step.root) (void)s->IntermediateRoot(true);
        if (run == kCopies) s = s->Copy();
      }
      common::Hash last = run == kCopies ? s->IntermediateRoot(true) : common::Hash{};
      if (last.IsZero()) last = types::EmptyRootHash;  // as the commit names an empty tree
      auto root = s->Commit(b + 1, true);
      if (!root) return {roots, fmt::format("block {}: {}", b + 1, root.error().Message())};
      if (run == kCopies && *root != last)
        diffs += fmt::format(" block {}: the root before the commit differs", b + 1);
      roots.push_back(*root);
      parent = *root;
      for (bool viaTree : {false, true}) {
        if (viaTree && !c.tree) continue;
        auto read = New(*root, c.db, viaTree ? nullptr : c.tree);
        if (!read) return {roots, read.error().Message()};
        if (auto d = pathstate::Diff(**read, want, Addrs(), Keys()); !d.empty()) {
          diffs += fmt::format(" block {}{}:{}", b + 1, viaTree ? " via the tree" : "", d);
        }
      }
    }
    return {roots, diffs};
  }
};

// More scripts in the slow run; under ThreadSanitizer what counts is how
// the prefetcher's threads meet the state, not how many scripts run.
int DeletionScripts() {
  if (testutil::SlowRun()) return 1000;
#if defined(QUENBAR_TSAN)
  return 15;
#else
  return 60;
#endif
}

TEST_F(VerkleDeletionRandom, ScriptsAgreeWithPrefetchers) {
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(DeletionScripts()); ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    const auto blocks = Script(seed);
    auto [tree, treeDiffs] = RunScript(blocks, kTree);
    auto [snaps, snapDiffs] = RunScript(blocks, kSnapshots);
    auto [copies, copyDiffs] = RunScript(blocks, kCopies);
    auto [one, oneDiffs] = RunScript(blocks, kOneWorker);
    EXPECT_EQ(treeDiffs, "");
    EXPECT_EQ(snapDiffs, "");
    EXPECT_EQ(copyDiffs, "");
    EXPECT_EQ(oneDiffs, "");
    ASSERT_EQ(tree.size(), blocks.size());
    EXPECT_EQ(snaps, tree);
    EXPECT_EQ(copies, tree);
    EXPECT_EQ(one, tree);
  }
}

}  // namespace
}  // namespace quenbar::state
