#include <algorithm>
#include <unordered_map>

#include "triedb/pathdb/layers.h"

namespace quenbar::pathdb {

void layerTree::reset(std::shared_ptr<layer> head) {
  std::vector<std::shared_ptr<layer>> chain;
  for (auto l = std::move(head); l != nullptr; l = l->parentLayer()) chain.push_back(l);
  // Bottom up, so that a root the chain passes twice is looked up at its
  // upper layer, as it was when the layers were added.
  std::unordered_map<Hash, std::vector<std::shared_ptr<layer>>> layers;
  for (size_t i = chain.size(); i-- > 0;) layers[chain[i]->rootHash()].push_back(std::move(chain[i]));
  std::unique_lock lk(lock_);
  layers_ = std::move(layers);
}

std::shared_ptr<layer> layerTree::get(const Hash& root) const {
  Hash r = trieRootHash(root);
  std::shared_lock lk(lock_);
  auto it = layers_.find(r);
  return it == layers_.end() ? nullptr : it->second.back();
}

void layerTree::forEach(const std::function<void(const layer&)>& fn) const {
  std::shared_lock lk(lock_);
  for (const auto& [root, ls] : layers_) {
    for (const auto& l : ls) fn(*l);
  }
}

size_t layerTree::len() const {
  std::shared_lock lk(lock_);
  size_t n = 0;
  for (const auto& [root, ls] : layers_) n += ls.size();
  return n;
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
  layers_[r].push_back(std::move(l));
  return {};
}

Result<void> layerTree::cap(const Hash& root, int layers) {
  Hash r = trieRootHash(root);
  auto l = get(r);
  if (l == nullptr) return Unexpected(common::Errorf("triedb layer [{:#x}] missing", r));
  auto diff = std::dynamic_pointer_cast<diffLayer>(l);
  if (diff == nullptr) return Unexpected(common::Errorf("triedb layer [{:#x}] is disk layer", r));

  std::unique_lock lk(lock_);
  diffLayer::Reached reached;
  if (layers <= 0) {
    auto base = diff->persist(true, reached);
    if (base) {
      layers_.clear();
      layers_[(*base)->rootHash()].push_back(std::move(*base));
      return {};
    }
    // The layers committed before the failure are in the disk layer now;
    // left in the tree they would stand on disk layers that are stale, and
    // the chains would end at different disk layers.
    if (reached.disk != nullptr) replaceFlattened(reached.layer, reached.disk);
    return Unexpected(std::move(base).error());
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
  Result<std::shared_ptr<diskLayer>> base;
  {
    std::unique_lock keep(diff->lock_);
    base = flattened->persist(false, reached);
    if (base) diff->parent_ = *base;
  }
  if (reached.disk != nullptr) replaceFlattened(reached.layer, reached.disk);
  if (!base) return Unexpected(std::move(base).error());
  return {};
}

void layerTree::replaceFlattened(const std::shared_ptr<diffLayer>& flattened, const std::shared_ptr<diskLayer>& base) {
  // The new disk layer takes the flattened layer's place under its root.
  auto& under = layers_[flattened->rootHash()];
  auto at = std::find(under.begin(), under.end(), flattened);
  if (at == under.end()) common::Fatal("triedb flattened layer is not in the tree");
  *at = base;
  // Every other child of the flattened layer stands on the state the new
  // disk layer now holds; left on the flattened layer it would fall through
  // to the stale disk layer below it.
  for (auto& [h, ls] : layers_) {
    for (auto& entry : ls) {
      auto child = std::dynamic_pointer_cast<diffLayer>(entry);
      if (child != nullptr && child->parentLayer() == flattened) child->setParent(base);
    }
  }

  // Drop every layer that no longer stands on the new disk layer: the
  // branches that forked below it, now on stale disk layers. This goes by
  // the layers themselves, not their roots: a root may stand for a layer
  // that stays and for one that goes.
  std::unordered_map<const layer*, bool> onBase{{base.get(), true}};
  std::vector<const layer*> walk;
  auto stays = [&](const layer* l) {
    walk.clear();
    std::shared_ptr<layer> hold;  // keeps the layer below alive while it is looked at
    bool found = false;
    for (;;) {
      if (auto it = onBase.find(l); it != onBase.end()) {
        found = it->second;
        break;
      }
      walk.push_back(l);
      hold = l->parentLayer();
      if (hold == nullptr) break;  // a disk layer other than the new one
      l = hold.get();
    }
    for (const layer* w : walk) onBase.emplace(w, found);
    return found;
  };
  for (const auto& [h, ls] : layers_) {
    for (const auto& x : ls) stays(x.get());
  }
  for (auto it = layers_.begin(); it != layers_.end();) {
    auto& ls = it->second;
    std::erase_if(ls, [&](const std::shared_ptr<layer>& x) { return !onBase.at(x.get()); });
    it = ls.empty() ? layers_.erase(it) : std::next(it);
  }
}

std::shared_ptr<diskLayer> layerTree::bottom() const {
  std::shared_lock lk(lock_);
  if (layers_.empty()) return nullptr;
  std::shared_ptr<layer> cur = layers_.begin()->second.back();
  while (auto parent = cur->parentLayer()) cur = std::move(parent);
  auto disk = std::dynamic_pointer_cast<diskLayer>(cur);
  if (disk == nullptr) common::Fatal("triedb layer tree bottom is not a disk layer");
  return disk;
}

}  // namespace quenbar::pathdb
