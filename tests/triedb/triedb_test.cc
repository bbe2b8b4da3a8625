/*
 * Tests the front-end trie database: which backend each configuration selects and which operations
 * that backend refuses, how preimages are buffered and flushed, and how calls reach a backend of a
 * kind the front end does not know. `MakeWorld` describes accounts and slots, and `BuildWorld`
 * writes them through real tries, filling in each account's storage root on the world it is given.
 * Later tests commit those nodes, read them back through fresh databases over the same store, and
 * rehash them. Because the world is changed by building, `ExpectWorld` must be given the world
 * that was built. The path-scheme tests also roll a chain of three blocks back with `Recover`.
 */
#include "triedb/triedb.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/rawdb/freezer_testutil.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "trie/secure_trie.h"
#include "trie/triestate/state.h"
#include "trie/trienode/node.h"
#include "triedb/backend.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/teststore.h"

namespace quenbar::triedb {

using common::Bytes;
using common::Hash;

// Reaches into the front end's private members for the backend-forwarding test.
struct DatabaseTestPeer {
  // Replaces the backend by `b`, as a backend of a kind the front end does
  // not know.
  static void UseBackend(Database& db, std::unique_ptr<backend> b) {
    db.backend_ = std::move(b);
    // Clearing the hash-backend pointer is what makes the front end treat `b` as unknown: `Reader`
    // then fails with `ErrUnknownBackend` and the hash-only operations are refused.
    db.hashdb_.reset();
  }
};

namespace {

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The preimage key these tests expect in the store: the text prefix followed by the 32 hash bytes.
Bytes PreimageKey(const Hash& h) {
  Bytes key = Text("secure-key-");
  key.insert(key.end(), h.b.begin(), h.b.end());
  return key;
}

// A failed lookup counts as not stored.
bool Stored(ethdb::KeyValueReader& db, const Hash& h) {
  auto r = db.Has(PreimageKey(h));
  return r && *r;
}

trienode::MergedNodeSet NoNodes() { return trienode::NewMergedNodeSet(); }

database::Preimages Pre(std::initializer_list<std::pair<Hash, Bytes>> entries) {
  database::Preimages p;
  for (const auto& [h, key] : entries) p.Set(h, key);
  return p;
}

// A null configuration selects the hash scheme with preimages off. `InsertPreimage` keeps nothing,
// so the preimage size, the third value of `Size`, stays 0, and `Commit` writes none.
TEST(TriedbTest, NoConfigurationMeansHashWithoutExtras) {
  auto disk = rawdb::NewMemoryDatabase();
  auto db = NewDatabase(*disk, nullptr);
  EXPECT_EQ(db->Scheme(), "hash");
  EXPECT_FALSE(db->IsVerkle());

  Hash h = crypto::Keccak256Hash(Text("key"));
  db->InsertPreimage(Pre({{h, Text("key")}}));
  EXPECT_FALSE(db->Preimage(h).has_value());
  EXPECT_EQ(std::get<2>(db->Size()).bytes, 0);
  ASSERT_TRUE(db->Commit(types::EmptyRootHash, true));
  EXPECT_FALSE(Stored(*disk, h));

  // The hash backend's own operations work; the path backend's do not.
  EXPECT_TRUE(db->Cap(common::StorageSize{0}));
  EXPECT_TRUE(db->Reference(h, Hash{}));
  EXPECT_TRUE(db->Dereference(h));
  // Each call runs while the list is built, and every result is then checked for the same "not
  // supported" error.
  std::vector<std::pair<const char*, Result<void>>> refused = {
      {"Recover", db->Recover(h)},         {"Disable", db->Disable()},
      {"Enable", db->Enable(h)},           {"Journal", db->Journal(h)},
      {"SetBufferSize", db->SetBufferSize(1 << 20)},
  };
  for (const auto& [name, r] : refused) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotSupported));
    EXPECT_EQ(r.error().Message(), "not supported");
  }
  auto recoverable = db->Recoverable(h);
  ASSERT_FALSE(recoverable);
  EXPECT_EQ(recoverable.error().Message(), "not supported");

  // No clean cache: a node taken from the store is read there every time.
  Bytes blob = {0xc2, 0x80, 0x80};
  // The node is stored under its own hash so a reader can be opened with that hash as a state
  // root.
  Hash node = crypto::Keccak256Hash(blob);
  ASSERT_TRUE(disk->Put(node.View(), blob));
  auto reader = db->Reader(node);
  ASSERT_TRUE(reader);
  // Deleting the node after the reader exists and then failing to read it shows that nothing kept
  // a copy.
  ASSERT_TRUE(disk->Delete(node.View()));
  EXPECT_FALSE((*reader)->Node(Hash{}, {}, node));

  // `h` was never stored as a node, so no state exists for it and the error names the hash.
  auto missing = db->Reader(h);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "state " + h.Hex() + " is not available, not found");
  EXPECT_TRUE(db->Close());
}

// A preimage costs its length plus 32 for the hash, so "first" costs 5 + 32 = 37. `Update` flushes
// only when the total is above 4 MiB, not when it is equal.
TEST(TriedbTest, PreimagesFlushAboveFourMebibytes) {
  auto disk = rawdb::NewMemoryDatabase();
  Config config{.Preimages = true};
  auto db = NewDatabase(*disk, &config);

  // The first preimage of a hash stays; the second is neither kept nor counted.
  Hash first = crypto::Keccak256Hash(Text("first"));
  db->InsertPreimage(Pre({{first, Text("first")}}));
  db->InsertPreimage(Pre({{first, Text("a different preimage")}}));
  EXPECT_EQ(db->Preimage(first), Text("first"));
  // The second insert of the same hash neither replaced the value nor added to the size.
  EXPECT_EQ(std::get<2>(db->Size()).bytes, 5 + 32);

  // Exactly 4 MiB held: Update leaves them in memory.
  database::Preimages batch;
  std::vector<Hash> hashes;
  // Each entry costs 992 + 32 = 1024 bytes. The loop stops at 4095 entries, which is 4193280
  // bytes.
  for (int i = 0; batch.Size() < 4096 - 1; ++i) {
    Hash h = crypto::Keccak256Hash(Text("preimage " + std::to_string(i)));
    batch.Set(h, Bytes(992, static_cast<uint8_t>(i)));
    hashes.push_back(h);
  }
  // Bring the total to exactly 4194304 bytes with one entry of the rest.
  Hash last = crypto::Keccak256Hash(Text("last"));
  // 4194304 − 4193280 − 37 − 32 = 955 value bytes. With its hash, this entry costs 987, which
  // brings the total to exactly 4194304.
  batch.Set(last, Bytes(4194304 - 4095 * 1024 - (5 + 32) - 32, 0xee));
  db->InsertPreimage(batch);
  ASSERT_EQ(std::get<2>(db->Size()).bytes, 4194304);
  ASSERT_TRUE(db->Update(types::EmptyRootHash, types::EmptyRootHash, 0, NoNodes(), nullptr));
  EXPECT_FALSE(Stored(*disk, first));
  EXPECT_EQ(std::get<2>(db->Size()).bytes, 4194304);

  // One more makes the next Update write all of them and empty the store.
  Hash extra = crypto::Keccak256Hash(Text("extra"));
  // 33 more bytes put the total at 4194337, above the limit.
  db->InsertPreimage(Pre({{extra, Text("x")}}));
  ASSERT_TRUE(db->Update(types::EmptyRootHash, types::EmptyRootHash, 0, NoNodes(), nullptr));
  EXPECT_EQ(std::get<2>(db->Size()).bytes, 0);
  for (const Hash& h : {first, last, extra, hashes[0], hashes.back()}) EXPECT_TRUE(Stored(*disk, h)) << h.Hex();
  // Lookups now come from the store.
  EXPECT_EQ(db->Preimage(first), Text("first"));
  // Entry i was filled with 992 copies of byte i.
  EXPECT_EQ(db->Preimage(hashes[7]), Bytes(992, 7));
  EXPECT_FALSE(db->Preimage(crypto::Keccak256Hash(Text("never"))).has_value());
}

// Each case starts over with a fresh store and database, so one flush path cannot leave preimages
// on disk for another.
TEST(TriedbTest, ForcedPreimageFlushes) {
  struct Case {
    const char* name;
    std::function<void(Database&)> flush;
  };
  for (const Case& c : {
           Case{"Commit", [](Database& db) { ASSERT_TRUE(db.Commit(types::EmptyRootHash, false)); }},
           Case{"Close", [](Database& db) { ASSERT_TRUE(db.Close()); }},
           Case{"WritePreimages", [](Database& db) { db.WritePreimages(); }},
       }) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<testutil::TestStore> store;
    auto disk = testutil::NewTestDatabase(&store);
    Config config{.Preimages = true};
    auto db = NewDatabase(*disk, &config);
    Hash h = crypto::Keccak256Hash(Text("few"));
    db->InsertPreimage(Pre({{h, Text("few")}}));

    // A failed write keeps them for the next flush.
    store->FailBatchWritesAfter(0);
    db->WritePreimages();
    EXPECT_FALSE(Stored(*disk, h));
    // The failed flush kept the preimage's 3 + 32 bytes in memory.
    EXPECT_EQ(std::get<2>(db->Size()).bytes, 3 + 32);

    store->FailBatchWritesAfter(-1);
    c.flush(*db);
    EXPECT_TRUE(Stored(*disk, h));
    EXPECT_EQ(std::get<2>(db->Size()).bytes, 0);
  }
}

// A backend of a kind the front end has no special operations for: it
// records what reaches it, and whether the preimages were already stored
// when its Commit ran.
class RecordingBackend final : public backend {
 public:
  // `disk_` and `preimage_` are used only by `Commit`, to see whether the front end stored the
  // preimage before calling it.
  RecordingBackend(ethdb::KeyValueReader& disk, Hash preimage) : disk_(disk), preimage_(preimage) {}

  Result<void> Close() override {
    calls.push_back("Close");
    return {};
  }
  Result<void> Commit(const Hash& root, bool report) override {
    calls.push_back("Commit " + root.Hex() + (report ? " report" : ""));
    preimagesStoredAtCommit = Stored(disk_, preimage_);
    // Always fails, so the test can check that the error comes back unchanged.
    return Unexpected(common::Errorf("backend refused"));
  }
  bool Initialized(const Hash&) const override { return true; }
  // Reports "path" without being the path backend, which shows `Scheme` is taken from the backend.
  std::string_view Scheme() const override { return "path"; }
  std::pair<common::StorageSize, common::StorageSize> Size() const override {
    // Distinct values, so the test can see which position of the front end's `Size` each one lands
    // in.
    return {common::StorageSize{1}, common::StorageSize{2}};
  }
  Result<void> Update(const Hash& root, const Hash&, uint64_t block, const trienode::MergedNodeSet&,
                      const std::shared_ptr<triestate::Set>&) override {
    calls.push_back("Update " + root.Hex() + " " + std::to_string(block));
    return {};
  }

  std::vector<std::string> calls;
  bool preimagesStoredAtCommit = false;

 private:
  ethdb::KeyValueReader& disk_;
  Hash preimage_;
};

TEST(TriedbTest, ForwardsToTheBackendAndRefusesWhatItLacks) {
  auto disk = rawdb::NewMemoryDatabase();
  Config config{.Preimages = true};
  auto db = NewDatabase(*disk, &config);
  Hash h = crypto::Keccak256Hash(Text("preimage"));
  db->InsertPreimage(Pre({{h, Text("preimage")}}));
  auto owned = std::make_unique<RecordingBackend>(*disk, h);
  RecordingBackend& b = *owned;
  // The swap happens after the preimage is inserted, so the preimage is still buffered in the
  // front end when `Commit` runs.
  DatabaseTestPeer::UseBackend(*db, std::move(owned));

  Hash root = crypto::Keccak256Hash(Text("root"));
  EXPECT_TRUE(db->Update(root, types::EmptyRootHash, 7, NoNodes(), nullptr));
  auto commit = db->Commit(root, true);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Message(), "backend refused") << "backend errors come back unchanged";
  EXPECT_TRUE(b.preimagesStoredAtCommit) << "preimages are written before the backend commits";
  EXPECT_EQ(db->Scheme(), "path");
  EXPECT_TRUE(db->Initialized(root));
  auto [diffs, nodes, preimages] = db->Size();
  EXPECT_EQ(diffs.bytes, 1);
  EXPECT_EQ(nodes.bytes, 2);
  // The preimages were flushed before the backend's `Commit` failed, so none remain in memory.
  EXPECT_EQ(preimages.bytes, 0);
  EXPECT_TRUE(db->Close());
  // Each forwarded call reaches the backend exactly once, in order, with the report flag and block
  // number intact.
  EXPECT_EQ(b.calls, (std::vector<std::string>{"Update " + root.Hex() + " 7", "Commit " + root.Hex() + " report",
                                               "Close"}));

  auto reader = db->Reader(root);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().Is(ErrUnknownBackend));
  EXPECT_EQ(reader.error().Message(), "unknown backend");
  // These belong to the hash backend, which was removed.
  for (const Result<void>& r : {db->Cap(common::StorageSize{0}), db->Reference(root, Hash{}), db->Dereference(root)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not supported");
  }
}

TEST(TriedbDeathTest, RefusesConfigurationsItCannotServe) {
  // The "threadsafe" style reruns the test binary for each death check instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto disk = rawdb::NewMemoryDatabase();
  pathdb::Config pathConfig = pathdb::Defaults;
  Config both{.HashDB = &hashdb::Defaults, .PathDB = &pathConfig};
  Config verkleOverHash{.IsVerkle = true};
  Config verkleOverPath{.IsVerkle = true, .PathDB = &pathConfig};
  // Critical records end the process with status 1 and print nothing.
  EXPECT_EXIT((void)NewDatabase(*disk, &both), testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT((void)NewDatabase(*disk, &verkleOverHash), testing::ExitedWithCode(1), "^$");
  // The process may end either while creating the database or in `Recover`. This line checks only
  // that this configuration ends it.
  EXPECT_EXIT((void)NewDatabase(*disk, &verkleOverPath)->Recover(types::EmptyRootHash), testing::ExitedWithCode(1),
              "^$");
}

// Accounts with storage through real tries: committed, read back from a
// fresh database over the same store, and hashed again.
struct World {
  // Keyed by the hash of the address. Each `Root` stays `EmptyRootHash` until `BuildWorld` sets
  // it.
  std::map<Hash, types::StateAccount> accounts;          // by hashed address
  std::map<Hash, std::vector<std::pair<Bytes, Bytes>>> storage;  // hashed address → (slot key, value)
  // Creation order, which is the order the tries are written and read.
  std::vector<common::Address> addresses;
};

World MakeWorld(int n) {
  World w;
  for (int i = 0; i < n; ++i) {
    common::Address addr = common::BytesToAddress(crypto::Keccak256(Text("account " + std::to_string(i))));
    Hash owner = crypto::Keccak256Hash(addr.View());
    w.addresses.push_back(addr);
    // Creates an entry even for accounts with no slots, so later lookups find an empty list
    // instead of nothing.
    auto& slots = w.storage[owner];
    // Every tenth account carries the same storage, so storage tries share nodes.
    int count = i % 10 == 0 ? 12 : i % 17;
    for (int j = 0; j < count; ++j) {
      std::string seed = i % 10 == 0 ? "shared" : std::to_string(i);
      Bytes key = crypto::Keccak256(Text("slot " + seed + " " + std::to_string(j)));
      slots.emplace_back(key, Text("value " + seed + " " + std::to_string(j)));
    }
    types::StateAccount acct;
    acct.Nonce = static_cast<uint64_t>(i);
    acct.Balance = uint256::Int(1000000) * static_cast<unsigned>(i + 1);
    acct.Root = types::EmptyRootHash;
    acct.CodeHash = types::EmptyCodeHash.Bytes();
    w.accounts[owner] = acct;
  }
  return w;
}

// Builds the world's tries over `db` and returns the merged node sets and the root.
std::pair<trienode::MergedNodeSet, Hash> BuildWorld(World& w, Database& db) {
  trienode::MergedNodeSet merged;
  for (const common::Address& addr : w.addresses) {
    Hash owner = crypto::Keccak256Hash(addr.View());
    auto& slots = w.storage[owner];
    // Accounts without slots keep the empty storage root.
    if (slots.empty()) continue;
    auto st = trie::StateTrie::New(trie::StorageTrieID(types::EmptyRootHash, owner, types::EmptyRootHash), &db);
    EXPECT_TRUE(st);
    for (const auto& [k, v] : slots) EXPECT_TRUE(st->UpdateStorage(addr, k, v));
    auto res = st->Commit(false);
    EXPECT_TRUE(res);
    // Storage tries are committed first because the account trie below must hold these roots.
    w.accounts[owner].Root = res->root;
    EXPECT_TRUE(merged.Merge(res->nodes));
  }
  auto at = trie::StateTrie::New(trie::StateTrieID(types::EmptyRootHash), &db);
  EXPECT_TRUE(at);
  for (const common::Address& addr : w.addresses) {
    // Each account is looked up by hashed address so the root filled in above is the one written.
    EXPECT_TRUE(at->UpdateAccount(addr, w.accounts[crypto::Keccak256Hash(addr.View())]));
  }
  auto res = at->Commit(true);
  EXPECT_TRUE(res);
  EXPECT_TRUE(merged.Merge(res->nodes));
  return {std::move(merged), res->root};
}

TEST(TriedbTest, AccountsWithStorageCommitAndReadBack) {
  std::shared_ptr<testutil::TestStore> store;
  auto disk = testutil::NewTestDatabase(&store);
  World w = MakeWorld(300);
  Hash root;
  std::set<Hash> nodes;
  {
    auto db = NewDatabase(*disk, nullptr);
    auto [merged, r] = BuildWorld(w, *db);
    root = r;
    for (const auto& [owner, set] : merged.Sets) {
      for (const auto& [path, n] : set->Nodes) {
        if (!n.IsDeleted()) nodes.insert(n.Hash);
      }
    }
    // `Update` only holds the nodes in memory: the store is still empty and the root is not yet
    // reported as initialized.
    ASSERT_TRUE(db->Update(root, types::EmptyRootHash, 0, merged, nullptr));
    EXPECT_GT(std::get<1>(db->Size()).bytes, 0);
    EXPECT_EQ(store->Len(), 0u);
    EXPECT_FALSE(db->Initialized(root));

    // The commit writes everything, so all three sizes drop to 0.
    ASSERT_TRUE(db->Commit(root, true));
    auto [diffs, dirty, preimages] = db->Size();
    EXPECT_EQ(diffs.bytes, 0);
    EXPECT_EQ(dirty.bytes, 0);
    EXPECT_EQ(preimages.bytes, 0);
    EXPECT_TRUE(db->Initialized(root));
  }
  // Every node of every trie, storage tries included, under its own hash.
  testutil::ExpectKeysAreHashes(*store);
  std::set<Hash> stored;
  for (const auto& [k, v] : store->Entries()) stored.insert(common::BytesToHash(k));
  // Shared storage nodes are stored once, so the stored keys equal the set of node hashes that
  // were not deleted.
  EXPECT_EQ(stored, nodes);

  // A new database over the same store reads everything back.
  auto db = NewDatabase(*disk, nullptr);
  auto at = trie::StateTrie::New(trie::StateTrieID(root), db.get());
  ASSERT_TRUE(at);
  // A separate empty database rebuilds every trie from the values read back. Matching hashes show
  // the reads returned exactly what was written.
  auto scratchDisk = rawdb::NewMemoryDatabase();
  auto scratch = NewDatabase(*scratchDisk, nullptr);
  auto rebuilt = trie::StateTrie::New(trie::StateTrieID(types::EmptyRootHash), scratch.get());
  ASSERT_TRUE(rebuilt);
  for (const common::Address& addr : w.addresses) {
    Hash owner = crypto::Keccak256Hash(addr.View());
    auto acct = at->GetAccount(addr);
    ASSERT_TRUE(acct);
    ASSERT_TRUE(acct->has_value());
    ASSERT_EQ(**acct, w.accounts[owner]);
    ASSERT_TRUE(rebuilt->UpdateAccount(addr, **acct));
    if (w.storage[owner].empty()) continue;
    auto st = trie::StateTrie::New(trie::StorageTrieID(root, owner, (*acct)->Root), db.get());
    ASSERT_TRUE(st);
    auto again = trie::StateTrie::New(trie::StorageTrieID(types::EmptyRootHash, owner, types::EmptyRootHash),
                                      scratch.get());
    for (const auto& [k, v] : w.storage[owner]) {
      auto got = st->GetStorage(addr, k);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, v);
      ASSERT_TRUE(again->UpdateStorage(addr, k, **got));
    }
    // The rehashed storage trie must reproduce the root recorded in the account.
    EXPECT_EQ(again->Hash(), (*acct)->Root);
  }
  EXPECT_EQ(rebuilt->Hash(), root);
}

// After a reference and a matching dereference nothing holds the uncommitted nodes, so they are
// dropped without ever reaching the store.
TEST(TriedbTest, DereferencedStateLeavesNothing) {
  std::shared_ptr<testutil::TestStore> store;
  auto disk = testutil::NewTestDatabase(&store);
  auto db = NewDatabase(*disk, nullptr);
  World w = MakeWorld(120);
  auto [merged, root] = BuildWorld(w, *db);
  ASSERT_TRUE(db->Update(root, types::EmptyRootHash, 0, merged, nullptr));
  ASSERT_TRUE(db->Reference(root, Hash{}));
  ASSERT_TRUE(db->Dereference(root));
  auto [diffs, dirty, preimages] = db->Size();
  EXPECT_EQ(diffs.bytes, 0);
  EXPECT_EQ(dirty.bytes, 0);
  EXPECT_EQ(store->Len(), 0u);
  // With nothing cached the state is gone.
  EXPECT_FALSE(db->Reader(root));
}

}  // namespace
}  // namespace quenbar::triedb

namespace quenbar::triedb {
namespace {

// Reads every account and slot of `w` at `root` through `db`.
void ExpectWorld(Database& db, const Hash& root, World& w) {
  auto at = trie::StateTrie::New(trie::StateTrieID(root), &db);
  ASSERT_TRUE(at);
  // The reopened trie must hash to the root it was opened at.
  EXPECT_EQ(at->Hash(), root);
  for (const common::Address& addr : w.addresses) {
    Hash owner = crypto::Keccak256Hash(addr.View());
    auto acct = at->GetAccount(addr);
    ASSERT_TRUE(acct) << acct.error().Message();
    ASSERT_TRUE(acct->has_value());
    ASSERT_EQ(**acct, w.accounts[owner]);
    if (w.storage[owner].empty()) continue;
    auto st = trie::StateTrie::New(trie::StorageTrieID(root, owner, (*acct)->Root), &db);
    ASSERT_TRUE(st);
    for (const auto& [k, v] : w.storage[owner]) {
      auto got = st->GetStorage(addr, k);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, v);
    }
  }
}

// Two worlds are needed because `BuildWorld` changes the world it is given. They are built from
// the same count, so their content is identical.
TEST(TriedbPathTest, SameTriesReadBackThroughBothBackends) {
  pathdb::Config pathConfig = pathdb::Defaults;
  Config path{.PathDB = &pathConfig};
  std::shared_ptr<testutil::TestStore> hashStore;
  std::shared_ptr<testutil::TestStore> pathStore;
  auto hashDisk = testutil::NewTestDatabase(&hashStore);
  auto pathDisk = testutil::NewTestDatabase(&pathStore);
  World hw = MakeWorld(200);
  World pw = MakeWorld(200);
  Hash hashRoot;
  Hash pathRoot;
  {
    auto hdb = NewDatabase(*hashDisk, nullptr);
    auto pdb = NewDatabase(*pathDisk, &path);
    EXPECT_EQ(pdb->Scheme(), "path");
    auto [hset, hr] = BuildWorld(hw, *hdb);
    auto [pset, pr] = BuildWorld(pw, *pdb);
    hashRoot = hr;
    pathRoot = pr;
    ASSERT_TRUE(hdb->Update(hashRoot, types::EmptyRootHash, 0, hset, nullptr));
    ASSERT_TRUE(pdb->Update(pathRoot, types::EmptyRootHash, 0, pset, nullptr));
    // Read before the commit, so the nodes come from memory.
    ExpectWorld(*pdb, pathRoot, pw);  // from the diff layer
    ASSERT_TRUE(hdb->Commit(hashRoot, false));
    ASSERT_TRUE(pdb->Commit(pathRoot, false));
    EXPECT_TRUE(pdb->Initialized(pathRoot));
  }
  // Both schemes hash the same tries, so the two roots must match.
  EXPECT_EQ(pathRoot, hashRoot);
  // Fresh databases over the same stores must read the committed state back.
  auto hdb = NewDatabase(*hashDisk, nullptr);
  auto pdb = NewDatabase(*pathDisk, &path);
  ExpectWorld(*hdb, hashRoot, hw);
  ExpectWorld(*pdb, pathRoot, pw);

  // Operations of the other backend.
  for (const Result<void>& r : {pdb->Cap(common::StorageSize{0}), pdb->Reference(pathRoot, Hash{}),
                                pdb->Dereference(pathRoot)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not supported");
  }
  auto recoverable = hdb->Recoverable(hashRoot);
  EXPECT_EQ(recoverable.error().Message(), "not supported");
  // The state just committed is the current disk state, so it cannot be recovered to.
  EXPECT_EQ(*pdb->Recoverable(pathRoot), false);
}

// Three blocks through real tries, flattened with their state histories,
// then rolled back two steps.
TEST(TriedbPathTest, RecoverRollsBackTwoStepsToTheEarlierNodes) {
  // The path database opens its state freezer in this directory, which keeps the state histories
  // that `Recover` needs.
  rawdb::testing::TempDir dir;
  auto store = std::make_shared<testutil::TestStore>();
  auto disk = testutil::NewTestDatabaseWithAncientDir(store, dir.path());
  pathdb::Config pathConfig = pathdb::Defaults;
  Config path{.PathDB = &pathConfig};
  auto db = NewDatabase(*disk, &path);

  World w = MakeWorld(40);
  auto [set1, root1] = BuildWorld(w, *db);
  // Block 1 builds from the empty state, so its history records every account and every slot as
  // previously absent.
  triestate::Set::AccountMap created;
  triestate::Set::StorageMap slots;
  for (const common::Address& addr : w.addresses) {
    created[addr] = {};
    Hash owner = crypto::Keccak256Hash(addr.View());
    for (const auto& [k, v] : w.storage[owner]) slots[addr][crypto::Keccak256Hash(k)] = {};
  }
  ASSERT_TRUE(db->Update(root1, types::EmptyRootHash, 1, set1, triestate::New(created, slots, {})));
  // Copies the world before blocks 2 and 3 change its balances, for comparison after the rollback.
  World first = w;

  // Blocks 2 and 3 change balances of a few accounts.
  Hash parent = root1;
  std::vector<Hash> roots{root1};
  for (uint64_t block = 2; block <= 3; ++block) {
    auto at = trie::StateTrie::New(trie::StateTrieID(parent), db.get());
    ASSERT_TRUE(at);
    triestate::Set::AccountMap prior;
    // Block 2 touches accounts 2, 7, …, 37 and block 3 touches accounts 3, 8, …, 38. The encoded
    // old accounts are what a rollback restores.
    for (size_t i = block; i < w.addresses.size(); i += 5) {
      const auto& addr = w.addresses[i];
      auto& acct = w.accounts[crypto::Keccak256Hash(addr.View())];
      prior[addr] = types::SlimAccountRLP(acct);
      acct.Balance = *acct.Balance + uint256::Int(block);
      ASSERT_TRUE(at->UpdateAccount(addr, acct));
    }
    auto res = at->Commit(false);
    ASSERT_TRUE(res);
    ASSERT_TRUE(db->Update(res->root, parent, block, trienode::NewWithNodeSet(res->nodes),
                           triestate::New(prior, {}, {})));
    parent = res->root;
    roots.push_back(parent);
  }
  // The commit writes all three blocks to disk, each with its state history.
  ASSERT_TRUE(db->Commit(parent, false));
  ExpectWorld(*db, parent, w);
  // `root1` is an older state that has history, so it can be recovered. The current state cannot.
  EXPECT_TRUE(*db->Recoverable(root1));
  EXPECT_FALSE(*db->Recoverable(parent));

  // Undoes blocks 3 and 2 using their recorded prior values.
  ASSERT_TRUE(db->Recover(root1));
  ExpectWorld(*db, root1, first);
  // On disk, the account-trie root node at the empty path hashes to `root1`, and the persistent
  // state id is back to 1.
  EXPECT_EQ(rawdb::ReadAccountTrieNode(*disk, {}).hash, root1);
  EXPECT_EQ(rawdb::ReadPersistentStateID(*disk), 1u);
  // The block-3 state no longer exists after the rollback.
  EXPECT_FALSE(db->Reader(roots[2]));
  EXPECT_FALSE(*db->Recoverable(root1));
  // The later states can be built again on top.
  ASSERT_TRUE(db->Close());
  // A fresh database over the same disk still finds the rolled-back state.
  auto reopened = NewDatabase(*disk, &path);
  ExpectWorld(*reopened, root1, first);
}

}  // namespace
}  // namespace quenbar::triedb
