#include "triedb/pathdb/pathdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "common/bytecache/bytecache.h"
#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/types/hashes.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/testutil.h"
#include "triedb/teststore.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

Result<void> UpdateBlock(Database& db, uint64_t n) {
  return db.Update(RootFor(n), RootFor(n - 1), n, SetOf(BlockEntries(n)), StatesFor(n));
}

Result<Bytes> Read(Database& db, uint64_t at, const Entry& e) {
  auto reader = db.Reader(RootFor(at));
  if (!reader) return Unexpected(reader.error());
  return (*reader)->Node(e.owner, View(e.path), e.node.Hash);
}

TEST(PathdbTest, SanitizeBringsTheBufferLimitIntoRange) {
  struct Case {
    const char* name;
    int64_t given;
    int64_t want;
  } cases[] = {
      {"above the bound", 512 * 1024 * 1024, maxBufferSize},
      {"exactly the bound", maxBufferSize, maxBufferSize},
      {"negative", -1, 0},
  };
  for (const auto& c : cases) {
    Config conf{.DirtyCacheSize = c.given};
    EXPECT_EQ(conf.sanitize().DirtyCacheSize, c.want) << c.name;
    EXPECT_EQ(conf.DirtyCacheSize, c.given) << c.name;
  }
  auto disk = rawdb::NewMemoryDatabase();
  Config big{.DirtyCacheSize = 512 * 1024 * 1024};
  EXPECT_EQ(DatabaseTestPeer::BufferSize(*New(*disk, &big)), maxBufferSize);
}

TEST(PathdbTest, UpdatesKeep128DiffLayersAndCommitLeavesOneDiskLayer) {
  std::shared_ptr<testutil::TestStore> store;
  auto disk = testutil::NewTestDatabase(&store);
  auto db = New(*disk, nullptr);
  EXPECT_FALSE(DatabaseTestPeer::HasFreezer(*db));
  EXPECT_FALSE(db->Initialized(Hash{}));
  // Only block 1 writes this node, so every later state reads it from below.
  Entry once{Hash{}, Path({7, 7}), NodeFor("only block 1")};
  auto first = BlockEntries(1);
  first.push_back(once);
  ASSERT_TRUE(db->Update(RootFor(1), RootFor(0), 1, SetOf(first), StatesFor(1)));
  for (uint64_t n = 2; n <= 130; ++n) ASSERT_TRUE(UpdateBlock(*db, n)) << n;

  auto& tree = DatabaseTestPeer::Tree(*db);
  EXPECT_EQ(tree.len(), 129u);
  EXPECT_EQ(tree.bottom()->rootHash(), RootFor(2));
  EXPECT_EQ(tree.bottom()->stateID(), 2u);
  EXPECT_TRUE(db->Initialized(Hash{}));
  EXPECT_FALSE(db->Reader(RootFor(1)));
  EXPECT_EQ(db->Reader(RootFor(1)).error().Message(), fmt::format("state {:#x} is not available", RootFor(1)));
  auto [diffs, buffered] = db->Size();
  EXPECT_GT(diffs.bytes, 0);
  EXPECT_GT(buffered.bytes, 0);
  EXPECT_EQ(store->BatchWrites(), 0);  // still under the 64 MiB buffer

  // Reads at the head fall through the diff layers to the buffer; each
  // account-trie path holds what its last writer (n % 16) left there.
  for (uint64_t n : {130, 129, 117, 115}) {
    auto e = BlockEntries(n)[0];
    EXPECT_EQ(Read(*db, 130, e), e.node.Blob) << n;
  }
  EXPECT_EQ(Read(*db, 130, once), once.node.Blob);
  auto inBuffer = BlockEntries(2)[1];
  EXPECT_EQ(Read(*db, 2, inBuffer), inBuffer.node.Blob);

  auto oldDisk = *db->Reader(RootFor(2));
  auto oldDiff = *db->Reader(RootFor(100));
  ASSERT_TRUE(db->Commit(RootFor(130), false));
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_EQ(tree.bottom()->rootHash(), RootFor(130));
  EXPECT_EQ(tree.bottom()->stateID(), 130u);
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 130u);
  EXPECT_EQ(db->Size().first.bytes, 0);
  EXPECT_EQ(db->Size().second.bytes, 0);

  // Now from the store, and the flattened layers only serve what they hold.
  auto e = BlockEntries(129)[0];
  EXPECT_EQ(Read(*db, 130, e), e.node.Blob);
  EXPECT_EQ(Read(*db, 130, once), once.node.Blob);
  auto stale = oldDisk->Node(e.owner, View(e.path), e.node.Hash);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(errSnapshotStale));
  auto own = BlockEntries(100)[0];
  EXPECT_EQ(oldDiff->Node(own.owner, View(own.path), own.node.Hash), own.node.Blob);
  auto below = BlockEntries(3)[1];
  EXPECT_TRUE(oldDiff->Node(below.owner, View(below.path), below.node.Hash).error().Is(errSnapshotStale));

  auto again = db->Commit(RootFor(130), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), fmt::format("triedb layer [{:#x}] is disk layer", RootFor(130)));
}

TEST(PathdbTest, HashMismatchesNameTheTierAndTheNode) {
  auto disk = rawdb::NewMemoryDatabase();
  Config conf{.CleanCacheSize = 1 << 20, .DirtyCacheSize = 1 << 20};
  auto db = New(*disk, &conf);
  Hash owner = OwnerFor(1);
  std::string deletedPath = Path({1, 2});
  // Block 1 is flattened into the buffer by the Update of block 2.
  ASSERT_TRUE(db->Update(RootFor(1), RootFor(0), 1, SetOf({{owner, Path({4}), NodeFor("buffered")}}), StatesFor(1)));
  ASSERT_TRUE(db->Update(RootFor(2), RootFor(1), 2,
                         SetOf({{owner, deletedPath, trienode::NewDeleted()}, {Hash{}, Path({7}), NodeFor("x")}}),
                         StatesFor(2)));
  ASSERT_TRUE(DatabaseTestPeer::Tree(*db).cap(RootFor(2), 1));
  auto reader = *db->Reader(RootFor(2));
  Hash want = crypto::Keccak256Hash(Text("wanted"));
  std::string zeros(64, '0');

  struct Case {
    const char* name;
    Hash owner;
    std::string path;
    std::string message;
  } cases[] = {
      {"deletion marker in a diff layer", owner, deletedPath,
       fmt::format("unexpected node, loc: diff, node: ({:x} [1 2]), {:x}!={}, blob: nil", owner, want, zeros)},
      {"buffered node", owner, Path({4}),
       fmt::format("unexpected node, loc: dirty, node: ({:x} [4]), {:x}!={:x}, blob: 0x{}", owner, want,
                   NodeFor("buffered").Hash, "6275666665726564")},
      {"absent from the store", Hash{}, Path({9, 9}),
       fmt::format("unexpected node, loc: disk, node: ({} [9 9]), {:x}!={}, blob: nil", zeros, want, zeros)},
  };
  for (const auto& c : cases) {
    auto r = reader->Node(c.owner, View(c.path), want);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(errUnexpectedNode)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  // A deletion marker asked for by the zero hash is an empty node.
  EXPECT_EQ(reader->Node(owner, View(deletedPath), Hash{}), Bytes{});
}

TEST(PathdbTest, CleanCacheValueWithTheWrongHashFallsBackToTheStore) {
  auto disk = rawdb::NewMemoryDatabase();
  auto db = New(*disk, nullptr);
  auto good = NodeFor("stored");
  rawdb::WriteAccountTrieNode(*disk, Text("\x03"), good.Blob);
  auto cleans = std::make_shared<bytecache::Cache>(1 << 20);
  cleans->Set(cacheKey(Hash{}, Text("\x03")), Text("corrupted"));
  auto dl = std::make_shared<diskLayer>(RootFor(0), 0, db.get(), cleans,
                                        std::make_shared<nodebuffer>(0, nodebuffer::NodeMap{}, 0));
  EXPECT_EQ(dl->Node(Hash{}, Text("\x03"), good.Hash), good.Blob);
  EXPECT_EQ(cleans->Get(cacheKey(Hash{}, Text("\x03"))), good.Blob);  // re-cached
}

TEST(PathdbTest, NodeBufferFlushesAboveItsLimitOnly) {
  auto disk = rawdb::NewMemoryDatabase();
  NodeSet nodes{{Hash{}, std::make_shared<trienode::NodeMap>(trienode::NodeMap{{"ab", NodeFor("node")}})}};
  const uint64_t size = 2 + 4;  // path plus blob

  nodebuffer atLimit(size, {}, 0);
  atLimit.commit(nodes);
  EXPECT_EQ(atLimit.size(), size);
  ASSERT_TRUE(atLimit.flush(*disk, nullptr, 1, false));
  EXPECT_EQ(atLimit.layers(), 1u);  // nothing written

  nodebuffer over(size - 1, {}, 0);
  over.commit(nodes);
  auto wrongID = over.flush(*disk, nullptr, 5, false);
  ASSERT_FALSE(wrongID);
  EXPECT_EQ(wrongID.error().Message(),
            "buffer layers (1) cannot be applied on top of persisted state id (0) to reach requested state id (5)");
  EXPECT_EQ(over.layers(), 1u);
  ASSERT_TRUE(over.flush(*disk, nullptr, 1, false));
  EXPECT_TRUE(over.empty());
  EXPECT_EQ(over.size(), 0u);
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 1u);
  EXPECT_EQ(rawdb::ReadAccountTrieNode(*disk, Text("ab")).node, NodeFor("node").Blob);

  // Negative limits are no limit at all, not an unbounded one.
  nodebuffer negative(-5, {}, 0);
  EXPECT_EQ(negative.limit(), 0u);

  // A limit of 0 writes every transition, also one of no bytes: a trie
  // emptied down to the deletion of its root node.
  NodeSet emptied{{Hash{}, std::make_shared<trienode::NodeMap>(trienode::NodeMap{{"", trienode::NewDeleted()}})}};
  nodebuffer zero(0, {}, 0);
  ASSERT_TRUE(zero.flush(*disk, nullptr, 1, false));  // nothing to write
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 1u);
  zero.commit(emptied);
  EXPECT_EQ(zero.size(), 0u);
  ASSERT_TRUE(zero.flush(*disk, nullptr, 2, false));
  EXPECT_TRUE(zero.empty());
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 2u);
}

TEST(PathdbTest, NodeBufferRevertIsCheckedBeforeItChanges) {
  auto disk = rawdb::NewMemoryDatabase();
  auto shared = [](std::initializer_list<std::pair<const std::string, trienode::Node>> m) {
    return std::make_shared<trienode::NodeMap>(m);
  };
  Hash owner = OwnerFor(1);
  rawdb::WriteStorageTrieNode(*disk, owner, Text("\x05"), NodeFor("stored").Blob);

  nodebuffer buf(1 << 20, {}, 0);
  EXPECT_TRUE(buf.revert(*disk, {}).error().Is(errStateUnrecoverable));
  buf.commit({{owner, shared({{"a", NodeFor("a1")}})}});
  buf.commit({{owner, shared({{"a", NodeFor("a2")}, {"b", NodeFor("b2")}})}});
  uint64_t before = buf.size();

  // The parent state's node at "c" is neither buffered nor stored.
  auto bad = buf.revert(*disk, {{owner, shared({{"a", NodeFor("a1")}, {"c", NodeFor("c1")}})}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errStateUnrecoverable));
  auto missingOwner = buf.revert(*disk, {{OwnerFor(9), shared({{"a", NodeFor("a1")}})}});
  EXPECT_TRUE(missingOwner.error().Is(errStateUnrecoverable));
  EXPECT_EQ(buf.layers(), 2u);
  EXPECT_EQ(buf.size(), before);
  EXPECT_EQ(*buf.node(owner, Text("a"), NodeFor("a2").Hash), &buf.nodes().at(owner).at("a"));

  // A stored node that already is the parent's is skipped.
  ASSERT_TRUE(buf.revert(*disk, {{owner, shared({{"a", NodeFor("a1")}, {"\x05", NodeFor("stored")}})}}));
  EXPECT_EQ(buf.layers(), 1u);
  EXPECT_EQ(buf.nodes().at(owner).at("a").Blob, NodeFor("a1").Blob);
  // Reverting the only transition left empties the buffer.
  ASSERT_TRUE(buf.revert(*disk, {{owner, shared({{"a", NodeFor("x")}})}}));
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.size(), 0u);
}

TEST(PathdbTest, ModesRefuseWhatTheyMust) {
  auto disk = rawdb::NewMemoryDatabase();
  auto db = New(*disk, nullptr);
  ASSERT_TRUE(UpdateBlock(*db, 1));
  ASSERT_TRUE(db->Disable());
  EXPECT_TRUE(db->Disable());  // a second one is only logged
  EXPECT_TRUE(db->Initialized(Hash{}));
  EXPECT_TRUE(UpdateBlock(*db, 2).error().Is(errDatabaseWaitSync));
  EXPECT_TRUE(db->Commit(RootFor(1), false).error().Is(errDatabaseWaitSync));
  auto e = BlockEntries(1)[0];
  EXPECT_TRUE(Read(*db, 0, e).error().Is(errSnapshotStale));

  // Enabling wants the stored root node to hash to the root.
  auto mismatch = db->Enable(Hash{});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            fmt::format("state root mismatch: stored {}, synced {:x}", std::string(64, '0'), types::EmptyRootHash));
  rawdb::WriteAccountTrieNode(*disk, {}, NodeFor("root node 7").Blob);
  ASSERT_TRUE(db->Enable(RootFor(7)));
  EXPECT_EQ(rawdb::ReadSnapSyncStatusFlag(*disk), rawdb::StateSyncFinished);
  EXPECT_EQ(DatabaseTestPeer::Tree(*db).len(), 1u);
  ASSERT_TRUE(db->Update(RootFor(8), RootFor(7), 8, SetOf(BlockEntries(8)), StatesFor(8)));

  // A database reopened while a sync runs comes up disabled.
  rawdb::WriteSnapSyncStatusFlag(*disk, rawdb::StateSyncRunning);
  auto reopened = New(*disk, nullptr);
  EXPECT_TRUE(reopened->Commit(RootFor(7), false).error().Is(errDatabaseWaitSync));

  ASSERT_TRUE(db->Close());
  for (const auto& r : {UpdateBlock(*db, 9), db->Commit(RootFor(8), false), db->Disable(), db->Enable(RootFor(7)),
                        db->Journal(RootFor(8))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errDatabaseReadOnly));
  }
  Config ro = Defaults;
  ro.ReadOnly = true;
  EXPECT_TRUE(UpdateBlock(*New(*disk, &ro), 9).error().Is(errDatabaseReadOnly));
}

TEST(PathdbTest, WithoutAnAncientStoreNothingRollsBack) {
  auto disk = rawdb::NewMemoryDatabase();
  auto db = New(*disk, nullptr);
  ASSERT_TRUE(UpdateBlock(*db, 1));
  ASSERT_TRUE(db->Commit(RootFor(1), false));
  struct NoLoader final : triestate::TrieLoader {
    Result<std::unique_ptr<triestate::Trie>> OpenTrie(const Hash&) override { return nullptr; }
    Result<std::unique_ptr<triestate::Trie>> OpenStorageTrie(const Hash&, const Hash&, const Hash&) override {
      return nullptr;
    }
  } loader;
  EXPECT_EQ(db->Recover(RootFor(0), loader).error().Message(), "state rollback is non-supported");
  EXPECT_FALSE(db->Recoverable(RootFor(0)));
}

TEST(PathdbTest, SetBufferSizeCapsAndWritesAnOversizedBuffer) {
  std::shared_ptr<testutil::TestStore> store;
  auto disk = testutil::NewTestDatabase(&store);
  auto db = New(*disk, nullptr);
  for (uint64_t n = 1; n <= 130; ++n) ASSERT_TRUE(UpdateBlock(*db, n));
  EXPECT_EQ(store->BatchWrites(), 0);
  ASSERT_TRUE(db->SetBufferSize(int64_t{1} << 30));
  EXPECT_EQ(DatabaseTestPeer::BufferSize(*db), maxBufferSize);
  EXPECT_EQ(store->BatchWrites(), 0);
  ASSERT_TRUE(db->SetBufferSize(-1));
  EXPECT_EQ(store->BatchWrites(), 1);
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 2u);
  EXPECT_EQ(db->Size().second.bytes, 0);
}

// A database whose buffer is written at every commit, over a store that
// can fail its batch writes.
class FlushingDatabaseTest : public ::testing::Test {
 protected:
  void AddBlocks(uint64_t last) {
    for (uint64_t n = 1; n <= last; ++n) ASSERT_TRUE(UpdateBlock(*db, n)) << n;
  }

  std::shared_ptr<testutil::TestStore> store;
  std::unique_ptr<ethdb::Database> disk = testutil::NewTestDatabase(&store);
  Config conf{.DirtyCacheSize = 0};
  std::unique_ptr<Database> db = New(*disk, &conf);
};

TEST_F(FlushingDatabaseTest, FailedFlushLeavesLaterWritesFailingWithAnError) {
  AddBlocks(128);
  store->FailBatchWritesAfter(0);
  auto failed = UpdateBlock(*db, 129);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(testutil::ErrInjectedWrite));
  store->FailBatchWritesAfter(-1);
  // The disk layer went stale with the failure: nothing is applied on top of
  // it, every later change is an error and nothing was persisted.
  auto later = UpdateBlock(*db, 130);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(errSnapshotStale));
  EXPECT_TRUE(db->Commit(RootFor(129), false).error().Is(errSnapshotStale));
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 0u);
  EXPECT_EQ(rawdb::ReadAccountTrieNode(*disk, {}).node, Bytes{});

  // A state sync can still take over: disabling leaves the stale disk layer
  // as it is, and enabling starts again from the synced store.
  ASSERT_TRUE(db->Disable());
  EXPECT_TRUE(UpdateBlock(*db, 130).error().Is(errDatabaseWaitSync));
  rawdb::WriteAccountTrieNode(*disk, {}, NodeFor("root node 7").Blob);
  ASSERT_TRUE(db->Enable(RootFor(7)));
  ASSERT_TRUE(db->Update(RootFor(8), RootFor(7), 8, SetOf(BlockEntries(8)), StatesFor(8)));
  auto e = BlockEntries(8)[0];
  EXPECT_EQ(Read(*db, 8, e), e.node.Blob);
}

TEST_F(FlushingDatabaseTest, FlatteningStopsAtTheFirstFailedCommitAndKeepsWhatItCommitted) {
  AddBlocks(3);
  auto& tree = DatabaseTestPeer::Tree(*db);
  auto second = tree.get(RootFor(2));
  auto third = tree.get(RootFor(3));
  // The first commit's flush goes through, the second's fails.
  store->FailBatchWritesAfter(1);
  auto r = tree.cap(RootFor(3), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(testutil::ErrInjectedWrite));
  store->FailBatchWritesAfter(-1);
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 1u);
  EXPECT_EQ(third->parentLayer(), second);
  // Block 1 is in the disk layer made from it, which took its place; the
  // disk layer below it is gone, so every chain ends at that one, stale
  // since the failed flush.
  auto base = std::dynamic_pointer_cast<diskLayer>(second->parentLayer());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->rootHash(), RootFor(1));
  EXPECT_EQ(tree.bottom(), base);
  EXPECT_EQ(tree.get(RootFor(1)), base);
  EXPECT_EQ(tree.get(RootFor(0)), nullptr);
  EXPECT_EQ(tree.len(), 3u);
  EXPECT_TRUE(base->isStale());
  auto e = BlockEntries(1)[0];
  EXPECT_TRUE(Read(*db, 3, e).error().Is(errSnapshotStale));
  EXPECT_TRUE(db->Journal(RootFor(3)).error().Is(errSnapshotStale));

  // Opened again, the database stands on what the store holds: block 1.
  ASSERT_TRUE(db->Close());
  db = New(*disk, &conf);
  EXPECT_EQ(DatabaseTestPeer::Tree(*db).bottom()->rootHash(), RootFor(1));
  EXPECT_EQ(DatabaseTestPeer::Tree(*db).bottom()->stateID(), 1u);
  EXPECT_EQ(Read(*db, 1, e), e.node.Blob);
  ASSERT_TRUE(UpdateBlock(*db, 2));
}

TEST(PathdbConcurrentTest, ReadersRunWhileLayersAreAddedAndFlattened) {
  auto disk = rawdb::NewMemoryDatabase();
  Config conf{.CleanCacheSize = 1 << 20, .DirtyCacheSize = 4096};
  auto db = New(*disk, &conf);
  constexpr uint64_t blocks = 300;
  std::atomic<uint64_t> head{0};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> served{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      uint64_t salt = static_cast<uint64_t>(t) * 7;
      while (!done.load()) {
        uint64_t h = head.load();
        if (h == 0) continue;
        uint64_t at = h - (salt++ % std::min<uint64_t>(h, 20));
        for (const auto& e : BlockEntries(at)) {
          auto reader = db->Reader(RootFor(at));
          if (!reader) break;  // flattened away meanwhile
          auto blob = (*reader)->Node(e.owner, View(e.path), e.node.Hash);
          if (blob) {
            if (*blob != e.node.Blob) ++wrong;
            ++served;
          } else if (!blob.error().Is(errSnapshotStale)) {
            ++wrong;
          }
        }
      }
    });
  }
  bool kept = true;
  for (uint64_t n = 1; n <= blocks && kept; ++n) {
    ASSERT_TRUE(UpdateBlock(*db, n));
    head.store(n);
    if (n % 100 == 0) {
      ASSERT_TRUE(db->Commit(RootFor(n), false));
    }
    // Keeps pace with the readers, so that reads overlap every kind of
    // change however the threads are scheduled: each block waits for
    // them, up to a bound per block that only readers stuck for good reach.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served.load() < static_cast<int>(n)) {
      if (std::chrono::steady_clock::now() > deadline) {
        kept = false;
        break;
      }
      std::this_thread::yield();
    }
  }
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_TRUE(kept) << "the readers stalled: a block waited 10 s for them";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(served.load(), 0);
}

}  // namespace
}  // namespace quenbar::pathdb
