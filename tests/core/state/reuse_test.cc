// A state used past its commit, in each kind of node database (hash-keyed,
// path-keyed, path-keyed with a snapshot tree, Verkle): the next block on
// it reads, hashes and refuses as the same block on a state opened at the
// committed root, and both agree with a plain model of the contents. A
// Verkle state can still drop the storage of an account it made, which one
// opened at the root refuses.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "pathstate.h"
#include "statetest.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Slot;

constexpr triedb::Config kPath{false, false, nullptr, &pathdb::Defaults};
constexpr triedb::Config kVerkle{false, true, nullptr, &pathdb::Defaults};

struct Mode {
  const char* name;
  const triedb::Config* config;
  bool snapshots = false;
  [[nodiscard]] bool verkle() const { return config->IsVerkle; }
};
const Mode kHashMode{"hash", &triedb::HashDefaults};
const Mode kPathMode{"path", &kPath};
const Mode kPathSnapshotsMode{"path with a snapshot tree", &kPath, true};
const Mode kVerkleMode{"verkle", &kVerkle};

struct Chain : statetest::Chain {
  explicit Chain(const Mode& m) : statetest::Chain(m.config, m.snapshots) {}
};

bool refusedAsUnlisted(const StateDB& s) {
  return s.Error() && s.Error()->Message().find("cannot list") != std::string::npos;
}

// Block 1 writes slots 1 and 3 of A and commits; block 2 gives A fresh
// storage holding slot 2 alone. Slots 1 and 3 used to read back (the slots
// cached in block 1 counted as seen by block 2): a Merkle state then
// refused its commit over its committed tries, a Verkle one committed them.
// The root is the one a state opened at block 1's root reaches deleting
// them by hand; there fresh storage is that of a state opened at the root
// (a Verkle one refuses it: it cannot list A's slots).
TEST(StateAfterCommit, FreshStorageDropsTheSlotsOfEarlierBlocks) {
  const common::Address A = Addr(1);
  for (const Mode& mode : {kHashMode, kPathMode, kVerkleMode}) {
    SCOPED_TRACE(mode.name);
    Chain c(mode);
    auto s = c.Open(types::EmptyRootHash);
    s->AddBalance(A, 1);
    s->SetState(A, Slot(1), Slot(0x11));
    s->SetState(A, Slot(3), Slot(0x33));
    auto root1 = s->Commit(1, true);
    ASSERT_TRUE(root1) << root1.error().Message();

    auto byHand = c.Open(*root1);
    byHand->SetState(A, Slot(1), {});
    byHand->SetState(A, Slot(3), {});
    byHand->SetState(A, Slot(2), Slot(0x22));
    const common::Hash want = byHand->IntermediateRoot(true);
    ASSERT_FALSE(byHand->Error()) << byHand->Error()->Message();

    auto fresh = c.Open(*root1);
    fresh->SetStorage(A, {{Slot(2), Slot(0x22)}});
    const common::Hash freshRoot = fresh->IntermediateRoot(true);
    if (mode.verkle()) {
      EXPECT_TRUE(refusedAsUnlisted(*fresh)) << (fresh->Error() ? fresh->Error()->Message() : "no error");
    } else {
      EXPECT_FALSE(fresh->Error()) << fresh->Error()->Message();
      EXPECT_EQ(freshRoot, want);
    }

    s->SetStorage(A, {{Slot(2), Slot(0x22)}});
    auto reads = [&](StateDB& st, const char* what) {
      EXPECT_EQ(st.GetState(A, Slot(1)), common::Hash{}) << what;
      EXPECT_EQ(st.GetState(A, Slot(2)), Slot(0x22)) << what;
      EXPECT_EQ(st.GetState(A, Slot(3)), common::Hash{}) << what;
      EXPECT_EQ(st.GetBalance(A), uint256::Int(1)) << what;
      EXPECT_FALSE(st.Error()) << what << ": " << st.Error()->Message();
    };
    reads(*s, "in block 2");
    auto root2 = s->Commit(2, true);
    ASSERT_TRUE(root2) << root2.error().Message();
    EXPECT_EQ(*root2, want);
    reads(*s, "after block 2");
    reads(*c.Open(*root2), "at block 2's root");
  }
}

// Seeded random blocks over a few accounts and slots (creations, slot,
// nonce and balance changes, self-destructs, fresh storage), each run on
// the one state that commits them all and, beside it, on a state opened at
// the previous commit's root. Each agrees with the model after every
// block; so do the committed roots, read afresh (and their snapshot
// layers). The two reach the same
// root, except where the one opened at the root refuses to destroy storage
// it cannot list (Verkle); the one that goes on never refuses, nor does
// any Merkle state. The state that goes on is read within each block and
// after its last commit only: read between blocks, its slots would count as
// seen by the next block, whose fresh storage keeps them.
void RunScripts(const Mode& mode, int scripts) {
  const std::vector<common::Address> addrs = {Addr(1), Addr(2), Addr(3)};
  const std::vector<common::Hash> keys = {Slot(1), Slot(2), Slot(3)};
  constexpr int kBlocks = 8;
  int refusals = 0;
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(scripts); ++seed) {
    std::mt19937_64 rng(seed);
    Chain c(mode);
    auto s = c.Open(types::EmptyRootHash);
    common::Hash root = types::EmptyRootHash;
    pathstate::World want;
    std::string log;
    for (int b = 1; b <= kBlocks; ++b) {
      const pathstate::Block block = pathstate::RandomBlock(rng, addrs, keys);
      log += fmt::format("\n  block {}:{}", b, pathstate::Describe(block));
      for (const pathstate::Tx& tx : block) pathstate::ApplyTx(want, tx);

      auto fresh = c.Open(root);
      ASSERT_NE(fresh, nullptr);
      for (const pathstate::Tx& tx : block) pathstate::ApplyTx(*fresh, tx);
      common::Hash freshRoot = fresh->IntermediateRoot(true);
      if (freshRoot.IsZero()) freshRoot = types::EmptyRootHash;  // as the commit names an empty trie
      const bool refused = mode.verkle() && refusedAsUnlisted(*fresh);
      if (refused) {
        ++refusals;
      } else {
        ASSERT_EQ(pathstate::Diff(*fresh, want, addrs, keys), "")
            << "seed " << seed << ", opened at the root" << log;
      }

      for (const pathstate::Tx& tx : block) pathstate::ApplyTx(*s, tx);
      ASSERT_EQ(pathstate::Diff(*s, want, addrs, keys), "") << "seed " << seed << ", going on" << log;
      auto committed = s->Commit(static_cast<uint64_t>(b), true);
      ASSERT_TRUE(committed) << "seed " << seed << ": " << committed.error().Message() << log;
      if (!refused) ASSERT_EQ(*committed, freshRoot) << "seed " << seed << log;
      if (!mode.verkle()) ASSERT_EQ(*committed, pathstate::RootOf(want)) << "seed " << seed << log;
      ASSERT_EQ(pathstate::Diff(*c.Open(*committed), want, addrs, keys), "")
          << "seed " << seed << ", read afresh" << log;
      if (c.tree) {
        auto layer = c.tree->Snapshot(*committed);
        ASSERT_NE(layer, nullptr) << "seed " << seed << ": no snapshot layer" << log;
        ASSERT_EQ(pathstate::Diff(*layer, want, addrs, keys), "") << "seed " << seed << ", the layer" << log;
      }
      root = *committed;
    }
    ASSERT_EQ(pathstate::Diff(*s, want, addrs, keys), "")
        << "seed " << seed << ", after the last commit" << log;
  }
  // The scripts reach the case that only the state that goes on can carry.
  if (mode.verkle()) EXPECT_GT(refusals, 0);
}

TEST(StateAfterCommitRandom, HashScheme) { RunScripts(kHashMode, 200); }
TEST(StateAfterCommitRandom, PathScheme) { RunScripts(kPathMode, 200); }
TEST(StateAfterCommitRandom, PathSchemeWithSnapshots) { RunScripts(kPathSnapshotsMode, 100); }
TEST(StateAfterCommitRandom, Verkle) { RunScripts(kVerkleMode, 100); }

}  // namespace
}  // namespace quenbar::state
