// The generator context: the run's batch and its two forward iterators over
// the flat entries already stored, and the removal of storage entries that
// belong to no account.
#include <algorithm>

#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/state/snapshot/generate.h"
#include "core/state/snapshot/metrics.h"

namespace quenbar::snapshot {

namespace {

// A one-byte prefix followed by one hash for an account key, or by two hashes (account, then slot)
// for a storage key. With 32-byte hashes these are 33 and 65 bytes. The lengths are passed to
// NewKeyLengthIterator with each prefix.
constexpr size_t accountKeyLength = 1 + common::HashLength;
constexpr size_t storageKeyLength = 1 + 2 * common::HashLength;

// The account part of a storage entry's key.
common::BytesView accountOf(common::BytesView key) { return key.subspan(1, common::HashLength); }

// Lexicographic order: the first differing byte decides, and a proper prefix sorts first. For
// example, {1,2} < {1,2,0} and {1,3} > {1,2,9}.
int compareBytes(common::BytesView a, common::BytesView b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end()) return ib == b.end() ? 0 : -1;
  if (ib == b.end()) return 1;
  return *ia < *ib ? -1 : 1;
}

}  // namespace

// A nullopt start opens that iterator at the beginning of its prefix.
generatorContext::generatorContext(generatorStats& stats_, ethdb::KeyValueStore& db_,
                                   const std::optional<common::Bytes>& accountStart,
                                   const std::optional<common::Bytes>& storageStart)
    : stats(stats_), db(db_), batch(db_.NewBatch()), logged(std::chrono::steady_clock::now()) {
  openIterator("account", accountStart ? common::BytesView(*accountStart) : common::BytesView{});
  openIterator("storage", storageStart ? common::BytesView(*storageStart) : common::BytesView{});
}

generatorContext::~generatorContext() { close(); }

void generatorContext::openIterator(std::string_view kind, common::BytesView start) {
  if (kind == "account") {
    auto it = db.NewIterator(common::AsBytes(rawdb::SnapshotAccountPrefix), start);
    account_ = std::make_unique<holdableIterator>(rawdb::NewKeyLengthIterator(std::move(it), accountKeyLength));
    return;
  }
  auto it = db.NewIterator(common::AsBytes(rawdb::SnapshotStoragePrefix), start);
  storage_ = std::make_unique<holdableIterator>(rawdb::NewKeyLengthIterator(std::move(it), storageKeyLength));
}

// Advances once and reopens the iterator at the key reached.
void generatorContext::reopenIterator(std::string_view kind) {
  holdableIterator& it = iterator(kind);
  if (!it.Next()) {
    // Exhausted: an iterator over nothing stays so without holding the store.
    it.Release();
    auto none = std::make_unique<holdableIterator>(empty_.NewIterator({}, {}));
    (kind == "account" ? account_ : storage_) = std::move(none);
    return;
  }
  // Copied because the view comes from the iterator about to be released. subspan(1) drops the
  // prefix byte, which NewIterator takes as a separate argument.
  common::Bytes next(it.Key()->begin(), it.Key()->end());
  it.Release();
  openIterator(kind, common::BytesView(next).subspan(1));
}

void generatorContext::close() {
  if (account_) account_->Release();
  if (storage_) storage_->Release();
}

// The batch is written and reset once its value size exceeds BatchFlushSize, so deletions reach
// the store in bounded batches.
Result<void> generatorContext::deleteEntry(common::BytesView key) {
  RETURN_IF_ERROR(batch->Delete(key));
  if (batch->ValueSize() > ethdb::BatchFlushSize) {
    // A lost write would leave dangling entries behind a marker that has
    // already passed them, so a failure ends the run.
    RETURN_IF_ERROR(batch->Write());
    batch->Reset();
  }
  return {};
}

// Deletes storage entries whose account part sorts below account and counts them as dangling. The
// first entry at or after account is held, so the next read returns it again. A failed delete
// stops the loop; its error is returned after stats and the metric are updated, and count includes
// the failed entry.
Result<void> generatorContext::removeStorageBefore(const common::Hash& account) {
  auto start = std::chrono::steady_clock::now();
  uint64_t count = 0;
  Result<void> res;
  while (storage_->Next()) {
    common::BytesView key = *storage_->Key();
    if (compareBytes(accountOf(key), account.View()) >= 0) {
      storage_->Hold();
      break;
    }
    ++count;
    res = deleteEntry(key);
    if (!res) break;
  }
  stats.dangling += count;
  metric::storageClean->Inc(sinceNanos(start));
  return res;
}

// Deletes the storage entries of exactly account and counts them as wiped storage. It expects the
// iterator to be past smaller accounts already, as removeStorageBefore leaves it. A smaller
// account returns errInvalidIteratorPosition at once, without updating the metrics.
Result<void> generatorContext::removeStorageAt(const common::Hash& account) {
  auto start = std::chrono::steady_clock::now();
  uint64_t count = 0;
  Result<void> res;
  while (storage_->Next()) {
    common::BytesView key = *storage_->Key();
    int cmp = compareBytes(accountOf(key), account.View());
    if (cmp < 0) return Unexpected(errInvalidIteratorPosition);
    if (cmp > 0) {
      storage_->Hold();
      break;
    }
    ++count;
    res = deleteEntry(key);
    if (!res) break;
  }
  metric::wipedStorage->Mark(static_cast<int64_t>(count));
  metric::storageClean->Inc(sinceNanos(start));
  return res;
}

// Deletes every storage entry still ahead of the iterator, counted as dangling both in stats and
// in its metric.
Result<void> generatorContext::removeStorageLeft() {
  auto start = std::chrono::steady_clock::now();
  uint64_t count = 0;
  Result<void> res;
  while (storage_->Next()) {
    ++count;
    res = deleteEntry(*storage_->Key());
    if (!res) break;
  }
  stats.dangling += count;
  metric::danglingStorage->Mark(static_cast<int64_t>(count));
  metric::storageClean->Inc(sinceNanos(start));
  return res;
}

}  // namespace quenbar::snapshot
