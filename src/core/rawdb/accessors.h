// Typed accessors over the key schema (schema.h). Readers never report store
// errors: a failed or missing read gives the empty or absent result listed.
// Writers and deleters end the process through log::Crit (exit status 1) when
// the store fails, with a message naming what was being stored.
//
// Values whose format belongs to another component (slim accounts, trie
// nodes, journals, the genesis allocation) are stored as handed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "ethdb/ethdb.h"

namespace quenbar::rawdb {

// The trie node database schemes.
inline constexpr std::string_view HashScheme = "hash";
inline constexpr std::string_view PathScheme = "path";

// --- Flat state snapshot -----------------------------------------------------

void WriteSnapshotDisabled(ethdb::KeyValueWriter& db);
void DeleteSnapshotDisabled(ethdb::KeyValueWriter& db);
void WriteSnapshotRoot(ethdb::KeyValueWriter& db, const common::Hash& root);
void DeleteSnapshotRoot(ethdb::KeyValueWriter& db);
void WriteSnapshotJournal(ethdb::KeyValueWriter& db, common::BytesView journal);
void DeleteSnapshotJournal(ethdb::KeyValueWriter& db);
void WriteSnapshotGenerator(ethdb::KeyValueWriter& db, common::BytesView generator);
void DeleteSnapshotGenerator(ethdb::KeyValueWriter& db);
void DeleteSnapshotRecoveryNumber(ethdb::KeyValueWriter& db);

// Empty when absent.
[[nodiscard]] common::Bytes ReadAccountSnapshot(ethdb::KeyValueReader& db, const common::Hash& hash);
void WriteAccountSnapshot(ethdb::KeyValueWriter& db, const common::Hash& hash, common::BytesView entry);
void DeleteAccountSnapshot(ethdb::KeyValueWriter& db, const common::Hash& hash);

// Empty when absent.
[[nodiscard]] common::Bytes ReadStorageSnapshot(ethdb::KeyValueReader& db, const common::Hash& accountHash,
                                                const common::Hash& storageHash);
void WriteStorageSnapshot(ethdb::KeyValueWriter& db, const common::Hash& accountHash,
                          const common::Hash& storageHash, common::BytesView entry);
void DeleteStorageSnapshot(ethdb::KeyValueWriter& db, const common::Hash& accountHash,
                           const common::Hash& storageHash);

// The complete slot keys of one account, ascending.
[[nodiscard]] std::unique_ptr<ethdb::Iterator> IterateStorageSnapshots(ethdb::Iteratee& db,
                                                                       const common::Hash& accountHash);

// Yields only the entries of the wrapped iterator whose key is exactly
// requiredKeyLength bytes long.
class KeyLengthIterator final : public ethdb::Iterator {
 public:
  KeyLengthIterator(std::unique_ptr<ethdb::Iterator> it, size_t requiredKeyLength)
      : requiredKeyLength_(requiredKeyLength), it_(std::move(it)) {}
  bool Next() override;
  std::optional<common::BytesView> Key() const override { return it_->Key(); }
  std::optional<common::BytesView> Value() const override { return it_->Value(); }
  Result<void> Error() const override { return it_->Error(); }
  void Release() override { it_->Release(); }

 private:
  size_t requiredKeyLength_;
  std::unique_ptr<ethdb::Iterator> it_;
};

[[nodiscard]] std::unique_ptr<ethdb::Iterator> NewKeyLengthIterator(std::unique_ptr<ethdb::Iterator> it,
                                                                    size_t keyLen);

// --- Contract code, state ids, journals, preimages, genesis ------------------

// "c" + hash, or empty.
[[nodiscard]] common::Bytes ReadCodeWithPrefix(ethdb::KeyValueReader& db, const common::Hash& hash);
// "c" + hash when non-empty, else the older location under the bare hash.
[[nodiscard]] common::Bytes ReadCode(ethdb::KeyValueReader& db, const common::Hash& hash);
void WriteCode(ethdb::KeyValueWriter& db, const common::Hash& hash, common::BytesView code);

// The first 8 bytes of the stored value, big-endian; absent for a missing or
// empty value, and for a damaged value shorter than 8 bytes.
[[nodiscard]] std::optional<uint64_t> ReadStateID(ethdb::KeyValueReader& db, const common::Hash& root);
void WriteStateID(ethdb::KeyValueWriter& db, const common::Hash& root, uint64_t id);
void DeleteStateID(ethdb::KeyValueWriter& db, const common::Hash& root);

// 0 unless exactly 8 bytes are stored.
[[nodiscard]] uint64_t ReadPersistentStateID(ethdb::KeyValueReader& db);
void WritePersistentStateID(ethdb::KeyValueWriter& db, uint64_t number);

[[nodiscard]] common::Bytes ReadTrieJournal(ethdb::KeyValueReader& db);
void WriteTrieJournal(ethdb::KeyValueWriter& db, common::BytesView journal);
void DeleteTrieJournal(ethdb::KeyValueWriter& db);

inline constexpr uint8_t StateSyncUnknown = 0;
inline constexpr uint8_t StateSyncRunning = 1;
inline constexpr uint8_t StateSyncFinished = 2;
// The stored byte when exactly one is stored, else StateSyncUnknown.
[[nodiscard]] uint8_t ReadSnapSyncStatusFlag(ethdb::KeyValueReader& db);
void WriteSnapSyncStatusFlag(ethdb::KeyValueWriter& db, uint8_t flag);

[[nodiscard]] common::Bytes ReadPreimage(ethdb::KeyValueReader& db, const common::Hash& hash);
// Puts every entry; counts them in "db/preimage/total" and "db/preimage/hits".
void WritePreimages(ethdb::KeyValueWriter& db, const std::unordered_map<common::Hash, common::Bytes>& preimages);

// Stores the genesis allocation JSON under the genesis state root.
void WriteGenesisStateSpec(ethdb::KeyValueWriter& db, const common::Hash& blockhash, common::BytesView data);

// --- Trie nodes ---------------------------------------------------------------

struct TrieNodeRead {
  common::Bytes node;  // empty when absent
  common::Hash hash;   // Keccak-256 of node; zero when the read failed
};

[[nodiscard]] TrieNodeRead ReadAccountTrieNode(ethdb::KeyValueReader& db, common::BytesView path);
void WriteAccountTrieNode(ethdb::KeyValueWriter& db, common::BytesView path, common::BytesView node);
void DeleteAccountTrieNode(ethdb::KeyValueWriter& db, common::BytesView path);

[[nodiscard]] TrieNodeRead ReadStorageTrieNode(ethdb::KeyValueReader& db, const common::Hash& accountHash,
                                               common::BytesView path);
void WriteStorageTrieNode(ethdb::KeyValueWriter& db, const common::Hash& accountHash, common::BytesView path,
                          common::BytesView node);
void DeleteStorageTrieNode(ethdb::KeyValueWriter& db, const common::Hash& accountHash, common::BytesView path);

[[nodiscard]] common::Bytes ReadLegacyTrieNode(ethdb::KeyValueReader& db, const common::Hash& hash);
[[nodiscard]] bool HasLegacyTrieNode(ethdb::KeyValueReader& db, const common::Hash& hash);
void WriteLegacyTrieNode(ethdb::KeyValueWriter& db, const common::Hash& hash, common::BytesView node);

// By scheme: "hash" uses the bare hash; "path" the account node (zero owner)
// or the owner's storage node, returned only when its hash matches. Any
// other scheme is a broken invariant and stops the process.
[[nodiscard]] common::Bytes ReadTrieNode(ethdb::KeyValueReader& db, const common::Hash& owner,
                                         common::BytesView path, const common::Hash& hash, std::string_view scheme);
void WriteTrieNode(ethdb::KeyValueWriter& db, const common::Hash& owner, common::BytesView path,
                   const common::Hash& hash, common::BytesView node, std::string_view scheme);

// --- State history (state freezer) --------------------------------------------

// Appends the five records of state id `id` as item id - 1; failures are not
// reported (the freezer's batch decides what is kept).
void WriteStateHistory(ethdb::AncientWriter& db, uint64_t id, common::BytesView meta,
                       common::BytesView accountIndex, common::BytesView storageIndex,
                       common::BytesView accounts, common::BytesView storages);
// WriteStateHistory that stops at the first failed append and returns it, or
// the freezer's commit error; the freezer has then rolled every table back.
Result<void> WriteStateHistoryChecked(ethdb::AncientWriter& db, uint64_t id, common::BytesView meta,
                                      common::BytesView accountIndex, common::BytesView storageIndex,
                                      common::BytesView accounts, common::BytesView storages);
// Item id - 1 of each table; absent when the ancient read fails.
[[nodiscard]] std::optional<common::Bytes> ReadStateHistoryMeta(ethdb::AncientReaderOp& db, uint64_t id);
[[nodiscard]] std::optional<common::Bytes> ReadStateAccountIndex(ethdb::AncientReaderOp& db, uint64_t id);
[[nodiscard]] std::optional<common::Bytes> ReadStateStorageIndex(ethdb::AncientReaderOp& db, uint64_t id);
[[nodiscard]] std::optional<common::Bytes> ReadStateAccountHistory(ethdb::AncientReaderOp& db, uint64_t id);
[[nodiscard]] std::optional<common::Bytes> ReadStateStorageHistory(ethdb::AncientReaderOp& db, uint64_t id);
[[nodiscard]] Result<std::vector<common::Bytes>> ReadStateHistoryMetaList(ethdb::AncientReaderOp& db,
                                                                         uint64_t start, uint64_t count);

}  // namespace quenbar::rawdb
