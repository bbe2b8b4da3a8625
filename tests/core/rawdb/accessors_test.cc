/*
 * Tests the rawdb accessors, the key schema and the no-freezer database wrapper. Most tests write
 * through an accessor into a fresh in-memory key-value store, then check the raw key and value or
 * read the data back through the matching reader. Some tests close the store first, so that writes
 * end the process and reads report absent values. FakeAncients stands in for the ancient store, so
 * state history appends can be recorded and served back by table and item number. Death tests pin
 * down the exit status and message for failed writes and unknown trie schemes.
 */
#include "core/rawdb/accessors.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/rawdb/database.h"
#include "core/rawdb/schema.h"
#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"
#include "testutil/testutil.h"

namespace quenbar::rawdb {
namespace {

// B wraps text as a BytesView for keys and values, and only wraps literals that outlive its use.
// Bs copies the text into owned Bytes so it can be compared with what the readers return.
common::BytesView B(std::string_view s) { return common::AsBytes(s); }
common::Bytes Bs(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// Each hash is 32 bytes made of one repeated hex digit, so it is easy to spot inside the hex of
// the expected keys. kA and kB serve as account or owner hashes, and kS1 and kS2 as slot or node
// hashes.
const common::Hash kA = common::HexToHash("0x" + std::string(64, 'a'));
const common::Hash kB = common::HexToHash("0x" + std::string(64, 'b'));
const common::Hash kS1 = common::HexToHash("0x" + std::string(64, '1'));
const common::Hash kS2 = common::HexToHash("0x" + std::string(64, '2'));

// Joins the parts in order into one buffer, to build composite keys such as prefix + account hash
// + slot hash.
common::Bytes Cat(std::initializer_list<common::BytesView> parts) {
  common::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ReadCode tries the prefixed code key first and falls back to the bare hash key.
// ReadCodeWithPrefix looks only at the prefixed key.
TEST(Accessors, CodeFallsBackToTheBareHash) {
  auto db = memorydb::New();
  WriteCode(*db, kA, B("code-a"));
  EXPECT_EQ(ReadCode(*db, kA), Bs("code-a"));
  EXPECT_EQ(ReadCodeWithPrefix(*db, kA), Bs("code-a"));

  // Stored only under the bare hash: the older location.
  ASSERT_TRUE(db->Put(kB.View(), B("old-b")).has_value());
  EXPECT_EQ(ReadCode(*db, kB), Bs("old-b"));
  // kB exists only under its bare hash, so the prefix-only reader finds nothing.
  EXPECT_TRUE(ReadCodeWithPrefix(*db, kB).empty());

  // Stored empty under the prefix: the bare key decides.
  WriteCode(*db, kB, {});
  // An empty value under the prefixed key counts as absent, so the read still falls through to the
  // bare-hash value.
  EXPECT_EQ(ReadCode(*db, kB), Bs("old-b"));
  // A hash with neither key present reads as empty bytes, not as an error.
  EXPECT_TRUE(ReadCode(*db, kS1).empty());
}

TEST(Accessors, StateIDs) {
  auto db = memorydb::New();
  WriteStateID(*db, kA, 5);
  auto stored = db->Get(stateIDKey(kA));
  ASSERT_TRUE(stored.has_value());
  // The id is stored as 8 big-endian bytes, so 5 becomes 0000000000000005 under the key "L" +
  // hash.
  EXPECT_EQ(common::Bytes2Hex(*stored), "0000000000000005");
  EXPECT_EQ(ReadStateID(*db, kA), 5u);

  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: nothing stored
    std::optional<uint64_t> want;
  };
  // Missing and empty values both read as nullopt. Nine bytes decode from their first eight, 00 00
  // 00 00 00 00 01 02, giving 0x102, and the trailing 03 is ignored. Two bytes are too short to
  // decode.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"nine bytes read their first eight", "000000000000010203", 0x102},
      {"damaged short value", "0102", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = memorydb::New();
    if (c.value) {
      // The hex text is stored as raw bytes under kB's state id key.
      ASSERT_TRUE(d->Put(stateIDKey(kB), testutil::Hex(*c.value)).has_value());
    }
    EXPECT_EQ(ReadStateID(*d, kB), c.want) << c.name;
  }
  DeleteStateID(*db, kA);
  EXPECT_EQ(ReadStateID(*db, kA), std::nullopt);
}

// Each case stores the same bytes under both keys. The persistent state id reader decodes only an
// exact 8-byte value and reads anything else as 0. The snap sync flag reader accepts only a single
// byte and reads anything else as StateSyncUnknown.
TEST(Accessors, FixedWidthFlags) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    uint64_t persistentID;
    uint8_t syncFlag;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0, StateSyncUnknown},
      {"one byte", "02", 0, StateSyncFinished},
      {"two bytes", "0102", 0, StateSyncUnknown},
      {"eight bytes", "0000000000000007", 7, StateSyncUnknown},
      {"nine bytes", "000000000000000007", 0, StateSyncUnknown},
  };
  for (const auto& c : cases) {
    auto db = memorydb::New();
    if (c.value) {
      ASSERT_TRUE(db->Put(B(persistentStateIDKey), testutil::Hex(*c.value)).has_value());
      ASSERT_TRUE(db->Put(B(snapSyncStatusFlagKey), testutil::Hex(*c.value)).has_value());
    }
    EXPECT_EQ(ReadPersistentStateID(*db), c.persistentID) << c.name;
    EXPECT_EQ(ReadSnapSyncStatusFlag(*db), c.syncFlag) << c.name;
  }
  // Values written by the writers round-trip through the readers.
  auto db = memorydb::New();
  WritePersistentStateID(*db, 9);
  WriteSnapSyncStatusFlag(*db, StateSyncRunning);
  EXPECT_EQ(ReadPersistentStateID(*db), 9u);
  EXPECT_EQ(ReadSnapSyncStatusFlag(*db), StateSyncRunning);
}

TEST(Accessors, ValuesUnderTheirKeys) {
  // Each writer's value lands under the schema's key, as handed.
  auto db = memorydb::New();
  WriteSnapshotDisabled(*db);
  WriteSnapshotRoot(*db, kA);
  WriteSnapshotJournal(*db, B("sj"));
  WriteSnapshotGenerator(*db, B("sg"));
  WriteTrieJournal(*db, B("tj"));
  WriteAccountSnapshot(*db, kA, B("acct"));
  WriteStorageSnapshot(*db, kA, kS1, B("slot"));
  WriteGenesisStateSpec(*db, kB, B("{}"));
  // Each preimage lands under "secure-key-" + its hash, one entry per pair.
  WritePreimages(*db, {{kS1, Bs("p1")}, {kS2, Bs("p2")}, {kA, Bs("p3")}});
  struct Case {
    common::Bytes key;
    std::string value;
  };
  // The disabled marker is stored as the text "42", and the snapshot root as the 32 raw hash
  // bytes.
  const Case cases[] = {
      {Bs("SnapshotDisabled"), "42"},
      {Bs("SnapshotRoot"), std::string(common::AsText(kA.View()))},
      {Bs("SnapshotJournal"), "sj"},
      {Bs("SnapshotGenerator"), "sg"},
      {Bs("TrieJournal"), "tj"},
      {Cat({B("a"), kA.View()}), "acct"},
      {Cat({B("o"), kA.View(), kS1.View()}), "slot"},
      {Cat({B("ethereum-genesis-"), kB.View()}), "{}"},
      {Cat({B("secure-key-"), kS1.View()}), "p1"},
      {Cat({B("secure-key-"), kS2.View()}), "p2"},
      {Cat({B("secure-key-"), kA.View()}), "p3"},
  };
  for (const auto& c : cases) {
    auto got = db->Get(c.key);
    ASSERT_TRUE(got.has_value()) << common::AsText(c.key);
    EXPECT_EQ(*got, Bs(c.value)) << common::AsText(c.key);
  }
  // A store size equal to the 11 cases proves that no writer stored anything beyond its one key.
  EXPECT_EQ(db->Len(), std::size(cases));
  EXPECT_EQ(ReadAccountSnapshot(*db, kA), Bs("acct"));
  EXPECT_EQ(ReadStorageSnapshot(*db, kA, kS1), Bs("slot"));
  EXPECT_EQ(ReadTrieJournal(*db), Bs("tj"));
  EXPECT_EQ(ReadPreimage(*db, kS2), Bs("p2"));

  DeleteSnapshotDisabled(*db);
  DeleteSnapshotRoot(*db);
  DeleteSnapshotJournal(*db);
  DeleteSnapshotGenerator(*db);
  DeleteTrieJournal(*db);
  DeleteAccountSnapshot(*db, kA);
  DeleteStorageSnapshot(*db, kA, kS1);
  DeleteSnapshotRecoveryNumber(*db);
  // Seven deletes remove present keys, so 11 - 7 = 4 remain. Deleting the recovery number, which
  // was never written, removes nothing and does not end the process.
  EXPECT_EQ(db->Len(), 4u);  // the genesis spec and the three preimages
  EXPECT_TRUE(ReadAccountSnapshot(*db, kA).empty());
}

// In the path scheme, account trie nodes live under "A" + path and storage trie nodes under "O" +
// owner + path. The readers return the node together with its Keccak-256 hash.
TEST(Accessors, PathSchemeNodes) {
  auto db = memorydb::New();
  const common::Bytes path = {1, 2};
  // A missing node reads as empty bytes with a zero hash, and the zero hash is what tells it apart
  // from a stored empty node.
  auto missing = ReadAccountTrieNode(*db, path);
  EXPECT_TRUE(missing.node.empty());
  EXPECT_TRUE(missing.hash.IsZero());

  WriteAccountTrieNode(*db, {}, B("root-node"));
  WriteAccountTrieNode(*db, path, B("account-node"));
  WriteStorageTrieNode(*db, kA, {}, B("storage-root"));
  // The root node has an empty path, so its key is the bare prefix "A".
  ASSERT_TRUE(db->Has(B("A")).value());
  ASSERT_TRUE(db->Has(Cat({B("O"), kA.View()})).value());

  auto got = ReadAccountTrieNode(*db, path);
  EXPECT_EQ(got.node, Bs("account-node"));
  EXPECT_EQ(got.hash, crypto::Keccak256Hash(B("account-node")));
  auto storage = ReadStorageTrieNode(*db, kA, {});
  EXPECT_EQ(storage.node, Bs("storage-root"));
  EXPECT_EQ(storage.hash, crypto::Keccak256Hash(B("storage-root")));

  // An empty stored node still hashes (to the empty code hash).
  WriteAccountTrieNode(*db, common::Bytes{9}, {});
  EXPECT_EQ(ReadAccountTrieNode(*db, common::Bytes{9}).hash, crypto::Keccak256Hash(common::BytesView()));

  const common::Hash zero;
  const common::Hash accountHash = crypto::Keccak256Hash(B("account-node"));
  // With a zero owner, ReadTrieNode reads the account trie. It returns the node only if the stored
  // node's hash equals the expected hash, so passing kB yields empty bytes.
  EXPECT_EQ(ReadTrieNode(*db, zero, path, accountHash, PathScheme), Bs("account-node"));
  EXPECT_TRUE(ReadTrieNode(*db, zero, path, kB, PathScheme).empty());
  // A nonzero owner selects the storage trie of that owner.
  EXPECT_EQ(ReadTrieNode(*db, kA, {}, crypto::Keccak256Hash(B("storage-root")), PathScheme), Bs("storage-root"));

  DeleteAccountTrieNode(*db, path);
  DeleteStorageTrieNode(*db, kA, {});
  EXPECT_TRUE(ReadAccountTrieNode(*db, path).node.empty());
  EXPECT_TRUE(ReadStorageTrieNode(*db, kA, {}).node.empty());

  // In the path scheme the hash argument (kS1) plays no part in the key. The node is placed by
  // owner and path, and a zero owner picks the account trie.
  WriteTrieNode(*db, kA, path, kS1, B("by-path"), PathScheme);
  EXPECT_EQ(ReadStorageTrieNode(*db, kA, path).node, Bs("by-path"));
  WriteTrieNode(*db, zero, path, kS1, B("account-by-path"), PathScheme);
  EXPECT_EQ(ReadAccountTrieNode(*db, path).node, Bs("account-by-path"));
}

// In the hash scheme a node is stored under its bare hash, and the owner and path arguments are
// ignored by both the writer and the reader.
TEST(Accessors, HashSchemeNodes) {
  auto db = memorydb::New();
  EXPECT_FALSE(HasLegacyTrieNode(*db, kS1));
  WriteTrieNode(*db, kA, common::Bytes{1, 2, 3}, kS1, B("node"), HashScheme);
  auto stored = db->Get(kS1.View());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, Bs("node"));
  EXPECT_TRUE(HasLegacyTrieNode(*db, kS1));
  EXPECT_EQ(ReadLegacyTrieNode(*db, kS1), Bs("node"));
  EXPECT_EQ(ReadTrieNode(*db, kB, {}, kS1, HashScheme), Bs("node"));
  WriteLegacyTrieNode(*db, kS2, B("other"));
  // Only two entries exist, under kS1 and kS2, so the hash-scheme writer adds no path-keyed copy.
  EXPECT_EQ(db->Len(), 2u);
}

TEST(AccessorsDeathTest, UnknownSchemeIsABrokenInvariant) {
  auto db = memorydb::New();
  // A scheme string that is neither PathScheme nor HashScheme ends the process with status 2 and
  // names the scheme. "Hash" is not accepted as a match.
  EXPECT_EXIT((void)ReadTrieNode(*db, kA, {}, kA, "Hash"), testing::ExitedWithCode(2), "Unknown scheme Hash");
  EXPECT_EXIT(WriteTrieNode(*db, kA, {}, kA, B("n"), "verkle"), testing::ExitedWithCode(2),
              "Unknown scheme verkle");
}

// The iterator walks the "o" + kA prefix and yields only keys of 65 bytes (1 + 32 + 32). The
// 66-byte key with a trailing "x" is skipped, while kB's slot and the "a" account entry fall
// outside the prefix.
TEST(Accessors, StorageSnapshotIterationKeepsWholeSlotKeys) {
  auto db = memorydb::New();
  WriteStorageSnapshot(*db, kA, kS2, B("2"));
  WriteStorageSnapshot(*db, kA, kS1, B("1"));
  ASSERT_TRUE(db->Put(Cat({B("o"), kA.View(), kS2.View(), B("x")}), B("long")).has_value());
  WriteStorageSnapshot(*db, kB, kS1, B("other account"));
  WriteAccountSnapshot(*db, kA, B("account"));

  auto it = IterateStorageSnapshots(*db, kA);
  std::vector<std::string> values;
  while (it->Next()) {
    EXPECT_EQ(it->Key()->size(), 65u);
    values.emplace_back(common::AsText(*it->Value()));
  }
  // Values come back in key order, kS1 before kS2, although they were written the other way round.
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
  // Error() returns a Result<void>, and has_value() here means the walk ended without error.
  EXPECT_TRUE(it->Error().has_value());
  it->Release();
  // After Release, Next reports no more items.
  EXPECT_FALSE(it->Next());
}

// Every writer and deleter ends the process, silently and with status 1, when
// the store refuses the write.
TEST(AccessorsDeathTest, FailedWritesEndTheProcess) {
  // Each entry calls one writer or deleter against a plain KeyValueWriter, so the same loop can
  // drive all of them.
  const std::pair<const char*, std::function<void(ethdb::KeyValueWriter&)>> writers[] = {
      {"genesis spec", [](auto& db) { WriteGenesisStateSpec(db, kA, B("{}")); }},
      {"code", [](auto& db) { WriteCode(db, kA, B("c")); }},
      {"legacy node", [](auto& db) { WriteLegacyTrieNode(db, kA, B("n")); }},
      {"preimages", [](auto& db) { WritePreimages(db, {{kA, Bs("p")}}); }},
      {"state id", [](auto& db) { WriteStateID(db, kA, 1); }},
      {"delete state id", [](auto& db) { DeleteStateID(db, kA); }},
      {"account node", [](auto& db) { WriteAccountTrieNode(db, {}, B("n")); }},
      {"delete storage node", [](auto& db) { DeleteStorageTrieNode(db, kA, {}); }},
      {"snapshot disabled", [](auto& db) { WriteSnapshotDisabled(db); }},
      {"delete snapshot recovery", [](auto& db) { DeleteSnapshotRecoveryNumber(db); }},
      {"sync flag", [](auto& db) { WriteSnapSyncStatusFlag(db, 1); }},
  };
  for (const auto& [name, write] : writers) {
    auto db = memorydb::New();
    // A closed memorydb refuses every Put and Delete, which forces each writer down its failure
    // path.
    ASSERT_TRUE(db->Close().has_value());
    // The "^$" pattern matches only empty stderr, which checks that the exit prints nothing.
    EXPECT_EXIT(write(*db), testing::ExitedWithCode(1), "^$") << name;
  }
}

// After Close, every read fails in the store, and each reader reports its own absent value: empty
// bytes, nullopt, false, a zero hash or StateSyncUnknown.
TEST(Accessors, ReadersTurnStoreErrorsIntoAbsentValues) {
  auto db = memorydb::New();
  WriteCode(*db, kA, B("c"));
  WriteStateID(*db, kA, 3);
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_TRUE(ReadCode(*db, kA).empty());
  EXPECT_EQ(ReadStateID(*db, kA), std::nullopt);
  EXPECT_FALSE(HasLegacyTrieNode(*db, kA));
  EXPECT_TRUE(ReadAccountTrieNode(*db, {}).hash.IsZero());
  EXPECT_EQ(ReadSnapSyncStatusFlag(*db), StateSyncUnknown);
}

// An ancient store that records appends and serves items by table and number.
class FakeAncients : public ethdb::AncientWriter, public ethdb::AncientReaderOp, public ethdb::AncientWriteOp {
 public:
  // appends logs each (table, number) in call order, and items holds the stored bytes that Ancient
  // serves back.
  std::vector<std::pair<std::string, uint64_t>> appends;
  std::map<std::pair<std::string, uint64_t>, common::Bytes> items;

  Result<void> Append(std::string_view, uint64_t,
                      const std::function<Result<void>(rlp::EncoderBuffer&)>&) override {
    return Unexpected(Error::New("unused"));
  }
  // The item is recorded before the error is returned. The test below expects all five appends per
  // history, so the writer's callback must not pass this error on.
  Result<void> AppendRaw(std::string_view kind, uint64_t number, common::BytesView item) override {
    appends.emplace_back(kind, number);
    items[{std::string(kind), number}] = common::Bytes(item.begin(), item.end());
    return Unexpected(Error::New("appends may fail: nobody looks"));
  }
  // Runs fn against this object and returns fn's error, if any.
  Result<int64_t> ModifyAncients(const ethdb::AncientWriteFunc& fn) override {
    RETURN_IF_ERROR(fn(*this));
    return 0;
  }
  Result<uint64_t> TruncateHead(uint64_t) override { return 0; }
  Result<uint64_t> TruncateTail(uint64_t) override { return 0; }
  Result<void> Sync() override { return {}; }
  Result<void> MigrateTable(std::string_view, const ethdb::AncientConvertFunc&) override { return {}; }

  Result<common::Bytes> Ancient(std::string_view kind, uint64_t number) override {
    auto it = items.find({std::string(kind), number});
    if (it == items.end()) return Unexpected(Error::New("out of bounds"));
    return it->second;
  }
  Result<std::vector<common::Bytes>> AncientRange(std::string_view kind, uint64_t start, uint64_t count,
                                                  uint64_t maxBytes) override {
    // Only unlimited ranges are served; any byte limit is refused.
    if (maxBytes != 0) return Unexpected(Error::New("unexpected byte limit"));
    std::vector<common::Bytes> out;
    // The range stops at the first missing item and returns its "out of bounds" error in place of
    // a partial list.
    for (uint64_t i = start; i < start + count; ++i) {
      ASSIGN_OR_RETURN(auto item, Ancient(kind, i));
      out.push_back(std::move(item));
    }
    return out;
  }
  Result<uint64_t> AncientSize(std::string_view) override { return 0; }
  Result<uint64_t> Ancients() override { return 0; }
  Result<bool> HasAncient(std::string_view, uint64_t) override { return false; }
  Result<uint64_t> Tail() override { return 0; }
};

// History id n is appended as item n - 1 to five tables, in the order meta, account index, storage
// index, account data, storage data.
TEST(Accessors, StateHistoryIsItemIdMinusOne) {
  FakeAncients db;
  WriteStateHistory(db, 1, B("m1"), B("ai1"), B("si1"), B("a1"), B("s1"));
  WriteStateHistory(db, 2, B("m2"), B("ai2"), B("si2"), B("a2"), B("s2"));
  using Append = std::pair<std::string, uint64_t>;
  EXPECT_EQ(db.appends, (std::vector<Append>{{"history.meta", 0}, {"account.index", 0}, {"storage.index", 0},
                                             {"account.data", 0}, {"storage.data", 0}, {"history.meta", 1},
                                             {"account.index", 1}, {"storage.index", 1}, {"account.data", 1},
                                             {"storage.data", 1}}));
  EXPECT_EQ(ReadStateHistoryMeta(db, 1), Bs("m1"));
  EXPECT_EQ(ReadStateAccountIndex(db, 2), Bs("ai2"));
  EXPECT_EQ(ReadStateStorageIndex(db, 1), Bs("si1"));
  EXPECT_EQ(ReadStateAccountHistory(db, 2), Bs("a2"));
  EXPECT_EQ(ReadStateStorageHistory(db, 1), Bs("s1"));
  // Id 3 maps to item 2, which was never written, so the reader returns nullopt.
  EXPECT_EQ(ReadStateHistoryMeta(db, 3), std::nullopt);

  // Start 1 with count 2 reads items 0 and 1.
  auto list = ReadStateHistoryMetaList(db, 1, 2);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<common::Bytes>{Bs("m1"), Bs("m2")}));
  // Start 2 with count 2 needs items 1 and 2. Item 2 is missing, so the store's error comes back
  // unchanged.
  auto beyond = ReadStateHistoryMetaList(db, 2, 2);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().Message(), "out of bounds");
}

// Each key builder gives prefix + components. For example, the preimage key is 11 prefix bytes +
// 32 = 43, and the genesis key is 17 + 32 = 49. A block number encodes as 8 big-endian bytes.
TEST(Schema, KeysHaveExactPrefixesAndLengths) {
  const common::Hash h1 = common::HexToHash("0x" + std::string(64, '1'));
  const common::Hash h2 = common::HexToHash("0x" + std::string(64, '2'));
  const common::Bytes path = {0x0a, 0x03, 0x0f};
  const std::string one(64, '1'), two(64, '2');
  struct Case {
    const char* name;
    common::Bytes key;
    size_t length;
    std::string hex;
  };
  const Case cases[] = {
      {"account snapshot", accountSnapshotKey(h1), 33, "61" + one},
      {"storage snapshot", storageSnapshotKey(h1, h2), 65, "6f" + one + two},
      {"storage snapshots of one account", storageSnapshotsKey(h1), 33, "6f" + one},
      {"code", codeKey(h1), 33, "63" + one},
      {"state id", stateIDKey(h1), 33, "4c" + one},
      {"preimage", preimageKey(h1), 43, common::Bytes2Hex(common::AsBytes("secure-key-")) + one},
      {"account trie root node", accountTrieNodeKey({}), 1, "41"},
      {"account trie node", accountTrieNodeKey(path), 4, "410a030f"},
      {"storage trie root node", storageTrieNodeKey(h1, {}), 33, "4f" + one},
      {"storage trie node", storageTrieNodeKey(h1, path), 36, "4f" + one + "0a030f"},
      {"genesis state spec", genesisStateSpecKey(h2), 49,
       common::Bytes2Hex(common::AsBytes("ethereum-genesis-")) + two},
      {"block number", encodeBlockNumber(0x0102030405060708), 8, "0102030405060708"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.size(), c.length) << c.name;
    // A capacity equal to the length checks that the builder sizes its buffer exactly, with no
    // spare room.
    EXPECT_EQ(c.key.capacity(), c.length) << c.name << ": one allocation of the exact length";
    EXPECT_EQ(common::Bytes2Hex(c.key), c.hex) << c.name;
  }
}

// Fixed keys and prefixes must keep their exact text and length, because stored data is found by
// these bytes.
TEST(Schema, FixedKeysAndPrefixes) {
  struct Case {
    std::string_view got;
    const char* want;
    size_t length;
  };
  const Case cases[] = {
      {snapshotDisabledKey, "SnapshotDisabled", 16}, {SnapshotRootKey, "SnapshotRoot", 12},
      {snapshotJournalKey, "SnapshotJournal", 15},   {snapshotGeneratorKey, "SnapshotGenerator", 17},
      {snapshotRecoveryKey, "SnapshotRecovery", 16}, {trieJournalKey, "TrieJournal", 11},
      {persistentStateIDKey, "LastStateID", 11},     {snapSyncStatusFlagKey, "SnapSyncStatus", 14},
      {SnapshotAccountPrefix, "a", 1},               {SnapshotStoragePrefix, "o", 1},
      {CodePrefix, "c", 1},                          {stateIDPrefix, "L", 1},
      {PreimagePrefix, "secure-key-", 11},           {trieNodeAccountPrefix, "A", 1},
      {trieNodeStoragePrefix, "O", 1},               {genesisPrefix, "ethereum-genesis-", 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.got.size(), c.length) << c.want;
  }
}

// Keeps only the success or error of a Result<T> and drops the value, so results of different
// types fit in one array of Result<void>.
template <class T>
Result<void> Status(const Result<T>& r) {
  if (r) return {};
  return Unexpected(r.error());
}

// Checks both the error kind and its message text.
void ExpectNotSupported(const Result<void>& r, const char* name) {
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_TRUE(r.error().Is(errNotSupported)) << name;
  EXPECT_EQ(r.error().Message(), "this operation is not supported") << name;
}

// Key-value calls on the no-freezer database go straight to the in-memory store. The iterator over
// prefix "k" sees both "k" and the batch-written "k2". An unknown Stat property is an error.
TEST(NoFreezeDB, KeyValueOperationsReachTheStore) {
  auto db = NewMemoryDatabase();
  ASSERT_TRUE(db->Put(B("k"), B("v")).has_value());
  auto got = db->Get(B("k"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(common::AsText(*got)), "v");
  auto batch = db->NewBatch();
  ASSERT_TRUE(batch->Put(B("k2"), B("v2")).has_value());
  ASSERT_TRUE(batch->Write().has_value());
  auto it = db->NewIterator(B("k"), {});
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db->Stat("x").error().Message(), "unknown property");

  ASSERT_TRUE(db->Close().has_value());
  auto closed = db->Get(B("k"));
  ASSERT_FALSE(closed.has_value());
  // After Close, reads fail with the memorydb's own closed error, which shows the wrapper passes
  // store errors through.
  EXPECT_TRUE(closed.error().Is(memorydb::ErrMemorydbClosed));
}

// Every ancient operation returns errNotSupported. MigrateTable and ModifyAncients refuse without
// running their callbacks, which the final check on called confirms.
TEST(NoFreezeDB, RefusesAncientOperations) {
  auto db = NewMemoryDatabase();
  bool called = false;
  const std::pair<const char*, Result<void>> refused[] = {
      {"Ancient", Status(db->Ancient("headers", 0))},
      {"AncientDatadir", Status(db->AncientDatadir())},
      {"AncientRange", Status(db->AncientRange("headers", 0, 1, 0))},
      {"AncientSize", Status(db->AncientSize("headers"))},
      {"Ancients", Status(db->Ancients())},
      {"HasAncient", Status(db->HasAncient("headers", 0))},
      {"MigrateTable", db->MigrateTable("headers", [&](common::BytesView) -> Result<common::Bytes> {
         called = true;
         return common::Bytes{};
       })},
      {"ModifyAncients", Status(db->ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
         called = true;
         return op.AppendRaw("headers", 0, B("h"));
       }))},
      {"Sync", db->Sync()},
      {"Tail", Status(db->Tail())},
      {"TruncateHead", Status(db->TruncateHead(1))},
      {"TruncateTail", Status(db->TruncateTail(1))},
  };
  for (const auto& [name, r] : refused) ExpectNotSupported(r, name);
  EXPECT_FALSE(called);
}

// ReadAncients runs the callback exactly once, against a reader that itself refuses ancient reads.
// The callback's own error is returned unchanged.
TEST(NoFreezeDB, ReadAncientsRunsTheFunctionOnce) {
  auto db = NewMemoryDatabase();
  int calls = 0;
  auto ok = db->ReadAncients([&](ethdb::AncientReaderOp& op) -> Result<void> {
    ++calls;
    ExpectNotSupported(Status(op.Ancient("headers", 0)), "Ancient inside ReadAncients");
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 1);

  static constexpr ErrorKind kStop{"stop"};
  auto failed = db->ReadAncients([&](ethdb::AncientReaderOp&) -> Result<void> {
    ++calls;
    return Unexpected(kStop);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kStop));
  EXPECT_EQ(calls, 2);
}

// NewDatabase writes into the store it is given, and closing the wrapper closes that store, which
// then reports no entries.
TEST(NoFreezeDB, WrapsAnyStore) {
  std::shared_ptr<memorydb::Database> store = memorydb::New();
  auto db = NewDatabase(store);
  ASSERT_TRUE(db->Put(B("k"), B("v")).has_value());
  EXPECT_EQ(store->Len(), 1u);
  ASSERT_TRUE(db->Close().has_value());
  EXPECT_EQ(store->Len(), 0u);
}

}  // namespace
}  // namespace quenbar::rawdb
