#include "common/hexutil/hexutil.h"
#include "core/types/hashes.h"
#include "log/log.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/metrics.h"

namespace quenbar::pathdb {

Hash trieRootHash(const Hash& root) {
  if (root != Hash{}) return root;
  log::Error("Zero trie root hash!");
  return types::EmptyRootHash;
}

std::string pathText(common::BytesView path) {
  std::string s = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(path[i]);
  }
  return s + "]";
}

Error newUnexpectedNodeError(std::string_view loc, const Hash& expected, const Hash& got, const Hash& owner,
                             common::BytesView path, common::BytesView blob) {
  std::string blobText = blob.empty() ? std::string("nil") : hexutil::Encode(blob);
  return common::Wrapf(errUnexpectedNode, "{}, loc: {}, node: ({:x} {}), {:x}!={:x}, blob: {}",
                       errUnexpectedNode.Message(), loc, owner, pathText(path), expected, got, blobText);
}

common::Bytes cacheKey(const Hash& owner, common::BytesView path) {
  common::Bytes key;
  if (owner == Hash{}) {
    key.assign(path.begin(), path.end());
    return key;
  }
  key.reserve(common::HashLength + path.size());
  key.insert(key.end(), owner.b.begin(), owner.b.end());
  key.insert(key.end(), path.begin(), path.end());
  return key;
}

std::shared_ptr<diffLayer> layer::update(const Hash& root, uint64_t id, uint64_t block, NodeSet nodes,
                                         std::shared_ptr<triestate::Set> states) {
  return std::make_shared<diffLayer>(shared_from_this(), root, id, block, std::move(nodes), std::move(states));
}

diffLayer::diffLayer(std::shared_ptr<layer> parent, const Hash& root, uint64_t id, uint64_t block, NodeSet nodes,
                     std::shared_ptr<triestate::Set> states)
    : root_(root), id_(id), block_(block), nodes_(std::move(nodes)), states_(std::move(states)),
      parent_(std::move(parent)) {
  uint64_t written = 0;
  int64_t count = 0;
  for (const auto& [owner, subset] : nodes_) {
    if (subset == nullptr) continue;
    for (const auto& [path, n] : *subset) {
      memory_ += n.Size() + path.size();
      written += n.Blob.size() + path.size();
    }
    count += static_cast<int64_t>(subset->size());
  }
  if (states_ != nullptr) memory_ += static_cast<uint64_t>(states_->Size().bytes);
  M().dirtyWrite->Mark(static_cast<int64_t>(written));
  M().diffNodes->Mark(count);
  M().diffBytes->Mark(static_cast<int64_t>(memory_));
  log::Debug("Created new diff layer", "id", id_, "block", block_, "nodes", count, "size",
             common::StorageSize{static_cast<double>(memory_)});
}

std::shared_ptr<layer> diffLayer::parentLayer() const {
  std::shared_lock l(lock_);
  return parent_;
}

void diffLayer::setParent(std::shared_ptr<layer> parent) {
  std::unique_lock l(lock_);
  parent_ = std::move(parent);
}

Result<common::Bytes> diffLayer::Node(const Hash& owner, common::BytesView path, const Hash& hash) const {
  // Hand over hand: the next layer's read lock is taken before the current
  // one is released, and a flattening holds the write locks of the layer it
  // commits and of the one above it, so a lookup never passes a layer that
  // is half flattened. Holding two locks at a time, not one per layer,
  // keeps a walk through 128 layers cheap.
  const std::string key(reinterpret_cast<const char*>(path.data()), path.size());
  const diffLayer* cur = this;
  std::shared_ptr<layer> keep;  // keeps `cur` alive once its child let go of it
  std::shared_lock<std::shared_mutex> held(lock_);
  for (int64_t depth = 0;; ++depth) {
    if (auto sub = cur->nodes_.find(owner); sub != cur->nodes_.end() && sub->second != nullptr) {
      if (auto it = sub->second->find(key); it != sub->second->end()) {
        const trienode::Node& n = it->second;
        if (n.Hash != hash) {
          M().dirtyFalse->Mark(1);
          log::Error("Unexpected trie node in diff layer", "owner", owner, "path", hexutil::Encode(path), "expect",
                     hash, "got", n.Hash);
          return Unexpected(newUnexpectedNodeError("diff", hash, n.Hash, owner, path, n.Blob));
        }
        M().dirtyHit->Mark(1);
        M().dirtyDepth->Update(depth);
        M().dirtyRead->Mark(static_cast<int64_t>(n.Blob.size()));
        return n.Blob;
      }
    }
    std::shared_ptr<layer> parent = cur->parent_;
    const auto* d = dynamic_cast<const diffLayer*>(parent.get());
    if (d == nullptr) return parent->Node(owner, path, hash);
    std::shared_lock<std::shared_mutex> next(d->lock_);
    held = std::move(next);
    keep = std::move(parent);
    cur = d;
  }
}

Result<std::shared_ptr<diskLayer>> diffLayer::persist(bool force, Reached& reached) {
  // Parents change only under the database lock, which the caller holds, so
  // the chain can be read first; it is then committed bottom up. Each
  // commit holds the write locks of the committed layer and of the layer
  // above it (whose parent it swaps); the caller holds the lock of the layer
  // above this one.
  std::vector<diffLayer*> chain{this};
  std::shared_ptr<layer> base = parentLayer();
  while (auto* d = dynamic_cast<diffLayer*>(base.get())) {
    chain.push_back(d);
    base = d->parentLayer();
  }
  auto disk = std::dynamic_pointer_cast<diskLayer>(base);
  if (disk == nullptr) {
    const layer* what = base.get();
    common::Fatalf("unknown layer type: {}", what == nullptr ? "null" : typeid(*what).name());
  }
  for (size_t i = chain.size(); i-- > 0;) {
    std::unique_lock<std::shared_mutex> above;
    if (i > 0) above = std::unique_lock(chain[i - 1]->lock_);
    std::unique_lock self(chain[i]->lock_);
    auto next = disk->commit(*chain[i], force);
    if (!next) return Unexpected(std::move(next).error());
    disk = std::move(*next);
    if (i > 0) chain[i - 1]->parent_ = disk;
    reached = {disk, std::static_pointer_cast<diffLayer>(chain[i]->shared_from_this())};
  }
  return disk;
}

}  // namespace quenbar::pathdb
