/*
 * Keeps hashed-key preimages in a map under a shared mutex until commit copies them all into one
 * batch for the disk store. Reads check the map first and go to the store only after the lock is
 * released. Commit clears the map and its byte count only after the batch write succeeds.
 */
#include "triedb/preimages.h"

#include <mutex>
#include <unordered_map>

#include "core/rawdb/accessors.h"
#include "ethdb/ethdb.h"

namespace quenbar::triedb {

void preimageStore::insertPreimage(const database::Preimages& preimages) {
  std::unique_lock lock(lock_);
  preimages.ForEach([this](const common::Hash& hash, common::BytesView preimage) {
    if (preimages_.Find(hash)) return;
    preimages_.Set(hash, preimage);
    // Each new entry adds its length plus HashLength; a 20-byte preimage adds 20 plus HashLength.
    preimagesSize_ += static_cast<double>(preimage.size() + common::HashLength);
  });
}

std::optional<common::Bytes> preimageStore::preimage(const common::Hash& hash) const {
  {
    std::shared_lock lock(lock_);
    if (auto held = preimages_.Find(hash)) return common::Bytes(held->begin(), held->end());
  }
  common::Bytes stored = rawdb::ReadPreimage(disk_, hash);
  // A stored empty value is reported as absent, the same as a missing one.
  if (stored.empty()) return std::nullopt;
  return stored;
}

Result<void> preimageStore::commit(bool force) {
  std::unique_lock lock(lock_);
  // At exactly the threshold nothing is written; only a larger count, or force, flushes.
  if (preimagesSize_ <= kPreimageFlushThreshold && !force) return {};
  std::unordered_map<common::Hash, common::Bytes> entries;
  entries.reserve(preimages_.Size());
  preimages_.ForEach([&](const common::Hash& hash, common::BytesView preimage) {
    entries.emplace(hash, common::Bytes(preimage.begin(), preimage.end()));
  });
  auto batch = disk_.NewBatch();
  rawdb::WritePreimages(*batch, entries);
  RETURN_IF_ERROR(batch->Write());
  // RETURN_IF_ERROR returns before this on a failed write, so the entries and their count stay
  // held for the next flush.
  preimages_.Clear();
  preimagesSize_ = 0;
  return {};
}

common::StorageSize preimageStore::size() const {
  std::shared_lock lock(lock_);
  return common::StorageSize{preimagesSize_};
}

}  // namespace quenbar::triedb
