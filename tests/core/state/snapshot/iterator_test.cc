// Iteration over the layers: single layers, the merged walk with shadowing
// and deletions from any seek position (checked against a model and the
// trie), destructed storage, staleness, the holdable iterator.
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/rawdb/schema.h"
#include "snaptest.h"
#include "trie/iterator.h"
#include "trie/trie.h"

namespace quenbar::snapshot {
namespace {

using snaptest::Disk;
using snaptest::H;
using snaptest::V;
using Entries = std::vector<std::pair<common::Hash, common::Bytes>>;

// Everything a merged iterator yields; fails the test when it cannot be made
// or ends on an error.
template <class It, class Get>
Entries all(Result<std::unique_ptr<It>> it, Get get) {
  // Fails the test when the iterator could not be made and returns no entries, so the caller's
  // comparison fails as well.
  EXPECT_TRUE(it) << it.error().Message();
  if (!it) return {};
  auto out = snaptest::Drain(**it, get);
  // Checked only after draining: a walk that stopped early on an error must fail here, not pass as
  // a short list.
  EXPECT_TRUE((*it)->Error());
  (*it)->Release();
  return out;
}

// Walks the merged accounts of the layer at `root` from `seek` and collects each hash with its
// slim value.
Entries accounts(Tree& tree, const common::Hash& root, const common::Hash& seek) {
  return all(tree.AccountIterator(root, seek), [](AccountIterator& i) { return i.Account(); });
}

// Same walk over one account's storage; `seek` defaults to a value-initialized hash.
Entries slots(Tree& tree, const common::Hash& root, const common::Hash& account, const common::Hash& seek = {}) {
  return all(tree.StorageIterator(root, account, seek), [](StorageIterator& i) { return i.Slot(); });
}

// disk: 1 2 3 5 ; L1: 2 deleted (destruct), 4 new, 5 changed ; L2: 3 stored
// empty (deleted), 5 changed again, 6 new ; L3: 2 re-created.
std::shared_ptr<Tree> layered(memorydb::Database& db) {
  // The disk holds accounts 1, 2, 3 and 5 under the account prefix; the tree's bottom layer is
  // that disk at root H(0xd0).
  for (uint8_t a : {1, 2, 3, 5}) rawdb::WriteAccountSnapshot(db, H(a), V("disk" + std::to_string(a)));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  EXPECT_TRUE(tree->Update(H(0xa1), H(0xd0), {H(2)}, {{H(4), V("l1-4")}, {H(5), V("l1-5")}}, {}));
  // The empty value for account 3 is a deletion that must hide the disk entry from L2 upwards.
  EXPECT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {{H(3), {}}, {H(5), V("l2-5")}, {H(6), V("l2-6")}}, {}));
  EXPECT_TRUE(tree->Update(H(0xa3), H(0xa2), {}, {{H(2), V("l3-2")}}, {}));
  return tree;
}

TEST(MergedIterator, NewestValueOnceDeletionsSkippedFromAnySeek) {
  memorydb::Database db;
  auto tree = layered(db);
  // For each key the value of the topmost layer that touches it; 3 is gone and 2 is back only
  // through L3.
  const Entries all = {{H(1), V("disk1")}, {H(2), V("l3-2")}, {H(4), V("l1-4")}, {H(5), V("l2-5")}, {H(6), V("l2-6")}};
  EXPECT_EQ(accounts(*tree, H(0xa3), {}), all);
  // One layer lower, account 2 is still deleted.
  EXPECT_EQ(accounts(*tree, H(0xa2), {}),
            (Entries{{H(1), V("disk1")}, {H(4), V("l1-4")}, {H(5), V("l2-5")}, {H(6), V("l2-6")}}));

  struct Case {
    const char* name;
    common::Hash seek;
    size_t from;  // index into `all`
  };
  // With `all` holding 1, 2, 4, 5, 6, index 2 is account 4: at 0xa3 account 3 is deleted, so a
  // seek on it also starts at 4.
  const Case cases[] = {
      {"seek on a key includes it", H(4), 2},
      {"seek between keys starts at the greater", H(3, 7), 2},
      {"seek on a deleted key", H(3), 2},
      {"seek beyond the last key", H(6, 1), all.size()},
      {"seek before everything", H(0, 9), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accounts(*tree, H(0xa3), c.seek), Entries(all.begin() + static_cast<ptrdiff_t>(c.from), all.end()));
  }
  // An unknown root is an error whose message holds the root in hex.
  EXPECT_EQ(tree->AccountIterator(H(0xee), {}).error().Message(), fmt::format("unknown snapshot: {:x}", H(0xee)));
}

TEST(MergedIterator, DeletionsOnlyYieldNothing) {
  memorydb::Database db;
  rawdb::WriteAccountSnapshot(db, H(1), V("one"));
  rawdb::WriteAccountSnapshot(db, H(2), V("two"));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  // Destructing account 1 in L1 hides its disk entry, so the walk must start past a deleted first
  // key.
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {H(1)}, {}, {}));
  EXPECT_EQ(accounts(*tree, H(0xa1), {}), (Entries{{H(2), V("two")}})) << "the first entry was a deletion";
  // With 1 destructed and 2 deleted by an empty value, every key is hidden.
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {{H(2), {}}}, {}));
  EXPECT_TRUE(accounts(*tree, H(0xa2), {}).empty());
}

TEST(MergedIterator, StorageOfADestructedAccountStartsAtTheDestruction) {
  memorydb::Database db;
  // Account 9 has slots 1, 2 and 3 on disk.
  for (uint8_t s : {1, 2, 3}) rawdb::WriteStorageSnapshot(db, H(9), H(s), V("disk"));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {}, {{H(9), {{H(4), V("l1")}}}}));
  // Destructed in L2, which also holds a slot written after re-creation.
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {H(9)}, {{H(9), V("acc")}}, {{H(9), {{H(2), V("l2")}}}}));
  ASSERT_TRUE(tree->Update(H(0xa3), H(0xa2), {}, {}, {{H(9), {{H(5), V("l3")}, {H(2), {}}}}}));
  // The destruction in L2 hides L1's slot 4 and every disk slot, so only the slot written after it
  // remains.
  EXPECT_EQ(slots(*tree, H(0xa2), H(9)), (Entries{{H(2), V("l2")}}));
  EXPECT_EQ(slots(*tree, H(0xa3), H(9)), (Entries{{H(5), V("l3")}})) << "the re-created slot was deleted above";
  // Below the destruction the disk slots merge with L1's slot 4.
  EXPECT_EQ(slots(*tree, H(0xa1), H(9)),
            (Entries{{H(1), V("disk")}, {H(2), V("disk")}, {H(3), V("disk")}, {H(4), V("l1")}}));
  // A seek just past slot 2 starts at slot 3.
  EXPECT_EQ(slots(*tree, H(0xa1), H(9), H(2, 1)), (Entries{{H(3), V("disk")}, {H(4), V("l1")}}));
}

TEST(MergedIterator, StaleLayerStopsTheWalk) {
  memorydb::Database db;
  for (uint8_t a = 1; a <= 6; ++a) rawdb::WriteAccountSnapshot(db, H(a), V("disk"));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(2), V("l1")}, {H(5), V("l1")}}, {}));
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {{H(3), V("l2")}}, {}));
  ASSERT_TRUE(tree->Update(H(0xa3), H(0xa2), {}, {{H(4), V("l3")}}, {}));
  // This iterator spans L2, L1 and the disk.
  auto it = *tree->AccountIterator(H(0xa2), {});
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Hash(), H(1));
  // Merging 0xa2 into 0xa1 makes 0xa1 stale under the iterator.
  ASSERT_TRUE(tree->Cap(H(0xa3), 1));
  // Next returns false once it meets the stale layer; the loop only has to run it to the end.
  while (it->Next()) {
  }
  ASSERT_FALSE(it->Error());
  // The stop is reported as staleness, not as a normal end.
  EXPECT_TRUE(it->Error().error().Is(ErrSnapshotStale));
  it->Release();
}

// The merged walk against a model of the layers and against the trie built
// from the model: random layers with writes, deletions and destructions.
TEST(MergedIterator, MatchesTheModelAndTheTrie) {
  // A fixed seed makes the random layers the same on every run.
  std::mt19937 rng(5);
  memorydb::Database db;
  std::map<common::Hash, common::Bytes> model;
  auto randomHash = [&rng] {
    common::Hash h;
    // About a quarter of the bytes are zero, which puts zero bytes into the keys the disk seek has
    // to handle.
    for (auto& b : h.b) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());  // some trailing zeros
    return h;
  };
  std::vector<common::Hash> keys(300);
  for (auto& k : keys) k = randomHash();
  // The first 150 keys start on disk, the rest can appear only through layers.
  for (int i = 0; i < 150; ++i) {
    common::Bytes v = V("d" + std::to_string(i));
    rawdb::WriteAccountSnapshot(db, keys[static_cast<size_t>(i)], v);
    model[keys[static_cast<size_t>(i)]] = v;
  }
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  common::Hash parent = H(0xd0);
  // Six layers of 40 random operations each, over roots 0xa1 to 0xa6.
  for (int layer = 1; layer <= 6; ++layer) {
    DestructSet destructs;
    AccountData data;
    for (int n = 0; n < 40; ++n) {
      const common::Hash& k = keys[rng() % keys.size()];
      switch (rng() % 3) {
        case 0:
          destructs.insert(k);
          // Drops a write to the same key earlier in this layer, so the layer's data and the model
          // agree that the key is gone.
          data.erase(k);
          model.erase(k);
          break;
        case 1:
          // An empty value is a deletion.
          data[k] = {};
          model.erase(k);
          break;
        default:
          data[k] = V(fmt::format("l{}-{}", layer, n));
          model[k] = data[k];
      }
    }
    common::Hash root = H(static_cast<uint8_t>(0xa0 + layer));
    ASSERT_TRUE(tree->Update(root, parent, std::move(destructs), std::move(data), {}));
    parent = root;
  }
  Entries want(model.begin(), model.end());
  // Each seek is an existing key, so the walk must start at that key and yield the model's tail
  // from there.
  for (size_t from : {size_t{0}, size_t{1}, want.size() / 2, want.size() - 1}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(accounts(*tree, parent, want[from].first), Entries(want.begin() + static_cast<ptrdiff_t>(from), want.end()));
  }

  // The trie's leaf iterator yields keys in ascending order, which the merged walk must match
  // entry for entry.
  trie::Trie t = trie::Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : model) ASSERT_TRUE(t.Update(k.View(), v));
  auto nodes = t.NodeIterator({});
  ASSERT_TRUE(nodes);
  auto leaves = trie::NewIterator(std::move(*nodes));
  Entries viaTrie;
  while (leaves.Next()) viaTrie.emplace_back(common::BytesToHash(leaves.Key), leaves.Value);
  EXPECT_EQ(accounts(*tree, parent, {}), viaTrie);
}

TEST(LayerIterators, DiskSeekDropsTrailingZerosAndSkipsOtherKeyLengths) {
  memorydb::Database db;
  // Keys that are not full account keys; the disk iterator must skip them.
  ASSERT_TRUE(db.Put(common::Bytes{'a', 0x12}, V("short")));
  ASSERT_TRUE(db.Put(common::Bytes{'a', 0x12, 0x00, 0x01}, V("short too")));
  rawdb::WriteAccountSnapshot(db, H(0x12, 1), V("x"));
  // An account before the seek position that must not be yielded.
  rawdb::WriteAccountSnapshot(db, H(0x11), V("before"));
  auto disk = Disk(db, H(0xd0));
  // From H(0x12) only H(0x12, 1) may come out: the earlier account is excluded and the short keys
  // are skipped.
  auto it = disk->AccountIterator(H(0x12));
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Hash(), H(0x12, 1));
  EXPECT_EQ(*it->Value(), V("x"));
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Next()) << "stays exhausted";
  // Running out is not an error.
  EXPECT_TRUE(it->Error());
}

TEST(LayerIterators, DiffIteratorOfAStaleLayerFails) {
  memorydb::Database db;
  auto disk = Disk(db, H(0xd0));
  auto a = disk->Update(H(0xa1), {}, {{H(1), V("1")}, {H(2), V("2")}}, {});
  auto b = a->Update(H(0xa2), {}, {}, {});
  auto it = a->AccountIterator({});
  ASSERT_TRUE(it->Next());
  (void)b->flatten();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().error().Is(ErrSnapshotStale));
  // Calling Next again after the failure ends the process with code 2 and this message.
  EXPECT_EXIT((void)it->Next(), testing::ExitedWithCode(2), "called Next of failed iterator: snapshot stale");
}

TEST(LayerIterators, HoldableIteratorServesTheHeldElementAgain) {
  memorydb::Database db;
  for (char k : {'a', 'b', 'c'}) ASSERT_TRUE(db.Put(common::Bytes{static_cast<uint8_t>(k)}, V(std::string(1, k))));
  holdableIterator it(db.NewIterator({}, {}));
  auto copy = [](std::optional<common::BytesView> v) { return common::Bytes(v->begin(), v->end()); };
  // With no current element, Hold has nothing to keep, so the next Next still yields 'a'.
  it.Hold();  // nothing current yet: nothing held
  ASSERT_TRUE(it.Next());
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(copy(it.Key()), V("b"));
  // Holding 'b' makes the next Next serve 'b' again, key and value, before the walk goes on to
  // 'c'.
  it.Hold();
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(copy(it.Key()), V("b"));
  EXPECT_EQ(copy(it.Value()), V("b"));
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(copy(it.Key()), V("c"));
  EXPECT_FALSE(it.Next());
  it.Release();
}

TEST(MergedIterator, DebugListsPriorityAndFirstHashByte) {
  memorydb::Database db;
  rawdb::WriteAccountSnapshot(db, H(7), V("seven"));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  ASSERT_TRUE(tree->Update(H(0xa1), H(0xd0), {}, {{H(5), V("five")}}, {}));
  ASSERT_TRUE(tree->Update(H(0xa2), H(0xa1), {}, {}, {}));
  auto it = fastIterator::New(*tree, H(0xa2), {}, {}, true);
  ASSERT_TRUE(it);
  testing::internal::CaptureStdout();
  (*it)->Debug();
  // One entry per sub-iterator, ordered by current hash: L1 at account 5 with priority 1, then the
  // disk at account 7 with priority 2.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[p=1 v=5] [p=2 v=7] \n");
  (*it)->Release();
}

// Readers walk and read the layers while a writer adds, caps and journals.
TEST(MergedIterator, ConcurrentReadersWhileLayersChange) {
  memorydb::Database db;
  for (uint8_t a = 1; a <= 50; ++a) rawdb::WriteAccountSnapshot(db, H(a), V("disk"));
  auto tree = std::make_shared<Tree>(Config{}, db, nullptr, Disk(db, H(0xd0)));
  // The first byte of the newest root; readers rebuild the root from it with H.
  std::atomic<int> head{0xd0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        common::Hash root = H(static_cast<uint8_t>(head.load()));
        auto it = tree->AccountIterator(root, {});
        if (it) {
          while ((*it)->Next()) {
          }
          auto err = (*it)->Error();
          // A walk may end cleanly or on staleness, because the writer's caps flatten layers under
          // a running reader.
          EXPECT_TRUE(err || err.error().Is(ErrSnapshotStale)) << err.error().Message();
          (*it)->Release();
        }
        // The root may already be gone; a layer that is found may still turn stale during the
        // read.
        if (auto layer = tree->Snapshot(root)) {
          auto v = layer->AccountRLP(H(7));
          EXPECT_TRUE(v || v.error().Is(ErrSnapshotStale));
        }
      }
    });
  }
  common::Hash parent = H(0xd0);
  for (int i = 1; i <= 60; ++i) {
    common::Hash root = H(static_cast<uint8_t>(i == 0xd0 ? 0xd1 : i + 0x60));
    // Each layer destructs one account and writes another, so successive layers shadow and delete
    // disk entries.
    ASSERT_TRUE(tree->Update(root, parent, {H(static_cast<uint8_t>(i % 50 + 1))},
                             {{H(static_cast<uint8_t>((i * 7) % 50 + 1)), V(std::to_string(i))}}, {}));
    // Published only after Update returns, so readers ask for a root the tree has already added.
    head = root[0];
    // Keeps at most four diff layers, so older layers keep merging downward while the readers run.
    ASSERT_TRUE(tree->Cap(root, 4));
    if (i % 10 == 0) {
      ASSERT_TRUE(tree->Journal(root));
    }
    parent = root;
  }
  // Flattens every remaining diff layer into the disk while the readers are still running; the
  // readers stop only afterwards.
  ASSERT_TRUE(tree->Cap(parent, 0));
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace quenbar::snapshot
