// The disk layer: the persisted flat snapshot, read through a clean cache
// that also remembers keys found missing, so that repeated reads of absent
// accounts do not reach the store.
#include <mutex>

#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/state/snapshot/layers.h"
#include "core/state/snapshot/metrics.h"

namespace quenbar::snapshot {

diskLayer::diskLayer(ethdb::KeyValueStore& diskdb, triedb::Database* triedb, std::shared_ptr<bytecache::Cache> cache,
                     const common::Hash& root, std::optional<common::Bytes> genMarker)
    : diskdb_(&diskdb),
      triedb_(triedb),
      cache_(std::move(cache)),
      root_(root),
      genMarker_(std::move(genMarker)),
      genPending_(std::make_shared<PendingSignal>()) {
  if (!genMarker_) genPending_->Close();
}

void PendingSignal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void PendingSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

void diskLayer::WaitGenerated() { genPending_->Wait(); }

bool diskLayer::Stale() {
  std::shared_lock lock(lock_);
  return stale_;
}

std::optional<common::Bytes> diskLayer::Marker() {
  std::shared_lock lock(lock_);
  return genMarker_;
}

void diskLayer::StartGenerator(std::function<void(GeneratorControl&)> body) {
  genAbort_ = std::make_shared<GeneratorControl>();
  genAbort_->Start(std::move(body));
}

std::optional<generatorStats> diskLayer::StopGeneration() {
  // Outside the lock: the worker takes it when it flushes its last batch.
  std::optional<generatorStats> answered;
  if (genAbort_) answered = genAbort_->Interrupt();
  std::unique_lock lock(lock_);
  // A worker answers once; whoever writes the progress record after that
  // (a second journal, a flush after a journal) finds the counts here.
  if (answered) genStats_ = std::move(answered);
  return genStats_;
}

void diskLayer::Release() {
  if (cache_) cache_->Reset();
}

Result<std::optional<types::SlimAccount>> diskLayer::Account(const common::Hash& hash) {
  return decodeAccount(AccountRLP(hash));
}

Result<common::Bytes> diskLayer::AccountRLP(const common::Hash& hash) {
  return read(hash.View(), rawdb::accountSnapshotKey(hash), true);
}

Result<common::Bytes> diskLayer::Storage(const common::Hash& accountHash, const common::Hash& storageHash) {
  common::Bytes key;
  key.reserve(2 * common::HashLength);
  key.insert(key.end(), accountHash.b.begin(), accountHash.b.end());
  key.insert(key.end(), storageHash.b.begin(), storageHash.b.end());
  return read(key, rawdb::storageSnapshotKey(accountHash, storageHash), false);
}

Result<common::Bytes> diskLayer::read(common::BytesView key, common::BytesView storeKey, bool account) {
  std::shared_lock lock(lock_);
  if (stale_) return Unexpected(ErrSnapshotStale);
  // Byte-wise comparison: a slot key whose account part equals a 32-byte
  // marker is longer and so not covered yet.
  if (genMarker_ && std::lexicographical_compare(genMarker_->begin(), genMarker_->end(), key.begin(), key.end())) {
    return Unexpected(ErrNotCoveredYet);
  }
  (account ? metric::dirtyAccountMiss : metric::dirtyStorageMiss)->Mark(1);

  common::Bytes value;
  if (cache_ && cache_->GetInto(key, value)) {
    (account ? metric::cleanAccountHit : metric::cleanStorageHit)->Mark(1);
    (account ? metric::cleanAccountRead : metric::cleanStorageRead)->Mark(static_cast<int64_t>(value.size()));
    return value;
  }
  auto got = diskdb_->Get(storeKey);
  if (got) {
    value = std::move(*got);
  } else {
    // Only a key the store does not hold reads (and is cached) as absent; a
    // failed read is the caller's to handle, and must not hide the value
    // from every later read.
    auto has = diskdb_->Has(storeKey);
    if (!has) return Unexpected(std::move(has).error());
    if (*has) return Unexpected(std::move(got).error());
  }
  if (cache_) cache_->Set(key, value);
  (account ? metric::cleanAccountMiss : metric::cleanStorageMiss)->Mark(1);
  if (!value.empty()) {
    (account ? metric::cleanAccountWrite : metric::cleanStorageWrite)->Mark(static_cast<int64_t>(value.size()));
  } else {
    (account ? metric::cleanAccountInex : metric::cleanStorageInex)->Mark(1);
  }
  return value;
}

std::shared_ptr<diffLayer> diskLayer::Update(const common::Hash& root, DestructSet destructs, AccountData accounts,
                                             StorageData storage) {
  return std::make_shared<diffLayer>(shared_from_this(), root, std::move(destructs), std::move(accounts),
                                     std::move(storage));
}

}  // namespace quenbar::snapshot
