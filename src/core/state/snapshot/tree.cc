// The tree of layers: adding a layer per block, capping the number of diff
// layers, writing the bottom one into the disk layer, and disabling.
#include <mutex>
#include <unordered_set>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/state/snapshot/generate.h"
#include "core/state/snapshot/iterator.h"
#include "core/state/snapshot/layers.h"
#include "core/state/snapshot/metrics.h"
#include "log/log.h"

namespace quenbar::snapshot {

namespace {

// While generation runs, every flush stops and restarts it, so few layers
// are kept above the accumulator.
constexpr int generatingLayers = 8;
// A flush goes out as one batch unless deletions or account writes make it
// larger than this.
constexpr int flushBatchLimit = 64 * 1024 * 1024;

}  // namespace

std::shared_ptr<Tree> Tree::New(const Config& config, ethdb::KeyValueStore& diskdb, triedb::Database* triedb,
                                const common::Hash& root, size_t cacheBytes) {
  auto base = std::make_shared<diskLayer>(diskdb, triedb, std::make_shared<bytecache::Cache>(cacheBytes), root,
                                          std::nullopt);
  return std::make_shared<Tree>(config, diskdb, triedb, std::move(base));
}

Tree::Tree(const Config& config, ethdb::KeyValueStore& diskdb, triedb::Database* triedb,
           std::shared_ptr<diskLayer> base)
    : config_(config), diskdb_(&diskdb), triedb_(triedb) {
  layers_.emplace(base->Root(), std::move(base));
}

Tree::~Tree() {
  std::unique_lock lock(lock_);
  if (auto base = disklayer(); base && base->genAbort_) base->genAbort_->Stop();
}

std::shared_ptr<Snapshot> Tree::Snapshot(const common::Hash& root) {
  std::shared_lock lock(lock_);
  auto it = layers_.find(root);
  return it == layers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Snapshot>> Tree::Snapshots(const common::Hash& root, int limits, bool nodisk) {
  std::shared_lock lock(lock_);
  std::vector<std::shared_ptr<quenbar::snapshot::Snapshot>> out;
  if (limits == 0) return out;
  auto it = layers_.find(root);
  if (it == layers_.end()) return out;
  for (std::shared_ptr<snapshot> layer = it->second; layer;) {
    if (nodisk && std::dynamic_pointer_cast<diskLayer>(layer)) break;
    out.push_back(layer);
    if (--limits == 0) break;
    layer = layer->Parent();
  }
  return out;
}

Result<void> Tree::Update(const common::Hash& root, const common::Hash& parent, DestructSet destructs,
                          AccountData accounts, StorageData storage) {
  if (root == parent) return Unexpected(errSnapshotCycle);
  std::shared_ptr<snapshot> base;
  {
    std::shared_lock lock(lock_);
    if (auto it = layers_.find(parent); it != layers_.end()) base = it->second;
  }
  if (!base) return Unexpected(common::Error::New(fmt::format("parent [{:#x}] snapshot missing", parent)));
  // The new layer reblooms at creation, outside the tree's lock.
  auto layer = base->Update(root, std::move(destructs), std::move(accounts), std::move(storage));
  std::unique_lock lock(lock_);
  layers_[root] = std::move(layer);
  return {};
}

Result<void> Tree::Cap(const common::Hash& root, int layers) {
  std::shared_ptr<snapshot> found;
  {
    std::shared_lock lock(lock_);
    if (auto it = layers_.find(root); it != layers_.end()) found = it->second;
  }
  if (!found) return Unexpected(common::Error::New(fmt::format("snapshot [{:#x}] missing", root)));
  auto diff = std::dynamic_pointer_cast<diffLayer>(found);
  if (!diff) return Unexpected(common::Error::New(fmt::format("snapshot [{:#x}] is disk layer", root)));
  {
    auto origin = diff->Origin();
    std::shared_lock olock(origin->lock_);
    if (origin->genMarker_ && layers > generatingLayers) layers = generatingLayers;
  }

  std::unique_lock lock(lock_);
  if (layers == 0) {
    auto flat = std::static_pointer_cast<diffLayer>(diff->flatten());
    auto base = diffToDisk(flat);
    if (!base) return Unexpected(std::move(base).error());
    layers_.clear();
    layers_.emplace(root, std::move(*base));
    return {};
  }
  mergedLayers merged;
  auto persisted = cap(diff, layers, merged);

  // Drop every registered layer that is stale or was folded into the
  // accumulator, and, found by their parent's root, the layers registered
  // on top of a dropped root, recursively. That does not reach every layer
  // left on a stale chain: a fork on the old object of the layer that the
  // accumulator replaced (its root names the accumulator now, which is not
  // stale) stays in the tree, and its reads that reach the merged layers
  // below, and its Journal, answer ErrSnapshotStale. A layer whose own chain
  // still reaches the disk layer through no stale layer stays even on a
  // dropped root: once a state comes back to an earlier root, one root names
  // several layers, and the one dropped need not be this layer's parent.
  std::unordered_map<common::Hash, std::vector<common::Hash>> children;
  for (const auto& [hash, layer] : layers_) {
    if (auto d = std::dynamic_pointer_cast<diffLayer>(layer)) children[d->Parent()->Root()].push_back(hash);
  }
  auto intact = [](std::shared_ptr<snapshot> layer) {
    while (auto d = std::dynamic_pointer_cast<diffLayer>(layer)) {
      if (d->Stale()) return false;
      layer = d->Parent();
    }
    return layer && !layer->Stale();
  };
  std::function<void(const common::Hash&)> remove = [&](const common::Hash& hash) {
    layers_.erase(hash);
    if (auto it = children.find(hash); it != children.end()) {
      auto kids = std::move(it->second);
      children.erase(it);
      for (const auto& kid : kids) {
        if (auto k = layers_.find(kid); k != layers_.end() && intact(k->second)) continue;
        remove(kid);
      }
    }
  };
  std::vector<common::Hash> stale;
  for (const auto& [hash, layer] : layers_) {
    if (layer->Stale() || merged.contains(layer)) stale.push_back(hash);
  }
  for (const auto& hash : stale) remove(hash);
  // A layer that brought the state back to the disk root named that root in
  // the disk layer's place; once it is dropped, the root names the disk
  // layer again (the root's chain, kept whole, ends at it; after a failed
  // flush at the old disk layer, stale, which stays dropped).
  std::shared_ptr<snapshot> bottom = diff;
  while (auto below = bottom->Parent()) bottom = std::move(below);
  if (!bottom->Stale()) layers_.try_emplace(bottom->Root(), bottom);

  if (!persisted) return Unexpected(std::move(persisted).error());
  if (*persisted) {
    // The filters of the layers above covered what is now on disk. First
    // every diff layer standing on the new disk layer is rebloomed against
    // it, each after its parent, found by object, walking down from every
    // registered layer: once a root names several layers, a layer that is
    // registered no more can stand between the disk layer and a registered
    // one. Then, by root from the new disk layer's root, the registered
    // layers on top of those roots that are not on it (forks on the old
    // object of a layer that was replaced under its root), each root once.
    std::unordered_map<snapshot*, std::vector<std::shared_ptr<diffLayer>>> above;
    std::unordered_set<snapshot*> seen;
    for (const auto& [hash, layer] : layers_) {
      for (auto d = std::dynamic_pointer_cast<diffLayer>(layer); d && seen.insert(d.get()).second;) {
        auto parent = d->Parent();
        above[parent.get()].push_back(d);
        d = std::dynamic_pointer_cast<diffLayer>(parent);
      }
    }
    std::unordered_set<snapshot*> done;
    std::function<void(snapshot*)> onDisk = [&](snapshot* base) {
      auto it = above.find(base);
      if (it == above.end()) return;
      for (const auto& d : it->second) {
        d->rebloom(*persisted);
        done.insert(d.get());
        onDisk(d.get());
      }
    };
    onDisk(persisted->get());
    std::unordered_set<common::Hash> visited;
    std::function<void(const common::Hash&)> byRoot = [&](const common::Hash& hash) {
      if (!visited.insert(hash).second) return;
      if (auto it = layers_.find(hash); it != layers_.end() && !done.contains(it->second.get())) {
        if (auto d = std::dynamic_pointer_cast<diffLayer>(it->second)) d->rebloom(*persisted);
      }
      if (auto it = children.find(hash); it != children.end()) {
        for (const auto& kid : it->second) byRoot(kid);
      }
    };
    byRoot((*persisted)->Root());
  }
  return {};
}

Result<std::shared_ptr<diskLayer>> Tree::cap(const std::shared_ptr<diffLayer>& diff, int layers,
                                              mergedLayers& merged) {
  std::shared_ptr<diffLayer> reached = diff;
  for (int i = 0; i < layers - 1; ++i) {
    auto parent = std::dynamic_pointer_cast<diffLayer>(reached->Parent());
    if (!parent) return std::shared_ptr<diskLayer>{};  // the chain is shorter than the count
    reached = parent;
  }
  auto below = reached->Parent();
  if (std::dynamic_pointer_cast<diskLayer>(below)) return std::shared_ptr<diskLayer>{};
  auto parent = std::dynamic_pointer_cast<diffLayer>(below);
  if (!parent) {
    const snapshot& unknown = *below;
    common::Fatalf("unknown data layer: {}", typeid(unknown).name());
  }

  for (auto d = parent; d; d = std::dynamic_pointer_cast<diffLayer>(d->Parent())) merged.insert(d);
  // The accumulator takes the place of the layer it replaces under its
  // root. Once a state has come back to an earlier root, that root may name
  // another live layer, a later one of the same state, which keeps it: the
  // next merge makes the accumulator stale while the later layer lives on.
  auto registerIn = [&](const std::shared_ptr<snapshot>& layer, const std::shared_ptr<snapshot>& replaced) {
    auto it = layers_.find(layer->Root());
    if (it == layers_.end() || it->second == replaced || merged.contains(it->second) || it->second->Stale()) {
      layers_[layer->Root()] = layer;
    }
  };
  std::unique_lock rlock(reached->lock_);
  auto flattened = std::static_pointer_cast<diffLayer>(parent->flatten());
  merged.erase(flattened);  // a layer right on the disk layer is its own accumulator
  registerIn(flattened, parent);
  if (onFlatten_) onFlatten_();
  reached->parent_ = flattened;

  bool generating = flattened->origin_->genAbort_ != nullptr;
  if (flattened->memory_ < aggregatorMemoryLimit && !generating) return std::shared_ptr<diskLayer>{};

  std::shared_lock flock(flattened->lock_);
  auto base = diffToDisk(flattened);
  if (!base) return Unexpected(std::move(base).error());
  registerIn(*base, flattened);
  reached->parent_ = *base;
  return *base;
}

// The order of the writes of one flush is fixed: the root's deletion first
// and its write last, so that a flush cut short by its intermediate writes
// leaves the store without a snapshot root.
Result<std::shared_ptr<diskLayer>> diffToDisk(const std::shared_ptr<diffLayer>& bottom) {
  auto base = std::dynamic_pointer_cast<diskLayer>(bottom->parent_);
  if (!base) common::Fatal("bottom diff layer is not on the disk layer");
  auto batch = base->diskdb_->NewBatch();

  std::optional<generatorStats> stats = base->StopGeneration();

  rawdb::DeleteSnapshotRoot(*batch);
  std::unique_lock lock(base->lock_);
  if (base->stale_) common::Fatal("parent disk layer is stale");
  base->stale_ = true;

  const std::optional<common::Bytes>& marker = base->genMarker_;
  auto beyond = [&marker](common::BytesView key) {
    return marker && std::lexicographical_compare(marker->begin(), marker->end(), key.begin(), key.end());
  };
  auto flushIfLarge = [&](std::string_view what) -> Result<void> {
    if (batch->ValueSize() <= flushBatchLimit) return {};
    if (auto r = batch->Write(); !r) return Unexpected(common::Error::Context(what, std::move(r).error()));
    batch->Reset();
    return {};
  };
  bytecache::Cache* cache = base->cache_.get();
  auto cacheSet = [cache](common::BytesView key, common::BytesView value) {
    if (cache) cache->Set(key, value);
  };

  for (const auto& hash : bottom->destructSet_) {
    if (beyond(hash.View())) continue;
    rawdb::DeleteAccountSnapshot(*batch, hash);
    cacheSet(hash.View(), {});
    auto it = rawdb::IterateStorageSnapshots(*base->diskdb_, hash);
    while (it->Next()) {
      common::BytesView key = *it->Key();
      RETURN_IF_ERROR(batch->Delete(key));
      if (cache) cache->Del(key.subspan(1));
      metric::flushStorageItem->Mark(1);
      if (auto r = flushIfLarge("Failed to write storage deletions"); !r) {
        it->Release();
        return Unexpected(std::move(r).error());
      }
    }
    it->Release();
  }
  for (const auto& [hash, blob] : bottom->accountData_) {
    if (beyond(hash.View())) continue;
    rawdb::WriteAccountSnapshot(*batch, hash, blob);
    cacheSet(hash.View(), blob);
    metric::cleanAccountWrite->Mark(static_cast<int64_t>(blob.size()));
    metric::flushAccountItem->Mark(1);
    metric::flushAccountSize->Mark(static_cast<int64_t>(blob.size()));
    RETURN_IF_ERROR(flushIfLarge("Failed to write account snapshot"));
  }
  for (const auto& [account, slots] : bottom->storageData_) {
    if (beyond(account.View())) continue;
    // Generation stands inside this account's storage: only the slots up
    // to the marker are covered.
    bool midAccount = marker && marker->size() >= common::HashLength &&
                      std::equal(account.b.begin(), account.b.end(), marker->begin());
    common::BytesView markerSlot =
        midAccount ? common::BytesView(*marker).subspan(common::HashLength) : common::BytesView{};
    common::Bytes key(2 * common::HashLength);
    std::copy(account.b.begin(), account.b.end(), key.begin());
    for (const auto& [slot, blob] : slots) {
      if (midAccount && std::lexicographical_compare(markerSlot.begin(), markerSlot.end(), slot.b.begin(),
                                                     slot.b.end())) {
        continue;
      }
      std::copy(slot.b.begin(), slot.b.end(), key.begin() + common::HashLength);
      if (!blob.empty()) {
        rawdb::WriteStorageSnapshot(*batch, account, slot, blob);
        cacheSet(key, blob);
        metric::cleanStorageWrite->Mark(static_cast<int64_t>(blob.size()));
      } else {
        rawdb::DeleteStorageSnapshot(*batch, account, slot);
        cacheSet(key, {});
      }
      metric::flushStorageItem->Mark(1);
      metric::flushStorageSize->Mark(static_cast<int64_t>(blob.size()));
    }
  }
  rawdb::WriteSnapshotRoot(*batch, bottom->root_);
  journalProgress(*batch, marker, stats ? &*stats : nullptr);
  if (auto r = batch->Write(); !r) {
    return Unexpected(common::Error::Context("Failed to write leftover snapshot", std::move(r).error()));
  }
  log::Debug("Journalled disk layer", "root", bottom->root_, "complete", !marker.has_value());

  auto res = std::make_shared<diskLayer>(*base->diskdb_, base->triedb_, base->cache_, bottom->root_, marker);
  res->genPending_ = base->genPending_;
  res->genStats_ = stats;
  if (marker && base->genAbort_) {
    generatorStats carried = stats ? std::move(*stats) : generatorStats{};
    diskLayer* layer = res.get();
    res->StartGenerator([layer, carried](GeneratorControl& control) mutable {
      Generator(*layer, control).run(std::move(carried));
    });
  }
  return res;
}

void Tree::Disable() {
  std::unique_lock lock(lock_);
  dropLayers(true);

  auto batch = diskdb_->NewBatch();
  rawdb::WriteSnapshotDisabled(*batch);
  rawdb::DeleteSnapshotRoot(*batch);
  rawdb::DeleteSnapshotJournal(*batch);
  rawdb::DeleteSnapshotGenerator(*batch);
  rawdb::DeleteSnapshotRecoveryNumber(*batch);
  if (auto r = batch->Write(); !r) log::Crit("Failed to disable snapshots", "err", r.error());
}

void Tree::dropLayers(bool keepComplete) {
  // Every layer of every chain, not only the registered ones: once a state
  // comes back to an earlier root, the layer registered under it hides the
  // one before, which may be the disk layer with its generator.
  std::vector<std::shared_ptr<snapshot>> all;
  std::unordered_set<snapshot*> seen;
  for (const auto& [hash, layer] : layers_) {
    for (auto l = layer; l && seen.insert(l.get()).second; l = l->Parent()) all.push_back(l);
  }
  for (const auto& layer : all) {
    if (auto disk = std::dynamic_pointer_cast<diskLayer>(layer)) {
      if (keepComplete && !disk->Marker()) continue;  // complete: nothing runs, nothing to mark
      if (disk->genAbort_) (void)disk->genAbort_->Interrupt();
      std::unique_lock dlock(disk->lock_);
      disk->stale_ = true;
    } else if (auto diff = std::dynamic_pointer_cast<diffLayer>(layer)) {
      std::unique_lock dlock(diff->lock_);
      diff->stale_ = true;
    } else {
      const snapshot& unknown = *layer;
      common::Fatalf("unknown layer type: {}", typeid(unknown).name());
    }
  }
  layers_.clear();
}

void Tree::Release() {
  // Under the lock: a Cap or Disable running meanwhile changes the map that
  // disklayer reads.
  std::shared_lock lock(lock_);
  if (auto base = disklayer()) base->Release();
}

std::shared_ptr<diskLayer> Tree::disklayer() {
  if (layers_.empty()) return nullptr;
  const auto& layer = layers_.begin()->second;
  if (auto disk = std::dynamic_pointer_cast<diskLayer>(layer)) return disk;
  if (auto diff = std::dynamic_pointer_cast<diffLayer>(layer)) return diff->Origin();
  const snapshot& unknown = *layer;
  common::Fatalf("{}: undefined layer", typeid(unknown).name());
}

Result<bool> Tree::generating() {
  // Only reads: every storage check of a verification asks, from several
  // workers at once, and a write lock here had them queue in the kernel.
  std::shared_lock lock(lock_);
  auto base = disklayer();
  if (!base) return Unexpected(common::Error::New("disk layer is missing"));
  return base->Marker().has_value();
}

common::Hash Tree::DiskRoot() {
  std::unique_lock lock(lock_);
  auto base = disklayer();
  return base ? base->Root() : common::Hash{};
}

std::pair<double, double> Tree::Size() {
  std::shared_lock lock(lock_);
  double diffs = 0;
  for (const auto& [hash, layer] : layers_) {
    if (auto d = std::dynamic_pointer_cast<diffLayer>(layer)) diffs += static_cast<double>(d->Memory());
  }
  return {diffs, 0};
}

Result<std::unique_ptr<AccountIterator>> Tree::AccountIterator(const common::Hash& root, const common::Hash& seek) {
  ASSIGN_OR_RETURN(bool gen, generating());
  if (gen) return Unexpected(ErrNotConstructed);
  ASSIGN_OR_RETURN(auto it, fastIterator::New(*this, root, common::Hash{}, seek, true));
  return std::unique_ptr<quenbar::snapshot::AccountIterator>(std::move(it));
}

Result<std::unique_ptr<StorageIterator>> Tree::StorageIterator(const common::Hash& root, const common::Hash& account,
                                                               const common::Hash& seek) {
  ASSIGN_OR_RETURN(bool gen, generating());
  if (gen) return Unexpected(ErrNotConstructed);
  ASSIGN_OR_RETURN(auto it, fastIterator::New(*this, root, account, seek, false));
  return std::unique_ptr<quenbar::snapshot::StorageIterator>(std::move(it));
}

}  // namespace quenbar::snapshot
