#include <unordered_set>

#include "triedb/pathdb/layers.h"

namespace quenbar::pathdb {

void layerTree::reset(std::shared_ptr<layer> head) {
  std::unordered_map<Hash, std::shared_ptr<layer>> layers;
  for (auto l = std::move(head); l != nullptr; l = l->parentLayer()) layers[l->rootHash()] = l;
  std::unique_lock lk(lock_);
  layers_ = std::move(layers);
}

std::shared_ptr<layer> layerTree::get(const Hash& root) const {
  Hash r = trieRootHash(root);
  std::shared_lock lk(lock_);
  auto it = layers_.find(r);
  return it == layers_.end() ? nullptr : it->second;
}

void layerTree::forEach(const std::function<void(const layer&)>& fn) const {
  std::shared_lock lk(lock_);
  for (const auto& [root, l] : layers_) fn(*l);
}

size_t layerTree::len() const {
  std::shared_lock lk(lock_);
  return layers_.size();
}

Result<void> layerTree::add(const Hash& root, const Hash& parentRoot, uint64_t block,
                            const trienode::MergedNodeSet& nodes, std::shared_ptr<triestate::Set> states) {
  Hash r = trieRootHash(root);
  Hash p = trieRootHash(parentRoot);
  if (r == p) return Unexpected(common::Errorf("layer cycle"));
  auto parent = get(p);
  if (parent == nullptr) return Unexpected(common::Errorf("triedb parent [{:#x}] layer missing", p));
  auto l = parent->update(r, parent->stateID() + 1, block, nodes.Flatten(), std::move(states));
  std::unique_lock lk(lock_);
  layers_[r] = std::move(l);
  return {};
}

Result<void> layerTree::cap(const Hash& root, int layers) {
  Hash r = trieRootHash(root);
  auto l = get(r);
  if (l == nullptr) return Unexpected(common::Errorf("triedb layer [{:#x}] missing", r));
  auto diff = std::dynamic_pointer_cast<diffLayer>(l);
  if (diff == nullptr) return Unexpected(common::Errorf("triedb layer [{:#x}] is disk layer", r));

  std::unique_lock lk(lock_);
  if (layers <= 0) {
    ASSIGN_OR_RETURN(auto base, diff->persist(true));
    layers_.clear();
    layers_.emplace(base->rootHash(), std::move(base));
    return {};
  }
  for (int i = 0; i < layers - 1; ++i) {
    auto parent = std::dynamic_pointer_cast<diffLayer>(diff->parentLayer());
    if (parent == nullptr) return {};  // the branch is shallower than the limit
    diff = std::move(parent);
  }
  auto below = diff->parentLayer();
  if (std::dynamic_pointer_cast<diskLayer>(below) != nullptr) return {};
  auto flattened = std::dynamic_pointer_cast<diffLayer>(below);
  if (flattened == nullptr) {
    const layer* what = below.get();
    common::Fatalf("unknown data layer in triedb: {}", what == nullptr ? "null" : typeid(*what).name());
  }
  {
    std::unique_lock keep(diff->lock_);
    ASSIGN_OR_RETURN(auto base, flattened->persist(false));
    layers_[base->rootHash()] = base;
    diff->parent_ = base;
  }
  // Every other child of the flattened layer stands on the state the new
  // disk layer now holds; left on the flattened layer it would fall through
  // to the stale disk layer below it.
  auto base = layers_[flattened->rootHash()];
  for (auto& [h, entry] : layers_) {
    auto child = std::dynamic_pointer_cast<diffLayer>(entry);
    if (child == nullptr || child == diff) continue;
    if (child->parentLayer() == flattened) child->setParent(base);
  }

  // Drop the branches that hang off stale disk layers.
  std::unordered_map<Hash, std::vector<Hash>> children;
  for (const auto& [h, entry] : layers_) {
    if (auto child = std::dynamic_pointer_cast<diffLayer>(entry)) {
      children[child->parentLayer()->rootHash()].push_back(h);
    }
  }
  std::vector<Hash> doomed;
  for (const auto& [h, entry] : layers_) {
    auto disk = std::dynamic_pointer_cast<diskLayer>(entry);
    if (disk != nullptr && disk->isStale()) doomed.push_back(h);
  }
  // An explicit work list: a stale branch may be 128 layers deep.
  while (!doomed.empty()) {
    Hash h = doomed.back();
    doomed.pop_back();
    layers_.erase(h);
    if (auto it = children.find(h); it != children.end()) {
      doomed.insert(doomed.end(), it->second.begin(), it->second.end());
      children.erase(it);
    }
  }
  return {};
}

std::shared_ptr<diskLayer> layerTree::bottom() const {
  std::shared_lock lk(lock_);
  if (layers_.empty()) return nullptr;
  std::shared_ptr<layer> cur = layers_.begin()->second;
  while (auto parent = cur->parentLayer()) cur = std::move(parent);
  auto disk = std::dynamic_pointer_cast<diskLayer>(cur);
  if (disk == nullptr) common::Fatal("triedb layer tree bottom is not a disk layer");
  return disk;
}

}  // namespace quenbar::pathdb
