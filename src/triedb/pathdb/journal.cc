// The layer journal: the diff layers and the node buffer saved under
// "TrieJournal" so that they survive a restart. It is a sequence of
// top-level RLP items, not one list:
//
//   journal   = version diskRoot diskLayer diffLayer*
//   version   = uint (0)
//   diskRoot  = bytes32        ; hash of the stored account-trie root node
//                              ; (the empty-trie root when none is stored)
//   diskLayer = root:bytes32 id:uint nodes
//   diffLayer = root:bytes32 block:uint nodes accounts storages
//   nodes     = [ [owner:bytes32, [ [path, blob], ... ]], ... ]
//   accounts  = [ [address:bytes20, ...], [value, ...] ]
//   storages  = [ [incomplete:bool, address:bytes20, [hash:bytes32, ...], [value, ...]], ... ]
//
// An empty blob is a deleted node; node hashes are recomputed on load. Diff
// layers run from the one above the disk layer up to the journalled head and
// carry no state id: each gets its parent's plus one. A root may appear more
// than once (a state that returns to an earlier root, also the disk layer's).
// A journal whose value lists are shorter than their key lists, that holds
// more diff layers than the database ever keeps, or with a zero root or a
// root equal to its parent's (neither of which the tree adds) is damaged;
// every damage makes the database open at the persisted state instead.
//
// A journal holds only over the store it was written on: every write that
// moves the persisted state (a flush, a rollback step written to the store,
// enabling after a sync) deletes it in the same batch. The loader also
// refuses a buffer with nodes at the persisted state id, which a writer
// that kept its journal through a flush could leave behind.
#include <chrono>

#include "core/rawdb/accessors.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "rlp/errors.h"
#include "rlp/stream.h"
#include "triedb/pathdb/layers.h"

namespace quenbar::pathdb {

namespace {

// The hash of the stored account-trie root node; the empty-trie root when
// none is stored.
Hash persistedRoot(ethdb::KeyValueReader& db) {
  return trieRootHash(rawdb::ReadAccountTrieNode(db, {}).hash);
}

template <class Subset>
void writeSubset(rlp::EncoderBuffer& w, const Hash& owner, const Subset& subset) {
  size_t entry = w.List();
  w.WriteBytes(owner.b);
  size_t list = w.List();
  for (const auto& [path, n] : subset) {
    size_t item = w.List();
    w.WriteString(path);
    w.WriteBytes(n.Blob);
    w.ListEnd(item);
  }
  w.ListEnd(list);
  w.ListEnd(entry);
}

Result<common::Bytes> readFixed(rlp::Stream& r, size_t size) {
  ASSIGN_OR_RETURN(common::Bytes b, r.Bytes());
  if (b.size() != size) return Unexpected(common::Errorf("rlp: input string wrong size for {}-byte value", size));
  return b;
}

template <class T>
Result<T> readFixedValue(rlp::Stream& r) {
  T v;
  ASSIGN_OR_RETURN(common::Bytes b, readFixed(r, v.b.size()));
  std::copy(b.begin(), b.end(), v.b.begin());
  return v;
}

// A node list as the buffer holds it; hashes recomputed from the blobs.
Result<nodebuffer::NodeMap> readNodes(rlp::Stream& r) {
  nodebuffer::NodeMap nodes;
  RETURN_IF_ERROR(r.List());
  while (r.MoreDataInList()) {
    RETURN_IF_ERROR(r.List());
    ASSIGN_OR_RETURN(Hash owner, readFixedValue<Hash>(r));
    auto& subset = nodes[owner];
    RETURN_IF_ERROR(r.List());
    while (r.MoreDataInList()) {
      RETURN_IF_ERROR(r.List());
      ASSIGN_OR_RETURN(common::Bytes path, r.Bytes());
      ASSIGN_OR_RETURN(common::Bytes blob, r.Bytes());
      RETURN_IF_ERROR(r.ListEnd());
      trienode::Node n = blob.empty() ? trienode::NewDeleted() : trienode::New(crypto::Keccak256Hash(blob), blob);
      subset.insert_or_assign(std::string(path.begin(), path.end()), std::move(n));
    }
    RETURN_IF_ERROR(r.ListEnd());
    RETURN_IF_ERROR(r.ListEnd());
  }
  RETURN_IF_ERROR(r.ListEnd());
  return nodes;
}

template <class T>
Result<std::vector<T>> readFixedList(rlp::Stream& r) {
  std::vector<T> out;
  RETURN_IF_ERROR(r.List());
  while (r.MoreDataInList()) {
    ASSIGN_OR_RETURN(T v, readFixedValue<T>(r));
    out.push_back(v);
  }
  RETURN_IF_ERROR(r.ListEnd());
  return out;
}

Result<std::vector<common::Bytes>> readBytesList(rlp::Stream& r) {
  std::vector<common::Bytes> out;
  RETURN_IF_ERROR(r.List());
  while (r.MoreDataInList()) {
    ASSIGN_OR_RETURN(common::Bytes b, r.Bytes());
    out.push_back(std::move(b));
  }
  RETURN_IF_ERROR(r.ListEnd());
  return out;
}

Result<triestate::Set::AccountMap> readAccounts(rlp::Stream& r) {
  RETURN_IF_ERROR(r.List());
  ASSIGN_OR_RETURN(auto addrs, readFixedList<Address>(r));
  ASSIGN_OR_RETURN(auto values, readBytesList(r));
  RETURN_IF_ERROR(r.ListEnd());
  if (values.size() < addrs.size()) {
    return Unexpected(common::Errorf("{} account values for {} addresses", values.size(), addrs.size()));
  }
  triestate::Set::AccountMap accounts;
  for (size_t i = 0; i < addrs.size(); ++i) accounts[addrs[i]] = std::move(values[i]);
  return accounts;
}

Result<void> readStorages(rlp::Stream& r, triestate::Set::StorageMap& storages, triestate::Set::AddressSet& incomplete) {
  RETURN_IF_ERROR(r.List());
  while (r.MoreDataInList()) {
    RETURN_IF_ERROR(r.List());
    ASSIGN_OR_RETURN(bool inc, r.Bool());
    ASSIGN_OR_RETURN(Address addr, readFixedValue<Address>(r));
    ASSIGN_OR_RETURN(auto hashes, readFixedList<Hash>(r));
    ASSIGN_OR_RETURN(auto slots, readBytesList(r));
    RETURN_IF_ERROR(r.ListEnd());
    if (slots.size() < hashes.size()) {
      return Unexpected(common::Errorf("{} slot values for {} slot hashes", slots.size(), hashes.size()));
    }
    auto& set = storages[addr];
    for (size_t i = 0; i < hashes.size(); ++i) {
      // An empty value means the slot did not exist before.
      set[hashes[i]] = std::move(slots[i]);
    }
    if (inc) incomplete.insert(addr);
  }
  return r.ListEnd();
}

NodeSet shareNodes(nodebuffer::NodeMap nodes) {
  NodeSet out;
  for (auto& [owner, subset] : nodes) out[owner] = std::make_shared<trienode::NodeMap>(std::move(subset));
  return out;
}

}  // namespace

Result<void> diskLayer::journal(rlp::EncoderBuffer& w) const {
  std::shared_lock l(lock_);
  if (stale_) return Unexpected(errSnapshotStale);
  w.WriteBytes(root_.b);
  w.WriteUint64(id_);
  size_t list = w.List();
  for (const auto& [owner, subset] : buffer_->nodes()) writeSubset(w, owner, subset);
  w.ListEnd(list);
  log::Debug("Journaled pathdb disk layer", "root", root_, "nodes", buffer_->nodes().size());
  return {};
}

Result<void> diffLayer::journal(rlp::EncoderBuffer& w) const {
  std::shared_lock l(lock_);
  w.WriteBytes(root_.b);
  w.WriteUint64(block_);
  size_t list = w.List();
  for (const auto& [owner, subset] : nodes_) {
    if (subset != nullptr) writeSubset(w, owner, *subset);
  }
  w.ListEnd(list);

  static const triestate::Set emptySet({}, {}, {});
  const triestate::Set& states = states_ != nullptr ? *states_ : emptySet;
  size_t accounts = w.List();
  size_t addrs = w.List();
  std::vector<const common::Bytes*> values;
  for (const auto& [addr, value] : states.Accounts) {
    w.WriteBytes(addr.b);
    values.push_back(&value);
  }
  w.ListEnd(addrs);
  size_t vals = w.List();
  for (const auto* v : values) w.WriteBytes(*v);
  w.ListEnd(vals);
  w.ListEnd(accounts);

  size_t storages = w.List();
  for (const auto& [addr, slots] : states.Storages) {
    size_t entry = w.List();
    w.WriteBool(states.Incomplete.contains(addr));
    w.WriteBytes(addr.b);
    size_t hashes = w.List();
    for (const auto& [h, v] : slots) w.WriteBytes(h.b);
    w.ListEnd(hashes);
    size_t slotVals = w.List();
    for (const auto& [h, v] : slots) w.WriteBytes(v);
    w.ListEnd(slotVals);
    w.ListEnd(entry);
  }
  w.ListEnd(storages);
  log::Debug("Journaled pathdb diff layer", "root", root_, "parent", parent_->rootHash(), "id", id_, "block", block_,
             "nodes", nodes_.size());
  return {};
}

Result<void> Database::Journal(const Hash& root) {
  auto head = tree_->get(root);
  if (head == nullptr) return Unexpected(common::Errorf("triedb layer [{:#x}] missing", root));
  auto disk = tree_->bottom();
  if (auto diff = std::dynamic_pointer_cast<diffLayer>(head)) {
    log::Info("Persisting dirty state to disk", "head", diff->block(), "root", root, "layers",
              diff->stateID() - disk->stateID() + disk->bufferLayers());
  } else {
    log::Info("Persisting dirty state to disk", "root", root, "layers", disk->bufferLayers());
  }
  auto start = std::chrono::steady_clock::now();

  std::unique_lock l(lock_);
  if (readOnly_) return Unexpected(errDatabaseReadOnly);

  // The chain is collected first and written bottom up: no recursion per
  // layer. The database lock keeps the chain from being flattened meanwhile.
  std::vector<std::shared_ptr<layer>> chain;
  for (auto cur = head; cur != nullptr; cur = cur->parentLayer()) chain.push_back(cur);

  rlp::EncoderBuffer w;
  w.WriteUint64(journalVersion);
  w.WriteBytes(persistedRoot(diskdb_).b);
  for (size_t i = chain.size(); i-- > 0;) RETURN_IF_ERROR(chain[i]->journal(w));
  common::Bytes journal = w.ToBytes();
  rawdb::WriteTrieJournal(diskdb_, journal);
  readOnly_ = true;
  log::Info("Persisted dirty state to disk", "size", common::StorageSize{static_cast<double>(journal.size())},
            "elapsed", common::PrettyDuration{(std::chrono::steady_clock::now() - start).count()});
  return {};
}

std::shared_ptr<layer> Database::loadLayers() {
  Hash root = persistedRoot(diskdb_);
  auto head = loadJournal(root);
  if (head) return std::move(*head);
  if (!(root == types::EmptyRootHash && head.error().Is(errMissJournal))) {
    log::Info("Failed to load journal, discard it", "err", head.error());
  }
  return std::make_shared<diskLayer>(root, rawdb::ReadPersistentStateID(diskdb_), this, nullptr,
                                     std::make_shared<nodebuffer>(bufferSize_, nodebuffer::NodeMap{}, 0));
}

Result<std::shared_ptr<layer>> Database::loadJournal(const Hash& diskRoot) {
  common::Bytes journal = rawdb::ReadTrieJournal(diskdb_);
  if (journal.empty()) return Unexpected(errMissJournal);
  rlp::Stream r(journal);
  auto version = r.Uint64();
  if (!version) return Unexpected(errMissVersion);
  if (*version != journalVersion) {
    return Unexpected(common::Wrapf(errUnexpectedVersion, "{} want {} got {}", errUnexpectedVersion.Message(),
                                    journalVersion, *version));
  }
  auto root = readFixedValue<Hash>(r);
  if (!root) return Unexpected(errMissDiskRoot);
  if (*root != diskRoot) {
    return Unexpected(common::Wrapf(errUnmatchedJournal, "{} want {:x} got {:x}", errUnmatchedJournal.Message(),
                                    *root, diskRoot));
  }
  ASSIGN_OR_RETURN(auto disk, loadDiskLayer(r));
  ASSIGN_OR_RETURN(auto head, loadDiffLayer(std::move(disk), r));
  log::Debug("Loaded layer journal", "diskroot", diskRoot, "diffhead", head->rootHash());
  return head;
}

Result<std::shared_ptr<layer>> Database::loadDiskLayer(rlp::Stream& r) {
  auto root = readFixedValue<Hash>(r);
  if (!root) return Unexpected(common::Errorf("load disk root: {}", root.error().Message()));
  auto id = r.Uint64();
  if (!id) return Unexpected(common::Errorf("load state id: {}", id.error().Message()));
  uint64_t stored = rawdb::ReadPersistentStateID(diskdb_);
  if (stored > *id) return Unexpected(common::Errorf("invalid state id: stored {} resolved {}", stored, *id));
  auto nodes = readNodes(r);
  if (!nodes) return Unexpected(common::Errorf("load disk nodes: {}", nodes.error().Message()));
  // The buffer holds the transitions from the persisted state up to the
  // disk layer. With none left it is empty, unless the store has moved on
  // since the journal was written and come back to its persisted root (a
  // writer that kept the journal through a flush left such ones).
  if (*id == stored && !nodes->empty()) {
    return Unexpected(common::Wrapf(errUnmatchedJournal, "{}: buffered nodes at the persisted state id {}",
                                    errUnmatchedJournal.Message(), stored));
  }
  return std::make_shared<diskLayer>(trieRootHash(*root), *id, this, nullptr,
                                     std::make_shared<nodebuffer>(bufferSize_, std::move(*nodes), *id - stored));
}

Result<std::shared_ptr<layer>> Database::loadDiffLayer(std::shared_ptr<layer> parent, rlp::Stream& r) {
  // A root may come back in a chain (a state that returns to an earlier
  // one), so roots are not checked for repeats; but the tree never adds a
  // zero root (it stands for the empty one) or a layer on its own root.
  for (int loaded = 0;; ++loaded) {
    auto kind = r.Kind();
    if (!kind && kind.error().Is(rlp::ErrEOF)) return parent;
    if (loaded == maxDiffLayers) {
      return Unexpected(common::Errorf("load diff root: more than {} diff layers", maxDiffLayers));
    }
    auto root = readFixedValue<Hash>(r);
    if (!root) return Unexpected(common::Errorf("load diff root: {}", root.error().Message()));
    if (*root == Hash{}) return Unexpected(common::Errorf("load diff root: zero root"));
    if (*root == parent->rootHash()) {
      return Unexpected(common::Errorf("load diff root: layer cycle at {:#x}", *root));
    }
    auto block = r.Uint64();
    if (!block) return Unexpected(common::Errorf("load block number: {}", block.error().Message()));
    auto nodes = readNodes(r);
    if (!nodes) return Unexpected(common::Errorf("load diff nodes: {}", nodes.error().Message()));
    auto accounts = readAccounts(r);
    if (!accounts) return Unexpected(common::Errorf("load diff accounts: {}", accounts.error().Message()));
    triestate::Set::StorageMap storages;
    triestate::Set::AddressSet incomplete;
    if (auto s = readStorages(r, storages, incomplete); !s) {
      return Unexpected(common::Errorf("load diff storages: {}", s.error().Message()));
    }
    auto states = triestate::New(std::move(*accounts), std::move(storages), std::move(incomplete));
    parent = parent->update(*root, parent->stateID() + 1, *block, shareNodes(std::move(*nodes)), std::move(states));
  }
}

}  // namespace quenbar::pathdb
