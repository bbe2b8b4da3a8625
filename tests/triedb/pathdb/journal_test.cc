#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/types/hashes.h"
#include "rlp/encbuffer.h"
#include "rlp/stream.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/statetries.h"
#include "triedb/pathdb/testutil.h"
#include "triedb/teststore.h"
#include "trie/merkle_loader.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

Result<void> UpdateBlock(Database& db, uint64_t n, std::vector<Entry> extra = {}) {
  auto entries = BlockEntries(n);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return db.Update(RootFor(n), RootFor(n - 1), n, SetOf(entries), StatesFor(n));
}

// Byte offsets where each top-level item of a journal ends.
std::vector<size_t> ItemEnds(const Bytes& journal) {
  std::vector<size_t> ends;
  rlp::Stream r(journal);
  size_t at = 0;
  while (true) {
    auto raw = r.Raw();
    if (!raw) break;
    at += raw->size();
    ends.push_back(at);
  }
  return ends;
}

TEST(JournalTest, DiskLayerAloneIsSixtyNineBytes) {
  auto disk = rawdb::NewMemoryDatabase();
  auto rootNode = NodeFor("root node 5");
  rawdb::WriteAccountTrieNode(*disk, {}, rootNode.Blob);
  rawdb::WritePersistentStateID(*disk, 5);
  auto db = New(*disk, nullptr);
  ASSERT_TRUE(db->Journal(rootNode.Hash));
  Bytes want{0x80, 0xa0};
  want.insert(want.end(), rootNode.Hash.b.begin(), rootNode.Hash.b.end());
  want.push_back(0xa0);
  want.insert(want.end(), rootNode.Hash.b.begin(), rootNode.Hash.b.end());
  want.push_back(0x05);
  want.push_back(0xc0);
  EXPECT_EQ(rawdb::ReadTrieJournal(*disk), want);
  EXPECT_EQ(want.size(), 69u);
  EXPECT_TRUE(db->Journal(rootNode.Hash).error().Is(errDatabaseReadOnly));
  EXPECT_TRUE(DatabaseTestPeer::ReadOnly(*db));

  auto reopened = New(*disk, nullptr);
  EXPECT_EQ(DatabaseTestPeer::Tree(*reopened).len(), 1u);
  EXPECT_EQ(DatabaseTestPeer::Tree(*reopened).bottom()->stateID(), 5u);
}

TEST(JournalTest, ReopensAtTheJournalledHeadWithLayersIntact) {
  auto disk = rawdb::NewMemoryDatabase();
  Hash owner = OwnerFor(1);
  {
    auto db = New(*disk, nullptr);
    for (uint64_t n = 1; n <= 10; ++n) {
      std::vector<Entry> extra;
      if (n == 6) extra.push_back({owner, Path({9}), trienode::NewDeleted()});
      ASSERT_TRUE(UpdateBlock(*db, n, extra));
    }
    ASSERT_TRUE(DatabaseTestPeer::Tree(*db).cap(RootFor(10), 7));  // blocks 1 to 3 into the buffer
    ASSERT_TRUE(db->Journal(RootFor(10)));
  }
  auto db = New(*disk, nullptr);
  auto& tree = DatabaseTestPeer::Tree(*db);
  EXPECT_EQ(tree.len(), 8u);
  EXPECT_EQ(tree.bottom()->rootHash(), RootFor(3));
  EXPECT_EQ(tree.bottom()->stateID(), 3u);
  EXPECT_EQ(tree.bottom()->bufferLayers(), 3u);
  for (uint64_t n = 4; n <= 10; ++n) {
    auto l = std::dynamic_pointer_cast<diffLayer>(tree.get(RootFor(n)));
    ASSERT_NE(l, nullptr) << n;
    EXPECT_EQ(l->stateID(), n);
    EXPECT_EQ(l->block(), n);
    EXPECT_EQ(l->parentLayer()->rootHash(), RootFor(n - 1));
    auto want = StatesFor(n);
    EXPECT_EQ(l->states()->Accounts, want->Accounts);
    EXPECT_EQ(l->states()->Storages, want->Storages);  // the empty slot value stays empty (absent)
  }
  auto head = *db->Reader(RootFor(10));
  for (uint64_t n : {1, 3, 9}) {
    auto e = BlockEntries(n)[0];
    EXPECT_EQ(head->Node(e.owner, View(e.path), e.node.Hash), e.node.Blob) << n;
  }
  auto deleted = tree.get(RootFor(6));
  auto& node = std::dynamic_pointer_cast<diffLayer>(deleted)->nodes().at(owner)->at(Path({9}));
  EXPECT_TRUE(node.IsDeleted());
  EXPECT_EQ(node.Hash, Hash{});

  // The loaded buffer's layer count lets it be written on top of the store.
  ASSERT_TRUE(db->Commit(RootFor(10), false));
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 10u);
}

// Every layer as (root, state id, parent root), sorted.
std::vector<std::tuple<Hash, uint64_t, Hash>> Layers(Database& db) {
  std::vector<std::tuple<Hash, uint64_t, Hash>> out;
  DatabaseTestPeer::Tree(db).forEach([&out](const layer& l) {
    auto parent = l.parentLayer();
    out.emplace_back(l.rootHash(), l.stateID(), parent == nullptr ? Hash{} : parent->rootHash());
  });
  std::sort(out.begin(), out.end());
  return out;
}

// States that come back to earlier roots, journalled and reopened. A step
// is a state ("120": see statetries.h) written on top of the head, "C" to
// commit the head, or "J" to journal the head, close and reopen. Each
// reopening must give back the layers as they were, with every root looked
// up at the same layer, and at the end every state made is readable.
TEST(JournalTest, ChainsThatReturnToARootReopenWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    size_t layers;
  } cases[] = {
      {"back to the disk root, then on", {"100", "J", "000", "200", "J"}, 4},
      {"a root coming back twice", {"100", "000", "100", "000", "200", "J"}, 6},
      {"back to a committed disk root", {"100", "C", "000", "100", "J"}, 3},
      {"a repeat deep in the chain", {"100", "110", "111", "110", "112", "113", "J"}, 7},
      {"a reopen after a reopen", {"100", "J", "000", "J", "200", "J", "J"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = rawdb::NewMemoryDatabase();
    std::unique_ptr<Database> db = New(*disk, nullptr);
    Nodes nodes(db);
    StateTries tries(&nodes);
    std::map<Hash, World> worlds{{types::EmptyRootHash, World{}}};
    Hash head = types::EmptyRootHash;
    uint64_t block = 0;
    for (const auto& step : c.steps) {
      if (step == "C") {
        ASSERT_TRUE(db->Commit(head, false));
      } else if (step == "J") {
        auto before = Layers(*db);
        std::map<Hash, uint64_t> lookedUp;
        for (const auto& [root, w] : worlds) {
          if (auto l = DatabaseTestPeer::Tree(*db).get(root)) lookedUp[root] = l->stateID();
        }
        ASSERT_TRUE(db->Journal(head));
        ASSERT_TRUE(db->Close());
        db = New(*disk, nullptr);
        ASSERT_EQ(Layers(*db), before);
        for (const auto& [root, id] : lookedUp) EXPECT_EQ(DatabaseTestPeer::Tree(*db).get(root)->stateID(), id);
      } else {
        World next = WorldOf(step);
        Block b = tries.Write(head, worlds.at(head), next);
        ASSERT_TRUE(db->Update(b.root, head, ++block, b.nodes, b.states));
        worlds.emplace(b.root, next);
        head = b.root;
      }
    }
    EXPECT_EQ(DatabaseTestPeer::Tree(*db).len(), c.layers);
    for (const auto& [root, w] : worlds) tries.Expect(root, w);
    // The reopened database takes more blocks and flattens them all.
    Block b = tries.Write(head, worlds.at(head), WorldOf("333"));
    ASSERT_TRUE(db->Update(b.root, head, ++block, b.nodes, b.states));
    ASSERT_TRUE(db->Commit(b.root, false));
    tries.Expect(b.root, WorldOf("333"));
  }
}

// A journal describes the store as it was when it was written. A later
// session that writes its buffer out and closes without a journal moves the
// store past it, even where the state came back to the root the journal
// recorded as persisted: the journal must not load again, or its buffer
// (nodes the store already holds, counted as no transition) would shadow
// the store under a rollback and be written over it by the next flush. A
// journal that an older writer left in place after such a flush is refused
// as it loads.
TEST(JournalTest, AJournalDoesNotOutliveTheStoreItDescribes) {
  for (bool leftInPlace : {false, true}) {
    SCOPED_TRACE(leftInPlace ? "journal left by an older writer" : "journal dropped by the flush");
    ScratchDir dir;
    auto disk = testutil::NewTestDatabaseWithAncientDir(std::make_shared<testutil::TestStore>(), dir.path());
    std::unique_ptr<Database> db = New(*disk, nullptr);
    Nodes nodes(db);
    StateTries tries(&nodes);
    std::map<Hash, World> worlds{{types::EmptyRootHash, World{}}};
    Hash head = types::EmptyRootHash;
    uint64_t block = 0;
    auto write = [&](std::string_view state) {
      Block b = tries.Write(head, worlds.at(head), WorldOf(state));
      EXPECT_TRUE(db->Update(b.root, head, ++block, b.nodes, b.states));
      worlds.emplace(b.root, WorldOf(state));
      head = b.root;
      return b.root;
    };
    auto reopen = [&] {
      ASSERT_TRUE(db->Close());
      db = New(*disk, nullptr);
    };
    auto bottom = [&db]() -> std::shared_ptr<diskLayer> { return DatabaseTestPeer::Tree(*db).bottom(); };

    // Session 1: state 1 persisted, states 2 and 3 (back to state 1's root)
    // buffered, state 4 a diff layer; journalled.
    Hash r100 = write("100");
    ASSERT_TRUE(db->Commit(r100, false));
    Hash r110 = write("110");
    write("100");
    Hash r200 = write("200");
    ASSERT_TRUE(DatabaseTestPeer::Tree(*db).cap(r200, 1));
    ASSERT_TRUE(db->Journal(r200));
    Bytes journal = rawdb::ReadTrieJournal(*disk);
    reopen();

    // Session 2: the journal loads; the buffer goes to the store; no journal.
    ASSERT_EQ(bottom()->bufferLayers(), 2u);
    ASSERT_TRUE(db->SetBufferSize(0));
    ASSERT_EQ(rawdb::ReadPersistentStateID(*disk), 3u);
    if (leftInPlace) rawdb::WriteTrieJournal(*disk, journal);
    reopen();

    // Session 3 opens at the persisted state alone: state 4 was in no
    // journal of the store as it is now.
    EXPECT_EQ(bottom()->rootHash(), r100);
    EXPECT_EQ(bottom()->stateID(), 3u);
    EXPECT_EQ(bottom()->size().bytes, 0);
    EXPECT_EQ(DatabaseTestPeer::Tree(*db).len(), 1u);
    EXPECT_FALSE(db->Reader(r200));
    ASSERT_TRUE(db->Recoverable(r110));
    trie::MerkleLoader loader(&nodes);
    ASSERT_TRUE(db->Recover(r110, loader));
    tries.Expect(r110, WorldOf("110"));
    head = r110;
    ASSERT_TRUE(db->Commit(write("111"), false));
    reopen();

    // Session 4: the rollback and the state after it are what the store holds.
    EXPECT_EQ(bottom()->rootHash(), head);
    EXPECT_EQ(bottom()->stateID(), 3u);
    tries.Expect(head, WorldOf("111"));
    ASSERT_TRUE(db->Recover(r110, loader));
    reopen();
    EXPECT_EQ(bottom()->rootHash(), r110);
    EXPECT_EQ(bottom()->stateID(), 2u);
    tries.Expect(r110, WorldOf("110"));
    EXPECT_FALSE(db->Recoverable(r100));
  }
}

class DamagedJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = New(*disk_, nullptr);
    for (uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(UpdateBlock(*db, n));
    ASSERT_TRUE(db->Journal(RootFor(3)));
    journal_ = rawdb::ReadTrieJournal(*disk_);
  }
  // The layers a database opened over `journal` holds.
  size_t LayersWith(const Bytes& journal) {
    rawdb::WriteTrieJournal(*disk_, journal);
    auto db = New(*disk_, nullptr);
    return DatabaseTestPeer::Tree(*db).len();
  }
  // A journal of the empty disk layer followed by `records`.
  static Bytes Journal(const std::function<void(rlp::EncoderBuffer&)>& records) {
    rlp::EncoderBuffer w;
    w.WriteUint64(0);
    w.WriteBytes(types::EmptyRootHash.b);
    w.WriteBytes(types::EmptyRootHash.b);
    w.WriteUint64(0);
    w.ListEnd(w.List());
    records(w);
    return w.ToBytes();
  }
  static void Record(rlp::EncoderBuffer& w, uint64_t n, size_t addresses, size_t values) {
    w.WriteBytes(RootFor(n).b);
    w.WriteUint64(n);
    w.ListEnd(w.List());
    size_t accounts = w.List();
    size_t list = w.List();
    for (size_t i = 0; i < addresses; ++i) w.WriteBytes(AddressFor(i).b);
    w.ListEnd(list);
    list = w.List();
    for (size_t i = 0; i < values; ++i) w.WriteBytes(Text("v"));
    w.ListEnd(list);
    w.ListEnd(accounts);
    w.ListEnd(w.List());
  }

  std::unique_ptr<ethdb::Database> disk_ = rawdb::NewMemoryDatabase();
  Bytes journal_;
};

TEST_F(DamagedJournalTest, EveryDamageFallsBackToThePersistedState) {
  ASSERT_EQ(LayersWith(journal_), 4u);
  auto ends = ItemEnds(journal_);
  ASSERT_EQ(ends.size(), 5u + 3 * 5);

  Bytes version1 = journal_;
  version1[0] = 0x01;
  Bytes otherRoot = journal_;
  otherRoot[2] ^= 1;
  Bytes insideRecord(journal_.begin(), journal_.begin() + static_cast<long>(ends[5 + 5 + 2] + 0));
  Bytes afterRecord(journal_.begin(), journal_.begin() + static_cast<long>(ends[5 + 5 - 1]));
  struct Case {
    const char* name;
    Bytes journal;
    size_t layers;
  } cases[] = {
      {"intact", journal_, 4},
      {"ends exactly after the first record", afterRecord, 2},
      {"ends inside the second record", insideRecord, 1},
      {"version 1", version1, 1},
      {"another disk root", otherRoot, 1},
      {"fewer account values than addresses", Journal([](auto& w) { Record(w, 1, 2, 1); }), 1},
      {"more account values than addresses", Journal([](auto& w) { Record(w, 1, 1, 2); }), 2},
      {"more diff layers than are ever kept",
       Journal([](auto& w) {
         for (uint64_t n = 1; n <= maxDiffLayers + 1; ++n) Record(w, n, 0, 0);
       }),
       1},
      {"as many diff layers as are kept",
       Journal([](auto& w) {
         for (uint64_t n = 1; n <= maxDiffLayers; ++n) Record(w, n, 0, 0);
       }),
       maxDiffLayers + 1},
      {"a root named twice, as a state that comes back writes it", Journal([](auto& w) {
         Record(w, 1, 0, 0);
         Record(w, 2, 0, 0);
         Record(w, 1, 0, 0);
       }),
       4},
      {"a root equal to its parent's", Journal([](auto& w) {
         Record(w, 1, 0, 0);
         Record(w, 1, 0, 0);
       }),
       1},
      {"the disk root named again", Journal([](auto& w) { Record(w, 0, 0, 0); }), 1},
      {"the zero root, which the tree never adds", Journal([](auto& w) {
         w.WriteBytes(Hash{}.b);
         w.WriteUint64(1);
         w.ListEnd(w.List());
         size_t accounts = w.List();
         w.ListEnd(w.List());
         w.ListEnd(w.List());
         w.ListEnd(accounts);
         w.ListEnd(w.List());
       }),
       1},
      {"empty", Bytes{}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(LayersWith(c.journal), c.layers) << c.name;
}

TEST_F(DamagedJournalTest, LoadErrorsNameWhatFailed) {
  auto db = New(*disk_, nullptr);
  auto load = [&](const Bytes& journal) {
    rawdb::WriteTrieJournal(*disk_, journal);
    return DatabaseTestPeer::LoadJournal(*db, types::EmptyRootHash);
  };
  Bytes version1 = journal_;
  version1[0] = 0x01;
  auto v = load(version1);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(errUnexpectedVersion));
  EXPECT_EQ(v.error().Message(), "unexpected journal version want 0 got 1");
  EXPECT_TRUE(load({}).error().Is(errMissJournal));
  EXPECT_TRUE(load({0xc0}).error().Is(errMissVersion));
  EXPECT_TRUE(load({0x80, 0x01}).error().Is(errMissDiskRoot));
  rawdb::WriteTrieJournal(*disk_, journal_);
  EXPECT_TRUE(DatabaseTestPeer::LoadJournal(*db, RootFor(1)).error().Is(errUnmatchedJournal));

  rawdb::WritePersistentStateID(*disk_, 9);
  auto id = load(journal_);
  EXPECT_EQ(id.error().Message(), "invalid state id: stored 9 resolved 0");
  rawdb::WritePersistentStateID(*disk_, 0);
  auto accounts = load(Journal([](auto& w) { Record(w, 1, 2, 1); }));
  EXPECT_EQ(accounts.error().Message(), "load diff accounts: 1 account values for 2 addresses");
  auto cycle = load(Journal([](auto& w) {
    Record(w, 1, 0, 0);
    Record(w, 1, 0, 0);
  }));
  EXPECT_EQ(cycle.error().Message(), fmt::format("load diff root: layer cycle at {:#x}", RootFor(1)));
}

}  // namespace
}  // namespace quenbar::pathdb
