/*
 * Keeps the disk layer's dirty trie nodes that are not yet in the store, keyed by owner (the zero
 * hash for the account trie) and path, together with the number of buffered transitions and their
 * byte size. commit merges one transition's nodes, and revert undoes the newest one using its
 * parent's nodes. flush writes every node plus the persisted state id in one batch once the size
 * passes the limit, then empties the buffer. The layer count must equal the gap between the
 * persisted id and the id being flushed.
 */
#include <chrono>

#include "common/bytecache/bytecache.h"
#include "common/hexutil/hexutil.h"
#include "core/rawdb/accessors.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/metrics.h"

namespace quenbar::pathdb {

namespace {

// A negative limit becomes 0, so -5 gives 0, which makes flush write after every transition.
uint64_t clampLimit(int64_t limit) { return limit < 0 ? 0 : static_cast<uint64_t>(limit); }

// Reinterprets the path bytes as a map key without copying them.
std::string_view asKey(common::BytesView path) {
  return {reinterpret_cast<const char*>(path.data()), path.size()};
}

// The view points into `key`'s storage, so it is only valid while that string lives.
common::BytesView asPath(const std::string& key) {
  return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
}


// A zero owner selects the account-trie accessors and any other owner selects storage. A deleted
// node is removed from the store and evicted from the clean cache; otherwise its blob is stored
// and cached, so cached reads agree with the store.
void writeNode(ethdb::Batch& batch, const Hash& owner, const std::string& path, const trienode::Node& n,
               bytecache::Cache* cleans) {
  if (n.IsDeleted()) {
    if (owner == Hash{}) {
      rawdb::DeleteAccountTrieNode(batch, asPath(path));
    } else {
      rawdb::DeleteStorageTrieNode(batch, owner, asPath(path));
    }
    if (cleans != nullptr) cleans->Del(cacheKey(owner, asPath(path)));
    return;
  }
  if (owner == Hash{}) {
    rawdb::WriteAccountTrieNode(batch, asPath(path), n.Blob);
  } else {
    rawdb::WriteStorageTrieNode(batch, owner, asPath(path), n.Blob);
  }
  if (cleans != nullptr) cleans->Set(cacheKey(owner, asPath(path)), n.Blob);
}

}  // namespace

// The count includes deletions.
int writeNodes(ethdb::Batch& batch, const nodebuffer::NodeMap& nodes, bytecache::Cache* cleans) {
  int total = 0;
  for (const auto& [owner, subset] : nodes) {
    for (const auto& [path, n] : subset) writeNode(batch, owner, path, n, cleans);
    total += static_cast<int>(subset.size());
  }
  return total;
}

// Same as above for a NodeSet, whose subsets may be null and are then skipped.
int writeNodes(ethdb::Batch& batch, const NodeSet& nodes, bytecache::Cache* cleans) {
  int total = 0;
  for (const auto& [owner, subset] : nodes) {
    if (subset == nullptr) continue;
    for (const auto& [path, n] : *subset) writeNode(batch, owner, path, n, cleans);
    total += static_cast<int>(subset->size());
  }
  return total;
}

// Size counts each node's blob plus its path bytes; owner keys are not counted.
nodebuffer::nodebuffer(int64_t limit, NodeMap nodes, uint64_t layers)
    : layers_(layers), limit_(clampLimit(limit)), nodes_(std::move(nodes)) {
  for (const auto& [owner, subset] : nodes_) {
    for (const auto& [path, n] : subset) size_ += n.Blob.size() + path.size();
  }
}

// An absent node gives a null pointer rather than an error, so the caller can fall through to the
// store; only a hash mismatch is an error. The returned pointer is valid until the buffer changes.
Result<const trienode::Node*> nodebuffer::node(const Hash& owner, common::BytesView path, const Hash& hash) const {
  auto sub = nodes_.find(owner);
  if (sub == nodes_.end()) return nullptr;
  auto it = sub->second.find(std::string(asKey(path)));
  if (it == sub->second.end()) return nullptr;
  if (it->second.Hash != hash) {
    M().dirtyFalse->Mark(1);
    log::Error("Unexpected trie node in node buffer", "owner", owner, "path", hexutil::Encode(path),
               "expect", hash, "got", it->second.Hash);
    return Unexpected(newUnexpectedNodeError("dirty", hash, it->second.Hash, owner, path, it->second.Blob));
  }
  return &it->second;
}

// A new node adds its blob plus path bytes. An overwrite adds only the blob difference, because
// the path is already counted. For example, a 100-byte blob at a 3-byte path replaced by 120 bytes
// gives delta +20 and marks 103 overwritten bytes.
void nodebuffer::commit(const NodeSet& nodes) {
  int64_t delta = 0;
  int64_t overwrite = 0;
  int64_t overwriteSize = 0;
  for (const auto& [owner, subset] : nodes) {
    if (subset == nullptr) continue;
    auto [sub, fresh] = nodes_.try_emplace(owner);
    for (const auto& [path, n] : *subset) {
      auto [it, added] = sub->second.try_emplace(path, n);
      if (added) {
        delta += static_cast<int64_t>(n.Blob.size() + path.size());
        continue;
      }
      delta += static_cast<int64_t>(n.Blob.size()) - static_cast<int64_t>(it->second.Blob.size());
      ++overwrite;
      overwriteSize += static_cast<int64_t>(it->second.Blob.size() + path.size());
      it->second = n;
    }
    (void)fresh;
  }
  updateSize(delta);
  // Every call counts as one transition, even one with no nodes.
  ++layers_;
  M().gcNodes->Mark(overwrite);
  M().gcBytes->Mark(overwriteSize);
}

Result<void> nodebuffer::revert(ethdb::KeyValueReader& db, const NodeSet& nodes) {
  // With nothing buffered, the persisted state cannot be rewound here.
  if (layers_ == 0) return Unexpected(errStateUnrecoverable);
  if (layers_ == 1) {
    // The only buffered transition is the reverted one: the buffer now
    // matches the persisted state.
    reset();
    return {};
  }
  // Everything is checked before anything changes, so a refused revert
  // leaves the buffer exactly as it was.
  for (const auto& [owner, subset] : nodes) {
    if (subset == nullptr) continue;
    auto sub = nodes_.find(owner);
    if (sub == nodes_.end()) {
      return Unexpected(common::Wrapf(errStateUnrecoverable, "{}: non-existent subset ({:x})",
                                      errStateUnrecoverable.Message(), owner));
    }
    for (const auto& [path, n] : *subset) {
      // Buffered nodes are restored below. An unbuffered node must already be the parent's version
      // in the store, or the parent state cannot be rebuilt.
      if (sub->second.contains(path)) continue;
      auto stored = owner == Hash{} ? rawdb::ReadAccountTrieNode(db, asPath(path))
                                    : rawdb::ReadStorageTrieNode(db, owner, asPath(path));
      if (stored.hash != n.Hash) {
        return Unexpected(common::Wrapf(errStateUnrecoverable, "{}: non-existent node ({:x} {}) blob: {:#x}",
                                        errStateUnrecoverable.Message(), owner,
                                        pathText(asPath(path)), crypto::Keccak256Hash(n.Blob)));
      }
    }
  }
  --layers_;
  int64_t delta = 0;
  for (const auto& [owner, subset] : nodes) {
    if (subset == nullptr) continue;
    auto& sub = nodes_[owner];
    for (const auto& [path, n] : *subset) {
      auto it = sub.find(path);
      if (it == sub.end()) continue;  // the stored node already is the parent's
      delta += static_cast<int64_t>(n.Blob.size()) - static_cast<int64_t>(it->second.Blob.size());
      it->second = n;
    }
  }
  updateSize(delta);
  return {};
}

// A negative total means the accounting drifted; it is logged and clamped to 0 instead of wrapping
// the unsigned size.
void nodebuffer::updateSize(int64_t delta) {
  int64_t size = static_cast<int64_t>(size_);
  if (size + delta >= 0) {
    size_ = static_cast<uint64_t>(size + delta);
    return;
  }
  log::Error("Invalid pathdb buffer size", "prev", common::StorageSize{static_cast<double>(size_)}, "delta",
             common::StorageSize{static_cast<double>(delta)});
  size_ = 0;
}

void nodebuffer::reset() {
  layers_ = 0;
  size_ = 0;
  nodes_ = NodeMap{};
}

// The flush is not forced, so it writes only when the buffer now exceeds the new limit.
Result<void> nodebuffer::setSize(int64_t size, ethdb::KeyValueStore& db, bytecache::Cache* cleans, uint64_t id) {
  limit_ = clampLimit(size);
  return flush(db, cleans, id, false);
}

Result<void> nodebuffer::flush(ethdb::KeyValueStore& db, bytecache::Cache* cleans, uint64_t id, bool force) {
  // A limit of 0 writes every transition, also one that leaves no bytes
  // (a trie emptied down to a deleted root node).
  bool due = size_ > limit_ || (limit_ == 0 && layers_ > 0);
  if (!due && !force) return {};
  uint64_t head = rawdb::ReadPersistentStateID(db);
  // For example, persisted id 10 with 3 buffered layers accepts only id 13.
  if (head + layers_ != id) {
    return Unexpected(common::Errorf(
        "buffer layers ({}) cannot be applied on top of persisted state id ({}) to reach requested state id ({})",
        layers_, head, id));
  }
  auto start = std::chrono::steady_clock::now();
  // The size hint is capped at INT32_MAX because the batch takes an int.
  auto batch = db.NewBatchWithSize(static_cast<int>(std::min<uint64_t>(size_, INT32_MAX)));
  int nodes = writeNodes(*batch, nodes_, cleans);
  rawdb::WritePersistentStateID(*batch, id);
  // A stored journal describes the store before this write: loaded again
  // over it, its buffer would hold nodes the store already has.
  rawdb::DeleteTrieJournal(*batch);
  // On a failed write it returns before reset, so the buffer keeps its nodes and counts.
  if (auto r = batch->Write(); !r) return r;
  M().commitBytes->Mark(batch->ValueSize());
  M().commitNodes->Mark(nodes);
  M().commitTime->UpdateSince(start);
  log::Debug("Persisted pathdb nodes", "nodes", nodes_.size(), "bytes",
             common::StorageSize{static_cast<double>(batch->ValueSize())}, "elapsed",
             common::PrettyDuration{(std::chrono::steady_clock::now() - start).count()});
  reset();
  return {};
}

}  // namespace quenbar::pathdb
