#include "trie/trie.h"

#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "metrics/metrics.h"
#include "testutil/testutil.h"
#include "trie/encoding.h"
#include "trie/memnodes.h"

namespace quenbar::trie {
namespace {

using common::Bytes;
using testing::MemNodes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The root of a fresh trie holding exactly `kv`, hashed on one thread.
common::Hash ReferenceRoot(const testutil::BytesMap& kv) {
  Trie t = Trie::NewEmpty(nullptr);
  int n = 0;
  for (const auto& [k, v] : kv) {
    EXPECT_TRUE(t.Update(k, v));
    if (++n % 50 == 0) (void)t.Hash();  // keep every hash below the parallel threshold
  }
  return t.Hash();
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A trie of n random 32-byte keys with values of value_len bytes.
Trie RandomTrie(database::Database* db, std::mt19937& rng, int n, size_t value_len,
                std::vector<Bytes>* keys = nullptr) {
  Trie t = Trie::NewEmpty(db);
  for (int i = 0; i < n; ++i) {
    Bytes k = RandomBytes(rng, 32);
    EXPECT_TRUE(t.Update(k, RandomBytes(rng, value_len)));
    if (keys != nullptr) keys->push_back(std::move(k));
  }
  return t;
}

// Commits `t`, stores the nodes in `db` and reopens the trie at the new root.
Trie CommitAndReopen(Trie& t, MemNodes& db, const common::Hash& owner = {}, const common::Hash& state = {}) {
  auto c = t.Commit(false);
  EXPECT_TRUE(c);
  db.Apply(c->nodes.get());
  ID id = owner.IsZero() ? TrieID(c->root) : StorageTrieID(state, owner, c->root);
  auto reopened = Trie::New(id, &db);
  EXPECT_TRUE(reopened) << reopened.error().Message();
  return std::move(*reopened);
}

// A stored node that does not decode is a damaged store, not a broken
// invariant of the program: opening or reading through it fails with the
// decoder's error, and the process goes on.
TEST(Trie, DamagedStoredNodeIsAnError) {
  MemNodes db;
  Trie t = Trie::NewEmpty(&db);
  ASSERT_TRUE(t.Update(B("key"), B("a value of some length, stored on its own")));
  ASSERT_TRUE(t.Update(B("kez"), B("another value long enough to be a node")));
  Trie stored = CommitAndReopen(t, db);
  const common::Hash root = stored.Hash();
  db.Put(root, testutil::Hex("c3010203"));
  auto reopened = Trie::New(TrieID(root), &db);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().Message(), "invalid number of list elements: 3");
}

TEST(Trie, SyncGaugesAreRegisteredAtStart) {
  for (const char* name : {"trie/sync/delete", "trie/sync/lookup", "trie/sync/nodes/account",
                           "trie/sync/nodes/storage", "trie/sync/codes"}) {
    auto m = metrics::DefaultRegistry().Get(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_NE(dynamic_cast<metrics::Gauge*>(m.get()), nullptr) << name;
  }
}

TEST(Trie, EmptyTrie) {
  for (const common::Hash& root : {common::Hash{}, types::EmptyRootHash}) {
    auto t = Trie::New(TrieID(root), nullptr);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->Root());
    EXPECT_EQ(t->Hash(), types::EmptyRootHash);
    EXPECT_EQ(t->Unhashed(), 0);
    auto v = t->Get(B("any"));
    ASSERT_TRUE(v);
    EXPECT_FALSE(*v);
    auto c = t->Commit(true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->root, types::EmptyRootHash);
    EXPECT_EQ(c->nodes, nullptr);
  }
  // Hashing an empty trie does not reset the change count.
  Trie t = Trie::NewEmpty(nullptr);
  ASSERT_TRUE(t.Delete(B("k")));
  (void)t.Hash();
  EXPECT_EQ(t.Unhashed(), 1);
}

TEST(Trie, SmallRootIsStillHashed) {
  Trie t = Trie::NewEmpty(nullptr);
  ASSERT_TRUE(t.Update(B("a"), B("b")));
  // Leaf [compact key 20 61, value 62]: five bytes, hashed because it is the root.
  EXPECT_EQ(t.Hash(), crypto::Keccak256Hash(testutil::Hex("c482206162")));
  EXPECT_NE(CachedHash(t.Root().get()), nullptr);
}

TEST(Trie, KnownRoots) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> kv;  // empty value: delete
    const char* root;
  };
  const Case cases[] = {
      {"dogs", {{"doe", "reindeer"}, {"dog", "puppy"}, {"dogglesworth", "cat"}},
       "8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3"},
      {"puppy with deletions",
       {{"do", "verb"}, {"ether", "wookiedoo"}, {"horse", "stallion"}, {"shaman", "horse"}, {"doge", "coin"},
        {"ether", ""}, {"dog", "puppy"}, {"shaman", ""}},
       "5991bb8c6514148a29db676a14ac506cd2cd5775ace63c30a4fe457715e9ac84"},
      {"foo", {{"foo", "bar"}, {"food", "bass"}}, "17beaa1648bafa633cda809c90c04af50fc8aed3cb40d16efbddee6fdf63c4c3"},
  };
  for (const auto& c : cases) {
    Trie t = Trie::NewEmpty(nullptr);
    for (const auto& [k, v] : c.kv) ASSERT_TRUE(t.Update(B(k), B(v))) << c.name;
    EXPECT_EQ(t.Hash(), common::HexToHash(c.root)) << c.name;
  }
}

TEST(Trie, ShapeAfterInsertAndDelete) {
  Trie t = Trie::NewEmpty(nullptr);
  ASSERT_TRUE(t.Update(testutil::Hex("12"), B("x")));
  const auto* root = As<ShortNode>(t.Root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Bytes(root->Key().begin(), root->Key().end()), (Bytes{1, 2, 16}));

  ASSERT_TRUE(t.Update(testutil::Hex("13"), B("y")));
  root = As<ShortNode>(t.Root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Bytes(root->Key().begin(), root->Key().end()), (Bytes{1}));
  const auto* branch = As<FullNode>(root->val);
  ASSERT_NE(branch, nullptr);
  for (int i : {2, 3}) {
    const auto* leaf = As<ShortNode>(branch->children[i]);
    ASSERT_NE(leaf, nullptr) << i;
    EXPECT_EQ(Bytes(leaf->Key().begin(), leaf->Key().end()), (Bytes{16}));
  }

  ASSERT_TRUE(t.Delete(testutil::Hex("13")));
  root = As<ShortNode>(t.Root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Bytes(root->Key().begin(), root->Key().end()), (Bytes{1, 2, 16}));
  EXPECT_EQ(t.Unhashed(), 3);
}

TEST(Trie, NoOpChangesKeepTheRootButCount) {
  Trie t = Trie::NewEmpty(nullptr);
  ASSERT_TRUE(t.Update(B("key1"), B("value1")));
  ASSERT_TRUE(t.Update(B("key2"), B("value2")));
  common::Hash before = t.Hash();
  const Node* root = t.Root().get();
  ASSERT_TRUE(t.Update(B("key1"), B("value1")));  // same value
  ASSERT_TRUE(t.Delete(B("key3")));               // absent key
  ASSERT_TRUE(t.Delete(B("ke")));                 // prefix of present keys
  EXPECT_EQ(t.Root().get(), root);
  EXPECT_EQ(t.Unhashed(), 3);
  EXPECT_EQ(t.Hash(), before);
  // An empty value deletes.
  ASSERT_TRUE(t.Update(B("key2"), {}));
  auto v = t.Get(B("key2"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  EXPECT_EQ(t.Hash(), ReferenceRoot({{B("key1"), B("value1")}}));
}

// Random changes on a trie and its copies, each checked against a fresh trie
// holding the same pairs: copies share nodes, and changes to one (in place
// where it owns them alone) never show in another.
TEST(Trie, CopiesAreIndependent) {
  std::mt19937 rng(42);
  std::vector<Bytes> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(RandomBytes(rng, 1 + rng() % 6));
  struct Subject {
    Trie trie;
    testutil::BytesMap kv;
  };
  std::vector<Subject> subjects;
  subjects.push_back({Trie::NewEmpty(nullptr), {}});
  for (int round = 0; round < 6; ++round) {
    for (auto& s : subjects) {
      for (int op = 0; op < 150; ++op) {
        const Bytes& k = keys[rng() % keys.size()];
        if (rng() % 4 == 0) {
          ASSERT_TRUE(s.trie.Delete(k));
          s.kv.erase(k);
        } else {
          Bytes v = RandomBytes(rng, 1 + rng() % 40);
          ASSERT_TRUE(s.trie.Update(k, v));
          s.kv[k] = v;
        }
      }
      if (rng() % 2 == 0) (void)s.trie.Hash();
    }
    // Copy one subject (hashed or not) and keep both.
    Subject& src = subjects[rng() % subjects.size()];
    subjects.push_back({src.trie.Copy(), src.kv});
  }
  for (auto& s : subjects) {
    for (const auto& [k, v] : s.kv) {
      auto got = s.trie.Get(k);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, v);
    }
    EXPECT_EQ(s.trie.Hash(), ReferenceRoot(s.kv));
  }
}

TEST(Trie, ParallelAndSerialHashAgree) {
  std::mt19937 rng(3);
  struct Case {
    const char* name;
    int changes;
    Bytes prefix;  // shared by every key: makes the root an extension
  };
  const Case cases[] = {
      {"99 changes", 99, {}},
      {"100 changes", 100, {}},
      {"1000 changes", 1000, {}},
      {"100 changes below a root extension", 100, testutil::Hex("abcd")},
  };
  for (const auto& c : cases) {
    Trie t = Trie::NewEmpty(nullptr);
    testutil::BytesMap kv;
    for (int i = 0; i < c.changes; ++i) {
      Bytes k = c.prefix;
      Bytes rest = RandomBytes(rng, 32);
      k.insert(k.end(), rest.begin(), rest.end());
      Bytes v = RandomBytes(rng, 70);
      ASSERT_TRUE(t.Update(k, v));
      kv[k] = v;
    }
    EXPECT_EQ(t.Unhashed(), c.changes);
    EXPECT_EQ(t.Hash(), ReferenceRoot(kv)) << c.name;
    EXPECT_EQ(t.Unhashed(), 0) << c.name;
  }
  // A root branch with one occupied child slot and a value: fifteen workers
  // find nothing to do.
  Trie t = Trie::NewEmpty(nullptr);
  testutil::BytesMap kv;
  for (int i = 0; i < 120; ++i) {
    Bytes k = {0x70, static_cast<uint8_t>(i)};
    ASSERT_TRUE(t.Update(k, B("value")));
    kv[k] = B("value");
  }
  ASSERT_TRUE(t.Update({}, B("root value")));
  kv[{}] = B("root value");
  EXPECT_EQ(t.Hash(), ReferenceRoot(kv));
}

// Copies of one hashed trie changed and hashed on several threads at once,
// each fanning out to the worker pool: shared nodes are only read, and
// every copy ends at the root of its own pairs.
TEST(Trie, ParallelCopiesOnThreads) {
  std::mt19937 rng(21);
  Trie base = Trie::NewEmpty(nullptr);
  testutil::BytesMap base_kv;
  for (int i = 0; i < 2000; ++i) {
    Bytes k = RandomBytes(rng, 32), v = RandomBytes(rng, 40);
    ASSERT_TRUE(base.Update(k, v));
    base_kv[k] = v;
  }
  (void)base.Hash();
  constexpr int kThreads = 4;
  std::vector<Trie> copies;
  std::vector<testutil::BytesMap> kvs(kThreads, base_kv);
  std::vector<std::vector<std::pair<Bytes, Bytes>>> changes(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    copies.push_back(base.Copy());
    for (int i = 0; i < 300; ++i) {
      auto it = std::next(base_kv.begin(), static_cast<long>(rng() % base_kv.size()));
      Bytes k = i % 3 == 0 ? it->first : RandomBytes(rng, 32);
      Bytes v = i % 5 == 0 ? Bytes{} : RandomBytes(rng, 40);
      changes[t].emplace_back(k, v);
      if (v.empty()) kvs[t].erase(k);
      else kvs[t][k] = v;
    }
  }
  std::vector<common::Hash> roots(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& [k, v] : changes[t]) (void)copies[t].Update(k, v);
      roots[t] = copies[t].Hash();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(roots[t], ReferenceRoot(kvs[t])) << t;
  EXPECT_EQ(base.Hash(), ReferenceRoot(base_kv));
}

TEST(Trie, CommitReopenAndChange) {
  MemNodes db;
  std::mt19937 rng(11);
  testutil::BytesMap kv;
  Trie t = Trie::NewEmpty(&db);
  for (int i = 0; i < 500; ++i) {
    Bytes k = RandomBytes(rng, 32), v = RandomBytes(rng, 1 + rng() % 80);
    ASSERT_TRUE(t.Update(k, v));
    kv[k] = v;
  }
  common::Hash root = t.Hash();
  Trie r = CommitAndReopen(t, db);
  EXPECT_EQ(r.Hash(), root);
  for (const auto& [k, v] : kv) {
    auto got = r.Get(k);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(*got, v);
  }
  // Change a third of the keys, add new ones, delete some.
  int i = 0;
  for (auto it = kv.begin(); it != kv.end(); ++i) {
    if (i % 3 == 0) {
      ASSERT_TRUE(r.Delete(it->first));
      it = kv.erase(it);
      continue;
    }
    if (i % 3 == 1) {
      it->second = RandomBytes(rng, 10);
      ASSERT_TRUE(r.Update(it->first, it->second));
    }
    ++it;
  }
  for (int j = 0; j < 50; ++j) {
    Bytes k = RandomBytes(rng, 32), v = RandomBytes(rng, 3);
    ASSERT_TRUE(r.Update(k, v));
    kv[k] = v;
  }
  Trie again = CommitAndReopen(r, db);
  EXPECT_EQ(again.Hash(), ReferenceRoot(kv));
  for (const auto& [k, v] : kv) {
    auto got = again.Get(k);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, v);
  }
}

// A commit lets go of the nodes its trie holds alone as it writes them, and
// gives their memory back as it goes. Nodes a copy shares must survive it:
// the copy below shares every subtree the committed trie did not change
// after the copy was taken. The trie is large enough for the commit to give
// memory back several times, and the node set must be the one a trie of the
// same pairs that shares nothing records.
TEST(Trie, CommitLeavesSharedNodesToCopies) {
  std::mt19937 rng(35);
  testutil::BytesMap kv;
  Trie t = Trie::NewEmpty(nullptr);
  for (int i = 0; i < 40000; ++i) {
    Bytes k = RandomBytes(rng, 32), v = RandomBytes(rng, 1 + rng() % 60);
    ASSERT_TRUE(t.Update(k, v));
    kv[k] = v;
  }
  (void)t.Hash();
  Trie copy = t.Copy();
  const testutil::BytesMap copyKv = kv;
  // Changes to every sixteenth subtree of the root, so that the committed
  // trie owns those paths alone and shares the rest with the copy.
  for (auto& [k, v] : kv) {
    if (k[0] % 16 != 0) continue;
    v = RandomBytes(rng, 5);
    ASSERT_TRUE(t.Update(k, v));
  }
  Trie fresh = Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : kv) ASSERT_TRUE(fresh.Update(k, v));

  auto committed = t.Commit(true);
  auto reference = fresh.Commit(true);
  ASSERT_TRUE(committed && reference);
  EXPECT_EQ(committed->root, ReferenceRoot(kv));
  EXPECT_EQ(committed->root, reference->root);
  // Nothing was committed before: every node is recorded, shared or not.
  std::map<std::string, Bytes> got, want;
  committed->nodes->ForEachViewWithOrder([&](std::string_view path, const common::Hash&, common::BytesView blob) {
    got.emplace(std::string(path), Bytes(blob.begin(), blob.end()));
  });
  reference->nodes->ForEachViewWithOrder([&](std::string_view path, const common::Hash&, common::BytesView blob) {
    want.emplace(std::string(path), Bytes(blob.begin(), blob.end()));
  });
  EXPECT_GT(got.size(), 40000u);
  EXPECT_TRUE(got == want);
  // The copy reads and hashes as before.
  for (const auto& [k, v] : copyKv) {
    auto value = copy.Get(k);
    ASSERT_TRUE(value);
    ASSERT_EQ(*value, v);
  }
  EXPECT_EQ(copy.Hash(), ReferenceRoot(copyKv));
}

TEST(Trie, CommitRecordsOnlyTheChangedPath) {
  MemNodes db;
  std::mt19937 rng(5);
  std::vector<Bytes> keys;
  Trie t = RandomTrie(&db, rng, 300, 40, &keys);
  Trie r = CommitAndReopen(t, db);
  ASSERT_TRUE(r.Update(keys[7], B("changed value that is long enough to be stored")));
  auto c = r.Commit(false);
  ASSERT_TRUE(c);
  ASSERT_NE(c->nodes, nullptr);
  Bytes hex = KeybytesToHex(keys[7]);
  // Every recorded path is a prefix of the changed key's path.
  for (const auto& [path, node] : c->nodes->Nodes) {
    EXPECT_FALSE(node.IsDeleted());
    EXPECT_EQ(common::AsText(common::BytesView(hex).first(path.size())), path);
    EXPECT_EQ(crypto::Keccak256Hash(node.Blob), node.Hash);
  }
  EXPECT_TRUE(c->nodes->Nodes.contains(""));
  EXPECT_GE(c->nodes->Nodes.size(), 2u);
  EXPECT_EQ(c->nodes->Size(), std::make_pair(static_cast<int>(c->nodes->Nodes.size()), 0));
}

// Paths as text: each nibble one byte.
std::string P(std::initializer_list<int> nibbles) {
  std::string s;
  for (int n : nibbles) s.push_back(static_cast<char>(n));
  return s;
}

// path -> deleted?, for comparing node sets.
std::map<std::string, bool> Shape(const trienode::NodeSet& set) {
  std::map<std::string, bool> out;
  for (const auto& [path, node] : set.Nodes) out[path] = node.IsDeleted();
  return out;
}

TEST(Trie, DeletionMarkers) {
  MemNodes db;
  // Under (1) and (2): branches over stored leaves (40-byte values). Under
  // (3): a stored branch over two embedded leaves (15-byte values).
  Trie t = Trie::NewEmpty(&db);
  Bytes stored(40, 0x5a), small(15, 0x5b);
  for (const char* k : {"1100", "1200", "2100", "2200"}) ASSERT_TRUE(t.Update(testutil::Hex(k), stored));
  for (const char* k : {"3100", "3200"}) ASSERT_TRUE(t.Update(testutil::Hex(k), small));
  Trie r = CommitAndReopen(t, db);

  // 0x2200: the leaf loaded at (2,2) goes; the branch at (2) keeps one child,
  // loaded from (2,1) and merged up into a stored leaf at (2).
  ASSERT_TRUE(r.Delete(testutil::Hex("2200")));
  // 0x3200: the branch loaded at (3) reduces to a leaf small enough to be
  // embedded in the root; its embedded leaves were never stored.
  ASSERT_TRUE(r.Delete(testutil::Hex("3200")));
  auto c = r.Commit(false);
  ASSERT_TRUE(c);
  ASSERT_NE(c->nodes, nullptr);
  std::map<std::string, bool> want = {
      {P({}), false}, {P({2}), false}, {P({2, 1}), true}, {P({2, 2}), true}, {P({3}), true}};
  EXPECT_EQ(Shape(*c->nodes), want);
  EXPECT_EQ(c->nodes->Size(), std::make_pair(2, 3));

  // Deleting every key left: the empty root, and a marker for each removed
  // node that was loaded; the leaf embedded at (3) gets none.
  db.Apply(c->nodes.get());
  Trie all = std::move(*Trie::New(TrieID(c->root), &db));
  for (const char* k : {"1100", "1200", "2100", "3100"}) ASSERT_TRUE(all.Delete(testutil::Hex(k)));
  auto gone = all.Commit(false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->root, types::EmptyRootHash);
  ASSERT_NE(gone->nodes, nullptr);
  want = {{P({}), true}, {P({1}), true}, {P({1, 1}), true}, {P({1, 2}), true}, {P({2}), true}};
  EXPECT_EQ(Shape(*gone->nodes), want);

  // A trie that only created nodes since it was opened has nothing to delete.
  Trie fresh = Trie::NewEmpty(&db);
  ASSERT_TRUE(fresh.Update(B("k1"), stored));
  ASSERT_TRUE(fresh.Update(B("k2"), stored));
  ASSERT_TRUE(fresh.Delete(B("k1")));
  ASSERT_TRUE(fresh.Delete(B("k2")));
  auto none = fresh.Commit(false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->nodes, nullptr);
}

TEST(Trie, TracerCancelsCreationsAndRemovals) {
  MemNodes db;
  Trie t = Trie::NewEmpty(&db);
  ASSERT_TRUE(t.Update(testutil::Hex("1100"), Bytes(40, 1)));
  ASSERT_TRUE(t.Update(testutil::Hex("2100"), Bytes(40, 2)));
  Trie r = CommitAndReopen(t, db);
  // Loaded: the root, then the leaf at (1), which a new branch replaces in
  // place; the two leaves below it are creations, cancelled by the removal.
  ASSERT_TRUE(r.Update(testutil::Hex("1200"), Bytes(40, 3)));
  EXPECT_EQ(r.GetTracer().Inserts(), (std::unordered_set<std::string>{P({1, 1}), P({1, 2})}));
  ASSERT_TRUE(r.Delete(testutil::Hex("1200")));
  EXPECT_TRUE(r.GetTracer().Inserts().empty());
  EXPECT_TRUE(r.GetTracer().Deletes().empty());
  // Removing 0x1100 removes the node at (1) and merges the one at (2), loaded
  // for it, into the root; inserting it again re-creates both paths.
  ASSERT_TRUE(r.Delete(testutil::Hex("1100")));
  EXPECT_EQ(r.GetTracer().Deletes(), (std::unordered_set<std::string>{P({1}), P({2})}));
  ASSERT_TRUE(r.Update(testutil::Hex("1100"), Bytes(40, 4)));
  EXPECT_TRUE(r.GetTracer().Deletes().empty());
  EXPECT_EQ(r.GetTracer().AccessList().size(), 3u);  // the root and the leaves at (1) and (2)
  // Copies carry their own tracer.
  Trie copy = r.Copy();
  ASSERT_TRUE(copy.Delete(testutil::Hex("2100")));
  EXPECT_FALSE(r.GetTracer().Deletes().contains(P({2})));
  EXPECT_TRUE(copy.GetTracer().Deletes().contains(P({2})));
}

TEST(Trie, LeafCollection) {
  MemNodes db;
  Trie t = Trie::NewEmpty(&db);
  Bytes long_value(40, 0x11);
  ASSERT_TRUE(t.Update(testutil::Hex("01"), long_value));
  ASSERT_TRUE(t.Update(testutil::Hex("02"), B("tiny")));  // embedded leaf
  ASSERT_TRUE(t.Update(testutil::Hex("03"), long_value));
  ASSERT_TRUE(t.Update(testutil::Hex("0400"), long_value));
  ASSERT_TRUE(t.Update(testutil::Hex("04"), B("branch value")));  // slot 16 of the branch at (0,4)
  auto c = t.Commit(true);
  ASSERT_TRUE(c);
  const auto& leaves = c->nodes->Leaves;
  ASSERT_EQ(leaves.size(), 3u);
  for (const auto& leaf : leaves) EXPECT_EQ(leaf.Blob, long_value);
  // Each parent is the stored leaf node itself, in ascending key order.
  std::vector<std::string> paths = {std::string("\x00\x01", 2), std::string("\x00\x03", 2),
                                    std::string("\x00\x04\x00", 3)};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->nodes->Nodes.contains(paths[i])) << i;
    EXPECT_EQ(leaves[i].Parent, c->nodes->Nodes.at(paths[i]).Hash) << i;
  }
}

TEST(Trie, MissingNodes) {
  MemNodes db;
  std::mt19937 rng(9);
  std::vector<Bytes> keys;
  Trie t = RandomTrie(&db, rng, 200, 50, &keys);
  auto c = t.Commit(false);
  ASSERT_TRUE(c);
  db.Apply(c->nodes.get());

  // An unknown state.
  common::Hash unknown;
  unknown.b.fill(0x77);
  auto bad = Trie::New(TrieID(unknown), &db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "missing trie node " + common::Bytes2Hex(unknown.View()) + " (path ) state " +
                                       unknown.Hex() + " is not available");
  common::Hash owner;
  owner.b.fill(0x01);
  auto bad_storage = Trie::New(StorageTrieID(unknown, owner, c->root), &db);
  ASSERT_FALSE(bad_storage);
  EXPECT_EQ(bad_storage.error().Message(), "missing trie node " + common::Bytes2Hex(unknown.View()) + " (owner " +
                                               common::Bytes2Hex(owner.View()) + ") (path ) state " +
                                               unknown.Hex() + " is not available");
  const auto* detail = bad_storage.error().As<MissingNodeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Owner, owner);
  EXPECT_EQ(detail->NodeHash, unknown);
  EXPECT_FALSE(detail->Path);

  // A node below the root is gone: the lookup through it fails and the trie
  // stays as it was.
  std::string victim_path = std::string("\x05", 1);
  ASSERT_TRUE(c->nodes->Nodes.contains(victim_path));
  common::Hash victim = c->nodes->Nodes.at(victim_path).Hash;
  db.Forget(victim);
  Trie r = std::move(*Trie::New(TrieID(c->root), &db));
  const Bytes* under = nullptr;
  for (const Bytes& k : keys) {
    if (k[0] >> 4 == 5) under = &k;
  }
  ASSERT_NE(under, nullptr);
  for (int op = 0; op < 3; ++op) {
    const Node* root_before = r.Root().get();
    Error err = Error::New("");
    if (op == 0) err = r.Get(*under).error();
    if (op == 1) err = r.Update(*under, B("v")).error();
    if (op == 2) err = r.Delete(*under).error();
    EXPECT_EQ(err.Message(), "missing trie node " + common::Bytes2Hex(victim.View()) + " (path 05) <nil>") << op;
    const auto* d = err.As<MissingNodeError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Path, Bytes{5});
    EXPECT_EQ(r.Root().get(), root_before) << op;
  }
  EXPECT_EQ(r.Unhashed(), 2);  // failed writes still count
  EXPECT_EQ(r.Hash(), c->root);

  // A trie of the empty state has no database reader: its root cannot load.
  auto orphan = Trie::New(ID{types::EmptyRootHash, {}, c->root}, &db);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "missing trie node " + common::Bytes2Hex(c->root.View()) + " (path ) <nil>");
  EXPECT_EQ(orphan.error().As<MissingNodeError>()->Path, Bytes{});
}

TEST(Trie, CommittedTrieRefusesUse) {
  MemNodes db;
  Trie t = Trie::NewEmpty(&db);
  ASSERT_TRUE(t.Update(B("key"), B("a value of some length, stored on its own")));
  ASSERT_TRUE(t.Update(B("kez"), B("another")));
  auto c = t.Commit(false);
  ASSERT_TRUE(c);
  auto check_refused = [](Trie& tr) {
    auto g = tr.Get(B("key"));
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(ErrCommitted));
    EXPECT_EQ(g.error().Message(), "trie is already committed");
    EXPECT_TRUE(tr.Update(B("key"), B("v")).error().Is(ErrCommitted));
    EXPECT_TRUE(tr.Delete(B("key")).error().Is(ErrCommitted));
    EXPECT_TRUE(tr.GetNode(testutil::Hex("00")).error().Is(ErrCommitted));
    EXPECT_FALSE(tr.MustGet(B("key")));
  };
  check_refused(t);
  EXPECT_EQ(t.Unhashed(), 0);  // refused calls are not counted
  EXPECT_EQ(t.Hash(), c->root);
  Trie copy = t.Copy();
  check_refused(copy);
  // Committing again gives the same root and a set without nodes.
  auto again = t.Commit(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->root, c->root);
  ASSERT_NE(again->nodes, nullptr);
  EXPECT_TRUE(again->nodes->Nodes.empty());
  t.Reset();
  ASSERT_TRUE(t.Update(B("key"), B("v")));
  EXPECT_EQ(*t.Get(B("key")), B("v"));
}

TEST(Trie, UnchangedStoredTrieCommitsNothing) {
  MemNodes db;
  Trie t = Trie::NewEmpty(&db);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(t.Update(Bytes{static_cast<uint8_t>(i), 1}, Bytes(40, static_cast<uint8_t>(i))));
  }
  Trie r = CommitAndReopen(t, db);
  common::Hash root = r.Hash();
  ASSERT_TRUE(r.Get(Bytes{3, 1}));
  auto c = r.Commit(false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->root, root);
  EXPECT_EQ(c->nodes, nullptr);
  ASSERT_NE(As<HashNode>(r.Root()), nullptr);
}

TEST(Trie, GetNode) {
  MemNodes db;
  Trie t = Trie::NewEmpty(&db);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(t.Update(Bytes{static_cast<uint8_t>(i * 7), 1}, Bytes(40, static_cast<uint8_t>(i))));
  }
  auto c = t.Commit(false);
  ASSERT_TRUE(c);
  db.Apply(c->nodes.get());
  Trie r = std::move(*Trie::New(TrieID(c->root), &db));
  // The root by the compact form of the empty path.
  auto root = r.GetNode(testutil::Hex("00"));
  ASSERT_TRUE(root) << root.error().Message();
  ASSERT_TRUE(root->blob);
  EXPECT_EQ(*root->blob, c->nodes->Nodes.at("").Blob);
  EXPECT_EQ(root->resolved, 1);
  // A child of the root is read by its reference, without loading it.
  auto child = r.GetNode(testutil::Hex("13"));  // odd extension path (3)
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(child->blob);
  EXPECT_EQ(*child->blob, c->nodes->Nodes.at(P({3})).Blob);
  EXPECT_EQ(child->resolved, 1);
  // A grandchild: (3) is loaded on the way and kept.
  auto grandchild = r.GetNode(testutil::Hex("0031"));  // even extension path (3,1)
  ASSERT_TRUE(grandchild) << grandchild.error().Message();
  ASSERT_TRUE(grandchild->blob);
  EXPECT_EQ(*grandchild->blob, c->nodes->Nodes.at(P({3, 1})).Blob);
  EXPECT_EQ(grandchild->resolved, 2);
  grandchild = r.GetNode(testutil::Hex("0031"));
  ASSERT_TRUE(grandchild);
  EXPECT_EQ(grandchild->resolved, 1);
  // A path that ends inside a leaf's key finds nothing.
  auto inside = r.GetNode(testutil::Hex("003100"));
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->blob);
  // A changed, unhashed trie has no stored form at the root.
  ASSERT_TRUE(r.Update(Bytes{0xff, 0xff}, B("new")));
  auto changed = r.GetNode(testutil::Hex("00"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrNonConsensusNode));
  EXPECT_EQ(changed.error().Message(), "non-consensus node");
}

}  // namespace
}  // namespace quenbar::trie
