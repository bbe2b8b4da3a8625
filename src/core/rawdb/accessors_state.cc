/*
 * Stores and loads state-related records: contract code, state IDs keyed by state root, the
 * persistent state ID, the trie journal, the snap sync flag, preimages and the genesis state spec
 * go to a key-value store. State history goes to an ancient store as five parallel tables. In
 * those tables, history id n is kept as item n - 1. Integer values are stored as 8 bytes and read
 * back most significant byte first. Readers that find nothing, or a value of the wrong length,
 * return empty, nullopt or a default value instead of an error.
 */
#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/rawdb/store.h"
#include "metrics/counter.h"

namespace quenbar::rawdb {

using detail::Text;

// Preimage writes, counted when metrics are on; nothing reads "hits" here.
const std::shared_ptr<metrics::Counter> preimageCounter =
    metrics::NewRegisteredCounter("db/preimage/total", nullptr);
const std::shared_ptr<metrics::Counter> preimageHitCounter =
    metrics::NewRegisteredCounter("db/preimage/hits", nullptr);

namespace {
// Folds the first 8 bytes into a number, first byte most significant; the caller must supply at
// least 8 bytes. Example: 00 00 00 00 00 00 01 02 gives 0x0102 = 258.
uint64_t BigEndian64(common::BytesView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}
}  // namespace

common::Bytes ReadCodeWithPrefix(ethdb::KeyValueReader& db, const common::Hash& hash) {
  return detail::Get(db, codeKey(hash));
}

// Tries the prefixed key first. An empty result there, whether the key is absent or holds empty
// code, falls through to the bare-hash lookup.
common::Bytes ReadCode(ethdb::KeyValueReader& db, const common::Hash& hash) {
  common::Bytes code = ReadCodeWithPrefix(db, hash);
  if (!code.empty()) return code;
  // Code written before the prefix existed lives under the bare hash.
  return detail::Get(db, hash.View());
}

void WriteCode(ethdb::KeyValueWriter& db, const common::Hash& hash, common::BytesView code) {
  detail::Put(db, codeKey(hash), code, "Failed to store contract code");
}

std::optional<uint64_t> ReadStateID(ethdb::KeyValueReader& db, const common::Hash& root) {
  common::Bytes data = detail::Get(db, stateIDKey(root));
  // WriteStateID stores exactly 8 bytes; a shorter value is damage, not an id.
  if (data.size() < 8) return std::nullopt;
  // A value longer than 8 bytes is read from its first 8 bytes only.
  return BigEndian64(data);
}

void WriteStateID(ethdb::KeyValueWriter& db, const common::Hash& root, uint64_t id) {
  detail::Put(db, stateIDKey(root), encodeBlockNumber(id), "Failed to store state ID");
}

void DeleteStateID(ethdb::KeyValueWriter& db, const common::Hash& root) {
  detail::Delete(db, stateIDKey(root), "Failed to delete state ID");
}

// A missing key or a value of any length other than 8 reads as 0, the same as a stored 0.
uint64_t ReadPersistentStateID(ethdb::KeyValueReader& db) {
  common::Bytes data = detail::Get(db, Text(persistentStateIDKey));
  if (data.size() != 8) return 0;
  return BigEndian64(data);
}

void WritePersistentStateID(ethdb::KeyValueWriter& db, uint64_t number) {
  detail::Put(db, Text(persistentStateIDKey), encodeBlockNumber(number), "Failed to store the persistent state ID");
}

common::Bytes ReadTrieJournal(ethdb::KeyValueReader& db) { return detail::Get(db, Text(trieJournalKey)); }

void WriteTrieJournal(ethdb::KeyValueWriter& db, common::BytesView journal) {
  detail::Put(db, Text(trieJournalKey), journal, "Failed to store tries journal");
}

void DeleteTrieJournal(ethdb::KeyValueWriter& db) {
  detail::Delete(db, Text(trieJournalKey), "Failed to remove tries journal");
}

// A missing flag, or a value that is not exactly one byte, reads as StateSyncUnknown.
uint8_t ReadSnapSyncStatusFlag(ethdb::KeyValueReader& db) {
  common::Bytes data = detail::Get(db, Text(snapSyncStatusFlagKey));
  if (data.size() != 1) return StateSyncUnknown;
  return data[0];
}

void WriteSnapSyncStatusFlag(ethdb::KeyValueWriter& db, uint8_t flag) {
  detail::Put(db, Text(snapSyncStatusFlagKey), common::BytesView(&flag, 1), "Failed to store sync status flag");
}

common::Bytes ReadPreimage(ethdb::KeyValueReader& db, const common::Hash& hash) {
  return detail::Get(db, preimageKey(hash));
}

// Writes one key per map entry, in the map's iteration order. Both counters then grow once by the
// entry count; an empty map writes nothing and adds 0.
void WritePreimages(ethdb::KeyValueWriter& db, const std::unordered_map<common::Hash, common::Bytes>& preimages) {
  for (const auto& [hash, preimage] : preimages) {
    detail::Put(db, preimageKey(hash), preimage, "Failed to store trie preimage");
  }
  preimageCounter->Inc(static_cast<int64_t>(preimages.size()));
  preimageHitCounter->Inc(static_cast<int64_t>(preimages.size()));
}

void WriteGenesisStateSpec(ethdb::KeyValueWriter& db, const common::Hash& blockhash, common::BytesView data) {
  detail::Put(db, genesisStateSpecKey(blockhash), data, "Failed to store genesis state");
}

// All five appends run inside one ModifyAncients call, in a fixed table order, each under the same
// item number. The first failing append stops the rest, and its error becomes the result. Example:
// id 1 is written as item 0 in every table.
Result<void> WriteStateHistoryChecked(ethdb::AncientWriter& db, uint64_t id, common::BytesView meta,
                                      common::BytesView accountIndex, common::BytesView storageIndex,
                                      common::BytesView accounts, common::BytesView storages) {
  auto written = db.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    uint64_t item = id - 1;  // id 0 wraps, as the freezer's numbering does
    RETURN_IF_ERROR(op.AppendRaw(stateHistoryMeta, item, meta));
    RETURN_IF_ERROR(op.AppendRaw(stateHistoryAccountIndex, item, accountIndex));
    RETURN_IF_ERROR(op.AppendRaw(stateHistoryStorageIndex, item, storageIndex));
    RETURN_IF_ERROR(op.AppendRaw(stateHistoryAccountData, item, accounts));
    return op.AppendRaw(stateHistoryStorageData, item, storages);
  });
  // Only success or failure is passed on; the byte count returned by ModifyAncients is dropped.
  if (!written) return Unexpected(written.error());
  return {};
}

// Writes the same five items as WriteStateHistoryChecked, but every append result and the
// ModifyAncients result are discarded, so the caller gets no outcome.
void WriteStateHistory(ethdb::AncientWriter& db, uint64_t id, common::BytesView meta,
                       common::BytesView accountIndex, common::BytesView storageIndex,
                       common::BytesView accounts, common::BytesView storages) {
  (void)db.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    uint64_t item = id - 1;
    (void)op.AppendRaw(stateHistoryMeta, item, meta);
    (void)op.AppendRaw(stateHistoryAccountIndex, item, accountIndex);
    (void)op.AppendRaw(stateHistoryStorageIndex, item, storageIndex);
    (void)op.AppendRaw(stateHistoryAccountData, item, accounts);
    (void)op.AppendRaw(stateHistoryStorageData, item, storages);
    return {};
  });
}

namespace {
// Maps history id n to item n - 1. Any error from the ancient read, such as an unknown table or a
// missing item, becomes nullopt.
std::optional<common::Bytes> ReadHistoryItem(ethdb::AncientReaderOp& db, std::string_view table, uint64_t id) {
  auto r = db.Ancient(table, id - 1);
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace

std::optional<common::Bytes> ReadStateHistoryMeta(ethdb::AncientReaderOp& db, uint64_t id) {
  return ReadHistoryItem(db, stateHistoryMeta, id);
}

std::optional<common::Bytes> ReadStateAccountIndex(ethdb::AncientReaderOp& db, uint64_t id) {
  return ReadHistoryItem(db, stateHistoryAccountIndex, id);
}

std::optional<common::Bytes> ReadStateStorageIndex(ethdb::AncientReaderOp& db, uint64_t id) {
  return ReadHistoryItem(db, stateHistoryStorageIndex, id);
}

std::optional<common::Bytes> ReadStateAccountHistory(ethdb::AncientReaderOp& db, uint64_t id) {
  return ReadHistoryItem(db, stateHistoryAccountData, id);
}

std::optional<common::Bytes> ReadStateStorageHistory(ethdb::AncientReaderOp& db, uint64_t id) {
  return ReadHistoryItem(db, stateHistoryStorageData, id);
}

// Reads count meta items starting at item start - 1, so ids start through start + count - 1.
// Unlike the single-item readers, errors are returned rather than turned into nullopt.
Result<std::vector<common::Bytes>> ReadStateHistoryMetaList(ethdb::AncientReaderOp& db, uint64_t start,
                                                            uint64_t count) {
  return db.AncientRange(stateHistoryMeta, start - 1, count, 0);
}

}  // namespace quenbar::rawdb
