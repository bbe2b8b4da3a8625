// The tree: adding and capping layers, flushing into the disk layer with
// and without a running generator, the journal's bytes, disabling, lookups.
#include <chrono>
#include <future>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/rawdb/schema.h"
#include "snaptest.h"
#include "treemodel.h"

namespace quenbar::snapshot {
namespace {

using snaptest::Disk;
using snaptest::H;
using snaptest::V;
using Peer = JournalTestPeer;

// Returns the stored value, or empty bytes when the lookup fails. An absent key and an empty value
// therefore compare equal, so tests that must tell them apart use has instead.
common::Bytes get(ethdb::KeyValueStore& db, std::string_view key) {
  auto r = db.Get(common::AsBytes(key));
  return r ? *r : common::Bytes{};
}

// Checks whether a raw key is present. This is needed where get's empty result could mean either a
// missing key or an empty value.
bool has(ethdb::KeyValueStore& db, std::string_view key) { return *db.Has(common::AsBytes(key)); }

// A chain disk(0xd0) <- 0xa1 <- 0xa2 <- ... of `n` small diff layers, the
// i-th writing account i.
std::shared_ptr<Tree> chain(ethdb::KeyValueStore& db, int n, std::shared_ptr<diskLayer> disk = nullptr) {
  // When no disk layer is passed, the chain sits on a fresh complete one at 0xd0.
  if (!disk) disk = Disk(db, H(0xd0));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  // Each new layer is parented on the previous root, starting from the disk. With n = 3 the chain
  // is 0xa1, 0xa2, 0xa3, holding accounts H(1), H(2), H(3) valued "acc1", "acc2", "acc3".
  common::Hash parent = disk->Root();
  for (int i = 1; i <= n; ++i) {
    common::Hash root = H(static_cast<uint8_t>(0xa0 + i));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
    // and this helper returns a value.
    EXPECT_TRUE(tree->Update(root, parent, {}, {{H(static_cast<uint8_t>(i)), V(fmt::format("acc{}", i))}}, {}));
    parent = root;
  }
  return tree;
}

// A layer whose root equals its parent is refused as a cycle. A layer on an unknown parent is
// refused with the parent named. Neither failure registers anything, so only the disk layer and
// 0xa1 remain (two).
TEST(Tree, UpdateRefusesCyclesAndMissingParents) {
  memorydb::Database db;
  auto tree = chain(db, 1);
  auto cycle = tree->Update(H(0xa1), H(0xa1), {}, {}, {});
  EXPECT_TRUE(cycle.error().Is(errSnapshotCycle));
  auto orphan = tree->Update(H(0xb0), H(0xee), {}, {}, {});
  EXPECT_EQ(orphan.error().Message(), fmt::format("parent [{:#x}] snapshot missing", H(0xee)));
  EXPECT_EQ(Peer::count(*tree), 2u);
  EXPECT_EQ(tree->Snapshot(H(0xb0)), nullptr);
}

// Capping the disk layer or an unknown root is an error. Capping 0xa2 to 2 or 5 diff layers on a
// chain that only has two changes nothing.
TEST(Tree, CapErrorsAndShortChains) {
  memorydb::Database db;
  auto tree = chain(db, 2);
  EXPECT_EQ(tree->Cap(H(0xd0), 1).error().Message(), fmt::format("snapshot [{:#x}] is disk layer", H(0xd0)));
  EXPECT_EQ(tree->Cap(H(0xee), 1).error().Message(), fmt::format("snapshot [{:#x}] missing", H(0xee)));
  ASSERT_TRUE(tree->Cap(H(0xa2), 2));
  ASSERT_TRUE(tree->Cap(H(0xa2), 5));
  EXPECT_EQ(Peer::count(*tree), 3u) << "a count beyond the chain changes nothing";
}

// Capping C to one layer keeps C and folds A and B into one accumulator under B's root, calling
// the flatten hook once.
TEST(Tree, CapOneMergesTheLayersBelowIntoAnAccumulator) {
  memorydb::Database db;
  auto tree = chain(db, 3);  // disk, A, B, C
  auto a = Peer::layer(*tree, H(0xa1));
  auto b = Peer::layer(*tree, H(0xa2));
  auto c = std::dynamic_pointer_cast<diffLayer>(Peer::layer(*tree, H(0xa3)));
  int flattened = 0;
  tree->SetOnFlatten([&] { ++flattened; });

  // A is marked stale because it was consumed by the merge. B's old object is replaced in the tree
  // but not marked stale.
  ASSERT_TRUE(tree->Cap(H(0xa3), 1));
  EXPECT_EQ(flattened, 1);
  EXPECT_EQ(Peer::count(*tree), 3u) << "disk, accumulator, C";
  auto acc = Peer::layer(*tree, H(0xa2));
  EXPECT_NE(acc, b) << "B's root now holds the accumulator";
  EXPECT_EQ(c->Parent(), acc);
  EXPECT_EQ(Peer::layer(*tree, H(0xa1)), nullptr);
  EXPECT_TRUE(a->Stale());
  EXPECT_FALSE(b->Stale());
  // Reads through C still reach A's and B's accounts through the accumulator.
  EXPECT_EQ(*c->AccountRLP(H(1)), V("acc1"));
  EXPECT_EQ(*c->AccountRLP(H(2)), V("acc2"));
  // The merged layers are small, so nothing is written to the store, not even the snapshot root
  // key.
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(1)), common::Bytes{}) << "small layers stay in memory";
  EXPECT_FALSE(has(db, rawdb::SnapshotRootKey));
}

// Capping to zero diff layers writes every diff into the store and turns the head's root into the
// only layer, a disk layer. The old disk layer is marked stale.
TEST(Tree, CapZeroWritesEverythingIntoANewDiskLayer) {
  memorydb::Database db;
  auto tree = chain(db, 3);
  auto oldDisk = Peer::layer(*tree, H(0xd0));
  ASSERT_TRUE(tree->Cap(H(0xa3), 0));
  EXPECT_EQ(Peer::count(*tree), 1u);
  EXPECT_TRUE(oldDisk->Stale());
  EXPECT_EQ(tree->DiskRoot(), H(0xa3));
  auto disk = std::dynamic_pointer_cast<diskLayer>(Peer::layer(*tree, H(0xa3)));
  ASSERT_TRUE(disk);
  // All three accounts, and the new root under SnapshotRootKey, are now in the store.
  for (uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(i)), V(fmt::format("acc{}", i)));
  EXPECT_EQ(get(db, rawdb::SnapshotRootKey), H(0xa3).Bytes());
  // The progress record of a complete snapshot: [false, true, "", 0, 0, 0].
  EXPECT_EQ(get(db, rawdb::snapshotGeneratorKey), (common::Bytes{0xc6, 0x80, 0x01, 0x80, 0x80, 0x80, 0x80}));
}

// One account value of aggregatorMemoryLimit bytes makes the accumulator large enough to be
// written to disk when merged.
TEST(Tree, LargeAccumulatorIsFlushedAndTheLayersAboveRebloomed) {
  memorydb::Database db;
  auto disk = Disk(db, H(0xd0));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  common::Bytes big(aggregatorMemoryLimit, 0x11);
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(1), big}}, {}));
  // Layer 0xa2 destructs account 7, writes slot 1 of account 2, and writes an empty value to slot
  // 2 of account 2.
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {H(7)}, {{H(2), V("two")}}, {{H(2), {{H(1), V("s"), }, {H(2), {}}}}}));
  ASSERT_TRUE(tree->Update(H(0xa3), H(0xa2), {}, {{H(3), V("three")}}, {}));
  // These records are written after the updates but before the cap. Their removal can therefore
  // only come from the flush.
  rawdb::WriteAccountSnapshot(db, H(7), V("doomed"));
  rawdb::WriteStorageSnapshot(db, H(7), H(1), V("doomed slot"));
  rawdb::WriteStorageSnapshot(db, H(2), H(2), V("old"));

  // Capping 0xa3 to one layer merges 0xa1 and 0xa2. Because the result is large, it becomes a new
  // disk layer at 0xa2, leaving the tree with that disk layer and 0xa3 (two layers).
  ASSERT_TRUE(tree->Cap(H(0xa3), 1));
  auto top = std::dynamic_pointer_cast<diffLayer>(Peer::layer(*tree, H(0xa3)));
  auto newDisk = std::dynamic_pointer_cast<diskLayer>(Peer::layer(*tree, H(0xa2)));
  ASSERT_TRUE(newDisk) << "the accumulator held 4 MiB and went to disk";
  EXPECT_TRUE(disk->Stale());
  EXPECT_EQ(top->Parent(), newDisk);
  // The top layer's Origin is moved to the new disk layer, so its lookups no longer reach the
  // stale one.
  EXPECT_EQ(top->Origin(), newDisk) << "rebloomed against the new disk layer";
  EXPECT_EQ(Peer::count(*tree), 2u);

  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(1)), big);
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(2)), V("two"));
  // The destruct removed both the account and the slot previously stored for account 7.
  EXPECT_FALSE(*db.Has(rawdb::accountSnapshotKey(H(7))));
  EXPECT_FALSE(*db.Has(rawdb::storageSnapshotKey(H(7), H(1))));
  EXPECT_EQ(rawdb::ReadStorageSnapshot(db, H(2), H(1)), V("s"));
  EXPECT_FALSE(*db.Has(rawdb::storageSnapshotKey(H(2), H(2)))) << "an empty slot deletes the stored one";
  EXPECT_EQ(get(db, rawdb::SnapshotRootKey), H(0xa2).Bytes());
  // The top layer answers the destructed account and the emptied slot as empty bytes, not as
  // errors.
  EXPECT_EQ(*top->AccountRLP(H(2)), V("two"));
  EXPECT_EQ(*top->AccountRLP(H(7)), common::Bytes{});
  EXPECT_EQ(*top->Storage(H(2), H(2)), common::Bytes{});
  // After the flush, the diff size counts only the top layer's memory, and nothing remains
  // buffered.
  auto [diffs, buf] = tree->Size();
  EXPECT_EQ(diffs, static_cast<double>(top->Memory()));
  EXPECT_EQ(buf, 0);
}

// A disk layer at 0xd0 generating from `marker`, whose generator holds
// statistics with 7 accounts.
std::shared_ptr<diskLayer> generatingDisk(ethdb::KeyValueStore& db, common::Bytes marker) {
  // The statistics are captured by value, so the worker's copy outlives this function.
  auto disk = Disk(db, H(0xd0), std::move(marker));
  generatorStats stats;
  stats.accounts = 7;
  disk->StartGenerator([stats](GeneratorControl& c) { idleGenerator(c, stats); });
  return disk;
}

// Runs `fn` and fails the test if it does not return within ten seconds
// (a call waiting for a generator that is gone would hang forever).
template <class Fn>
void returnsPromptly(const char* what, Fn fn) {
  // fn runs on its own thread, so a hang shows up as a timeout rather than blocking the test
  // thread at the call.
  auto done = std::async(std::launch::async, fn);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << what << " hangs";
  // get rethrows anything fn threw, so failures inside fn surface in the test.
  done.get();
}

// The generator stands at marker 0x50. Account 0x70 is pre-stored beyond the marker, and the first
// layer destructs it and writes accounts on both sides of the marker.
TEST(TreeGeneration, CapKeepsEightLayersAndFlushesBehindTheMarker) {
  memorydb::Database db;
  auto disk = generatingDisk(db, H(0x50).Bytes());
  rawdb::WriteAccountSnapshot(db, H(0x70), V("beyond"));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {H(0x70)}, {{H(0x10), V("lo")}, {H(0x50), V("at")}, {H(0x60), V("hi")}},
                           {{H(0x50), {{H(1), V("x")}}}, {H(0x10), {{H(1), V("y")}}}}));
  // Nine empty layers follow, 0xa2 to 0xaa, giving ten diff layers in all.
  for (int i = 2; i <= 10; ++i) {
    ASSERT_TRUE(tree->Update(H(static_cast<uint8_t>(0xa0 + i)), H(static_cast<uint8_t>(0xa0 + i - 1)), {}, {}, {}));
  }
  // A limit of 128 exceeds the ten layers, yet the count drops to nine. With the generator
  // running, the tree keeps eight diff layers, and the merge of 0xa1 and 0xa2 becomes a new disk
  // layer at 0xa2.
  ASSERT_TRUE(tree->Cap(H(0xaa), 128));
  EXPECT_EQ(Peer::count(*tree), 9u) << "the disk layer and 8 diff layers";
  auto newDisk = std::dynamic_pointer_cast<diskLayer>(Peer::layer(*tree, H(0xa2)));
  ASSERT_TRUE(newDisk) << "a running generator makes every merge a flush";
  EXPECT_TRUE(disk->Stale());
  EXPECT_EQ(newDisk->Marker(), H(0x50).Bytes());

  // Only keys the generator has already covered are flushed. Accounts 0x10 and 0x50 are written
  // and 0x60 is not. The slots of 0x10 are written, but those of the marker's own account 0x50 are
  // not.
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(0x10)), V("lo"));
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(0x50)), V("at")) << "the marker's own account is covered";
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(0x60)), common::Bytes{});
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(0x70)), V("beyond")) << "a destruct beyond the marker is skipped";
  EXPECT_EQ(rawdb::ReadStorageSnapshot(db, H(0x10), H(1)), V("y"));
  EXPECT_EQ(rawdb::ReadStorageSnapshot(db, H(0x50), H(1)), common::Bytes{}) << "its slots are not";
  // [false, false, marker, 7 accounts, 0, 0]: the statistics carried over.
  common::Bytes record{0xe6, 0x80, 0x80, 0xa0};
  auto m = H(0x50).Bytes();
  record.insert(record.end(), m.begin(), m.end());
  record.insert(record.end(), {0x07, 0x80, 0x80});
  EXPECT_EQ(get(db, rawdb::snapshotGeneratorKey), record);

  // The generator was restarted on the new disk layer with the statistics.
  auto restarted = Peer::interrupt(*newDisk);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->accounts, 7u);
  // While generation is unfinished, iteration is refused with ErrNotConstructed rather than
  // returning partial results.
  auto it = tree->AccountIterator(H(0xaa), common::Hash{});
  EXPECT_TRUE(it.error().Is(ErrNotConstructed));
}

// With an empty marker nothing is covered yet. The flush writes no account or slot and deletes
// nothing for the destruct of account 3, leaving only the generator and root keys in the store.
TEST(TreeGeneration, EmptyMarkerFlushWritesOnlyRootAndProgress) {
  memorydb::Database db;
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, generatingDisk(db, {}));
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {H(3)}, {{H(1), V("one")}}, {{H(2), {{H(1), V("s")}}}}));
  ASSERT_TRUE(tree->Cap(H(0xa1), 0));
  // Every key in the store is collected, to show that the root and progress record are the only
  // things written.
  std::vector<std::string> keys;
  auto it = db.NewIterator({}, {});
  while (it->Next()) keys.emplace_back(common::AsText(*it->Key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"SnapshotGenerator", "SnapshotRoot"}));
  // [false, false, "", 7, 0, 0]
  EXPECT_EQ(get(db, rawdb::snapshotGeneratorKey), (common::Bytes{0xc6, 0x80, 0x80, 0x80, 0x07, 0x80, 0x80}));
}

// A journal stops the running generator and returns the disk root its layers are based on, 0xd0.
TEST(TreeGeneration, AfterAJournalStoppedTheGeneratorNothingWaitsForIt) {
  memorydb::Database db;
  auto disk = generatingDisk(db, H(0x50).Bytes());
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(1), V("one")}}, {}));
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {{H(2), V("two")}}, {}));

  auto based = tree->Journal(H(0xa2));
  ASSERT_TRUE(based) << based.error().Message();
  EXPECT_EQ(*based, H(0xd0));
  // The stored record carries the generator's 7 accounts, captured when the journal stopped it.
  common::Bytes record{0xe6, 0x80, 0x80, 0xa0};
  auto m = H(0x50).Bytes();
  record.insert(record.end(), m.begin(), m.end());
  record.insert(record.end(), {0x07, 0x80, 0x80});
  EXPECT_EQ(get(db, rawdb::snapshotGeneratorKey), record) << "the generator's statistics were stored";

  // Each call below would wait for an answer from the stopped generator if the tree still expected
  // one. returnsPromptly turns such a wait into a failure.
  returnsPromptly("a second journal", [&] { EXPECT_TRUE(tree->Journal(H(0xa2))); });
  returnsPromptly("a flush", [&] { EXPECT_TRUE(tree->Cap(H(0xa2), 0)); });
  // The flush still writes account 1 to disk after the generator was stopped.
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(1)), V("one"));
  returnsPromptly("disabling", [&] { tree->Disable(); });
}

// A journal stops the generator for good, so whatever writes the progress
// record after it (a second journal, a flush, the same after a reload) has
// no worker to ask for the counts; it must carry on from the journalled
// ones rather than store zeros, which a resumed run would then count on.
TEST(TreeGeneration, CountsCarryOnAfterAJournal) {
  // The storage count has a fraction and there is a dangling count. The record stores neither of
  // these, so only a restarted generator can show whether they carried on.
  generatorStats stats;
  stats.accounts = 7;
  stats.slots = 5;
  stats.storage = 300.5;
  stats.dangling = 2;
  // [false, false, H(0x50), 7, 5, 300]
  common::Bytes record{0xe8, 0x80, 0x80, 0xa0};
  auto m = H(0x50).Bytes();
  record.insert(record.end(), m.begin(), m.end());
  // The record's tail holds the counts 7, 5 and 300.
  record.insert(record.end(), {0x07, 0x05, 0x82, 0x01, 0x2c});

  struct Case {
    const char* name;
    // What follows the journal; returns the tree that ends up holding the
    // disk layer.
    std::function<std::shared_ptr<Tree>(ethdb::KeyValueStore&, std::shared_ptr<Tree>)> after;
    // Only a flush through the original tree, which was made with a generator worker, restarts
    // generation. After a reload, the flush does not restart it.
    bool restarts;  // the disk layer ends with a running generator
  };
  // Returns null on failure, so the callers' ASSERT_TRUE(tree) stops the case instead of
  // dereferencing it.
  auto reload = [](ethdb::KeyValueStore& db) {
    auto loaded = Tree::Load({}, db, nullptr, 1 << 20);
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? *loaded : nullptr;
  };
  const Case cases[] = {
      {"a second journal",
       [](ethdb::KeyValueStore&, std::shared_ptr<Tree> tree) {
         EXPECT_TRUE(tree->Journal(H(0xa2)));
         return tree;
       },
       false},
      {"a flush",
       [](ethdb::KeyValueStore&, std::shared_ptr<Tree> tree) {
         EXPECT_TRUE(tree->Cap(H(0xa2), 0));
         return tree;
       },
       true},
      {"a merge that flushes, then a journal",
       [](ethdb::KeyValueStore&, std::shared_ptr<Tree> tree) {
         EXPECT_TRUE(tree->Cap(H(0xa2), 1));
         EXPECT_TRUE(tree->Journal(H(0xa2)));
         return tree;
       },
       false},
      {"a reload without a trie database, then a journal",
       [&](ethdb::KeyValueStore& db, std::shared_ptr<Tree> tree) {
         tree.reset();
         tree = reload(db);
         EXPECT_TRUE(tree->Journal(H(0xa2)));
         return tree;
       },
       false},
      {"a reload without a trie database, then a flush",
       [&](ethdb::KeyValueStore& db, std::shared_ptr<Tree> tree) {
         tree.reset();
         tree = reload(db);
         EXPECT_TRUE(tree->Cap(H(0xa2), 0));
         return tree;
       },
       false},
  };
  // Each case uses a fresh store and tree, so the records of one case cannot satisfy another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memorydb::Database db;
    auto disk = Disk(db, H(0xd0), H(0x50).Bytes());
    disk->StartGenerator([stats](GeneratorControl& control) { idleGenerator(control, stats); });
    rawdb::WriteSnapshotRoot(db, H(0xd0));
    auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
    // Drops the test's own reference, so the tree holds the only pointer to the disk layer.
    disk.reset();
    ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(1), V("one")}}, {}));
    ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {{H(2), V("two")}}, {}));
    ASSERT_TRUE(tree->Journal(H(0xa2)));
    // Precondition for every case: the first journal stored the counts.
    ASSERT_EQ(get(db, rawdb::snapshotGeneratorKey), record);

    // The callback may return a different tree, as the reload cases do, so later checks use what
    // it returns.
    tree = c.after(db, std::move(tree));
    ASSERT_TRUE(tree);
    // An unchanged record shows that the counts were taken from the journalled ones, not zeros.
    EXPECT_EQ(get(db, rawdb::snapshotGeneratorKey), record) << "the counts went back";
    // A flush restarts the stopped generation (the tree was made with a
    // worker); it goes on from the same counts, also those the record does
    // not hold.
    if (c.restarts) {
      // The flush moved the disk layer to 0xa2, so it is looked up through DiskRoot rather than by
      // the old root.
      auto now = std::dynamic_pointer_cast<diskLayer>(Peer::layer(*tree, tree->DiskRoot()));
      ASSERT_TRUE(now);
      auto restarted = Peer::interrupt(*now);
      ASSERT_TRUE(restarted);
      EXPECT_EQ(restarted->accounts, 7u);
      EXPECT_EQ(restarted->slots, 5u);
      EXPECT_EQ(restarted->storage, 300.5);
      EXPECT_EQ(restarted->dangling, 2u);
    }
  }
}

// The worker only ends after the tree asks it to and it answers. Destroying the tree therefore has
// to request the stop and wait for the worker to finish.
TEST(TreeGeneration, DestroyingTheTreeJoinsTheGenerator) {
  memorydb::Database db;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto disk = Disk(db, H(0xd0), common::Bytes{});
  disk->StartGenerator([finished](GeneratorControl& c) {
    while (!c.Requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Answer(std::nullopt);
    finished->store(true);
  });
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  // Releasing the last reference destroys the tree, and with it the disk layer.
  tree.reset();
  EXPECT_TRUE(finished->load()) << "the worker ended before the tree was gone";
}

// Branch 0xb1 does not lie under 0xa2, so it never appears in the bytes below.
TEST(Journal, BytesOfASmallChain) {
  memorydb::Database db;
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {H(1)}, {{H(2), V("ab")}}, {{H(3), {{H(4), {}}}}}));
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {}, {}));
  ASSERT_TRUE(tree->Update(H(0xb1), H(0xd0), {}, {{H(9), V("sibling")}}, {}));  // another branch

  // Only the disk layer: version and disk root.
  auto onlyDisk = tree->Journal(H(0xd0));
  ASSERT_TRUE(onlyDisk);
  EXPECT_EQ(*onlyDisk, H(0xd0));
  common::Bytes want{0x80, 0xa0};
  // Appends a hash's 32 raw bytes after the prefix byte already pushed.
  auto put = [&want](const common::Hash& h) { want.insert(want.end(), h.b.begin(), h.b.end()); };
  put(H(0xd0));
  EXPECT_EQ(get(db, rawdb::snapshotJournalKey), want);
  // A complete disk layer journals the same progress record as the zero-layer cap above.
  EXPECT_EQ(get(db, rawdb::snapshotGeneratorKey), (common::Bytes{0xc6, 0x80, 0x01, 0x80, 0x80, 0x80, 0x80}));

  ASSERT_TRUE(tree->Journal(H(0xa2)));
  // Layer 0xa1: root, [[H1]], [[H2, "ab"]], [[H3, [H4], [""]]].
  want.push_back(0xa0);
  put(H(0xa1));
  want.insert(want.end(), {0xe2, 0xe1, 0xa0});
  put(H(1));
  want.insert(want.end(), {0xe5, 0xe4, 0xa0});
  put(H(2));
  want.insert(want.end(), {0x82, 'a', 'b'});
  want.insert(want.end(), {0xf8, 0x47, 0xf8, 0x45, 0xa0});
  put(H(3));
  want.insert(want.end(), {0xe1, 0xa0});
  put(H(4));
  want.insert(want.end(), {0xc1, 0x80});
  // Layer 0xa2 changes nothing: its root and three empty lists.
  want.push_back(0xa0);
  put(H(0xa2));
  want.insert(want.end(), {0xc0, 0xc0, 0xc0});
  EXPECT_EQ(get(db, rawdb::snapshotJournalKey), want);

  // An unknown root cannot be journalled and is reported as missing.
  EXPECT_EQ(tree->Journal(H(0xee)).error().Message(), fmt::format("snapshot [{:#x}] missing", H(0xee)));
}

// Every account and slot a layer answers for, read through the layer.
void expectSameReads(quenbar::snapshot::Snapshot& want, quenbar::snapshot::Snapshot& got) {
  // Twelve accounts and four slots cover every key the layers in these tests touch, plus some they
  // never touch.
  for (uint8_t a = 0; a < 12; ++a) {
    EXPECT_EQ(*want.AccountRLP(H(a)), *got.AccountRLP(H(a))) << int{a};
    for (uint8_t s = 0; s < 4; ++s) EXPECT_EQ(*want.Storage(H(a), H(s)), *got.Storage(H(a), H(s))) << int{a};
  }
}

// The disk holds account 1 and its slot 1. Layer 0xa1 destructs account 1 and re-creates it as
// "again", so the old slot is hidden.
TEST(Journal, ReopensWithTheSameLayers) {
  memorydb::Database db;
  rawdb::WriteAccountSnapshot(db, H(1), V("disk1"));
  rawdb::WriteStorageSnapshot(db, H(1), H(1), V("disk slot"));
  rawdb::WriteSnapshotRoot(db, H(0xd0));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  // In the same layer, account 3 is written as an empty value and slot 3 of account 2 is emptied.
  // Layer 0xa3 then destructs account 2.
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {H(1)}, {{H(1), V("again")}, {H(2), V("two")}, {H(3), {}}},
                           {{H(1), {{H(2), V("s2")}}}, {H(2), {{H(1), V("x")}, {H(3), {}}}}}));
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {}, {}));
  ASSERT_TRUE(tree->Update(H(0xa3), H(0xa2), {H(2)}, {{H(4), V("four")}}, {}));
  ASSERT_TRUE(tree->Journal(H(0xa3)));

  // The original tree stays alive, so every read below compares the live layers with the reloaded
  // ones.
  auto reopened = Tree::Load({}, db, nullptr, 1 << 20);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->DiskRoot(), H(0xd0));
  EXPECT_EQ(Peer::count(**reopened), 4u);
  for (uint8_t r : {0xa1, 0xa2, 0xa3}) {
    SCOPED_TRACE(int{r});
    auto want = tree->Snapshot(H(r));
    auto got = (*reopened)->Snapshot(H(r));
    ASSERT_TRUE(got);
    expectSameReads(*want, *got);
  }
  // Iteration yields only accounts 1 and 4. Account 2 was destructed and account 3 holds an empty
  // value, and neither appears.
  auto it = (*reopened)->AccountIterator(H(0xa3), {});
  ASSERT_TRUE(it) << it.error().Message();
  EXPECT_EQ(snaptest::Drain(**it, [](AccountIterator& i) { return i.Account(); }),
            (std::vector<std::pair<common::Hash, common::Bytes>>{{H(1), V("again")}, {H(4), V("four")}}));
  (*it)->Release();
}

// Each unusable journal makes Load fall back to the disk layer alone without returning an error.
TEST(Journal, UnusableJournalsAreDiscarded) {
  memorydb::Database db;
  rawdb::WriteSnapshotRoot(db, H(0xd0));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(1), V("one")}}, {}));
  ASSERT_TRUE(tree->Journal(H(0xa1)));
  const common::Bytes good = get(db, rawdb::snapshotJournalKey);

  struct Case {
    const char* name;
    common::Bytes journal;
  };
  common::Bytes versioned = good;
  // Byte 0 is the journal's version.
  versioned[0] = 0x01;
  common::Bytes otherBase = good;
  // Byte 2 is the first byte of the journalled disk root, after the version byte and the hash's
  // prefix byte.
  otherBase[2] ^= 0xff;
  common::Bytes longerKeys = good;
  // The extra byte starts another layer root whose 32 bytes never come.
  longerKeys.push_back(0xa0);
  // The layer again on top of itself: Update refuses a layer on its
  // parent's root, so no tree writes it.
  common::Bytes repeated = good;
  // Offset 34 is 1 version byte, 1 prefix byte and 32 root bytes. The copied tail is layer 0xa1,
  // appended a second time.
  repeated.insert(repeated.end(), good.begin() + 34, good.end());
  const Case cases[] = {
      {"another version", versioned},
      {"another disk root", otherBase},
      {"cut short", common::Bytes(good.begin(), good.end() - 3)},
      {"a trailing partial layer", longerKeys},
      {"a layer on its parent's root", repeated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawdb::WriteSnapshotJournal(db, c.journal);
    auto reopened = Tree::Load({}, db, nullptr, 1 << 20);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    EXPECT_EQ(Peer::count(**reopened), 1u) << "the disk layer alone";
    EXPECT_EQ((*reopened)->DiskRoot(), H(0xd0));
  }
  // The intact journal still restores both layers, showing the cases failed only because of their
  // changes.
  rawdb::WriteSnapshotJournal(db, good);
  EXPECT_EQ(Peer::count(**Tree::Load({}, db, nullptr, 1 << 20)), 2u);

  // Without a snapshot root, Load fails instead of building a tree.
  rawdb::DeleteSnapshotRoot(db);
  EXPECT_EQ(Tree::Load({}, db, nullptr, 1 << 20).error().Message(), "missing or corrupted snapshot");
}

TEST(Journal, ReopenedDiskLayerKeepsTheGenerationMarker) {
  memorydb::Database db;
  rawdb::WriteSnapshotRoot(db, H(0xd0));
  struct Case {
    const char* name;
    std::optional<common::Bytes> stored;  // the marker journalled; none: no record at all
    bool recorded;
    std::optional<common::Bytes> want;
  };
  const Case cases[] = {
      {"done", std::nullopt, true, std::nullopt},
      {"inside the accounts", H(0x50).Bytes(), true, H(0x50).Bytes()},
      {"just begun", common::Bytes{}, true, common::Bytes{}},
      {"no record trusts nothing", std::nullopt, false, common::Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is deleted in every case, so no case inherits the previous one's marker.
    rawdb::DeleteSnapshotGenerator(db);
    // journalProgress writes the record with the given marker, or none when the case expects no
    // record at all.
    if (c.recorded) journalProgress(db, c.stored, nullptr);
    auto tree = Tree::Load({}, db, nullptr, 1 << 20);
    ASSERT_TRUE(tree);
    auto disk = std::dynamic_pointer_cast<diskLayer>(Peer::layer(**tree, H(0xd0)));
    ASSERT_TRUE(disk);
    // Without any record, the marker is empty, so generation would start over from the beginning.
    EXPECT_EQ(disk->Marker(), c.want);
  }
}

TEST(Tree, DisableDropsEverythingAndMarksTheStore) {
  memorydb::Database db;
  auto disk = Disk(db, H(0xd0));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(1), V("one")}}, {}));
  auto diff = Peer::layer(*tree, H(0xa1));
  // The journal and root key are written first, so their deletion by Disable can be checked.
  ASSERT_TRUE(tree->Journal(H(0xa1)));
  rawdb::WriteSnapshotRoot(db, H(0xd0));

  tree->Disable();
  // Disable marks diff layers stale but only drops a complete disk layer.
  EXPECT_FALSE(disk->Stale()) << "a complete disk layer is only dropped";
  EXPECT_TRUE(diff->Stale());
  EXPECT_EQ(Peer::count(*tree), 0u);
  // The store is marked as disabled with the value "42", and all three snapshot records are
  // removed.
  EXPECT_EQ(get(db, "SnapshotDisabled"), V("42"));
  for (auto key : {rawdb::SnapshotRootKey, rawdb::snapshotJournalKey, rawdb::snapshotGeneratorKey}) {
    EXPECT_FALSE(has(db, key)) << key;
  }
  // Afterwards there is no disk root, so iteration and journalling fail as missing.
  EXPECT_EQ(tree->DiskRoot(), common::Hash{});
  EXPECT_EQ(tree->AccountIterator(H(0xa1), {}).error().Message(), "disk layer is missing");
  EXPECT_EQ(tree->Journal(H(0xa1)).error().Message(), fmt::format("snapshot [{:#x}] missing", H(0xa1)));
}

TEST(Tree, FailedFlushIsReturned) {
  testutil::TestStore db;
  auto disk = Disk(db, H(0xd0));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, disk);
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(1), V("one")}}, {}));
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {{H(2), V("two")}}, {}));
  // Every batch write fails from now on, so the first write of the flush already fails.
  db.FailBatchWritesAfter(0);
  auto r = tree->Cap(H(0xa2), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(testutil::ErrInjectedWrite));
  // The injected error is returned, wrapped in the flush's own message.
  EXPECT_TRUE(r.error().Message().starts_with("Failed to write leftover snapshot")) << r.error().Message();
  // The old disk layer is marked stale, and the new root key is never written.
  EXPECT_TRUE(disk->Stale()) << "the store may hold part of the flush";
  EXPECT_FALSE(has(db, rawdb::SnapshotRootKey));
  auto top = tree->Snapshot(H(0xa2));
  ASSERT_TRUE(top);
  // Account 5 is not in the top layer, so its lookup falls through to the stale layers below and
  // fails there.
  EXPECT_TRUE(top->AccountRLP(H(5)).error().Is(ErrSnapshotStale)) << "reads below the top go nowhere stale";
}

// Snapshots walks from the given root down toward the disk. The limit caps how many layers are
// returned, and nodisk leaves the disk layer out.
TEST(Tree, Lookups) {
  memorydb::Database db;
  auto tree = chain(db, 3);
  struct Case {
    const char* name;
    int limits;
    bool nodisk;
    std::vector<common::Hash> want;
  };
  const Case cases[] = {
      {"no limit", -1, false, {H(0xa3), H(0xa2), H(0xa1), H(0xd0)}},
      {"without the disk layer", -1, true, {H(0xa3), H(0xa2), H(0xa1)}},
      {"two", 2, false, {H(0xa3), H(0xa2)}},
      {"zero", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<common::Hash> got;
    // Layers come in order from the head down.
    for (const auto& l : tree->Snapshots(H(0xa3), c.limits, c.nodisk)) got.push_back(l->Root());
    EXPECT_EQ(got, c.want);
  }
  // An unknown root yields an empty list, not an error.
  EXPECT_TRUE(tree->Snapshots(H(0xee), -1, false).empty());
  EXPECT_EQ(tree->DiskRoot(), H(0xd0));
  auto [diffs, buf] = tree->Size();
  // Each of the three layers counts one 32-byte account hash plus its 4-byte value, such as
  // "acc1": 3 × 36 = 108.
  EXPECT_EQ(diffs, 3.0 * (32 + 4));
  EXPECT_EQ(buf, 0);
}

}  // namespace
}  // namespace quenbar::snapshot
