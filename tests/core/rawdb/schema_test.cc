/*
 * Checks the byte layout of database keys and prefixes in the schema. Each key builder's output is
 * compared against its exact length, its hex spelling, and a capacity equal to that length. Each
 * fixed key or prefix constant is compared against its literal text and size. Both tests are
 * table-driven, and each failing expectation carries the case name.
 */
#include "core/rawdb/schema.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace quenbar::rawdb {
namespace {

TEST(Schema, KeysHaveExactPrefixesAndLengths) {
  const common::Hash h1 = common::HexToHash("0x" + std::string(64, '1'));
  const common::Hash h2 = common::HexToHash("0x" + std::string(64, '2'));
  // Path bytes are appended as they are. So this three-byte path gives an account node key of 1 +
  // 3 = 4 bytes and a storage node key of 1 + 32 + 3 = 36 bytes.
  const common::Bytes path = {0x0a, 0x03, 0x0f};
  const std::string one(64, '1'), two(64, '2');
  struct Case {
    const char* name;
    common::Bytes key;
    size_t length;
    std::string hex;
  };
  // Each expected hex string is the prefix's hex followed by the hash hex. For example, the
  // storage snapshot key is 1 + 32 + 32 = 65 bytes. The block number is big-endian, so its hex
  // reads in the same order as the literal.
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
    // Capacity equal to size means each builder sized its buffer once for the full length. A
    // buffer that grew through appends may keep spare capacity and fail here.
    EXPECT_EQ(c.key.capacity(), c.length) << c.name << ": one allocation of the exact length";
    EXPECT_EQ(common::Bytes2Hex(c.key), c.hex) << c.name;
  }
}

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
  // The length column pins each size apart from the text, so a changed constant or a changed
  // expectation shows up in at least one check.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.got.size(), c.length) << c.want;
  }
}

}  // namespace
}  // namespace quenbar::rawdb
