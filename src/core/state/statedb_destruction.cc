// Wiping the old storage of destructed accounts. The path-keyed node
// database needs, for every account destructed in a block, the account and
// every slot it held before the block, and a deletion marker for every node
// of its old storage trie; the hash-keyed database deletes nothing and needs
// neither.
#include <utility>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/state/metrics.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "trie/stacktrie.h"
#include "triedb/triedb.h"

namespace quenbar::state {

Result<StateDB::IncompleteSet> StateDB::handleDestruction(trienode::MergedNodeSet& nodes) {
  IncompleteSet incomplete;
  if (db_->TrieDB().Scheme() == rawdb::HashScheme && !wipeUnderHashScheme_) return incomplete;

  for (const auto& [addr, prev] : stateObjectsDestruct_) {
    common::Hash addrHash = crypto::Keccak256Hash(addr.View());
    if (!prev) {
      // Created within the block: recorded as absent before it when it was
      // written again after its destruction (which removed its entry).
      if (accounts_.contains(addrHash)) accountsOrigin_[addr] = common::Bytes{};
      continue;
    }
    accountsOrigin_[addr] = types::SlimAccountRLP(*prev);
    // A Verkle state zeroed the old slots in its root computation (there is
    // no storage trie of the account to walk).
    if (prev->Root == types::EmptyRootHash || db_->TrieDB().IsVerkle()) continue;

    auto wiped = deleteStorage(addr, addrHash, prev->Root);
    if (!wiped) {
      return Unexpected(common::Wrapf(wiped.error(), "failed to delete storage, err: {}", wiped.error().Message()));
    }
    if (wiped->aborted) {
      incomplete.insert(addr);
      storagesOrigin_.erase(addr);
      continue;
    }
    auto it = storagesOrigin_.find(addr);
    if (it == storagesOrigin_.end()) {
      storagesOrigin_.emplace(addr, std::move(wiped->slots));
    } else {
      for (auto& [slot, value] : wiped->slots) it->second[slot] = std::move(value);
    }
    RETURN_IF_ERROR(nodes.Merge(std::move(wiped->nodes)));
  }
  return incomplete;
}

Result<StateDB::Wipe> StateDB::deleteStorage(const common::Address& addr, const common::Hash& addrHash,
                                             const common::Hash& root) {
  auto start = std::chrono::steady_clock::now();
  std::optional<Result<Wipe>> result;
  if (snap_) {
    // A fast wipe that failed falls back to the trie; one that succeeded or
    // was abandoned is final.
    if (auto fast = fastDeleteStorage(addrHash, root); fast) result = std::move(fast);
  }
  if (!result) result = slowDeleteStorage(addr, addrHash, root);
  if (!*result) return Unexpected(std::move(*result).error());
  if (expensiveMetrics()) {
    const Wipe& w = **result;
    markSlotDeletion(w.aborted, static_cast<int64_t>(w.slots.size()), w.size, std::chrono::steady_clock::now() - start);
  }
  return std::move(**result);
}

// Wipes from the flat snapshot: one ordered pass over the account's slots,
// no trie node read. The stack trie rebuilt from them must give the old
// storage root, which proves that the snapshot held exactly that storage;
// its stored nodes are the ones to delete.
Result<StateDB::Wipe> StateDB::fastDeleteStorage(const common::Hash& addrHash, const common::Hash& root) {
  ASSIGN_OR_RETURN(auto it, snaps_->StorageIterator(originalRoot_, addrHash, common::Hash{}));
  struct Releaser {
    snapshot::StorageIterator& it;
    ~Releaser() { it.Release(); }
  } release{*it};

  Wipe w;
  w.nodes = trienode::NewNodeSet(addrHash);
  trie::StackTrie stack([&w](common::BytesView path, const common::Hash&, common::BytesView) {
    w.nodes->AddNode(std::string(common::AsText(path)), trienode::NewDeleted());
    w.size += static_cast<double>(path.size());
  });
  while (it->Next()) {
    if (w.size > storageDeleteLimit) return Wipe{true, w.size, {}, nullptr};
    common::BytesView slot = it->Slot();
    RETURN_IF_ERROR(it->Error());
    common::Hash key = it->Hash();
    w.size += static_cast<double>(common::HashLength + slot.size());
    w.slots[key] = common::Bytes(slot.begin(), slot.end());
    RETURN_IF_ERROR(stack.Update(key.View(), slot));
  }
  RETURN_IF_ERROR(it->Error());
  if (common::Hash got = stack.Hash(); got != root) {
    return Unexpected(common::Error::New(fmt::format("snapshot is not matched, exp {:x}, got {:x}", root, got)));
  }
  return w;
}

// Walks the old storage trie: every slot is recorded, and every node stored
// on its own (one with a hash) gets a deletion marker; embedded nodes live
// inside their parents and need none.
Result<StateDB::Wipe> StateDB::slowDeleteStorage(const common::Address& addr, const common::Hash& addrHash,
                                                 const common::Hash& root) {
  auto tr = db_->OpenStorageTrie(originalRoot_, addr, root, trie_.get());
  if (!tr) return Unexpected(common::Wrapf(tr.error(), "failed to open storage trie, err: {}", tr.error().Message()));
  auto it = (*tr)->NodeIterator({});
  if (!it) {
    return Unexpected(common::Wrapf(it.error(), "failed to open storage iterator, err: {}", it.error().Message()));
  }
  Wipe w;
  w.nodes = trienode::NewNodeSet(addrHash);
  while (it->Next(true)) {
    if (w.size > storageDeleteLimit) return Wipe{true, w.size, {}, nullptr};
    if (it->Leaf()) {
      common::BytesView value = it->LeafBlob();
      w.slots[common::BytesToHash(it->LeafKey())] = common::Bytes(value.begin(), value.end());
      w.size += static_cast<double>(common::HashLength + value.size());
      continue;
    }
    if (it->Hash().IsZero()) continue;
    common::BytesView path = it->Path();
    w.size += static_cast<double>(path.size());
    w.nodes->AddNode(std::string(common::AsText(path)), trienode::NewDeleted());
  }
  RETURN_IF_ERROR(it->Error());
  return w;
}

std::unordered_set<common::Hash> StateDB::convertAccountSet(
    const std::unordered_map<common::Address, std::shared_ptr<const types::StateAccount>>& set,
    const ObjectMap& objects) {
  std::unordered_set<common::Hash> out(set.size());
  for (const auto& [addr, account] : set) {
    auto it = objects.find(addr);
    out.insert(it != objects.end() ? it->second.AddrHash() : crypto::Keccak256Hash(addr.View()));
  }
  return out;
}

}  // namespace quenbar::state
