#include "core/state/statedb.h"

#include <algorithm>

#include <fmt/core.h>

#include "common/big.h"
#include "core/rawdb/accessors.h"
#include "core/state/metrics.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "triedb/triedb.h"

namespace quenbar::state {

StateDB::~StateDB() = default;

Result<std::unique_ptr<StateDB>> New(const common::Hash& root, std::shared_ptr<Database> db,
                                     std::shared_ptr<snapshot::Tree> snaps) {
  ASSIGN_OR_RETURN(auto tr, db->OpenTrie(root));
  std::unique_ptr<StateDB> s(new StateDB());
  s->db_ = std::move(db);
  s->trie_ = std::move(tr);
  s->originalRoot_ = root;
  s->trieStartedEmpty_ = root == types::EmptyRootHash || root.IsZero();
  s->snaps_ = std::move(snaps);
  if (s->snaps_) s->snap_ = s->snaps_->Snapshot(root);
  s->recordFlat_ = s->snaps_ != nullptr || s->db_->TrieDB().Scheme() != rawdb::HashScheme;
  return s;
}

void StateDB::StartPrefetcher(std::string_view ns) {
  if (refusedAfterCommit()) return;
  StopPrefetcher();
  if (!snap_) return;
  // After a root computation the account trie holds writes that no trie
  // opened at the original root has: the prefetcher loads into a copy of
  // it, so that the trie it hands back still holds them.
  prefetcher_ = std::make_unique<triePrefetcher>(db_, originalRoot_, ns,
                                                 trieWritten_ ? db_->CopyTrie(*trie_) : nullptr);
}

void StateDB::StopPrefetcher() {
  if (!prefetcher_) return;
  prefetcher_->close();
  prefetcher_.reset();
}

void StateDB::setError(common::Error err) {
  if (!dbErr_) dbErr_ = std::move(err);
}

// --- Logs, preimages, refund --------------------------------------------------

void StateDB::AddLog(std::shared_ptr<types::Log> log) {
  if (refusedAfterCommit()) return;
  journal_.append(addLogChange{thash_});
  log->TxHash = thash_;
  log->TxIndex = static_cast<unsigned>(txIndex_);
  log->Index = logSize_;
  logs_[thash_].push_back(std::move(log));
  logSize_++;
}

LogList StateDB::GetLogs(const common::Hash& hash, uint64_t blockNumber, const common::Hash& blockHash) {
  auto it = logs_.find(hash);
  if (it == logs_.end()) return {};
  for (const auto& l : it->second) {
    l->BlockNumber = blockNumber;
    l->BlockHash = blockHash;
  }
  return it->second;
}

LogList StateDB::Logs() const {
  LogList out;
  out.reserve(logSize_);
  for (const auto& [hash, list] : logs_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

void StateDB::AddPreimage(const common::Hash& hash, common::BytesView preimage) {
  if (refusedAfterCommit() || preimages_.contains(hash)) return;
  journal_.append(addPreimageChange{hash});
  preimages_.emplace(hash, common::Bytes(preimage.begin(), preimage.end()));
}

void StateDB::AddRefund(uint64_t gas) {
  if (refusedAfterCommit()) return;
  journal_.append(refundChange{refund_});
  refund_ += gas;
}

void StateDB::SubRefund(uint64_t gas) {
  if (refusedAfterCommit()) return;
  journal_.append(refundChange{refund_});
  if (gas > refund_) common::Fatalf("Refund counter below zero (gas: {} > refund: {})", gas, refund_);
  refund_ -= gas;
}

// --- Account queries -----------------------------------------------------------

bool StateDB::Exist(const common::Address& addr) { return getStateObject(addr) != nullptr; }

bool StateDB::Empty(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr || obj->empty();
}

uint256::Int StateDB::GetBalance(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr ? common::U2560 : obj->Balance();
}

uint64_t StateDB::GetNonce(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr ? 0 : obj->Nonce();
}

common::Hash StateDB::GetStorageRoot(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr ? common::Hash{} : obj->Root();
}

common::Bytes StateDB::GetCode(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  if (obj == nullptr) return {};
  Code code = obj->GetCode();
  return code ? *code : common::Bytes{};
}

int StateDB::GetCodeSize(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr ? 0 : obj->CodeSize();
}

common::Hash StateDB::GetCodeHash(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  if (obj == nullptr) return {};
  return obj->CodeHash().value_or(common::Hash{});
}

common::Hash StateDB::GetState(const common::Address& addr, const common::Hash& key) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr ? common::Hash{} : obj->GetState(key);
}

common::Hash StateDB::GetCommittedState(const common::Address& addr, const common::Hash& key) {
  stateObject* obj = getStateObject(addr);
  return obj == nullptr ? common::Hash{} : obj->GetCommittedState(key);
}

bool StateDB::HasSelfDestructed(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  return obj != nullptr && obj->selfDestructed_;
}

// --- Account changes -----------------------------------------------------------

void StateDB::Reserve(size_t accounts) {
  if (refusedAfterCommit()) return;
  stateObjects_.reserve(stateObjects_.size() + accounts);
  journal_.reserve(accounts);
}

void StateDB::AddBalance(const common::Address& addr, const uint256::Int& amount) {
  if (refusedAfterCommit()) return;
  getOrNewStateObject(addr)->AddBalance(amount);
}

void StateDB::SubBalance(const common::Address& addr, const uint256::Int& amount) {
  if (refusedAfterCommit()) return;
  getOrNewStateObject(addr)->SubBalance(amount);
}

void StateDB::SetBalance(const common::Address& addr, const uint256::Int& amount) {
  if (refusedAfterCommit()) return;
  getOrNewStateObject(addr)->SetBalance(amount);
}

void StateDB::SetNonce(const common::Address& addr, uint64_t nonce) {
  if (refusedAfterCommit()) return;
  getOrNewStateObject(addr)->SetNonce(nonce);
}

void StateDB::SetCode(const common::Address& addr, common::BytesView code) {
  if (refusedAfterCommit()) return;
  stateObject* obj = getOrNewStateObject(addr);
  // Empty code (every plain account of a genesis) has a known hash, and
  // all of them share one empty code value, which nothing changes.
  if (code.empty()) {
    obj->SetCode(types::EmptyCodeHash, EmptyCode());
    return;
  }
  obj->SetCode(crypto::Keccak256Hash(code), std::make_shared<const common::Bytes>(code.begin(), code.end()));
}

void StateDB::SetState(const common::Address& addr, const common::Hash& key, const common::Hash& value) {
  if (refusedAfterCommit()) return;
  getOrNewStateObject(addr)->SetState(key, value);
}

void StateDB::SetStorage(const common::Address& addr, const std::unordered_map<common::Hash, common::Hash>& storage) {
  if (refusedAfterCommit()) return;
  stateObject* obj = getOrNewStateObject(addr);
  // Marking the account destructed keeps reads away from its stored slots.
  // It is recorded as it was before the block, as any destruction is: the
  // commit then wipes its old storage and hands the account and its old
  // slots down as their prior values. Recorded as absent, the state history
  // would roll the account back to nothing and keep none of its old slots.
  const bool first = stateObjectsDestruct_.try_emplace(addr, obj->Origin()).second;
  if (first && db_->TrieDB().IsVerkle() && !obj->storageKnown()) {
    // The slots the block has not seen would stay in the tree and come back.
    setError(verkleUnlistedStorage(addr));
  }
  if (first) {
    // The hash-keyed database wipes no storage: left in its trie, a slot
    // that read as zero would be committed and read back afterwards. The
    // account is dirty even when the map is empty, so its new root is
    // written.
    obj->dropStoredSlots();
    journal_.dirty(addr);
  }
  for (const auto& [key, value] : storage) obj->SetState(key, value);
}

void StateDB::SelfDestruct(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  if (obj == nullptr) return;
  journal_.append(selfDestructChange{addr, obj->selfDestructed_, uint256::Bytes32(obj->Balance())});
  obj->markSelfdestructed();
  obj->setBalance(uint256::Int{0});
}

void StateDB::Selfdestruct6780(const common::Address& addr) {
  stateObject* obj = getStateObject(addr);
  if (obj != nullptr && obj->created_) SelfDestruct(addr);
}

void StateDB::CreateAccount(const common::Address& addr) {
  if (refusedAfterCommit()) return;
  auto [created, prev] = createObject(addr);
  if (prev != nullptr) created->setBalance(prev->Balance());
}

void StateDB::SetTransientState(const common::Address& addr, const common::Hash& key, const common::Hash& value) {
  if (refusedAfterCommit()) return;
  common::Hash prev = GetTransientState(addr, key);
  if (prev == value) return;
  journal_.append(transientStorageChange{addr, key, prev});
  transientStorage_.Set(addr, key, value);
}

// --- Access list -------------------------------------------------------------------

void StateDB::Prepare(bool eip2930, bool eip3651, const common::Address& sender, const common::Address& coinbase,
                      const common::Address* dst, std::span<const common::Address> precompiles,
                      const types::AccessList& list) {
  if (refusedAfterCommit()) return;
  if (eip2930) {
    accessList al;
    al.AddAddress(sender);
    if (dst != nullptr) al.AddAddress(*dst);
    for (const auto& addr : precompiles) al.AddAddress(addr);
    for (const auto& tuple : list) {
      al.AddAddress(tuple.Address);
      for (const auto& key : tuple.StorageKeys) al.AddSlot(tuple.Address, key);
    }
    if (eip3651) al.AddAddress(coinbase);
    accessList_ = std::move(al);
  }
  transientStorage_ = transientStorage{};
}

void StateDB::AddAddressToAccessList(const common::Address& addr) {
  if (refusedAfterCommit()) return;
  if (accessList_.AddAddress(addr)) journal_.append(accessListAddAccountChange{addr});
}

void StateDB::AddSlotToAccessList(const common::Address& addr, const common::Hash& slot) {
  if (refusedAfterCommit()) return;
  auto [addrAdded, slotAdded] = accessList_.AddSlot(addr, slot);
  // The address entry first, so that a revert takes the slot back first.
  if (addrAdded) journal_.append(accessListAddAccountChange{addr});
  if (slotAdded) journal_.append(accessListAddSlotChange{addr, slot});
}

// --- Account objects ---------------------------------------------------------------

stateObject* StateDB::getStateObject(const common::Address& addr) {
  stateObject* obj = getDeletedStateObject(addr);
  return obj == nullptr || obj->deleted_ ? nullptr : obj;
}

stateObject* StateDB::getDeletedStateObject(const common::Address& addr) {
  if (lastObject_ != nullptr && lastObject_->Address() == addr) return lastObject_;
  if (auto it = stateObjects_.find(addr); it != stateObjects_.end()) return lastObject_ = &it->second;
  // After a commit the map is empty (the objects are set aside): every
  // account query and the self-destructs come here.
  if (refusedAfterCommit()) return nullptr;

  std::optional<types::StateAccount> data;
  std::optional<common::Hash> addrHash;  // kept for the object
  if (snap_) {
    Stopwatch watch;
    addrHash = crypto::HashData(hasher_, addr.View());
    auto acc = snap_->Account(*addrHash);
    watch.AddTo(SnapshotAccountReads);
    if (acc) {
      // The layer is trusted: an account it does not know does not exist.
      if (!*acc) return nullptr;
      const types::SlimAccount& slim = **acc;
      data.emplace();
      data->Nonce = slim.Nonce;
      data->Balance = slim.Balance;
      data->CodeHash = slim.CodeHash.empty() ? types::EmptyCodeHash.Bytes() : slim.CodeHash;
      data->Root = common::BytesToHash(slim.Root);
      if (data->Root.IsZero()) data->Root = types::EmptyRootHash;
    }
  }
  if (!data) {
    if (trieStartedEmpty_ && !snap_) return nullptr;
    Stopwatch watch;
    auto acc = trie_->GetAccount(addr);
    watch.AddTo(AccountReads);
    if (!acc) {
      setError(common::Wrapf(acc.error(), "getDeleteStateObject ({:x}) error: {}", addr, acc.error().Message()));
      return nullptr;
    }
    if (!*acc) return nullptr;
    data = std::move(**acc);
  }
  stateObject& obj = stateObjects_.try_emplace(addr, this, addr, &*data).first->second;
  if (addrHash) obj.setAddrHash(*addrHash);
  return lastObject_ = &obj;
}

stateObject* StateDB::getOrNewStateObject(const common::Address& addr) {
  stateObject* obj = getDeletedStateObject(addr);
  // The lookup made, the new object need not look again.
  return obj != nullptr && !obj->deleted_ ? obj : createObject(addr, obj).first;
}

std::pair<stateObject*, stateObject*> StateDB::createObject(const common::Address& addr) {
  return createObject(addr, getDeletedStateObject(addr));
}

std::pair<stateObject*, stateObject*> StateDB::createObject(const common::Address& addr, stateObject* prev) {
  if (prev == nullptr) {
    journal_.append(createObjectChange{addr});
    return {lastObject_ = &stateObjects_.try_emplace(addr, this, addr, nullptr).first->second, nullptr};
  }
  // The replaced account's per-block records go into the journal entry so
  // that a revert can restore them.
  auto entry = std::make_unique<resetObjectChange>();
  entry->account = addr;
  entry->prevdestruct = stateObjectsDestruct_.contains(addr);
  if (!entry->prevdestruct) stateObjectsDestruct_.emplace(addr, prev->Origin());
  const common::Hash& prevHash = prev->AddrHash();
  if (auto it = accounts_.find(prevHash); it != accounts_.end()) {
    entry->prevAccount = std::move(it->second);
    accounts_.erase(it);
  }
  if (auto it = storages_.find(prevHash); it != storages_.end()) {
    entry->prevStorage = std::move(it->second);
    storages_.erase(it);
  }
  if (auto it = accountsOrigin_.find(addr); it != accountsOrigin_.end()) {
    entry->prevAccountOriginExist = true;
    entry->prevAccountOrigin = std::move(it->second);
    accountsOrigin_.erase(it);
  }
  if (auto it = storagesOrigin_.find(addr); it != storagesOrigin_.end()) {
    entry->prevStorageOrigin = std::move(it->second);
    storagesOrigin_.erase(it);
  }
  const bool prevLive = !prev->deleted_;
  // The replaced object lives on in the journal entry until the journal is
  // dropped, so `prev` stays valid for the caller.
  entry->prev = stateObjects_.extract(addr);
  stateObject* created = lastObject_ = &stateObjects_.try_emplace(addr, this, addr, nullptr).first->second;
  created->pending_ = prev->pending_;
  created->dirty_ = prev->dirty_;
  // A Verkle tree has no storage trie to drop: the old account's leaves
  // stay until the next root computation zeroes them.
  if (db_->TrieDB().IsVerkle()) created->replaces(*prev);
  journal_.append(std::move(entry));
  return {created, prevLive ? prev : nullptr};
}

void StateDB::clearJournalAndRefund() {
  if (journal_.length() > 0) {
    journal_ = journal{};
    refund_ = 0;
  } else {
    journal_.forget();
  }
  validRevisions_.clear();
}

// --- Copies and revisions ---------------------------------------------------------

std::unique_ptr<StateDB> StateDB::Copy() const {
  std::unique_ptr<StateDB> s(new StateDB());
  s->db_ = db_;
  if (refusedAfterCommit()) {
    // A copy of a state past its commit is one too.
    s->originalRoot_ = originalRoot_;
    s->endUse(*usedAfterCommit_);
    return s;
  }
  // Before the objects: a Verkle state's storage tries are its account
  // trie, and the copied objects' are the copy's.
  s->trie_ = db_->CopyTrie(*trie_);
  // The copy only serves what was loaded so far.
  if (prefetcher_) s->prefetcher_ = prefetcher_->copy();
  s->snaps_ = snaps_;
  s->snap_ = snap_;
  s->originalRoot_ = originalRoot_;
  s->trieStartedEmpty_ = trieStartedEmpty_;
  s->trieWritten_ = trieWritten_;
  s->recordFlat_ = recordFlat_;
  s->accounts_ = accounts_;
  s->storages_ = storages_;
  s->accountsOrigin_ = accountsOrigin_;
  s->storagesOrigin_ = storagesOrigin_;
  s->refund_ = refund_;
  s->logSize_ = logSize_;

  // The objects changed in this transaction (pending and dirty in the
  // copy), then those changed earlier in the block. Objects only read so far
  // are loaded again by the copy.
  for (const auto& [addr, count] : journal_.dirties()) {
    auto it = stateObjects_.find(addr);
    if (it == stateObjects_.end()) continue;
    stateObject& copied = s->stateObjects_.try_emplace(addr, s.get(), it->second).first->second;
    copied.pending_ = copied.dirty_ = true;
  }
  // A Verkle state can wipe only the storage of accounts it made itself;
  // loaded again, such an account would be one the copy cannot wipe.
  const bool keepKnown = db_->TrieDB().IsVerkle();
  for (const auto& [addr, obj] : stateObjects_) {
    if (obj.pending_ || obj.dirty_ || (keepKnown && obj.storageKnown() && !obj.deleted_)) {
      auto [it, added] = s->stateObjects_.try_emplace(addr, s.get(), obj);
      it->second.pending_ |= obj.pending_;
      it->second.dirty_ |= obj.dirty_;
    }
  }
  s->stateObjectsDestruct_ = stateObjectsDestruct_;

  for (const auto& [hash, list] : logs_) {
    LogList& copied = s->logs_[hash];
    copied.reserve(list.size());
    for (const auto& l : list) copied.push_back(std::make_shared<types::Log>(*l));
  }
  s->preimages_ = preimages_;
  s->accessList_ = accessList_.Copy();
  s->transientStorage_ = transientStorage_.Copy();
  return s;
}

int StateDB::Snapshot() {
  // After a commit no revision is opened: a revert to the id is refused.
  if (refusedAfterCommit()) return nextRevisionId_++;
  int id = nextRevisionId_++;
  validRevisions_.push_back(revision{id, journal_.length()});
  journal_.keep();
  return id;
}

void StateDB::RevertToSnapshot(int revid) {
  // Before the check of the id: the revisions of the committed block are
  // gone, and a caller reverting after the commit gets the refusal.
  if (refusedAfterCommit()) return;
  auto it = std::lower_bound(validRevisions_.begin(), validRevisions_.end(), revid,
                             [](const revision& r, int id) { return r.id < id; });
  if (it == validRevisions_.end() || it->id != revid) common::Fatalf("revision id {} cannot be reverted", revid);
  journal_.revert(*this, it->journalIndex);
  validRevisions_.erase(it, validRevisions_.end());
  if (validRevisions_.empty()) journal_.forget();
}

}  // namespace quenbar::state
