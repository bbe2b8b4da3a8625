// Ending a transaction, hashing the state, committing a block and ending
// the state's use with it.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/state/metrics.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "trie/alloc.h"
#include "trie/state_root.h"
#include "trie/triestate/state.h"
#include "common/platform/memory.h"
#include "common/workers/workers.h"
#include "triedb/triedb.h"

namespace quenbar::state {

namespace {

// The account trie of a state after its commit: every access is refused
// with the error that names the commit, so whatever path of the state still
// reaches the account trie reads nothing of the committed block.
class closedTrie final : public Trie {
 public:
  explicit closedTrie(common::Error refusal) : refusal_(std::move(refusal)) {}

  Result<TrieCommit> Commit(bool) override { return Unexpected(refusal_); }
  Result<void> DeleteAccount(const common::Address&) override { return Unexpected(refusal_); }
  Result<void> DeleteStorage(const common::Address&, common::BytesView) override { return Unexpected(refusal_); }
  Result<std::optional<types::StateAccount>> GetAccount(const common::Address&) override {
    return Unexpected(refusal_);
  }
  common::Bytes GetKey(common::BytesView) override { return {}; }
  Result<common::Bytes> GetStorage(const common::Address&, common::BytesView) override {
    return Unexpected(refusal_);
  }
  common::Hash Hash() override { return {}; }
  Result<trie::NodeIterator> NodeIterator(common::BytesView) override { return Unexpected(refusal_); }
  Result<void> Prove(common::BytesView, ethdb::KeyValueWriter&) override { return Unexpected(refusal_); }
  Result<void> UpdateAccount(const common::Address&, const types::StateAccount&) override {
    return Unexpected(refusal_);
  }
  Result<void> UpdateContractCode(const common::Address&, const common::Hash&, common::BytesView) override {
    return Unexpected(refusal_);
  }
  Result<void> UpdateStorage(const common::Address&, common::BytesView, common::BytesView) override {
    return Unexpected(refusal_);
  }

 private:
  common::Error refusal_;
};

}  // namespace

void StateDB::updateStateObject(stateObject& obj) {
  Stopwatch watch;
  const common::Address& addr = obj.Address();
  // One record reused for every write: its code hash keeps its buffer.
  obj.AccountInto(accountScratch_);
  if (auto r = trie_->UpdateAccountHashed(addr, obj.AddrHash(), accountScratch_); !r) {
    setError(common::Errorf("updateStateObject ({:x}) error: {}", addr, r.error().Message()));
  }
  if (obj.dirtyCode_) {
    const Code& code = obj.heldCode();
    (void)trie_->UpdateContractCode(addr, obj.CodeHash().value_or(common::Hash{}),
                                    code ? common::BytesView(*code) : common::BytesView{});
  }
  if (recordFlat_) accounts_[obj.AddrHash()] = types::SlimAccountRLP(accountScratch_);
  if (!recordOrigins_) {
    // Nothing reads the prior values of this commit.
  } else if (pendingOrigins_) {
    if (auto origin = obj.Origin()) {
      pendingOrigins_->values.emplace_back(pendingOrigins_->addrs.size(), types::SlimAccountRLP(*origin));
    }
    pendingOrigins_->addrs.push_back(addr);
  } else if (auto [it, added] = accountsOrigin_.try_emplace(addr); added) {
    if (auto origin = obj.Origin()) it->second = types::SlimAccountRLP(*origin);
  }
  watch.AddTo(AccountUpdates);
}

void StateDB::takeAccountOrigins() {
  if (!pendingOrigins_) return;
  PendingOrigins pending = std::move(*pendingOrigins_);
  pendingOrigins_.reset();
  auto value = pending.values.begin();
  for (size_t i = 0; i < pending.addrs.size(); ++i) {
    auto [it, added] = accountsOrigin_.try_emplace(pending.addrs[i]);
    if (value != pending.values.end() && value->first == i) {
      if (added) it->second = std::move(value->second);
      ++value;
    }
  }
}

void StateDB::deleteStateObject(stateObject& obj) {
  Stopwatch watch;
  if (auto r = trie_->DeleteAccount(obj.Address()); !r) {
    setError(common::Errorf("deleteStateObject ({:x}) error: {}", obj.Address(), r.error().Message()));
  }
  watch.AddTo(AccountUpdates);
}

common::Error StateDB::verkleUnlistedStorage(const common::Address& addr) {
  return common::Errorf(
      "verkle: cannot delete the storage of {:x}: the tree cannot list the slots of an account this state "
      "did not create",
      addr);
}

void StateDB::wipeVerkleStorage(std::span<stateObject* const> objs) {
  for (stateObject* obj : objs) {
    if (!obj->deleted_ && !obj->wipeOld()) continue;
    if (!obj->storageKnown()) {
      // Zeroing only the slots the state has seen would leave the others to
      // come back when the account is made again.
      setError(verkleUnlistedStorage(obj->Address()));
      continue;
    }
    const common::Address& addr = obj->Address();
    // A replaced account's stem goes first (its code size and chunks, its
    // header slots), as it would had it been deleted in a block of its own;
    // a deleted one's goes with the account writes.
    if (!obj->deleted_) deleteStateObject(*obj);
    for (const auto& [key, value] : obj->takeTreeSlots()) {
      if (auto r = trie_->DeleteStorage(addr, key.View()); !r) {
        setError(common::Errorf("wipeVerkleStorage ({:x}) error: {}", addr, r.error().Message()));
        return;
      }
      ++StorageDeleted;
      // The value the tree held, as the state-change set keeps slots (a
      // Verkle state is never rolled back with it: Recover on a Verkle
      // node database stops the process).
      if (recordOrigins_) {
        const trie::SlotValue prior = trie::EncodeSlotValue(common::TrimLeftZeroes(value.View()));
        storagesOrigin_[addr].try_emplace(crypto::HashData(hasher_, key.View()),
                                          common::Bytes(prior.View().begin(), prior.View().end()));
      }
    }
  }
}

void StateDB::Finalise(bool deleteEmptyObjects) {
  if (refusedAfterCommit()) return;
  KeyList toPrefetch;
  if (prefetcher_) toPrefetch.reserve(journal_.dirties().size(), journal_.dirties().size() * common::AddressLength);
  for (const auto& [addr, count] : journal_.dirties()) {
    auto it = stateObjects_.find(addr);
    // Address 3 keeps its dirty mark when the changes that made its object
    // were reverted; then there is nothing to finalise.
    if (it == stateObjects_.end()) continue;
    stateObject& obj = it->second;
    if (obj.selfDestructed_ || (deleteEmptyObjects && obj.empty())) {
      obj.deleted_ = true;
      if (!stateObjectsDestruct_.contains(addr)) stateObjectsDestruct_.emplace(addr, obj.Origin());
      accounts_.erase(obj.AddrHash());
      storages_.erase(obj.AddrHash());
      accountsOrigin_.erase(addr);
      storagesOrigin_.erase(addr);
    } else {
      obj.finalise(true);
    }
    obj.created_ = false;
    obj.pending_ = true;
    obj.dirty_ = true;
    if (prefetcher_) toPrefetch.push_back(addr.View());
  }
  if (prefetcher_ && !toPrefetch.empty()) {
    prefetcher_->prefetch(common::Hash{}, originalRoot_, common::Address{}, std::move(toPrefetch));
  }
  clearJournalAndRefund();
}

void StateDB::hashAddresses(std::span<stateObject* const> objs) {
  std::vector<stateObject*> todo;
  todo.reserve(objs.size());
  for (stateObject* obj : objs) {
    if (!obj->addrHashed()) todo.push_back(obj);
  }
  // Runs long enough to fill the batch hasher's lanes many times over and
  // to outweigh the pool's hand-over.
  constexpr size_t kRun = 4096;
  const size_t runs = (todo.size() + kRun - 1) / kRun;
  auto hashRun = [&](size_t run) {
    const size_t begin = run * kRun, end = std::min(todo.size(), begin + kRun);
    std::vector<common::BytesView> in;
    in.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) in.push_back(todo[i]->Address().View());
    std::vector<common::Hash> out(in.size());
    crypto::Keccak256Many(in, out);
    for (size_t i = begin; i < end; ++i) todo[i]->setAddrHash(out[i - begin]);
  };
  if (runs == 1) {
    hashRun(0);
  } else if (runs > 1) {
    workers::ParallelFor(runs, hashRun);
  }
}

std::vector<std::pair<stateObject*, Trie*>> StateDB::updateStorageTries(std::span<stateObject* const> objs,
                                                                        bool commitAhead) {
  std::vector<std::pair<stateObject*, Trie*>> tries;
  // The tries of different accounts are independent, but a verkle state
  // keeps every account's storage in the one account trie.
  std::vector<stateObject*> side;
  const bool sideBySide = !db_->TrieDB().IsVerkle();
  for (stateObject* obj : objs) {
    if (obj->deleted_) continue;
    if (sideBySide && obj->hasUnwrittenSlots()) {
      side.push_back(obj);
      continue;
    }
    if (auto tr = obj->updateTrie(); tr && *tr != nullptr) tries.emplace_back(obj, *tr);
  }
  // Below this many accounts the pool's hand-over costs more than it saves.
  constexpr size_t kParallelTries = 64;
  if (side.size() < kParallelTries) {
    for (stateObject* obj : side) {
      if (auto tr = obj->updateTrie(); tr && *tr != nullptr) tries.emplace_back(obj, *tr);
    }
    return tries;
  }
  // Opening a trie goes through the database's caches and the prefetcher:
  // one at a time, on this thread. A trie whose prefetching worker is in
  // the middle of a key is taken last, when that worker has had the time
  // to end it, rather than waited for in between.
  std::vector<stateObject*> later;
  size_t kept = 0;
  auto open = [&](stateObject* obj) {
    if (auto tr = obj->getTrie(); !tr) {
      setError(std::move(tr).error());
      return;
    }
    side[kept++] = obj;
  };
  for (stateObject* obj : side) {
    if (obj->askTrie()) {
      open(obj);
    } else {
      later.push_back(obj);
    }
  }
  for (stateObject* obj : later) open(obj);
  side.resize(kept);
  // Each trie is hashed (or committed) by the thread that wrote it, while
  // its nodes are still in that thread's cache.
  Stopwatch watch;
  std::vector<stateObject::SlotRecords> records(side.size());
  const size_t runs = std::min<size_t>(side.size(), 256);
  workers::ParallelFor(runs, [&](size_t run) {
    for (size_t i = run * side.size() / runs; i < (run + 1) * side.size() / runs; ++i) {
      side[i]->updateTrieInto(records[i], commitAhead);
    }
  });
  std::chrono::nanoseconds hashing{0}, committing{0};
  for (size_t i = 0; i < side.size(); ++i) {
    takeSlotRecords(*side[i], records[i]);
    if (records[i].root) side[i]->setRoot(*records[i].root);
    hashing += records[i].hashing;
    committing += records[i].committing;
  }
  if (expensiveMetrics()) {
    // The run's time, split by the share the hashing and committing took.
    std::chrono::nanoseconds total{0};
    watch.AddTo(total);
    StorageUpdates += std::max(std::chrono::nanoseconds{0}, total - hashing - committing);
    StorageHashes += hashing;
    StorageCommits += committing;
  }
  return tries;
}

void StateDB::takeSlotRecords(stateObject& obj, stateObject::SlotRecords& rec) {
  StorageUpdated += rec.updated;
  StorageDeleted += rec.deleted;
  if (!rec.storages.empty()) {
    auto [it, added] = storages_.try_emplace(obj.AddrHash());
    if (it->second.empty()) {
      it->second = std::move(rec.storages);
    } else {
      for (auto& [key, value] : rec.storages) it->second[key] = std::move(value);
    }
  }
  if (!rec.origins.empty()) {
    auto [it, added] = storagesOrigin_.try_emplace(obj.Address());
    if (it->second.empty()) {
      it->second = std::move(rec.origins);
    } else {
      // An earlier update of this block recorded the first previous value.
      for (auto& [key, value] : rec.origins) it->second.try_emplace(key, std::move(value));
    }
  }
  if (rec.err) setError(std::move(*rec.err));
  if (prefetcher_ && rec.used) prefetcher_->used(obj.AddrHash(), obj.Root(), std::move(*rec.used));
}

void StateDB::hashStorageTries(std::span<const std::pair<stateObject*, Trie*>> tries) {
  Stopwatch watch;
  std::vector<common::Hash> roots(tries.size());
  // Below this many tries the pool's hand-over costs more than it saves.
  constexpr size_t kParallelTries = 64;
  if (tries.size() < kParallelTries) {
    for (size_t i = 0; i < tries.size(); ++i) roots[i] = tries[i].second->Hash();
  } else {
    // A few runs of consecutive tries per worker, handed out one run at a
    // time, so that uneven tries still spread over the workers.
    const size_t runs = std::min<size_t>(tries.size(), 256);
    workers::ParallelFor(runs, [&](size_t run) {
      for (size_t i = run * tries.size() / runs; i < (run + 1) * tries.size() / runs; ++i) {
        roots[i] = tries[i].second->Hash();
      }
    });
  }
  watch.AddTo(StorageHashes);
  for (size_t i = 0; i < tries.size(); ++i) tries[i].first->setRoot(roots[i]);
}

common::Hash StateDB::IntermediateRoot(bool deleteEmptyObjects) {
  if (refusedAfterCommit()) return {};
  return intermediateRoot(deleteEmptyObjects, false);
}

common::Hash StateDB::intermediateRoot(bool deleteEmptyObjects, bool commitStorage) {
  Finalise(deleteEmptyObjects);
  std::vector<stateObject*> pending;
  pending.reserve(stateObjects_.size());
  for (auto& [addr, obj] : stateObjects_) {
    if (obj.pending_) pending.push_back(&obj);
  }
  hashAddresses(pending);
  // A Verkle state's deleted and replaced accounts leave their leaves in its
  // one tree: they are zeroed before the new slots and accounts go in.
  if (db_->TrieDB().IsVerkle()) wipeVerkleStorage(pending);
  // Every storage root first: the account records written below carry them.
  // The tries, independent of each other, take their slots and are hashed
  // side by side; the per-block records are taken on this thread.
  std::vector<std::pair<stateObject*, Trie*>> tries = updateStorageTries(pending, commitStorage);
  hashStorageTries(tries);
  // A Verkle state's storage was just written into its own account trie,
  // which every storage trie of its objects is: the prefetched account trie
  // lacks those writes, and replacing the state's would leave those objects
  // pointing at a freed trie. So it is not taken.
  const bool takeAccounts = prefetcher_ && !db_->TrieDB().IsVerkle();
  // The accounts go into the trie in the order of their keys: each write
  // then finds most of its path where the previous one left it, and the
  // nodes of one subtree lie close together for the hashing and the commit.
  // The trie is the same in any order. The first eight bytes of the key
  // sort well enough, and sorting them beside the object saves a cache
  // miss per comparison.
  // The account trie is taken after the sort: its worker is told now.
  if (takeAccounts) (void)prefetcher_->requestStop(common::Hash{}, originalRoot_);
  std::vector<std::pair<uint64_t, stateObject*>> order;
  order.reserve(pending.size());
  for (stateObject* obj : pending) {
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | obj->AddrHash().b[i];
    order.emplace_back(prefix, obj);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pending = {};
  // The prefetched account trie has the same root with its nodes loaded.
  KeyList usedAddrs;
  const bool reportUse = prefetcher_ && triePrefetcher::countsUse();
  if (prefetcher_) {
    if (takeAccounts) {
      if (auto t = prefetcher_->trie(common::Hash{}, originalRoot_)) trie_ = std::move(t);
    }
    // Nothing more is taken: the workers end while the accounts are
    // written, not while the prefetcher is closed.
    prefetcher_->stopLoading();
    if (reportUse) usedAddrs.reserve(order.size(), order.size() * common::AddressLength);
  }
  // Sized once: a genesis writes a million accounts here.
  if (recordOrigins_) accountsOrigin_.reserve(accountsOrigin_.size() + order.size());
  // Commit commits the account trie next, with no key read back: preimages
  // the node database would drop are not kept meanwhile.
  if (commitStorage) trie_->SkipUnkeptPreimages();
  if (commitStorage && recordOrigins_) {
    pendingOrigins_.emplace();
    pendingOrigins_->addrs.reserve(order.size());
  }
  // Key order is no order in memory: each object is fetched some writes
  // ahead, while the trie works on the ones before.
  constexpr size_t kAhead = 16;
  // A million accounts' trie nodes take a fresh chunk of memory every few
  // thousand writes: a helper faults in the pages of the next ones while
  // this thread writes. Below a few chunks' worth, starting it costs more.
  constexpr size_t kFaultAhead = 32768;
  std::optional<trie::alloc::FaultAheadScope> faultAhead;
  if (order.size() >= kFaultAhead) faultAhead.emplace();
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size()) order[i + kAhead].second->prefetch();
    stateObject* obj = order[i].second;
    if (reportUse) usedAddrs.push_back(obj->Address().View());
    if (obj->deleted_) {
      deleteStateObject(*obj);
      AccountDeleted++;
    } else {
      updateStateObject(*obj);
      AccountUpdated++;
    }
    obj->pending_ = false;
  }
  faultAhead.reset();
  if (!order.empty()) trieWritten_ = true;
  if (reportUse) prefetcher_->used(common::Hash{}, originalRoot_, std::move(usedAddrs));
  Stopwatch watch;
  common::Hash root = trie_->Hash();
  watch.AddTo(AccountHashes);
  // The prefetcher serves one root computation.
  StopPrefetcher();
  return root;
}

// Account-trie nodes written by a commit from which on the heap's free
// pages are given back before the node database takes the nodes: some
// 60,000 accounts. The walk of the free lists costs far less than such a
// commit, and a small block leaves too little free to matter.
constexpr int kLargeAccountCommit = 65536;

Result<common::Hash> StateDB::Commit(uint64_t block, bool deleteEmptyObjects) {
  // A state used after its commit refuses as one that met an error does.
  (void)refusedAfterCommit();
  if (dbErr_) return Unexpected(common::Errorf("commit aborted due to earlier error: {}", dbErr_->Message()));
  // The hash-keyed node database ignores the prior values handed with the
  // nodes: a genesis's (some 170 MB of map nodes for a million accounts)
  // would only sit beside its Update, the commit's peak. They are then not
  // recorded while the state is written, and those recorded before are
  // dropped before the hand-over.
  const bool originsRead = db_->TrieDB().Scheme() != rawdb::HashScheme || onCommit_;
  recordOrigins_ = originsRead;
  struct RecordOriginsAgain {
    StateDB& s;
    ~RecordOriginsAgain() { s.recordOrigins_ = true; }
  } recordOriginsAgain{*this};
  // The storage tries written side by side are committed there too (their
  // node sets are merged below, in the usual order); the rest are
  // committed below.
  (void)intermediateRoot(deleteEmptyObjects, true);
  // However Commit ends, the prior values set aside are in the map after it.
  struct TakeOrigins {
    StateDB& s;
    ~TakeOrigins() { s.takeAccountOrigins(); }
  } takeOrigins{*this};
  // An error met while the root was computed (a Verkle deletion the tree
  // cannot carry out, a trie that cannot be read) refuses the commit: the
  // root would be computed without that write, and handed back as if it
  // were the state's.
  if (dbErr_) return Unexpected(common::Errorf("commit aborted due to earlier error: {}", dbErr_->Message()));
  // The wipe of destructed accounts writes prior values over those of the
  // account writes, so these must be in the map before it.
  if (!stateObjectsDestruct_.empty()) takeAccountOrigins();

  trienode::MergedNodeSet nodes = trienode::NewMergedNodeSet();
  std::unique_ptr<ethdb::Batch> codeWriter = db_->DiskDB().NewBatch();
  ASSIGN_OR_RETURN(IncompleteSet incomplete, handleDestruction(nodes));

  int storageTrieNodesUpdated = 0, storageTrieNodesDeleted = 0;
  bool emptyCodeWritten = false;
  for (auto& [addr, obj] : stateObjects_) {
    if (!obj.dirty_ || obj.deleted_) continue;
    if (obj.heldCode() && obj.dirtyCode_) {
      // Set empty code is written too, once: a genesis holds it in every
      // plain account, and writing the same pair again stores nothing new.
      if (!obj.heldCode()->empty() || !std::exchange(emptyCodeWritten, true)) {
        rawdb::WriteCode(*codeWriter, obj.CodeHash().value_or(common::Hash{}),
                         *obj.heldCode());
      }
      obj.dirtyCode_ = false;
    }
    ASSIGN_OR_RETURN(std::shared_ptr<trienode::NodeSet> set, obj.commit());
    if (set) {
      auto [updated, deleted] = set->Size();
      RETURN_IF_ERROR(nodes.Merge(std::move(set)));
      storageTrieNodesUpdated += updated;
      storageTrieNodesDeleted += deleted;
    }
  }
  if (codeWriter->ValueSize() > 0) {
    if (auto r = codeWriter->Write(); !r) log::Crit("Failed to commit dirty codes", "error", r.error());
  }
  codeWriter.reset();

  Stopwatch accountCommit;
  trieStartedEmpty_ = false;  // the committed trie answers no more reads
  ASSIGN_OR_RETURN(TrieCommit committed, trie_->Commit(true));
  trieWritten_ = false;
  int accountTrieNodesUpdated = 0, accountTrieNodesDeleted = 0;
  if (committed.nodes) {
    std::tie(accountTrieNodesUpdated, accountTrieNodesDeleted) = committed.nodes->Size();
    RETURN_IF_ERROR(nodes.Merge(std::move(committed.nodes)));
  }
  accountCommit.AddTo(AccountCommits);
  if (expensiveMetrics()) {
    markCommitMeters(AccountUpdated, StorageUpdated, AccountDeleted, StorageDeleted, accountTrieNodesUpdated,
                     accountTrieNodesDeleted, storageTrieNodesUpdated, storageTrieNodesDeleted);
    AccountUpdated = StorageUpdated = AccountDeleted = StorageDeleted = 0;
  }

  common::Hash root = committed.root;
  if (snap_) {
    Stopwatch watch;
    if (common::Hash parent = snap_->Root(); parent != root) {
      if (auto r = snaps_->Update(root, parent, convertAccountSet(stateObjectsDestruct_, stateObjects_), accounts_,
                                  storages_);
          !r) {
        log::Warn("Failed to update snapshot tree", "from", parent, "to", root, "err", r.error());
      }
      if (auto r = snaps_->Cap(root, 128); !r) {
        log::Warn("Failed to cap snapshot tree", "root", root, "layers", 128, "err", r.error());
      }
    }
    watch.AddTo(SnapshotCommits);
    snap_.reset();
  }

  if (root.IsZero()) root = types::EmptyRootHash;
  common::Hash origin = originalRoot_.IsZero() ? types::EmptyRootHash : originalRoot_;
  takeAccountOrigins();
  if (root != origin) {
    Stopwatch watch;
    if (!originsRead) {
      accountsOrigin_ = {};
      storagesOrigin_ = {};
    }
    auto set = triestate::New(std::move(accountsOrigin_), std::move(storagesOrigin_), std::move(incomplete));
    // A large block's storage and account writes and commits freed much
    // of the heap below what stays (the objects, the records, the node
    // sets); the node database now grows in blocks of its own, so that
    // free memory would only add to the peak.
    if (accountTrieNodesUpdated >= kLargeAccountCommit) platform::ReleaseFreeHeap();
    // The node sets are not needed afterwards: their encodings move into
    // the node database.
    if (auto r = db_->TrieDB().Update(root, origin, block, std::move(nodes), set); !r) {
      // The per-block records stay as they were (the prior values only
      // where something reads them).
      accountsOrigin_ = std::move(set->Accounts);
      storagesOrigin_ = std::move(set->Storages);
      return Unexpected(std::move(r).error());
    }
    originalRoot_ = root;
    watch.AddTo(TrieDBCommits);
    if (onCommit_) onCommit_(set);
  }
  accounts_ = {};
  storages_ = {};
  accountsOrigin_ = {};
  storagesOrigin_ = {};
  stateObjectsDestruct_ = {};
  endUse(common::Error::Wrap(ErrUsedAfterCommit,
                             fmt::format("state used after its commit of block {} at root {}: open a new state "
                                         "at that root",
                                         block, root.Hex())));
  return root;
}

void StateDB::endUse(common::Error refusal) {
  usedAfterCommit_ = std::move(refusal);
  StopPrefetcher();
  lastObject_ = nullptr;
  // Moved whole, not walked: a genesis leaves a million objects.
  setAside_ = std::make_unique<SetAside>(SetAside{std::move(trie_), std::move(stateObjects_)});
  stateObjects_ = ObjectMap{};
  trie_ = std::make_unique<closedTrie>(*usedAfterCommit_);
  snap_.reset();
  stateObjectsDestruct_ = {};
  journal_ = journal{};
  validRevisions_.clear();
  refund_ = 0;
  accessList_ = accessList{};
  transientStorage_ = transientStorage{};
}

}  // namespace quenbar::state
