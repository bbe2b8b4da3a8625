// Rollbacks that meet a failing store batch write or state freezer write at
// each of their steps. A rollback that fails must leave the database as it
// was before the call or as far as it got, say which in its error, and then
// either go on working (the next block is appended in order) or refuse every
// change until it is opened again, saying so. Opened again, it stands on a
// consistent state whose histories reach exactly up to its disk layer, and
// the rollback can be completed.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/platform/fs.h"
#include "core/rawdb/accessors.h"
#include "core/rawdb/resettable_freezer.h"
#include "core/types/hashes.h"
#include "trie/merkle_loader.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/statetries.h"
#include "triedb/pathdb/testutil.h"
#include "triedb/teststore.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

// Test seam of the state freezer: while armed, the file operation `left`
// (counted from 0) under `dir` fails, and so does every one after it.
std::atomic<int> freezerLeft{-1};
std::string freezerDir;

int FailFreezerFile(platform::FaultPoint, std::string_view path) {
  if (!path.starts_with(freezerDir)) return 0;
  int left = freezerLeft.load();
  if (left < 0) return 0;
  if (left == 0) return EIO;
  freezerLeft.store(left - 1);
  return 0;
}

enum class Fault { kOneBatchWrite, kBatchWritesFromThenOn, kFreezerFile };

// States 0 to 6 by id. Buffered: state 3 is persisted, 4 and 5 are
// buffered under a journal that the current session loaded, 6 is a diff
// layer; otherwise state 5 is persisted and the disk layer. The rollback
// goes to state 1: two buffer steps (when buffered) and two or four store
// steps, then the journal and the histories above state 1 go.
// Journalled at 3 instead: state 3 is persisted and journalled (and the
// database opened again from that journal), 4, 5 and 6 are buffered under
// no newer journal, and 7 is a diff layer.
class Rollback {
 public:
  enum Journalled { kAtTheHead, kAtThePersistedState };
  explicit Rollback(bool buffered, Journalled journalled = kAtTheHead) {
    const char* worlds[] = {"000", "100", "110", "111", "211", "221", "222"};
    states_.push_back({types::EmptyRootHash, World{}});
    worlds_[types::EmptyRootHash] = World{};
    for (size_t id = 1; id < std::size(worlds); ++id) {
      states_.push_back(Add(states_[id - 1].root, WorldOf(worlds[id])));
      if (id == 3 && buffered) {
        EXPECT_TRUE(db_->Commit(states_[3].root, false));
        if (journalled == kAtThePersistedState) {
          EXPECT_TRUE(db_->Journal(states_[3].root));
          Reopen();
        }
      }
    }
    if (journalled == kAtThePersistedState) {
      Extend("322");
      Cap(7, 1);
      EXPECT_EQ(Bottom()->stateID(), 6u);
      EXPECT_EQ(Bottom()->bufferLayers(), 3u);
      return;
    }
    if (!buffered) {
      EXPECT_TRUE(db_->Commit(states_[5].root, false));
      return;
    }
    EXPECT_TRUE(DatabaseTestPeer::Tree(*db_).cap(states_[6].root, 1));
    EXPECT_TRUE(db_->Journal(states_[6].root));
    Reopen();
    EXPECT_EQ(Bottom()->stateID(), 5u);
    EXPECT_EQ(Bottom()->bufferLayers(), 2u);
  }
  ~Rollback() {
    platform::SetFaultHook(nullptr);
    freezerLeft.store(-1);
  }

  // Rolls back to the state with id `to`, with the fault armed from the
  // rollback's first write on.
  Result<void> Recover(Fault fault, int n, uint64_t to = 1) {
    switch (fault) {
      case Fault::kOneBatchWrite:
        store_->FailOneBatchWrite(n);
        break;
      case Fault::kBatchWritesFromThenOn:
        store_->FailBatchWritesAfter(n);
        break;
      case Fault::kFreezerFile:
        freezerDir = dir_.path();
        freezerLeft.store(n);
        platform::SetFaultHook(FailFreezerFile);
        break;
    }
    trie::MerkleLoader loader(&nodes_);
    auto r = db_->Recover(states_[to].root, loader);
    store_->FailOneBatchWrite(-1);
    store_->FailBatchWritesAfter(-1);
    platform::SetFaultHook(nullptr);
    freezerLeft.store(-1);
    return r;
  }

  // Every state the database holds reads back exactly.
  void ExpectReadable() {
    for (const auto& [root, world] : worlds_) {
      if (db_->Reader(root)) tries_.Expect(root, world);
    }
  }
  // That, and the state histories reach exactly up to the disk layer.
  void ExpectConsistent() {
    ExpectReadable();
    EXPECT_EQ(*DatabaseTestPeer::Freezer(*db_).Ancients(), Bottom()->stateID());
  }

  // A block on top of the disk layer, written to the store.
  Result<void> AddAndCommit(std::string_view world) {
    Hash parent = Bottom()->rootHash();
    Block b = tries_.Write(parent, worlds_.at(parent), WorldOf(world));
    RETURN_IF_ERROR(db_->Update(b.root, parent, ++block_, b.nodes, b.states));
    worlds_.emplace(b.root, WorldOf(world));
    return db_->Commit(b.root, false);
  }

  Result<void> RecoverAll() {
    trie::MerkleLoader loader(&nodes_);
    return db_->Recover(states_[1].root, loader);
  }

  void Reopen() {
    ASSERT_TRUE(db_->Close());
    db_ = New(*disk_, &conf_);
  }
  Result<void> Journal(uint64_t id) { return db_->Journal(states_[id].root); }

  // A state on top of the newest one, with the next id.
  uint64_t Extend(std::string_view world) {
    states_.push_back(Add(states_.back().root, WorldOf(world)));
    return states_.size() - 1;
  }
  // Keeps `layers` diff layers up to the state `id`, flattening the rest
  // into the node buffer.
  void Cap(uint64_t id, int layers) {
    EXPECT_TRUE(DatabaseTestPeer::Tree(*db_).cap(states_[id].root, layers));
  }
  // Writes the node buffer to the store, then keeps it in memory again.
  void Flush() {
    EXPECT_TRUE(db_->SetBufferSize(0));
    EXPECT_TRUE(db_->SetBufferSize(conf_.DirtyCacheSize));
  }

  // The newest state a layer stands for (the states' roots all differ).
  uint64_t Head() {
    for (uint64_t id = states_.size() - 1; id > 0; --id) {
      if (db_->Reader(states_[id].root)) return id;
    }
    return 0;
  }

  std::shared_ptr<diskLayer> Bottom() { return DatabaseTestPeer::Tree(*db_).bottom(); }
  const Hash& Root(uint64_t id) const { return states_[id].root; }

 private:
  struct State {
    Hash root;
    World world;
  };
  State Add(const Hash& parent, const World& next) {
    Block b = tries_.Write(parent, worlds_.at(parent), next);
    EXPECT_TRUE(db_->Update(b.root, parent, ++block_, b.nodes, b.states));
    worlds_.emplace(b.root, next);
    return {b.root, next};
  }

  ScratchDir dir_;
  std::shared_ptr<testutil::TestStore> store_ = std::make_shared<testutil::TestStore>();
  std::unique_ptr<ethdb::Database> disk_ = testutil::NewTestDatabaseWithAncientDir(store_, dir_.path());
  Config conf_{.StateHistory = 0, .CleanCacheSize = 1 << 16, .DirtyCacheSize = 1 << 20};
  std::unique_ptr<Database> db_ = New(*disk_, &conf_);
  Nodes nodes_{db_};
  StateTries tries_{&nodes_};
  std::vector<State> states_;  // by state id
  std::map<Hash, World> worlds_;
  uint64_t block_ = 0;
};

TEST(RecoverTest, AFailedRollbackSaysWhereItStandsAndGoesOnOrRefusesUntilReopened) {
  const char* const kRefused = "changes are refused until the database is opened again";
  struct Kind {
    const char* name;
    Fault fault;
  } kinds[] = {
      {"one store batch write fails", Fault::kOneBatchWrite},
      {"store batch writes fail from then on", Fault::kBatchWritesFromThenOn},
      {"state freezer writes fail from then on", Fault::kFreezerFile},
  };
  for (bool buffered : {true, false}) {
    for (const auto& kind : kinds) {
      int faults = 0;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(
            fmt::format("{}, {}, from number {}", buffered ? "buffered" : "persisted", kind.name, n));
        Rollback rb(buffered);
        auto r = rb.Recover(kind.fault, n);
        auto bottom = rb.Bottom();
        const uint64_t at = bottom->stateID();
        ASSERT_GE(at, 1u);
        ASSERT_LE(at, 5u);
        EXPECT_EQ(bottom->rootHash(), rb.Root(at));
        EXPECT_FALSE(bottom->isStale());
        rb.ExpectReadable();
        if (r) {
          // The fault came after the last step: the rollback is whole.
          EXPECT_EQ(at, 1u);
          break;
        }
        ++faults;
        const std::string& msg = r.error().Message();
        if (at == 5) {
          EXPECT_TRUE(msg.starts_with("state not rolled back: ")) << msg;
        } else {
          EXPECT_TRUE(
              msg.starts_with(fmt::format("state rolled back to {:#x} (state id {})", rb.Root(at), at)))
              << msg;
        }
        bool refused = msg.find(kRefused) != std::string::npos;
        if (refused) {
          auto next = rb.AddAndCommit("333");
          ASSERT_FALSE(next);
          EXPECT_TRUE(next.error().Is(errHistoriesAhead)) << next.error().Message();
          auto again = rb.RecoverAll();
          ASSERT_FALSE(again);
          EXPECT_TRUE(again.error().Is(errHistoriesAhead)) << again.error().Message();
        } else {
          // The database goes on from where the rollback stopped.
          rb.ExpectConsistent();
          ASSERT_TRUE(rb.AddAndCommit("333"));
          rb.ExpectConsistent();
        }

        // Opened again, it stands on a consistent state, from which the
        // rollback completes and stays.
        rb.Reopen();
        rb.ExpectConsistent();
        if (rb.Bottom()->rootHash() != rb.Root(1)) {
          ASSERT_TRUE(rb.RecoverAll());
        }
        rb.ExpectConsistent();
        rb.Reopen();
        EXPECT_EQ(rb.Bottom()->rootHash(), rb.Root(1));
        EXPECT_EQ(rb.Bottom()->stateID(), 1u);
        rb.ExpectConsistent();
        ASSERT_FALSE(::testing::Test::HasFailure());
      }
      EXPECT_GT(faults, 1) << kind.name;
    }
  }
}

// A rollback whose journal deletion or history truncation fails names the
// step that failed and says what opening the database again brings back.
// The buffered fixture stands on state 5 with 3 persisted, 4 and 5 in the
// node buffer, and 6 above, as loaded from the journal still stored.
TEST(RecoverTest, AFailedDroppingNamesItsStepAndWhatAReopenBringsBack) {
  const char* const kJournalStep = "but deleting the journal failed (injected write failure), so its later state "
                                   "histories were kept too; ";
  const char* const kHistoryStep = " and its journal deleted, but its later state histories were not dropped "
                                   "(injected write failure); ";
  struct Case {
    const char* name;
    uint64_t to;       // the target's state id
    int failing;       // the batch write that fails, counted from the rollback's first
    const char* step;  // the words naming the failed step
    const char* rule;  // what a reopen brings back
    // The disk layer and head opened again without a journal; with one of
    // the state reached written first, the database opens at that state.
    uint64_t bottom, head;
  } cases[] = {
      {"the journal deletion fails, the rollback stayed in the node buffer", 4, 0, kJournalStep,
       "the rollback holds only if a journal is written before the database is closed: opened again "
       "without one, it comes back at the state of the last journal written (above or below the state "
       "reached; states buffered since that journal are lost), or at the persisted state if a write of the "
       "buffer to the store has deleted that journal since; ",
       5, 6},
      {"the journal deletion fails after a step wrote the store", 2, 1, kJournalStep,
       "the rollback holds all the same, as its first write to the store deleted the journal; ", 2, 2},
      {"the history truncation fails, the rollback stayed in the node buffer", 4, 1, kHistoryStep,
       "changes are refused until the database is opened again, which drops them", 3, 3},
      {"the history truncation fails after a step wrote the store", 2, 2, kHistoryStep,
       "changes are refused until the database is opened again, which drops them", 2, 2},
  };
  for (const auto& c : cases) {
    for (bool journal : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, opened again {}", c.name, journal ? "after a journal" : "without one"));
      Rollback rb(true);
      auto r = rb.Recover(Fault::kOneBatchWrite, c.failing, c.to);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(testutil::ErrInjectedWrite)) << r.error().Message();
      const std::string& msg = r.error().Message();
      EXPECT_TRUE(msg.starts_with(fmt::format("state rolled back to {:#x} (state id {})", rb.Root(c.to), c.to)))
          << msg;
      EXPECT_NE(msg.find(c.step), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.rule), std::string::npos) << msg;
      EXPECT_NE(msg.find("changes are refused until the database is opened again"), std::string::npos) << msg;
      EXPECT_EQ(rb.Bottom()->stateID(), c.to);
      auto refused = rb.AddAndCommit("333");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Is(errHistoriesAhead)) << refused.error().Message();

      if (journal) {
        ASSERT_TRUE(rb.Journal(c.to));
      }
      rb.Reopen();
      EXPECT_EQ(rb.Bottom()->stateID(), journal ? c.to : c.bottom);
      EXPECT_EQ(rb.Head(), journal ? c.to : c.head);
      rb.ExpectConsistent();
      ASSERT_TRUE(rb.AddAndCommit("333"));
      rb.ExpectConsistent();
    }
  }
}

// A rollback inside the node buffer whose journal deletion fails leaves the
// stored journal in place, and a reopen without a newer one rebuilds that
// journal's layers: not the head from before the rollback, nor the state
// reached, but the state of the last journal written, which may lie above
// or below the state reached. The message says so, and each reopen gives
// what it says; with a journal written first the reopen gives the state
// reached.
TEST(RecoverTest, AFailedJournalDeletionComesBackAtTheLastJournalWritten) {
  const char* const kRule =
      "the rollback holds only if a journal is written before the database is closed: opened again without "
      "one, it comes back at the state of the last journal written (above or below the state reached; "
      "states buffered since that journal are lost), or at the persisted state if a write of the buffer to "
      "the store has deleted that journal since";
  struct Case {
    const char* name;
    Rollback::Journalled journalled;
    bool flushed;           // the buffer was written to the store after the journal
    uint64_t to;            // the target's state id
    uint64_t bottom, head;  // what a reopen without a journal stands on
  } cases[] = {
      // Disk layer 6 (222) with 4, 5 and 6 buffered, diff layer 7 (322)
      // added after the journal of 5 and 6: the journal brings back 5 and
      // 6, above the state reached, and 7 is gone.
      {"journal at 6, rolled back to 5", Rollback::kAtTheHead, false, 5, 5, 6},
      {"journal at 6, rolled back to 4", Rollback::kAtTheHead, false, 4, 5, 6},
      {"journal at 6, rolled back to 3", Rollback::kAtTheHead, false, 3, 5, 6},
      // The same layers with the journal written at 3: the journal brings
      // back 3, below the state reached.
      {"journal at 3, rolled back to 4", Rollback::kAtThePersistedState, false, 4, 3, 3},
      {"journal at 3, rolled back to 5", Rollback::kAtThePersistedState, false, 5, 3, 3},
      // After the journal at 6, the buffer up to 6 written to the store, 7
      // and 8 buffered and 9 a diff layer: that write deleted the journal,
      // and the reopen stands on the persisted state 6.
      {"journal at 6 deleted by a buffer write, rolled back to 7", Rollback::kAtTheHead, true, 7, 6, 6},
  };
  for (const auto& c : cases) {
    for (bool journal : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, opened again {}", c.name, journal ? "after a journal" : "without one"));
      Rollback rb(true, c.journalled);
      if (c.journalled == Rollback::kAtTheHead) {
        ASSERT_EQ(rb.Extend("322"), 7u);
        rb.Cap(7, 1);
        ASSERT_EQ(rb.Bottom()->stateID(), 6u);
      }
      if (c.flushed) {
        rb.Flush();
        ASSERT_EQ(rb.Extend("332"), 8u);
        ASSERT_EQ(rb.Extend("432"), 9u);
        rb.Cap(9, 1);
        ASSERT_EQ(rb.Bottom()->stateID(), 8u);
        ASSERT_EQ(rb.Bottom()->bufferLayers(), 2u);
      }
      ASSERT_EQ(rb.Head(), c.flushed ? 9u : 7u);
      auto r = rb.Recover(Fault::kOneBatchWrite, 0, c.to);
      ASSERT_FALSE(r);
      const std::string& msg = r.error().Message();
      const std::string reached =
          fmt::format("state rolled back to {:#x} (state id {})", rb.Root(c.to), c.to);
      EXPECT_TRUE(msg.starts_with(reached + ", but deleting the journal failed")) << msg;
      EXPECT_NE(msg.find(kRule), std::string::npos) << msg;
      EXPECT_EQ(msg.find("head from before the rollback"), std::string::npos) << msg;

      if (journal) {
        ASSERT_TRUE(rb.Journal(c.to));
      }
      rb.Reopen();
      const uint64_t bottom = journal ? c.to : c.bottom;
      EXPECT_EQ(rb.Bottom()->stateID(), bottom);
      EXPECT_EQ(rb.Bottom()->rootHash(), rb.Root(bottom));
      EXPECT_EQ(rb.Head(), journal ? c.to : c.head) << "states buffered since the last journal are lost";
      // The histories above the disk layer went at the opening.
      rb.ExpectConsistent();
      ASSERT_TRUE(rb.AddAndCommit("333"));
      rb.ExpectConsistent();
    }
  }
}

}  // namespace
}  // namespace quenbar::pathdb
