/*
 * Tests the state history format and how the database keeps it. The first three tests build
 * encoded records by hand and check the exact bytes and the decoder's error messages. The fixture
 * tests then run a Database over a test store with a freezer and check after each step how far the
 * freezer's tail and head reach, which roots still map to state ids, and which roots are
 * recoverable. Every Open in the fixture builds a new Database over the same store, so a test can
 * close one and reopen to see what was persisted.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/freezer_testutil.h"
#include "core/rawdb/resettable_freezer.h"
#include "core/types/hashes.h"
#include "testutil/testutil.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/testutil.h"
#include "triedb/teststore.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

// The hashes differ only in the first byte, so HashOf(1) sorts before HashOf(2); the index order
// expected below relies on this.
Hash HashOf(uint8_t first) {
  Hash h;
  h.b[0] = first;
  return h;
}

TEST(HistoryTest, EncodesTheDocumentedLayout) {
  Address a = AddressFor(1);
  Hash h1 = HashOf(1);
  Hash h2 = HashOf(2);
  // The slots are given as h2 then h1 on purpose; the encoder writes them sorted.
  triestate::Set set({{a, Filled(70, 0xaa)}}, {{a, {{h2, Filled(1, 0xbb)}, {h1, Filled(33, 0xcc)}}}}, {});
  history h = newHistory(RootFor(2), RootFor(1), 2, set);
  auto e = h.encode();
  ASSERT_TRUE(e);
  Bytes accountIndex(a.b.begin(), a.b.end());
  // An account record is the address, a one-byte value length (0x46 = 70), then three 4-byte
  // big-endian fields: data offset 0, first slot index 0, slot count 2.
  accountIndex.insert(accountIndex.end(), {0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(e->accountIndex, accountIndex);
  Bytes storageIndex(h1.b.begin(), h1.b.end());
  // Each slot record is the hash, a one-byte length and a 4-byte offset: h1's 33 bytes sit at
  // offset 0, so h2's one byte starts at 0x21 = 33.
  storageIndex.insert(storageIndex.end(), {0x21, 0, 0, 0, 0});
  storageIndex.insert(storageIndex.end(), h2.b.begin(), h2.b.end());
  storageIndex.insert(storageIndex.end(), {0x01, 0, 0, 0, 0x21});
  EXPECT_EQ(e->storageIndex, storageIndex);
  EXPECT_EQ(e->accountData, Filled(70, 0xaa));
  // Slot values are concatenated in sorted hash order, not insertion order.
  Bytes storageData = Filled(33, 0xcc);
  storageData.push_back(0xbb);
  EXPECT_EQ(e->storageData, storageData);

  history back;
  ASSERT_TRUE(back.decode(e->accountData, e->storageData, e->accountIndex, e->storageIndex));
  EXPECT_EQ(back.accounts, set.Accounts);
  EXPECT_EQ(back.storages, set.Storages);
  // Decoding rebuilds the per-account slot list in sorted order as well.
  EXPECT_EQ(back.storageList.at(a), (std::vector<Hash>{h1, h2}));
}

TEST(HistoryTest, AccountsWithoutStorageHaveNoSlotRange) {
  // Sorted: the first and third carry storage, the second none.
  Address a1 = AddressFor(1), a2 = AddressFor(2), a3 = AddressFor(3);
  std::vector<Address> sorted{a1, a2, a3};
  std::sort(sorted.begin(), sorted.end());
  triestate::Set set({{sorted[0], Text("x")}, {sorted[1], Text("y")}, {sorted[2], Text("z")}},
                     {{sorted[0], {{HashOf(1), Text("1")}, {HashOf(2), Text("2")}}}, {sorted[2], {{HashOf(3), Text("3")}}}},
                     {});
  auto e = newHistory(RootFor(1), RootFor(0), 1, set).encode();
  ASSERT_TRUE(e);
  auto slotsOf = [&](size_t i) {
    // Past the first 25 bytes of a record come the big-endian slot index and slot count; rec[3]
    // and rec[7] are their low bytes, which is enough while both stay below 256.
    const uint8_t* rec = e->accountIndex.data() + i * accountIndexSize + 25;
    return std::pair<uint32_t, uint32_t>{rec[3], rec[7]};
  };
  EXPECT_EQ(slotsOf(0), (std::pair<uint32_t, uint32_t>{0, 2}));
  // An account without storage records {0, 0} rather than the running slot index 2.
  EXPECT_EQ(slotsOf(1), (std::pair<uint32_t, uint32_t>{0, 0}));
  // The third account's slots start right after the first account's two.
  EXPECT_EQ(slotsOf(2), (std::pair<uint32_t, uint32_t>{2, 1}));
  history back;
  ASSERT_TRUE(back.decode(e->accountData, e->storageData, e->accountIndex, e->storageIndex));
  EXPECT_EQ(back.storages, set.Storages);
}

TEST(HistoryTest, MetaRecords) {
  meta m{.parent = RootFor(1), .root = RootFor(2), .block = 0x0102, .incomplete = {}};
  // 73 bytes is a version byte, parent and root of 32 bytes each and an 8-byte block; each
  // incomplete address adds 20, giving 113 for two.
  EXPECT_EQ(m.encode().size(), 73u);
  m.incomplete = {AddressFor(1), AddressFor(2)};
  Bytes blob = m.encode();
  EXPECT_EQ(blob.size(), 113u);
  // The block 0x0102 is big-endian, so its last two bytes land at 71 and 72.
  EXPECT_EQ(blob[71], 0x01);
  EXPECT_EQ(blob[72], 0x02);
  meta back;
  ASSERT_TRUE(back.decode(blob));
  EXPECT_EQ(back.incomplete, m.incomplete);
  EXPECT_EQ(back.root, m.root);

  // Byte 0 is the version tag; any value other than the one the encoder writes is refused.
  Bytes versioned = blob;
  versioned[0] = 1;
  struct Case {
    Bytes blob;
    std::string message;
  } cases[] = {
      {{}, "no version tag"},
      {versioned, "unknown version 1"},
      {Bytes(blob.begin(), blob.begin() + 72), "invalid state history meta, len: 72"},
      {Bytes(blob.begin(), blob.begin() + 74), "corrupted state history meta, len: 74"},
  };
  // 72 bytes falls short of the fixed part, while 74 is the fixed part plus a remainder that is
  // not a whole number of addresses, so the two get different messages.
  for (const auto& c : cases) EXPECT_EQ(back.decode(c.blob).error().Message(), c.message);
}

TEST(HistoryTest, DecodingAcceptsOnlyWhatTheEncoderWrites) {
  Address lo = AddressFor(1), hi = AddressFor(2);
  if (hi < lo) std::swap(lo, hi);
  // Builds a raw account index record in the layout checked at the top of the file, so each case
  // can break exactly one rule.
  auto accountRecord = [](const Address& a, uint8_t len, uint32_t off, uint32_t slotOff, uint32_t slots) {
    Bytes r(a.b.begin(), a.b.end());
    r.push_back(len);
    for (uint32_t v : {off, slotOff, slots}) {
      for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(v >> s));
    }
    return r;
  };
  auto slotRecord = [](const Hash& h, uint8_t len, uint32_t off) {
    Bytes r(h.b.begin(), h.b.end());
    r.push_back(len);
    for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<uint8_t>(off >> s));
    return r;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes accountData, storageData, accountIndex, storageIndex;
    std::string message;
  } cases[] = {
      {"no account", {}, {}, {}, {}, "invalid account index, len: 0"},
      {"short account index", Text("x"), {}, Bytes(32, 0), {}, "invalid account index, len: 32"},
      {"short storage index", Text("x"), {}, accountRecord(lo, 1, 0, 0, 0), Bytes(36, 0),
       "invalid storage index, len: 36"},
      {"accounts descending", Text("xy"), {}, cat({accountRecord(hi, 1, 0, 0, 0), accountRecord(lo, 1, 1, 0, 0)}),
       {}, "account is not in order"},
      {"gap in account data", Text("xy"), {}, accountRecord(lo, 1, 1, 0, 0), {}, "account data buffer is gaped"},
      {"account value past the data", Text("x"), {}, accountRecord(lo, 2, 0, 0, 0), {},
       "account data buffer is corrupted"},
      {"slot records out of place", Text("x"), Text("ab"), accountRecord(lo, 1, 0, 1, 1),
       cat({slotRecord(HashOf(1), 1, 0), slotRecord(HashOf(2), 1, 1)}), "storage index buffer is gapped"},
      {"slot records missing", Text("x"), Text("ab"), accountRecord(lo, 1, 0, 0, 2), slotRecord(HashOf(1), 1, 0),
       "storage index buffer is corrupted"},
      {"duplicated slot", Text("x"), Text("ab"), accountRecord(lo, 1, 0, 0, 2),
       cat({slotRecord(HashOf(1), 1, 0), slotRecord(HashOf(1), 1, 1)}), "storage slot is not in order"},
      {"zero slot hash", Text("x"), Text("a"), accountRecord(lo, 1, 0, 0, 1), slotRecord(Hash{}, 1, 0),
       "storage slot is not in order"},
      {"gap in slot data", Text("x"), Text("ab"), accountRecord(lo, 1, 0, 0, 1), slotRecord(HashOf(1), 1, 1),
       "storage data buffer is gapped"},
      {"slot value past the data", Text("x"), Text("a"), accountRecord(lo, 1, 0, 0, 1), slotRecord(HashOf(1), 2, 0),
       "storage data buffer is corrupted"},
  };
  // Every case must fail with its own message. The zero slot hash case shows that the first slot
  // is compared against the zero hash and must be greater than it.
  for (const auto& c : cases) {
    history h;
    auto r = h.decode(c.accountData, c.storageData, c.accountIndex, c.storageIndex);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
}

class StateHistoryTest : public ::testing::Test {
 protected:
  // keep sets how many histories are kept and buffer the dirty buffer size; the clean cache is off
  // so reads go to the buffer or the store.
  std::unique_ptr<Database> Open(uint64_t keep, int64_t buffer) {
    Config conf{.StateHistory = keep, .CleanCacheSize = 0, .DirtyCacheSize = buffer};
    return New(*disk_, &conf);
  }
  // Ancients counts the histories stored, so {0, 3} means histories 1 to 3 are present.
  static std::pair<uint64_t, uint64_t> TailAndHead(Database& db) {
    auto& f = DatabaseTestPeer::Freezer(db);
    return {*f.Tail(), *f.Ancients()};
  }

  // Members are initialised in declaration order: dir_ must come before disk_, whose initialiser
  // uses its path.
  rawdb::testing::TempDir dir_;
  std::shared_ptr<testutil::TestStore> store_ = std::make_shared<testutil::TestStore>();
  std::unique_ptr<ethdb::Database> disk_ = testutil::NewTestDatabaseWithAncientDir(store_, dir_.path());
};

TEST_F(StateHistoryTest, EveryFlattenedTransitionLeavesOneHistory) {
  // With a limit of 0, no history is pruned anywhere in this test.
  auto db = Open(0, DefaultBufferSize);
  ASSERT_TRUE(DatabaseTestPeer::HasFreezer(*db));
  for (uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(db->Update(RootFor(n), RootFor(n - 1), n, SetOf(BlockEntries(n)), StatesFor(n)));
  }
  // Committing flattens all three diff layers, and each transition appends one history.
  ASSERT_TRUE(db->Commit(RootFor(3), false));
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 3}));
  auto& freezer = DatabaseTestPeer::Freezer(*db);
  for (uint64_t n = 1; n <= 3; ++n) {
    auto h = readHistory(freezer, n);
    ASSERT_TRUE(h) << n;
    EXPECT_EQ(h->m.root, RootFor(n));
    EXPECT_EQ(h->m.parent, RootFor(n - 1));
    EXPECT_EQ(h->m.block, n);
    EXPECT_EQ(h->accounts, StatesFor(n)->Accounts);
    EXPECT_EQ(h->storages.at(AddressFor(n)).size(), 2u);
    // Each committed root maps to its state id; the genesis root maps to 0.
    EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(n)), n);
  }
  EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(0)), 0u);
  EXPECT_EQ(readHistory(freezer, 4).error().Message(), "state history not found 4");
  EXPECT_TRUE(db->Recoverable(RootFor(1)));
  // A root is recoverable only below the persisted state; the persisted state needs no history.
  EXPECT_FALSE(db->Recoverable(RootFor(3)));  // the persisted state itself

  // Truncating to the current tail removes nothing and returns 0; a target past the head is an
  // error.
  auto same = truncateFromTail(*disk_, freezer, 0);
  EXPECT_EQ(same, 0);
  EXPECT_EQ(truncateFromTail(*disk_, freezer, 4).error().Message(), "out of range, tail: 0, head: 3, target: 4");
}

TEST_F(StateHistoryTest, PrunesBeyondTheLimitAndForcesTheFlushItNeeds) {
  auto db = Open(3, DefaultBufferSize);
  for (uint64_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(db->Update(RootFor(n), RootFor(n - 1), n, SetOf(BlockEntries(n)), StatesFor(n)));
  }
  // Flatten one at a time, as the cap of a long branch does.
  auto& tree = DatabaseTestPeer::Tree(*db);
  // Each cap leaves one layer fewer above the disk layer, so histories 1 to 3 are appended one by
  // one while their nodes stay buffered.
  ASSERT_TRUE(tree.cap(RootFor(4), 3));
  ASSERT_TRUE(tree.cap(RootFor(4), 2));
  ASSERT_TRUE(tree.cap(RootFor(4), 1));
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 3}));
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk_), 0u);  // all buffered
  // With 4 histories against a limit of 3, history 1 is pruned. The buffer must then be flushed,
  // so that the store is never older than the oldest history kept.
  ASSERT_TRUE(db->Commit(RootFor(4), false));
  // History 1 went, and the buffer was written so the store is not older
  // than the oldest history kept.
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{1, 4}));
  // Pruning history 1 also drops root 1's state id.
  EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(1)), std::nullopt);
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk_), 4u);
  // Reaching root 1 would need history 2 and the state id of root 1, which
  // went with history 1.
  EXPECT_TRUE(db->Recoverable(RootFor(2)));
  EXPECT_FALSE(db->Recoverable(RootFor(1)));
}

TEST_F(StateHistoryTest, PruningLeavesTheIdOfARootThatCameBack) {
  auto db = Open(2, DefaultBufferSize);
  // States 1 to 4 have the roots R1, R2, R1 again and R4.
  const uint64_t roots[] = {0, 1, 2, 1, 4};
  // Root R1 is written again by state 3, so its id is overwritten to 3 before any pruning.
  for (uint64_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(db->Update(RootFor(roots[n]), RootFor(roots[n - 1]), n, SetOf(BlockEntries(n)), StatesFor(n)));
  }
  ASSERT_TRUE(db->Commit(RootFor(4), false));
  // The limit of 2 prunes histories 1 and 2. A root's id goes only while it still names the pruned
  // state: R1 now names 3 and stays, R2 goes.
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{2, 4}));
  // History 1 went, and with it not R1's id, which names state 3 now.
  EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(1)), 3u);
  EXPECT_TRUE(db->Recoverable(RootFor(1)));
  EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(2)), std::nullopt);
  EXPECT_FALSE(db->Recoverable(RootFor(2)));
}

TEST_F(StateHistoryTest, ReopeningDropsHistoriesAboveThePersistedState) {
  {
    auto db = Open(0, DefaultBufferSize);
    for (uint64_t n = 1; n <= 2; ++n) {
      ASSERT_TRUE(db->Update(RootFor(n), RootFor(n - 1), n, SetOf(BlockEntries(n)), StatesFor(n)));
    }
    ASSERT_TRUE(db->Commit(RootFor(2), false));
    for (uint64_t n = 3; n <= 5; ++n) {
      ASSERT_TRUE(db->Update(RootFor(n), RootFor(n - 1), n, SetOf(BlockEntries(n)), StatesFor(n)));
    }
    // Histories 3 and 4 are written, their nodes only buffered; no journal.
    ASSERT_TRUE(DatabaseTestPeer::Tree(*db).cap(RootFor(5), 1));
    EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 4}));
    ASSERT_TRUE(db->Close());
  }
  auto db = Open(0, DefaultBufferSize);
  EXPECT_EQ(DatabaseTestPeer::Tree(*db).bottom()->stateID(), 2u);
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(3)), std::nullopt);
  EXPECT_EQ(rawdb::ReadStateID(*disk_, RootFor(2)), 2u);
}

TEST_F(StateHistoryTest, NothingPersistedMeansNoHistories) {
  {
    auto db = Open(0, DefaultBufferSize);
    for (uint64_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(db->Update(RootFor(n), RootFor(n - 1), n, SetOf(BlockEntries(n)), StatesFor(n)));
    }
    // Histories 1 and 2 are appended with nothing persisted, so reopening at state 0 cuts all of
    // them.
    ASSERT_TRUE(DatabaseTestPeer::Tree(*db).cap(RootFor(3), 1));
    ASSERT_TRUE(db->Close());
  }
  auto db = Open(0, DefaultBufferSize);
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(StateHistoryTest, OversizedValueIsRefusedBeforeAnythingIsAppended) {
  auto db = Open(0, DefaultBufferSize);
  auto states = StatesFor(1);
  // The index holds a value length in one byte, so a 256-byte value cannot be recorded.
  states->Accounts[AddressFor(1)] = Filled(256, 1);
  ASSERT_TRUE(db->Update(RootFor(1), RootFor(0), 1, SetOf(BlockEntries(1)), states));
  ASSERT_TRUE(db->Update(RootFor(2), RootFor(1), 2, SetOf(BlockEntries(2)), StatesFor(2)));
  // Encoding fails before the freezer is touched: the head stays 0 and the disk layer is not
  // marked stale.
  auto r = DatabaseTestPeer::Tree(*db).cap(RootFor(2), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "account value too large for state history: 256 bytes");
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 0}));
  // The history failed before the disk layer changed: it still serves.
  auto e = BlockEntries(2)[0];
  EXPECT_EQ((*db->Reader(RootFor(2)))->Node(e.owner, View(e.path), e.node.Hash), e.node.Blob);
  EXPECT_FALSE(DatabaseTestPeer::Tree(*db).bottom()->isStale());
}

TEST_F(StateHistoryTest, FlatteningStoppedByAHistoryKeepsWhatItCommitted) {
  auto db = Open(0, DefaultBufferSize);
  auto& tree = DatabaseTestPeer::Tree(*db);
  auto update = [&](const Hash& root, const Hash& parent, uint64_t n, std::shared_ptr<triestate::Set> states) {
    ASSERT_TRUE(db->Update(root, parent, n, SetOf(BlockEntries(n)), std::move(states))) << n;
  };
  update(RootFor(1), RootFor(0), 1, StatesFor(1));
  ASSERT_TRUE(db->Commit(RootFor(1), false));  // block 1 is in the store
  // Blocks 2 to 4 on block 1, a fork x of block 3 on block 2 and a fork y
  // of block 2 on block 1. Block 3's history cannot be written.
  auto oversized = StatesFor(3);
  oversized->Accounts[AddressFor(3)] = Filled(256, 3);
  update(RootFor(2), RootFor(1), 2, StatesFor(2));
  update(RootFor(3), RootFor(2), 3, oversized);
  update(RootFor(4), RootFor(3), 4, StatesFor(4));
  Hash x = crypto::Keccak256Hash(Text("fork x"));
  Hash y = crypto::Keccak256Hash(Text("fork y"));
  // Fork x sits on root 2 as block 3 and fork y on root 1 as block 2. They carry no nodes but have
  // their own state sets, so they are distinct layers.
  ASSERT_TRUE(db->Update(x, RootFor(2), 3, SetOf({}), StatesFor(5)));
  ASSERT_TRUE(db->Update(y, RootFor(1), 2, SetOf({}), StatesFor(6)));

  // Block 2 is committed, block 3 refused with the disk layer still live.
  auto r = db->Commit(RootFor(4), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "account value too large for state history: 256 bytes");
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 2}));

  // The tree stands on the disk layer of block 2 alone: it serves block 2's
  // state, the fork x moved onto it, and the fork y, below it, is gone.
  EXPECT_TRUE(EndsAtOneDiskLayer(tree));
  auto bottom = tree.bottom();
  EXPECT_EQ(bottom->rootHash(), RootFor(2));
  EXPECT_EQ(bottom->stateID(), 2u);
  EXPECT_FALSE(bottom->isStale());
  EXPECT_EQ(tree.get(RootFor(2)), bottom);
  EXPECT_EQ(tree.get(x)->parentLayer(), bottom);
  EXPECT_EQ(tree.get(y), nullptr);
  // The four layers are the disk layer of block 2, blocks 3 and 4, and fork x.
  EXPECT_EQ(tree.len(), 4u);
  // Through the fork, block 1's node comes from the store, block 2's from
  // the buffer.
  for (uint64_t n : {1, 2}) {
    auto e = BlockEntries(n)[1];
    EXPECT_EQ((*db->Reader(x))->Node(e.owner, View(e.path), e.node.Hash), e.node.Blob) << n;
  }
  // Root 1 is reached through history 2; root 2 is the disk layer itself.
  EXPECT_TRUE(db->Recoverable(RootFor(1)));
  EXPECT_FALSE(db->Recoverable(RootFor(2)));
  ASSERT_TRUE(db->SetBufferSize(DefaultBufferSize));

  // The fork's journal holds the disk layer of block 2 and opens again.
  ASSERT_TRUE(db->Journal(x));
  ASSERT_TRUE(db->Close());
  db.reset();
  db = Open(0, DefaultBufferSize);
  auto& reopened = DatabaseTestPeer::Tree(*db);
  EXPECT_EQ(reopened.bottom()->rootHash(), RootFor(2));
  EXPECT_EQ(reopened.bottom()->stateID(), 2u);
  EXPECT_EQ(reopened.len(), 2u);
  EXPECT_EQ(TailAndHead(*db), (std::pair<uint64_t, uint64_t>{0, 2}));
  auto e = BlockEntries(2)[1];
  EXPECT_EQ((*db->Reader(x))->Node(e.owner, View(e.path), e.node.Hash), e.node.Blob);
}

}  // namespace
}  // namespace quenbar::pathdb
