/*
 * Implements the flat-snapshot accessors declared in accessors.h on top of the detail store
 * helpers. Each writer and deleter passes detail::Put or detail::Delete a key and the message to
 * report if the store fails; the key is either a fixed name or one built from account and slot
 * hashes. Each reader returns detail::Get's result directly. Storage-slot iteration wraps a prefix
 * iterator in KeyLengthIterator, so only keys of whole slot length reach the caller.
 */
#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/rawdb/store.h"

namespace quenbar::rawdb {

using detail::Text;

// The value is a fixed marker, unlike the other snapshot writers here, which store the bytes they
// are handed unchanged.
void WriteSnapshotDisabled(ethdb::KeyValueWriter& db) {
  detail::Put(db, Text(snapshotDisabledKey), Text("42"), "Failed to store snapshot disabled flag");
}

void DeleteSnapshotDisabled(ethdb::KeyValueWriter& db) {
  detail::Delete(db, Text(snapshotDisabledKey), "Failed to remove snapshot disabled flag");
}

void WriteSnapshotRoot(ethdb::KeyValueWriter& db, const common::Hash& root) {
  // One key holds the root for the whole snapshot, so each write replaces the previous root.
  detail::Put(db, Text(SnapshotRootKey), root.View(), "Failed to store snapshot root");
}

void DeleteSnapshotRoot(ethdb::KeyValueWriter& db) {
  detail::Delete(db, Text(SnapshotRootKey), "Failed to remove snapshot root");
}

void WriteSnapshotJournal(ethdb::KeyValueWriter& db, common::BytesView journal) {
  detail::Put(db, Text(snapshotJournalKey), journal, "Failed to store snapshot journal");
}

void DeleteSnapshotJournal(ethdb::KeyValueWriter& db) {
  detail::Delete(db, Text(snapshotJournalKey), "Failed to remove snapshot journal");
}

void WriteSnapshotGenerator(ethdb::KeyValueWriter& db, common::BytesView generator) {
  detail::Put(db, Text(snapshotGeneratorKey), generator, "Failed to store snapshot generator");
}

void DeleteSnapshotGenerator(ethdb::KeyValueWriter& db) {
  detail::Delete(db, Text(snapshotGeneratorKey), "Failed to remove snapshot generator");
}

void DeleteSnapshotRecoveryNumber(ethdb::KeyValueWriter& db) {
  detail::Delete(db, Text(snapshotRecoveryKey), "Failed to remove snapshot recovery number");
}

common::Bytes ReadAccountSnapshot(ethdb::KeyValueReader& db, const common::Hash& hash) {
  // The key comes from the account hash alone, so a second write for the same hash overwrites the
  // first.
  return detail::Get(db, accountSnapshotKey(hash));
}

void WriteAccountSnapshot(ethdb::KeyValueWriter& db, const common::Hash& hash, common::BytesView entry) {
  detail::Put(db, accountSnapshotKey(hash), entry, "Failed to store account snapshot");
}

void DeleteAccountSnapshot(ethdb::KeyValueWriter& db, const common::Hash& hash) {
  detail::Delete(db, accountSnapshotKey(hash), "Failed to delete account snapshot");
}

common::Bytes ReadStorageSnapshot(ethdb::KeyValueReader& db, const common::Hash& accountHash,
                                  const common::Hash& storageHash) {
  return detail::Get(db, storageSnapshotKey(accountHash, storageHash));
}

void WriteStorageSnapshot(ethdb::KeyValueWriter& db, const common::Hash& accountHash,
                          const common::Hash& storageHash, common::BytesView entry) {
  detail::Put(db, storageSnapshotKey(accountHash, storageHash), entry, "Failed to store storage snapshot");
}

void DeleteStorageSnapshot(ethdb::KeyValueWriter& db, const common::Hash& accountHash,
                           const common::Hash& storageHash) {
  detail::Delete(db, storageSnapshotKey(accountHash, storageHash), "Failed to delete storage snapshot");
}

std::unique_ptr<ethdb::Iterator> IterateStorageSnapshots(ethdb::Iteratee& db, const common::Hash& accountHash) {
  // Prefix, account hash and slot hash: only whole slot keys.
  constexpr size_t kSlotKeyLength = 1 + 2 * common::HashLength;
  // With 32-byte hashes a slot key is 1 + 64 = 65 bytes. Keys under this account's prefix that
  // have any other length are skipped by the filter.
  return NewKeyLengthIterator(db.NewIterator(storageSnapshotsKey(accountHash), {}), kSlotKeyLength);
}

bool KeyLengthIterator::Next() {
  // This keeps advancing the wrapped iterator until a key of the required length appears. An entry
  // with no key is skipped too. Key and Value then read that same entry from the wrapped iterator.
  while (it_->Next()) {
    auto key = it_->Key();
    if (key && key->size() == requiredKeyLength_) return true;
  }
  // This is reached only when the wrapped iterator is exhausted or stops. Callers tell a stop
  // caused by an error apart through Error, which is forwarded.
  return false;
}

std::unique_ptr<ethdb::Iterator> NewKeyLengthIterator(std::unique_ptr<ethdb::Iterator> it, size_t keyLen) {
  // The filter takes ownership of the wrapped iterator, and Release is passed through to it.
  return std::make_unique<KeyLengthIterator>(std::move(it), keyLen);
}

}  // namespace quenbar::rawdb
