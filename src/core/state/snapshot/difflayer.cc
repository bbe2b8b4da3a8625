// Diff layers: one block's changes over a parent layer. A read that no diff
// layer of the chain can answer is told so by the cumulative bloom filter of
// the top layer and goes straight to the disk layer, taking no lock of the
// layers in between.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "core/state/snapshot/layers.h"
#include "core/state/snapshot/metrics.h"
#include "rlp/decode.h"

namespace quenbar::snapshot {

namespace {

// Reads eight bytes of the hash from offset as a big-endian number: bytes 01 02 … 08 give
// 0x0102030405060708. Offset must leave eight bytes, which the draw range guarantees.
uint64_t readBE64(const common::Hash& h, unsigned offset) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v = (v << 8) | h[offset + i];
  return v;
}

BloomOffsets drawOffsets() {
  // Nothing stored depends on the offsets; only which keys collide in the
  // filters does, so a fresh draw per process is enough.
  std::mt19937 rng{std::random_device{}()};
  // The upper bound is inclusive, so the largest offset is HashLength - 8 and offset + 8 never
  // passes the end of the hash.
  std::uniform_int_distribution<unsigned> pick(0, common::HashLength - 8);
  BloomOffsets o{};
  o.destruct = pick(rng);
  o.account = pick(rng);
  o.storage = pick(rng);
  while (o.account == o.destruct) o.account = pick(rng);
  // The loop just above redraws until the account and destruct offsets differ, so one account hash
  // gives two different filter keys; the storage offset may still equal either of them.
  return o;
}

}  // namespace

const BloomOffsets& bloomHasherOffsets() {
  // A function-local static is initialised once and safely under concurrent first calls, so every
  // filter in the process uses the same offsets.
  static const BloomOffsets offsets = drawOffsets();
  return offsets;
}

uint64_t destructBloomHash(const common::Hash& h) { return readBE64(h, bloomHasherOffsets().destruct); }
uint64_t accountBloomHash(const common::Hash& h) { return readBE64(h, bloomHasherOffsets().account); }
uint64_t storageBloomHash(const common::Hash& account, const common::Hash& slot) {
  unsigned o = bloomHasherOffsets().storage;
  return readBE64(account, o) ^ readBE64(slot, o);
}

diffLayer::diffLayer(std::shared_ptr<snapshot> parent, const common::Hash& root, DestructSet destructs,
                     AccountData accounts, StorageData storage)
    : parent_(std::move(parent)),
      root_(root),
      destructSet_(std::move(destructs)),
      accountData_(std::move(accounts)),
      storageData_(std::move(storage)) {
  // The filter must be tied to the disk layer at the bottom of the chain. A disk parent is that
  // layer itself; a diff parent passes on its own origin.
  if (auto disk = std::dynamic_pointer_cast<diskLayer>(parent_)) {
    rebloom(disk);
  } else if (auto diff = std::dynamic_pointer_cast<diffLayer>(parent_)) {
    rebloom(diff->Origin());
  } else {
    common::Fatal("unknown parent type");
  }
  // Memory counts a key hash plus the blob for each account and slot entry, and one hash for each
  // destructed account.
  for (const auto& [hash, blob] : accountData_) {
    memory_ += common::HashLength + blob.size();
    metric::dirtyAccountWrite->Mark(static_cast<int64_t>(blob.size()));
  }
  for (const auto& [account, slots] : storageData_) {
    for (const auto& [slot, blob] : slots) {
      memory_ += common::HashLength + blob.size();
      metric::dirtyStorageWrite->Mark(static_cast<int64_t>(blob.size()));
    }
  }
  memory_ += common::HashLength * destructSet_.size();
}

void diffLayer::rebloom(const std::shared_ptr<diskLayer>& origin) {
  std::unique_lock lock(lock_);
  auto start = std::chrono::steady_clock::now();
  origin_ = origin;
  // The parent's filter is copied before this layer's keys are added, so the top layer's filter
  // covers every diff layer down to the disk layer. The parent's shared lock keeps its filter from
  // changing during the copy.
  if (auto parent = std::dynamic_pointer_cast<diffLayer>(parent_)) {
    std::shared_lock plock(parent->lock_);
    diffed_ = parent->diffed_;
  } else {
    diffed_.emplace(bloomSize, bloomFuncs);
  }
  for (const auto& hash : destructSet_) diffed_->Add(destructBloomHash(hash));
  for (const auto& [hash, blob] : accountData_) diffed_->Add(accountBloomHash(hash));
  for (const auto& [account, slots] : storageData_) {
    for (const auto& [slot, blob] : slots) diffed_->Add(storageBloomHash(account, slot));
  }
  double k = static_cast<double>(diffed_->K());
  double n = static_cast<double>(diffed_->N());
  double m = static_cast<double>(diffed_->M());
  // Estimated false-positive rate for k hash functions, n inserted keys and m bits.
  metric::bloomErrorGauge->Update(std::pow(1.0 - std::exp(-k * (n + 0.5) / (m - 1)), k));
  metric::bloomIndexTimer->Update(std::chrono::steady_clock::now() - start);
}

std::shared_ptr<snapshot> diffLayer::Parent() {
  std::shared_lock lock(lock_);
  return parent_;
}

void diffLayer::setParent(std::shared_ptr<snapshot> parent) {
  std::unique_lock lock(lock_);
  parent_ = std::move(parent);
}

uint64_t diffLayer::Memory() {
  std::shared_lock lock(lock_);
  return memory_;
}

std::shared_ptr<diskLayer> diffLayer::Origin() {
  std::shared_lock lock(lock_);
  return origin_;
}

Result<std::optional<types::SlimAccount>> decodeAccount(Result<common::Bytes> data) {
  if (!data) return Unexpected(std::move(data).error());
  if (data->empty()) return std::optional<types::SlimAccount>{};
  types::SlimAccount account;
  // Layers hold only encodings the state made: one that does not decode is
  // a broken store or a broken layer.
  if (auto r = rlp::DecodeBytes(*data, account); !r) common::Fatal(r.error().Message());
  return std::optional<types::SlimAccount>(std::move(account));
}

Result<std::optional<types::SlimAccount>> diffLayer::Account(const common::Hash& hash) {
  return decodeAccount(AccountRLP(hash));
}

Result<common::Bytes> diffLayer::AccountRLP(const common::Hash& hash) {
  std::shared_ptr<diskLayer> origin;
  {
    std::shared_lock lock(lock_);
    if (stale_) return Unexpected(ErrSnapshotStale);
    // A destructed account counts as a hit too. A bloom filter has no false negatives, so a miss
    // proves no diff layer in the chain touched this hash.
    bool hit = diffed_->Contains(accountBloomHash(hash)) || diffed_->Contains(destructBloomHash(hash));
    // Only the pointer is taken under the lock. The disk read at the next step runs with no
    // diff-layer lock held.
    if (!hit) origin = origin_;
  }
  if (origin) {
    metric::bloomAccountMiss->Mark(1);
    return origin->AccountRLP(hash);
  }
  return accountRLP(hash, 0);
}

// Walks down the chain, keeping each layer's shared lock held through the recursion into its
// parent. Depth counts the layers passed for the hit-depth metric.
Result<common::Bytes> diffLayer::accountRLP(const common::Hash& hash, int depth) {
  std::shared_lock lock(lock_);
  if (stale_) return Unexpected(ErrSnapshotStale);
  if (auto it = accountData_.find(hash); it != accountData_.end()) {
    metric::dirtyAccountHit->Mark(1);
    metric::dirtyAccountHitDepth->Update(depth);
    metric::dirtyAccountRead->Mark(static_cast<int64_t>(it->second.size()));
    metric::bloomAccountTrueHit->Mark(1);
    return it->second;
  }
  // The account was destructed in this layer and not written again, so it no longer exists. Empty
  // bytes are the sign for that, and decodeAccount maps them to an empty optional.
  if (destructSet_.contains(hash)) {
    metric::dirtyAccountHit->Mark(1);
    metric::dirtyAccountHitDepth->Update(depth);
    metric::dirtyAccountInex->Mark(1);
    metric::bloomAccountTrueHit->Mark(1);
    return common::Bytes{};
  }
  // The parent stays alive and linked while this layer's lock is held.
  if (auto* diff = dynamic_cast<diffLayer*>(parent_.get())) return diff->accountRLP(hash, depth + 1);
  // The filter said hit, but no diff layer held the key, so the answer comes from the disk layer
  // and is counted as a false hit.
  metric::bloomAccountFalseHit->Mark(1);
  return parent_->AccountRLP(hash);
}

Result<common::Bytes> diffLayer::Storage(const common::Hash& accountHash, const common::Hash& storageHash) {
  std::shared_ptr<diskLayer> origin;
  {
    std::shared_lock lock(lock_);
    if (stale_) return Unexpected(ErrSnapshotStale);
    // Destructing an account wipes all its storage, so the account's destruct key must be checked
    // as well as the slot key.
    bool hit = diffed_->Contains(storageBloomHash(accountHash, storageHash)) ||
               diffed_->Contains(destructBloomHash(accountHash));
    if (!hit) origin = origin_;
  }
  if (origin) {
    metric::bloomStorageMiss->Mark(1);
    return origin->Storage(accountHash, storageHash);
  }
  return storage(accountHash, storageHash, 0);
}

Result<common::Bytes> diffLayer::storage(const common::Hash& account, const common::Hash& slot, int depth) {
  std::shared_lock lock(lock_);
  if (stale_) return Unexpected(ErrSnapshotStale);
  // The slot lookup comes before the destruct check, so a slot written after a destruct in the
  // same layer wins. An empty blob is a deleted slot.
  if (auto it = storageData_.find(account); it != storageData_.end()) {
    if (auto jt = it->second.find(slot); jt != it->second.end()) {
      metric::dirtyStorageHit->Mark(1);
      metric::dirtyStorageHitDepth->Update(depth);
      if (!jt->second.empty()) {
        metric::dirtyStorageRead->Mark(static_cast<int64_t>(jt->second.size()));
      } else {
        metric::dirtyStorageInex->Mark(1);
      }
      metric::bloomStorageTrueHit->Mark(1);
      return jt->second;
    }
  }
  // The account was destructed here and this slot was not rewritten, so older layers must not be
  // asked.
  if (destructSet_.contains(account)) {
    metric::dirtyStorageHit->Mark(1);
    metric::dirtyStorageHitDepth->Update(depth);
    metric::dirtyStorageInex->Mark(1);
    metric::bloomStorageTrueHit->Mark(1);
    return common::Bytes{};
  }
  if (auto* diff = dynamic_cast<diffLayer*>(parent_.get())) return diff->storage(account, slot, depth + 1);
  metric::bloomStorageFalseHit->Mark(1);
  return parent_->Storage(account, slot);
}

std::shared_ptr<diffLayer> diffLayer::Update(const common::Hash& root, DestructSet destructs, AccountData accounts,
                                             StorageData storage) {
  // Needs this layer to be owned by a shared_ptr for shared_from_this. The new layer keeps this
  // one alive as its parent.
  return std::make_shared<diffLayer>(shared_from_this(), root, std::move(destructs), std::move(accounts),
                                     std::move(storage));
}

std::shared_ptr<snapshot> diffLayer::flatten() {
  // The parent is flattened first, so after the recursion it is a single diff layer sitting
  // directly on the disk layer. This layer is then merged into it.
  auto parent = std::dynamic_pointer_cast<diffLayer>(Parent());
  if (!parent) return shared_from_this();
  parent = std::static_pointer_cast<diffLayer>(parent->flatten());

  // Locks go from the top down: this layer's fields are read before the
  // parent's lock is taken.
  std::optional<bloomfilter::Filter> diffed;
  uint64_t memory;
  {
    std::shared_lock lock(lock_);
    diffed = diffed_;
    memory = memory_;
  }
  std::unique_lock plock(parent->lock_);
  // Once marked stale, readers still holding the old parent get ErrSnapshotStale. Finding the
  // parent already stale is fatal.
  if (parent->stale_.exchange(true)) common::Fatal("parent diff layer is stale");
  // The destructs are applied before this layer's writes, so writes made after a destruct survive.
  // Example: the parent has A/S=x, and this layer destructs A and writes A/S=y. The erase and then
  // the write leave only S=y, with A in the destruct set.
  for (const auto& hash : destructSet_) {
    parent->destructSet_.insert(hash);
    parent->accountData_.erase(hash);
    parent->storageData_.erase(hash);
  }
  for (const auto& [hash, blob] : accountData_) parent->accountData_[hash] = blob;
  for (const auto& [account, slots] : storageData_) {
    // An account new to the parent takes this layer's whole slot map. Otherwise each slot
    // overwrites the parent's entry one by one.
    auto [it, fresh] = parent->storageData_.try_emplace(account, slots);
    if (fresh) continue;
    for (const auto& [slot, blob] : slots) it->second[slot] = blob;
  }
  // The merged layer takes the parent's maps over (the parent is stale from
  // now on) and this layer's filter, which already covers both.
  auto merged = std::shared_ptr<diffLayer>(new diffLayer());
  // After the recursive flatten, the parent's parent is the disk layer.
  merged->parent_ = parent->parent_;
  merged->origin_ = parent->origin_;
  merged->root_ = root_;
  merged->destructSet_ = std::move(parent->destructSet_);
  merged->accountData_ = std::move(parent->accountData_);
  merged->storageData_ = std::move(parent->storageData_);
  merged->diffed_ = std::move(diffed);
  // The sorted-list caches are not carried over. The merged layer rebuilds them on demand.
  merged->memory_ = parent->memory_ + memory;
  return merged;
}

// The list is cached once built. The check under the shared lock is the fast path.
std::shared_ptr<const std::vector<common::Hash>> diffLayer::AccountList() {
  {
    std::shared_lock lock(lock_);
    if (accountList_) return accountList_;
  }
  std::unique_lock lock(lock_);
  // This is checked again under the exclusive lock because another thread may have built the list
  // between the two locks.
  if (accountList_) return accountList_;
  auto list = std::make_shared<std::vector<common::Hash>>();
  list->reserve(destructSet_.size() + accountData_.size());
  // This is the union of written and destructed hashes with no duplicates. With writes {A,B} and
  // destructs {B,C} it gives the sorted list [A,B,C].
  for (const auto& [hash, blob] : accountData_) list->push_back(hash);
  for (const auto& hash : destructSet_) {
    if (!accountData_.contains(hash)) list->push_back(hash);
  }
  std::sort(list->begin(), list->end());
  memory_ += common::HashLength * list->size();
  accountList_ = std::move(list);
  return accountList_;
}

std::pair<std::shared_ptr<const std::vector<common::Hash>>, bool> diffLayer::StorageList(
    const common::Hash& account) {
  bool destructed;
  {
    std::shared_lock lock(lock_);
    destructed = destructSet_.contains(account);
    // A null list with the destructed flag tells the caller this layer has no slots for the
    // account but may have wiped it.
    if (!storageData_.contains(account)) return {nullptr, destructed};
    if (auto it = storageList_.find(account); it != storageList_.end()) return {it->second, destructed};
  }
  std::unique_lock lock(lock_);
  // This is checked again under the exclusive lock because another thread may have cached this
  // account's list after the shared lock was released.
  if (auto it = storageList_.find(account); it != storageList_.end()) return {it->second, destructed};
  const auto& slots = storageData_.at(account);
  auto list = std::make_shared<std::vector<common::Hash>>();
  list->reserve(slots.size());
  for (const auto& [slot, blob] : slots) list->push_back(slot);
  std::sort(list->begin(), list->end());
  storageList_.emplace(account, list);
  memory_ += common::HashLength * storageList_.size() + common::HashLength;
  return {std::move(list), destructed};
}

}  // namespace quenbar::snapshot
