/*
 * Tests the hash-keyed node database. Update puts node sets into a dirty cache that counts each
 * node's parents and links account leaves to their storage roots. Reference and Dereference change
 * those counts, and Cap and Commit write nodes out to a TestStore that counts reads and batch
 * writes and can be told to fail them. DatabaseTestPeer reads the private cache and its
 * oldest-to-newest flush list so the tests can check their invariants. Nodes use a small encoding
 * that FakeResolver can walk, and MakeState builds complete account trees with storage tries. The
 * last test runs a database that takes encoded blocks alongside one that copies nodes, and
 * requires that the two never diverge.
 */
#include "triedb/hashdb/hashdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "metrics/registry.h"
#include "trie/trienode/node.h"
#include "triedb/teststore.h"

namespace quenbar::hashdb {

using common::Bytes;
using common::Hash;

// Reaches Database's private members (dirties_, oldest_, newest_, cachedNodeSize, node) for the
// tests below.
struct DatabaseTestPeer {
  // Returns nullopt when the hash is not in the dirty cache, which keeps "absent" apart from
  // "cached with zero parents".
  static std::optional<uint32_t> Parents(const Database& db, const Hash& h) {
    auto it = db.dirties_.find(h);
    if (it == db.dirties_.end()) return std::nullopt;
    return it->second.parents;
  }
  // at() requires the hash to be cached.
  static size_t Links(const Database& db, const Hash& h) { return db.dirties_.at(h).external.size(); }
  static size_t Dirty(const Database& db) { return db.dirties_.size(); }
  // This per-entry cost is added to Size once for each cached node, as ExpectedSize assumes.
  static double Overhead() { return Database::cachedNodeSize(); }
  static Result<Bytes> Node(const Database& db, const Hash& h) { return db.node(h); }
  // The flush list from oldest to newest; fails the test when the links
  // disagree with each other or with the cache.
  static std::vector<Hash> FlushList(const Database& db) {
    std::vector<Hash> out;
    Hash prev;
    // The walk starts at oldest_ and follows flushNext until the zero hash, which ends the list.
    for (Hash h = db.oldest_; !h.IsZero(); h = db.dirties_.at(h).flushNext) {
      if (!out.empty()) {
        // Each node's flushPrev must name the node walked just before it.
        EXPECT_EQ(db.dirties_.at(h).flushPrev, prev);
      }
      out.push_back(h);
      prev = h;
    }
    if (!out.empty()) {
      EXPECT_EQ(db.newest_, out.back());
    }
    // With the links consistent, equal counts mean that every cached node is on the list exactly
    // once.
    EXPECT_EQ(out.size(), db.dirties_.size());
    return out;
  }
};

namespace {

using Peer = DatabaseTestPeer;
using testutil::TestStore;

// A stand-in node encoding: a count byte, that many child hashes, then
// payload bytes. Real trie nodes are covered by the trie round trips.
Bytes FakeNode(const std::vector<Hash>& children, common::BytesView payload) {
  // The layout is [count][32 bytes per child][payload], and a single count byte allows at most 255
  // children.
  Bytes out{static_cast<uint8_t>(children.size())};
  for (const Hash& c : children) out.insert(out.end(), c.b.begin(), c.b.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FakeResolver final : public ChildResolver {
 public:
  void ForEach(common::BytesView node, const std::function<void(const Hash&)>& onChild) const override {
    // Child i is read from bytes 1+32i to 32+32i. For example, a count of 2 yields bytes 1–32 and
    // 33–64.
    for (size_t i = 0; i < node[0]; ++i) onChild(common::BytesToHash(node.subspan(1 + 32 * i, 32)));
  }
};

// A complete tree below `path`: inner nodes have `fanout` children, the
// nodes at depth 0 carry leaf(path). Every node goes into `set`; each leaf
// node is reported to onLeaf with its hash. Returns the hash of the top node.
Hash AddTree(trienode::NodeSet& set, const std::string& path, int depth, int fanout, const std::string& seed,
             const std::function<Bytes(const std::string&)>& leaf,
             const std::function<void(const Hash&, const Bytes&)>& onLeaf = nullptr) {
  // Depth 0 is a leaf with no children, and its payload comes from leaf(path).
  if (depth == 0) {
    Bytes payload = leaf(path);
    Bytes blob = FakeNode({}, payload);
    Hash h = crypto::Keccak256Hash(blob);
    if (onLeaf) onLeaf(h, payload);
    set.AddNode(path, trienode::New(h, blob));
    return h;
  }
  std::vector<Hash> children;
  for (int i = 0; i < fanout; ++i) {
    // Each level appends one byte to the path, so the root's children are "\x00", "\x01" and so
    // on.
    children.push_back(AddTree(set, path + static_cast<char>(i), depth - 1, fanout, seed, leaf, onLeaf));
  }
  // The payload seed+path gives inner nodes different hashes across seeds and positions, while the
  // same seed and shape rebuild identical hashes, which is how tests make states share nodes.
  Bytes blob = FakeNode(children, Text(seed + path));
  Hash h = crypto::Keccak256Hash(blob);
  set.AddNode(path, trienode::New(h, blob));
  return h;
}

struct FakeState {
  trienode::MergedNodeSet nodes;
  Hash root;
  std::set<Hash> all;              // every node hash of the state
  std::vector<Hash> storageRoots;  // per account; EmptyRootHash without storage
  std::vector<Hash> leafParents;   // per account
};

struct Shape {
  int accountDepth = 2;
  int accountFanout = 4;
  int storageDepth = 2;  // 0: no storage
  int storageFanout = 3;
  bool sharedStorage = false;  // every account has the same storage trie
  std::string seed = "state";
};

// Accounts are numbered by index in the depth-first order in which AddTree reaches leaves, so
// storageRoots and leafParents line up entry for entry.
FakeState MakeState(const Shape& shape) {
  FakeState st;
  auto accounts = trienode::NewNodeSet(Hash{});
  int index = 0;
  auto leaf = [&](const std::string& path) {
    Hash storageRoot = types::EmptyRootHash;
    if (shape.storageDepth > 0) {
      auto storage = trienode::NewNodeSet(crypto::Keccak256Hash(Text(shape.seed + path)));
      // With sharedStorage, every account builds the same "shared" tree, so equal shapes give
      // equal storage hashes under different owners, even across states.
      std::string seed = shape.sharedStorage ? "shared" : shape.seed + "/" + std::to_string(index);
      storageRoot = AddTree(*storage, "", shape.storageDepth, shape.storageFanout, seed,
                            [&](const std::string& p) { return Text(seed + "/slot" + p); });
      // The set collapses the repeated hashes of shared storage tries into one entry.
      for (const auto& [p, n] : storage->Nodes) st.all.insert(n.Hash);
      EXPECT_TRUE(st.nodes.Merge(storage));
    }
    st.storageRoots.push_back(storageRoot);
    types::StateAccount acct;
    // Nonce and balance follow the index, so account leaves differ even when their storage is
    // shared.
    acct.Nonce = static_cast<uint64_t>(index++);
    acct.Balance = uint256::Int(acct.Nonce * 1000);
    acct.Root = storageRoot;
    acct.CodeHash = types::EmptyCodeHash.Bytes();
    return types::FullAccountEncoding(acct);
  };
  // onLeaf runs right after leaf() for the same account. AddLeaf records the account value under
  // its node hash, which is what lets Update link the node to the storage root.
  st.root = AddTree(*accounts, "", shape.accountDepth, shape.accountFanout, shape.seed, leaf,
                    [&](const Hash& h, const Bytes& payload) {
                      accounts->AddLeaf(h, payload);
                      st.leafParents.push_back(h);
                    });
  for (const auto& [p, n] : accounts->Nodes) st.all.insert(n.Hash);
  EXPECT_TRUE(st.nodes.Merge(accounts));
  return st;
}

struct Fixture {
  // store is declared before disk, so it already exists when NewTestDatabase fills it in.
  explicit Fixture(const Config* config = nullptr)
      : disk(testutil::NewTestDatabase(&store)), db(New(*disk, config, std::make_shared<FakeResolver>())) {}

  std::set<Hash> StoredKeys() {
    std::set<Hash> out;
    // Every key in the store is read back as a hash.
    for (const auto& [k, v] : store->Entries()) out.insert(common::BytesToHash(k));
    return out;
  }
  // second is the dirty cache, and first (used further down) is the diff layers.
  double DirtyBytes() { return db->Size().second.bytes; }

  std::shared_ptr<TestStore> store;
  std::unique_ptr<ethdb::Database> disk;
  std::unique_ptr<Database> db;
};

Result<void> Apply(Database& db, const FakeState& st) {
  // Every state is placed on top of the empty root at block 0.
  return db.Update(st.root, types::EmptyRootHash, 0, st.nodes, nullptr);
}

// What Size must report for exactly these cached nodes and links.
double ExpectedSize(const FakeState& st, const std::set<Hash>& cached, size_t links) {
  // Each node costs 32 bytes of key plus its blob plus the per-entry cost, and each link costs 32
  // more bytes. For example, four nodes with no links cost 4*32 + 4*Overhead plus their blobs, as
  // the next test spells out.
  double total = 0;
  std::set<Hash> seen;
  for (const auto& [owner, set] : st.nodes.Sets) {
    for (const auto& [path, n] : set->Nodes) {
      // seen counts a hash only once when it appears under several owners or paths, as shared
      // storage does.
      if (cached.contains(n.Hash) && seen.insert(n.Hash).second) total += 32 + static_cast<double>(n.Blob.size());
    }
  }
  return total + Peer::Overhead() * static_cast<double>(cached.size()) + 32.0 * static_cast<double>(links);
}

TEST(HashdbTest, FreshDatabaseAnswersNotFound) {
  Fixture f;
  auto [diffs, dirty] = f.db->Size();
  EXPECT_EQ(diffs.bytes, 0);
  EXPECT_EQ(dirty.bytes, 0);
  EXPECT_EQ(f.db->Scheme(), "hash");

  Hash unknown = crypto::Keccak256Hash(Text("unknown"));
  auto reader = f.db->Reader(unknown);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(ErrNotFound));
  EXPECT_EQ(reader.error().Message(), "state " + unknown.Hex() + " is not available, not found");
  EXPECT_EQ(unknown.Hex().size(), 66u);
  EXPECT_FALSE(f.db->Initialized(unknown));

  // The zero hash must be answered without a store read, while an unknown hash costs exactly one
  // read.
  int reads = f.store->Reads();
  auto zero = Peer::Node(*f.db, Hash{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "not found");
  EXPECT_EQ(f.store->Reads(), reads) << "the zero hash must not reach the store";
  EXPECT_FALSE(Peer::Node(*f.db, unknown));
  EXPECT_EQ(f.store->Reads(), reads + 1);
}

TEST(HashdbTest, ChildrenEnterFirstAndCountTheirParents) {
  Fixture f;
  Bytes leafBlob = FakeNode({}, Text("leaf"));
  Hash leaf = crypto::Keccak256Hash(leafBlob);
  Bytes loneBlob = FakeNode({}, Text("not referenced by hash"));
  Hash lone = crypto::Keccak256Hash(loneBlob);
  Bytes midBlob = FakeNode({leaf}, Text("mid"));
  Hash mid = crypto::Keccak256Hash(midBlob);
  Bytes rootBlob = FakeNode({mid}, Text("root"));
  Hash root = crypto::Keccak256Hash(rootBlob);

  auto set = trienode::NewNodeSet(Hash{});
  // Added root first on purpose: the database orders them.
  set->AddNode("", trienode::New(root, rootBlob));
  set->AddNode(std::string("\x00", 1), trienode::New(mid, midBlob));
  set->AddNode(std::string("\x00\x01", 2), trienode::New(leaf, leafBlob));
  set->AddNode(std::string("\x01", 1), trienode::New(lone, loneBlob));
  // The deletion marker adds nothing to the cache, so only four nodes end up dirty.
  set->AddNode(std::string("\x02", 1), trienode::NewDeleted());
  auto nodes = trienode::NewWithNodeSet(set);
  ASSERT_TRUE(f.db->Update(root, types::EmptyRootHash, 0, nodes, nullptr));

  // Each child comes before its parent. lone is not anyone's child, so it has no parent count.
  EXPECT_EQ(Peer::FlushList(*f.db), (std::vector<Hash>{lone, leaf, mid, root}));
  // The root has no parents until something references it.
  EXPECT_EQ(Peer::Parents(*f.db, root), 0u);
  EXPECT_EQ(Peer::Parents(*f.db, mid), 1u);
  EXPECT_EQ(Peer::Parents(*f.db, leaf), 1u);
  EXPECT_EQ(Peer::Parents(*f.db, lone), 0u);
  // No leaves were registered, so no link bytes are counted.
  double size = 4 * 32 + Peer::Overhead() * 4 +
                static_cast<double>(leafBlob.size() + loneBlob.size() + midBlob.size() + rootBlob.size());
  EXPECT_EQ(f.DirtyBytes(), size);

  // The same nodes again change nothing.
  ASSERT_TRUE(f.db->Update(root, types::EmptyRootHash, 0, nodes, nullptr));
  EXPECT_EQ(Peer::Parents(*f.db, leaf), 1u);
  EXPECT_EQ(f.DirtyBytes(), size);
  EXPECT_EQ(f.store->Len(), 0u) << "Update writes nothing";

  // Handed-out nodes are copies that outlive the cache entry.
  auto reader = f.db->Reader(root);
  ASSERT_TRUE(reader);
  // The zero owner and empty path show that this lookup goes by hash alone.
  auto got = (*reader)->Node(Hash{}, {}, mid);
  ASSERT_TRUE(got);
  // Commit writes root, mid and leaf and drops them from the cache, but lone cannot be reached
  // from root.
  ASSERT_TRUE(f.db->Commit(root, false));
  EXPECT_EQ(Peer::Dirty(*f.db), 1u) << "the unreferenced node stays";
  EXPECT_EQ(*got, midBlob);
}

TEST(HashdbTest, AccountLeavesLinkTheirStorageRootOnce) {
  Fixture f;
  // This shape gives one root and two account leaves, each with a storage root over two slots, so
  // nine distinct nodes and two links.
  FakeState st = MakeState({.accountDepth = 1, .accountFanout = 2, .storageDepth = 1, .storageFanout = 2});
  ASSERT_TRUE(Apply(*f.db, st));
  ASSERT_EQ(st.storageRoots.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Each storage root is counted once as a child of its account leaf, and that leaf holds one
    // external link.
    EXPECT_EQ(Peer::Parents(*f.db, st.storageRoots[i]), 1u);
    EXPECT_EQ(Peer::Links(*f.db, st.leafParents[i]), 1u);
  }
  double size = ExpectedSize(st, st.all, 2);
  EXPECT_EQ(f.DirtyBytes(), size);

  // Linking again, by Update or by Reference, counts nothing more.
  ASSERT_TRUE(Apply(*f.db, st));
  f.db->Reference(st.storageRoots[0], st.leafParents[0]);
  EXPECT_EQ(Peer::Parents(*f.db, st.storageRoots[0]), 1u);
  EXPECT_EQ(f.DirtyBytes(), size);

  // The meta root counts every call and adds no link.
  f.db->Reference(st.root, Hash{});
  f.db->Reference(st.root, Hash{});
  EXPECT_EQ(Peer::Parents(*f.db, st.root), 2u);
  EXPECT_EQ(f.DirtyBytes(), size);

  // References to nodes outside the cache, or from parents outside it, are ignored.
  Hash outside = crypto::Keccak256Hash(Text("outside"));
  f.db->Reference(outside, st.root);
  f.db->Reference(st.storageRoots[1], outside);
  EXPECT_EQ(Peer::Parents(*f.db, st.storageRoots[1]), 1u);
  EXPECT_EQ(f.DirtyBytes(), size);
}

TEST(HashdbTest, CommitWritesEverythingReachableUnderItsHash) {
  struct Case {
    const char* name;
    Shape shape;
    bool large;
  };
  for (const Case& c : {
           Case{"accounts without storage", {.storageDepth = 0}, false},
           Case{"distinct storage tries", {}, false},
           Case{"one storage trie shared by every account", {.sharedStorage = true}, false},
           // Several hundred KiB: batches are written and replayed mid-walk.
           Case{"large", {.accountDepth = 3, .accountFanout = 8, .storageDepth = 2, .storageFanout = 4}, true},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeState st = MakeState(c.shape);
    ASSERT_TRUE(Apply(*f.db, st));
    // The root is not yet in the store, so the state counts as not initialized.
    EXPECT_FALSE(f.db->Initialized(st.root));
    ASSERT_TRUE(f.db->Commit(st.root, true));

    // Exactly every node hash is stored, with no extra keys.
    EXPECT_EQ(f.StoredKeys(), st.all);
    testutil::ExpectKeysAreHashes(*f.store);
    EXPECT_EQ(f.DirtyBytes(), 0);
    EXPECT_EQ(Peer::Dirty(*f.db), 0u);
    EXPECT_TRUE(f.db->Initialized(st.root));
    if (c.large) {
      // More than two batch writes show that the walk flushed its batch partway through.
      EXPECT_GT(f.store->BatchWrites(), 2);
    }

    // Everything reads back from the store as it was handed in.
    auto reader = f.db->Reader(st.root);
    ASSERT_TRUE(reader);
    for (const auto& [owner, set] : st.nodes.Sets) {
      for (const auto& [path, n] : set->Nodes) ASSERT_EQ((*reader)->Node(owner, common::AsBytes(path), n.Hash), n.Blob);
    }

    // A root that is not dirty, or the empty trie on an empty cache, writes nothing.
    size_t stored = f.store->Len();
    ASSERT_TRUE(f.db->Commit(st.root, false));
    ASSERT_TRUE(f.db->Commit(types::EmptyRootHash, false));
    EXPECT_EQ(f.store->Len(), stored);
  }
}

TEST(HashdbTest, CommitLeavesOtherStatesCached) {
  Fixture f;
  FakeState a = MakeState({.seed = "a"});
  FakeState b = MakeState({.seed = "b"});
  ASSERT_TRUE(Apply(*f.db, a));
  ASSERT_TRUE(Apply(*f.db, b));
  ASSERT_TRUE(f.db->Commit(a.root, false));
  EXPECT_EQ(f.StoredKeys(), a.all);
  // b is untouched: its size still includes one link for each account leaf.
  EXPECT_EQ(f.DirtyBytes(), ExpectedSize(b, b.all, b.leafParents.size()));
  // Called only for the consistency checks it runs.
  Peer::FlushList(*f.db);
  ASSERT_TRUE(f.db->Commit(b.root, false));
  EXPECT_EQ(f.DirtyBytes(), 0);
  // The seeds differ, so a and b share no node and their counts add up.
  EXPECT_EQ(f.store->Len(), a.all.size() + b.all.size());
}

TEST(HashdbTest, CapWritesOldestFirst) {
  FakeState st = MakeState({.accountDepth = 2, .accountFanout = 3});
  // This total includes one link per account, which matches the dirty size after Apply.
  double total = ExpectedSize(st, st.all, st.leafParents.size());
  struct Case {
    const char* name;
    double limit;
  };
  for (const Case& c : {Case{"above the total", total + 1}, Case{"at the total", total},
                        Case{"half", total / 2}, Case{"one byte", 1}, Case{"zero", 0}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(Apply(*f.db, st));
    std::vector<Hash> order = Peer::FlushList(*f.db);
    ASSERT_EQ(f.DirtyBytes(), total);

    // Cap writes nodes out from the oldest end until the dirty size is at or below the limit.
    ASSERT_TRUE(f.db->Cap(common::StorageSize{c.limit}));
    EXPECT_LE(f.DirtyBytes(), c.limit);
    std::vector<Hash> left = Peer::FlushList(*f.db);
    // The written nodes are exactly the oldest ones, and they left the cache.
    auto written = static_cast<ptrdiff_t>(order.size() - left.size());
    EXPECT_EQ(f.StoredKeys(), std::set<Hash>(order.begin(), order.begin() + written));
    // What remains is the unchanged tail of the original order.
    EXPECT_TRUE(std::equal(left.begin(), left.end(), order.begin() + written));
    if (c.limit >= total) {
      EXPECT_EQ(written, 0);
    }
    // Any cached node costs more than one byte (32 bytes of key plus overhead), so a limit below 2
    // empties the cache.
    if (c.limit < 2) {
      EXPECT_TRUE(left.empty());
    }
    if (c.limit == total / 2) {
      EXPECT_GT(written, 0);
      EXPECT_FALSE(left.empty());
    }

    // A later commit of the root stores the rest.
    ASSERT_TRUE(f.db->Commit(st.root, false));
    EXPECT_EQ(f.StoredKeys(), st.all);
    EXPECT_EQ(f.DirtyBytes(), 0);
  }
}

TEST(HashdbTest, DereferenceDropsWhatNothingElseHolds) {
  Fixture f;
  // Two states that share every storage trie and nothing else.
  FakeState a = MakeState({.sharedStorage = true, .seed = "a"});
  FakeState b = MakeState({.sharedStorage = true, .seed = "b"});
  ASSERT_TRUE(Apply(*f.db, a));
  ASSERT_TRUE(Apply(*f.db, b));
  // Each root now has one parent, the zero-hash root, so it is held and Dereference has something
  // to release.
  f.db->Reference(a.root, Hash{});
  f.db->Reference(b.root, Hash{});
  double before = f.DirtyBytes();

  f.db->Dereference(Hash{});
  EXPECT_EQ(f.DirtyBytes(), before) << "the meta root itself cannot be dropped";

  // Releasing a frees every node that only a reaches, but the storage tries remain because b's
  // leaves still hold them.
  f.db->Dereference(a.root);
  std::set<Hash> onlyA;
  for (const Hash& h : a.all) {
    if (!b.all.contains(h)) onlyA.insert(h);
  }
  ASSERT_FALSE(onlyA.empty());
  for (const Hash& h : onlyA) EXPECT_FALSE(Peer::Parents(*f.db, h).has_value());
  for (const Hash& h : b.all) EXPECT_TRUE(Peer::Parents(*f.db, h).has_value());
  // The shared storage root is now linked from b's leaves only.
  EXPECT_EQ(Peer::Parents(*f.db, b.storageRoots[0]), b.leafParents.size());
  EXPECT_EQ(f.DirtyBytes(), ExpectedSize(b, b.all, b.leafParents.size()));
  Peer::FlushList(*f.db);

  f.db->Dereference(b.root);
  // Both the diff layers and the dirty cache are empty once the last root is released.
  EXPECT_EQ(f.db->Size().first.bytes, 0);
  EXPECT_EQ(f.DirtyBytes(), 0);
  EXPECT_EQ(Peer::Dirty(*f.db), 0u);
  EXPECT_TRUE(Peer::FlushList(*f.db).empty());
  EXPECT_EQ(f.store->Len(), 0u) << "dereferenced nodes are dropped, not written";
}

TEST(HashdbTest, CleanCacheServesCommittedAndReadNodes) {
  // This shape has one root and four account leaves with no storage.
  FakeState st = MakeState({.accountDepth = 1, .storageDepth = 0});
  Hash leaf = st.leafParents[0];
  struct Case {
    const char* name;
    int64_t cleanCacheSize;
    bool servedAfterStoreLoss;
  };
  for (const Case& c : {Case{"no clean cache", 0, false}, Case{"negative size", -1, false},
                        Case{"clean cache", 1 << 20, true}}) {
    SCOPED_TRACE(c.name);
    // The only value set is the clean cache size, and 0 or a negative size gives no clean cache.
    Config config{c.cleanCacheSize};
    Fixture f(&config);
    ASSERT_TRUE(Apply(*f.db, st));
    ASSERT_TRUE(f.db->Commit(st.root, false));
    // Once the node is gone from the store, only a clean cache can still answer for it.
    ASSERT_TRUE(f.store->Delete(leaf.View()));
    EXPECT_EQ(Peer::Node(*f.db, leaf).has_value(), c.servedAfterStoreLoss);

    // A node read from the store is kept too.
    Bytes blob = FakeNode({}, Text("written behind the database's back"));
    Hash h = crypto::Keccak256Hash(blob);
    // This node reaches the store directly, so only the read below can put it into the clean
    // cache.
    ASSERT_TRUE(f.store->Put(h.View(), blob));
    ASSERT_EQ(Peer::Node(*f.db, h), blob);
    ASSERT_TRUE(f.store->Delete(h.View()));
    EXPECT_EQ(Peer::Node(*f.db, h).has_value(), c.servedAfterStoreLoss);

    ASSERT_TRUE(f.db->Close());
    EXPECT_FALSE(Peer::Node(*f.db, h)) << "Close drops the clean cache";
  }
}

TEST(HashdbTest, UpdateWithMissingParentOrBadLeaf) {
  Fixture f;
  FakeState st = MakeState({});
  Hash missing = crypto::Keccak256Hash(Text("no such state"));
  // Update still inserts every node of the state even though its parent is missing.
  ASSERT_TRUE(f.db->Update(st.root, missing, 1, st.nodes, nullptr)) << "a missing parent is only logged";
  EXPECT_EQ(Peer::Dirty(*f.db), st.all.size());

  Fixture g;
  auto accounts = trienode::NewNodeSet(Hash{});
  Bytes badLeaf = {0xc1, 0x80};  // a list, but not an account
  Bytes blob = FakeNode({}, badLeaf);
  Hash h = crypto::Keccak256Hash(blob);
  accounts->AddNode("", trienode::New(h, blob));
  accounts->AddLeaf(h, badLeaf);
  // Update decodes each registered leaf as a full account, and this one fails, so the decoder's
  // own error must come back unchanged.
  auto r = g.db->Update(h, types::EmptyRootHash, 0, trienode::NewWithNodeSet(accounts), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), types::DecodeFullAccount(badLeaf).error().Message());
  EXPECT_EQ(Peer::Dirty(*g.db), 1u) << "nodes inserted before the failure stay";
}

TEST(HashdbTest, FailedWritesLoseNothing) {
  // This state is large enough that a commit needs several batches.
  FakeState st = MakeState({.accountDepth = 3, .accountFanout = 8, .storageDepth = 2, .storageFanout = 4});
  {
    SCOPED_TRACE("commit");
    Fixture f;
    ASSERT_TRUE(Apply(*f.db, st));
    // The first batch write succeeds and every later one fails.
    f.store->FailBatchWritesAfter(1);
    auto r = f.db->Commit(st.root, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(testutil::ErrInjectedWrite));
    // The first batch made it and left the cache; nothing else did, and no
    // node is lost.
    std::set<Hash> stored = f.StoredKeys();
    EXPECT_GT(stored.size(), 0u);
    EXPECT_LT(stored.size(), st.all.size());
    // Each node is in exactly one place, the store or the cache, never both and never neither.
    for (const Hash& h : st.all) EXPECT_NE(stored.contains(h), Peer::Parents(*f.db, h).has_value()) << h.Hex();
    Peer::FlushList(*f.db);

    // -1 lifts the injected failure, so the retried commit writes the rest.
    f.store->FailBatchWritesAfter(-1);
    ASSERT_TRUE(f.db->Commit(st.root, false));
    EXPECT_EQ(f.StoredKeys(), st.all);
    EXPECT_EQ(f.DirtyBytes(), 0);
  }
  {
    SCOPED_TRACE("cap");
    Fixture f;
    ASSERT_TRUE(Apply(*f.db, st));
    double before = f.DirtyBytes();
    f.store->FailBatchWritesAfter(1);
    // A limit of 0 asks Cap to write the whole cache.
    auto r = f.db->Cap(common::StorageSize{0});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(testutil::ErrInjectedWrite));
    EXPECT_EQ(f.DirtyBytes(), before) << "nothing leaves the cache when a write fails";
    EXPECT_EQ(Peer::Dirty(*f.db), st.all.size());
  }
}

TEST(HashdbTest, RegistersItsMetrics) {
  for (const char* name : {"hashdb/memcache/clean/hit", "hashdb/memcache/clean/miss", "hashdb/memcache/clean/read",
                           "hashdb/memcache/clean/write", "hashdb/memcache/dirty/hit", "hashdb/memcache/dirty/miss",
                           "hashdb/memcache/dirty/read", "hashdb/memcache/dirty/write", "hashdb/memcache/flush/time",
                           "hashdb/memcache/flush/nodes", "hashdb/memcache/flush/bytes", "hashdb/memcache/gc/time",
                           "hashdb/memcache/gc/nodes", "hashdb/memcache/gc/bytes", "hashdb/memcache/commit/time",
                           "hashdb/memcache/commit/nodes", "hashdb/memcache/commit/bytes"}) {
    // Each name must be registered in the default registry.
    EXPECT_NE(metrics::DefaultRegistry().Get(name), nullptr) << name;
  }
}

TEST(HashdbTest, ConcurrentReadersSeeWholeNodes) {
  Fixture f;
  std::vector<FakeState> states;
  for (int i = 0; i < 6; ++i) states.push_back(MakeState({.seed = fmt::format("s{}", i)}));
  std::vector<Hash> hashes;
  // The list includes nodes of states not yet applied or already dropped, so many lookups miss.
  for (const auto& st : states) hashes.insert(hashes.end(), st.all.begin(), st.all.end());
  ASSERT_TRUE(Apply(*f.db, states[0]));
  // This one reader is used throughout, even after states[0] has been committed and left the
  // cache.
  auto reader = f.db->Reader(states[0].root);
  ASSERT_TRUE(reader);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each thread starts at its own offset in the hash list.
    readers.emplace_back([&, t] {
      size_t i = static_cast<size_t>(t);
      while (!done) {
        const Hash& h = hashes[i++ % hashes.size()];
        // A returned blob must hash to the hash asked for. A torn or mixed blob counts as bad.
        if (auto n = (*reader)->Node(Hash{}, {}, h); n) {
          ++found;
          if (crypto::Keccak256Hash(*n) != h) ++bad;
        }
        (void)f.db->Size();
      }
    });
  }
  // Lets the readers get some reads in between the writer's steps.
  auto letReadersRun = [&] {
    // Waits until the readers find 20 more nodes or 200000 yields pass, so the wait ends even when
    // reads keep missing.
    int before = found.load();
    for (int spin = 0; spin < 200000 && found.load() < before + 20; ++spin) std::this_thread::yield();
  };
  for (size_t i = 1; i < states.size(); ++i) {
    letReadersRun();
    ASSERT_TRUE(Apply(*f.db, states[i]));
    f.db->Reference(states[i].root, Hash{});
    // Each round commits the previous state, and the next line caps the rest to half its size, so
    // nodes move from cache to store while reads run.
    ASSERT_TRUE(f.db->Commit(states[i - 1].root, false));
    ASSERT_TRUE(f.db->Cap(common::StorageSize{f.DirtyBytes() / 2}));
  }
  letReadersRun();
  // done is set only after this last change, so the readers overlap every mutation.
  f.db->Dereference(states.back().root);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(found.load(), 0);
}

}  // namespace
}  // namespace quenbar::hashdb

namespace quenbar::hashdb {
namespace {

// The same node sets as records written in place (as a commit writes them),
// whose blocks a database takes over when handed the merged set, plus a few
// deletion markers. `plain` gets the map sets merged in the same order, so
// that both merged sets list their owners alike.
trienode::MergedNodeSet EncodedCopy(const FakeState& st, std::mt19937_64& rng, trienode::MergedNodeSet& plain) {
  // plain and out receive the sets in the same order, so both list their owners alike.
  trienode::MergedNodeSet out;
  for (const auto& [owner, set] : st.nodes.Sets) {
    EXPECT_TRUE(plain.Merge(set));
    auto copy = trienode::NewNodeSet(owner);
    for (const auto& [path, n] : set->Nodes) {
      // AddEncoded reserves blob-size bytes for the record and returns them for writing, and the
      // blob is copied in.
      std::copy(n.Blob.begin(), n.Blob.end(), copy->AddEncoded(path, n.Hash, n.Blob.size()));
      // About one node in eight gains a deletion marker (zero hash, size 0) at a child path. Only
      // the taking database sees these markers, so they must change nothing.
      if (rng() % 8 == 0) (void)copy->AddEncoded(path + "\x0f", Hash{}, 0);
    }
    // Account leaves as a commit collects them: the value in place, where
    // it ends its node's encoding (the stand-in encoding ends with the
    // payload, which is the account).
    for (const trienode::Leaf& leaf : set->Leaves) {
      bool placed = false;
      for (const auto& [path, n] : set->Nodes) {
        if (n.Hash != leaf.Parent) continue;
        // Finds the record with the leaf parent's path and hash among the encoded records.
        copy->ForEachViewWithOrder([&](std::string_view p, const Hash& h, common::BytesView blob) {
          // A blob shorter than the leaf value cannot contain it.
          if (placed || p != path || h != n.Hash || blob.size() < leaf.Blob.size()) return;
          // last() takes the trailing bytes, which is where FakeNode put the account payload.
          copy->AddLeafInPlace(leaf.Parent, blob.last(leaf.Blob.size()));
          placed = true;
        });
      }
      // When no record matched, the value is added as a separate copy.
      if (!placed) copy->AddLeaf(leaf.Parent, leaf.Blob);
    }
    EXPECT_TRUE(out.Merge(copy));
  }
  return out;
}

// A database that takes the blocks of committed node sets must behave as one
// that copies every node: after every step of a seeded series of updates
// (with states sharing nodes), references, dereferences, caps and commits,
// the two agree on size, flush list, reference counts and every node.
TEST(HashdbTest, TakenEncodingsBehaveAsCopiesThroughEveryOperation) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Fixture taking, copying;
    std::vector<Hash> roots;
    std::set<Hash> every;
    for (int step = 0; step < 40; ++step) {
      // Half of the steps are updates, and dereference, cap and commit each take a sixth.
      switch (rng() % 6) {
        case 0:
        case 1:
        case 2: {
          Shape shape;
          shape.accountDepth = 1 + static_cast<int>(rng() % 2);
          shape.accountFanout = 2 + static_cast<int>(rng() % 3);
          shape.storageDepth = static_cast<int>(rng() % 3);
          shape.sharedStorage = rng() % 3 == 0;
          // Seeds and shapes come from small ranges, so the same states and storage tries recur
          // and overlap.
          shape.seed = "s" + std::to_string(rng() % 5);  // states repeat
          FakeState st = MakeState(shape);
          every.insert(st.all.begin(), st.all.end());
          trienode::MergedNodeSet plain;
          trienode::MergedNodeSet encoded = EncodedCopy(st, rng, plain);
          // The taking database gets the encoded set moved in, while the copying one gets the
          // plain map sets.
          ASSERT_TRUE(taking.db->Update(st.root, types::EmptyRootHash, 0, std::move(encoded), nullptr));
          ASSERT_TRUE(copying.db->Update(st.root, types::EmptyRootHash, 0, plain, nullptr));
          roots.push_back(st.root);
          if (rng() % 2 == 0) {
            taking.db->Reference(st.root, Hash{});
            copying.db->Reference(st.root, Hash{});
          }
          break;
        }
        case 3:
          if (!roots.empty()) {
            Hash root = roots[rng() % roots.size()];
            taking.db->Dereference(root);
            copying.db->Dereference(root);
          }
          break;
        case 4: {
          // Both databases get the same limit, between 0% and 99% of the current dirty size.
          common::StorageSize limit{copying.DirtyBytes() * static_cast<double>(rng() % 100) / 100.0};
          ASSERT_TRUE(taking.db->Cap(limit));
          ASSERT_TRUE(copying.db->Cap(limit));
          break;
        }
        default:
          if (!roots.empty()) {
            Hash root = roots[rng() % roots.size()];
            ASSERT_TRUE(taking.db->Commit(root, false));
            ASSERT_TRUE(copying.db->Commit(root, false));
          }
          break;
      }
      ASSERT_EQ(taking.DirtyBytes(), copying.DirtyBytes());
      // The flush lists must match in order, not only in content.
      ASSERT_EQ(Peer::FlushList(*taking.db), Peer::FlushList(*copying.db));
      // Every hash ever built is checked, including nodes dropped or not yet inserted, so the two
      // databases must also agree on absence and on what they read back from the store.
      for (const Hash& h : every) {
        ASSERT_EQ(Peer::Parents(*taking.db, h), Peer::Parents(*copying.db, h));
        auto a = Peer::Node(*taking.db, h);
        auto b = Peer::Node(*copying.db, h);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          ASSERT_EQ(*a, *b);
        }
      }
    }
    // After all steps, both stores hold the same keys.
    EXPECT_EQ(taking.StoredKeys(), copying.StoredKeys());
  }
}

}  // namespace
}  // namespace quenbar::hashdb
