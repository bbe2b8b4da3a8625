/*
 * Serves as the bottom state layer. Reads try the shared dirty node buffer, then the clean cache,
 * then the key-value store, and check each node's hash unless the config is verkle. commit writes
 * the lowest diff layer's history and folds its nodes into the buffer; revert undoes one history.
 * Each returns a successor that shares the same buffer and clean cache, and marks this layer
 * stale. A stale layer refuses reads, commits, reverts and buffer resizes, so only the newest disk
 * layer serves.
 */
#include "common/bytecache/bytecache.h"
#include "common/hexutil/hexutil.h"
#include "core/rawdb/accessors.h"
#include "core/rawdb/resettable_freezer.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/metrics.h"

namespace quenbar::pathdb {

// cleans is handed down from the layer this one replaces. A new cache is built only when none is
// given and CleanCacheSize is positive.
diskLayer::diskLayer(const Hash& root, uint64_t id, Database* db, std::shared_ptr<bytecache::Cache> cleans,
                     std::shared_ptr<nodebuffer> buffer)
    : root_(root), id_(id), db_(db), cleans_(std::move(cleans)), buffer_(std::move(buffer)) {
  if (cleans_ == nullptr && db_->config_.CleanCacheSize > 0) {
    cleans_ = std::make_shared<bytecache::Cache>(static_cast<size_t>(db_->config_.CleanCacheSize));
  }
}

bool diskLayer::isStale() const {
  std::shared_lock l(lock_);
  return stale_;
}

void diskLayer::markStale() {
  std::unique_lock l(lock_);
  // Marking a layer stale twice is fatal, so callers check isStale first.
  if (stale_) common::Fatal("triedb disk layer is stale");
  stale_ = true;
}

Result<common::Bytes> diskLayer::Node(const Hash& owner, common::BytesView path, const Hash& hash) const {
  std::shared_lock l(lock_);
  if (stale_) return Unexpected(errSnapshotStale);

  // An error from the buffer propagates, and a null node means the node is not buffered.
  ASSIGN_OR_RETURN(const trienode::Node* buffered, buffer_->node(owner, path, hash));
  if (buffered != nullptr) {
    M().dirtyHit->Mark(1);
    M().dirtyRead->Mark(static_cast<int64_t>(buffered->Blob.size()));
    return buffered->Blob;
  }
  M().dirtyMiss->Mark(1);

  const bool verkle = db_->config_.IsVerkle;
  common::Bytes key;
  if (cleans_ != nullptr) {
    key = cacheKey(owner, path);
    common::Bytes blob;
    // An empty cached blob counts as a miss. A cached blob with the wrong hash is logged, and the
    // store is read instead.
    if (cleans_->GetInto(key, blob) && !blob.empty()) {
      Hash got = verkle ? hash : crypto::Keccak256Hash(blob);
      if (got == hash) {
        M().cleanHit->Mark(1);
        M().cleanRead->Mark(static_cast<int64_t>(blob.size()));
        return blob;
      }
      M().cleanFalse->Mark(1);
      log::Error("Unexpected trie node in clean cache", "owner", owner, "path", hexutil::Encode(path),
                 "expect", hash, "got", got);
    }
    M().cleanMiss->Mark(1);
  }

  auto& db = db_->diskdb_;
  rawdb::TrieNodeRead read =
      owner == Hash{} ? rawdb::ReadAccountTrieNode(db, path) : rawdb::ReadStorageTrieNode(db, owner, path);
  if (!verkle && read.hash != hash) {
    M().diskFalse->Mark(1);
    log::Error("Unexpected trie node in disk", "owner", owner, "path", hexutil::Encode(path),
               "expect", hash, "got", read.hash);
    return Unexpected(newUnexpectedNodeError("disk", hash, read.hash, owner, path, read.node));
  }
  // Only non-empty nodes are cached, under the key built above.
  if (cleans_ != nullptr && !read.node.empty()) {
    cleans_->Set(key, read.node);
    M().cleanWrite->Mark(static_cast<int64_t>(read.node.size()));
  }
  return std::move(read.node);
}

Result<std::shared_ptr<diskLayer>> diskLayer::commit(const diffLayer& bottom, bool force) {
  std::unique_lock l(lock_);
  // A layer left stale by an earlier failed flush refuses rather than
  // applying a transition onto state it no longer stands for.
  if (stale_) return Unexpected(errSnapshotStale);

  // oldest stays 0 unless bottom.stateID() minus the tail exceeds StateHistory; a limit of 0 keeps
  // every history. For example, with limit 100, bottom id 250 and tail 140, 110 exceeds 100, so
  // oldest is 151.
  uint64_t oldest = 0;
  if (db_->freezer_ != nullptr) {
    // The history is written first, so a failure here leaves this layer live and unchanged.
    RETURN_IF_ERROR(writeHistory(*db_->freezer_, bottom, root_));
    ASSIGN_OR_RETURN(uint64_t tail, db_->freezer_->Tail());
    uint64_t limit = db_->config_.StateHistory;
    if (limit != 0 && bottom.stateID() - tail > limit) oldest = bottom.stateID() - limit + 1;
  }
  // From here on this layer stays stale, even if the flush below fails.
  stale_ = true;

  auto& db = db_->diskdb_;
  // The first layer also records its own root at id 0, so ReadStateID can find the state the
  // history chain starts from.
  if (id_ == 0) rawdb::WriteStateID(db, root_, 0);
  rawdb::WriteStateID(db, bottom.rootHash(), bottom.stateID());

  buffer_->commit(bottom.nodes());
  auto ndl = std::make_shared<diskLayer>(bottom.rootHash(), bottom.stateID(), db_, cleans_, buffer_);

  // The history kept must reach back to the persisted state, so pruning
  // beyond it forces the buffer out first.
  if (!force && rawdb::ReadPersistentStateID(db) < oldest) force = true;
  // A failed flush returns before the new layer is handed out.
  RETURN_IF_ERROR(buffer_->flush(db, cleans_.get(), ndl->id_, force));
  if (oldest > 0) {
    // Truncating at oldest - 1 leaves oldest, 151 in the example, as the logged tail id.
    ASSIGN_OR_RETURN(int64_t pruned, truncateFromTail(db, *db_->freezer_, oldest - 1));
    log::Debug("Pruned state history", "items", pruned, "tailid", oldest);
  }
  return ndl;
}

// The history must lead to this layer's root and be complete. Id 0 has no history behind it.
Result<std::shared_ptr<diskLayer>> diskLayer::revert(const history& h, triestate::TrieLoader& loader) {
  if (h.m.root != root_) return Unexpected(errUnexpectedHistory);
  if (!h.m.incomplete.empty()) return Unexpected(common::Errorf("incomplete state history"));
  if (id_ == 0) {
    return Unexpected(common::Wrapf(errStateUnrecoverable, "{}: zero state id", errStateUnrecoverable.Message()));
  }
  // Rebuilt before the write lock: the loader reads this layer's tries
  // through the layer itself.
  ASSIGN_OR_RETURN(NodeSet nodes, triestate::Apply(h.m.parent, h.m.root, h.accounts, h.storages, loader));

  std::unique_lock l(lock_);
  if (stale_) return Unexpected(errSnapshotStale);
  auto& db = db_->diskdb_;
  // A non-empty buffer still holds the states above the persisted one, so the undo goes into the
  // buffer; otherwise the nodes go straight to the store.
  if (!buffer_->empty()) {
    RETURN_IF_ERROR(buffer_->revert(db, nodes));
  } else {
    auto batch = db.NewBatch();
    writeNodes(*batch, nodes, cleans_.get());
    rawdb::WritePersistentStateID(*batch, id_ - 1);
    rawdb::DeleteTrieJournal(*batch);  // it describes the store before this write
    if (auto r = batch->Write(); !r) {
      // Nothing was written and the layer stays live; the clean cache took
      // the unwritten nodes and goes.
      if (cleans_ != nullptr) cleans_->Reset();
      return Unexpected(std::move(r).error());
    }
  }
  // The layer is marked stale only after success; each failure above returns with it still live.
  stale_ = true;
  return std::make_shared<diskLayer>(h.m.parent, id_ - 1, db_, cleans_, buffer_);
}

Result<void> diskLayer::setBufferSize(int64_t size) {
  // The write lock: a flush replaces the buffer's node map, which readers
  // of this layer walk.
  std::unique_lock l(lock_);
  if (stale_) return Unexpected(errSnapshotStale);
  return buffer_->setSize(size, db_->diskdb_, cleans_.get(), id_);
}

common::StorageSize diskLayer::size() const {
  std::shared_lock l(lock_);
  // A stale layer shares its buffer with its successor, so reporting zero stops Size from counting
  // the buffer twice.
  if (stale_) return {};
  return common::StorageSize{static_cast<double>(buffer_->size())};
}

uint64_t diskLayer::bufferLayers() const {
  std::shared_lock l(lock_);
  return stale_ ? 0 : buffer_->layers();
}

void diskLayer::resetCache() {
  std::shared_lock l(lock_);
  if (stale_ || cleans_ == nullptr) return;
  cleans_->Reset();
}

}  // namespace quenbar::pathdb
