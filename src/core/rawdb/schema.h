// Where state data lives in a key-value store. Every hash or root part of a
// key is the 32 bytes of a common::Hash; a node path is the node's nibble
// path, one byte per nibble, empty for a root node.
//
//   fixed keys        "SnapshotDisabled" "SnapshotRoot" "SnapshotJournal"
//                     "SnapshotGenerator" "SnapshotRecovery" "TrieJournal"
//                     "LastStateID" "SnapSyncStatus"
//   "a" hash                 (33)  slim account of the flat snapshot
//   "o" account slot         (65)  storage slot of the flat snapshot
//   "c" codeHash             (33)  contract code
//   "L" root                 (33)  state id, 8 bytes big-endian
//   "secure-key-" hash       (43)  preimage of a hashed key
//   "A" path                 (1+n) account trie node (path scheme)
//   "O" account path         (33+n) storage trie node (path scheme)
//   "ethereum-genesis-" hash (49)  genesis allocation as JSON
//   hash                     (32)  trie node (hash scheme), or code in its
//                                  older location (read only)
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/types.h"

namespace quenbar::rawdb {

inline constexpr std::string_view snapshotDisabledKey = "SnapshotDisabled";
inline constexpr std::string_view SnapshotRootKey = "SnapshotRoot";
inline constexpr std::string_view snapshotJournalKey = "SnapshotJournal";
inline constexpr std::string_view snapshotGeneratorKey = "SnapshotGenerator";
inline constexpr std::string_view snapshotRecoveryKey = "SnapshotRecovery";
inline constexpr std::string_view trieJournalKey = "TrieJournal";
inline constexpr std::string_view persistentStateIDKey = "LastStateID";
inline constexpr std::string_view snapSyncStatusFlagKey = "SnapSyncStatus";

inline constexpr std::string_view SnapshotAccountPrefix = "a";
inline constexpr std::string_view SnapshotStoragePrefix = "o";
inline constexpr std::string_view CodePrefix = "c";
inline constexpr std::string_view stateIDPrefix = "L";
inline constexpr std::string_view PreimagePrefix = "secure-key-";
inline constexpr std::string_view trieNodeAccountPrefix = "A";
inline constexpr std::string_view trieNodeStoragePrefix = "O";
inline constexpr std::string_view genesisPrefix = "ethereum-genesis-";

// The tables of the state freezer; the history of state id n is item n - 1.
inline constexpr std::string_view stateHistoryMeta = "history.meta";
inline constexpr std::string_view stateHistoryAccountIndex = "account.index";
inline constexpr std::string_view stateHistoryStorageIndex = "storage.index";
inline constexpr std::string_view stateHistoryAccountData = "account.data";
inline constexpr std::string_view stateHistoryStorageData = "storage.data";

// Key builders: each returns a new byte string of exactly the key's length.
[[nodiscard]] common::Bytes accountSnapshotKey(const common::Hash& hash);
[[nodiscard]] common::Bytes storageSnapshotKey(const common::Hash& accountHash, const common::Hash& storageHash);
// The iteration prefix of one account's snapshot slots.
[[nodiscard]] common::Bytes storageSnapshotsKey(const common::Hash& accountHash);
[[nodiscard]] common::Bytes codeKey(const common::Hash& hash);
[[nodiscard]] common::Bytes stateIDKey(const common::Hash& root);
[[nodiscard]] common::Bytes preimageKey(const common::Hash& hash);
[[nodiscard]] common::Bytes accountTrieNodeKey(common::BytesView path);
[[nodiscard]] common::Bytes storageTrieNodeKey(const common::Hash& accountHash, common::BytesView path);
[[nodiscard]] common::Bytes genesisStateSpecKey(const common::Hash& hash);

// The 8-byte big-endian form of a number.
[[nodiscard]] common::Bytes encodeBlockNumber(uint64_t number);

}  // namespace quenbar::rawdb
