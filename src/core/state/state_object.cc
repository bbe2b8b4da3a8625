#include "core/state/state_object.h"

#include <utility>

#include <fmt/format.h>

#include "common/big.h"
#include "core/state/metrics.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "rlp/raw.h"
#include "trie/state_root.h"

namespace quenbar::state {

namespace {

// A slot value as the trie stores it, which is also how the flat snapshot
// records it.
common::Bytes encodeSlot(common::BytesView trimmed) {
  const trie::SlotValue v = trie::EncodeSlotValue(trimmed);
  return common::Bytes(v.View().begin(), v.View().end());
}

}  // namespace

stateObject::stateObject(StateDB* db, const common::Address& address, const types::StateAccount* account)
    : db_(db), address_(address) {
  if (account != nullptr) {
    nonce_ = account->Nonce;
    if (account->Balance) {
      balance_ = *account->Balance;
      hasBalance_ = true;
    }
    root_ = account->Root;
    setCodeHash(account->CodeHash ? &*account->CodeHash : nullptr);
    originIsData_ = true;  // the record as loaded
    return;
  }
  hasBalance_ = true;
  root_ = types::EmptyRootHash;
  codeHash_ = types::EmptyCodeHash;
  codeHashForm_ = CodeHashForm::kInPlace;
  created_ = true;
}

stateObject::stateObject(StateDB* db, const stateObject& src)
    : selfDestructed_(src.selfDestructed_),
      deleted_(src.deleted_),
      created_(src.created_),
      dirtyCode_(src.dirtyCode_),
      pending_(src.pending_),
      dirty_(src.dirty_),
      db_(db),
      address_(src.address_),
      addrHashed_(src.addrHashed_),
      originIsData_(src.originIsData_),
      hasBalance_(src.hasBalance_),
      codeHashForm_(src.codeHashForm_),
      balance_(src.balance_),
      addrHash_(src.addrHash_),
      root_(src.root_),
      codeHash_(src.codeHash_),
      nonce_(src.nonce_),
      origin_(src.origin_),
      code_(src.code_) {
  if (src.codeHashApart_) codeHashApart_ = std::make_unique<common::Bytes>(*src.codeHashApart_);
  if (src.trie_) trie_ = db->db_->CopyTrie(*src.trie_);
  if (src.storage_) storage_ = std::make_unique<StorageLayers>(*src.storage_);
}

const common::Hash& stateObject::AddrHash() const noexcept {
  if (!addrHashed_) {
    addrHash_ = crypto::HashData(db_->hasher_, address_.View());
    addrHashed_ = true;
  }
  return addrHash_;
}

const uint256::Int& stateObject::Balance() const noexcept { return hasBalance_ ? balance_ : common::U2560; }

void stateObject::setCodeHash(const common::Bytes* hash) {
  codeHashApart_.reset();
  if (hash == nullptr) {
    codeHashForm_ = CodeHashForm::kAbsent;
  } else if (hash->size() == common::HashLength) {
    std::ranges::copy(*hash, codeHash_.b.begin());
    codeHashForm_ = CodeHashForm::kInPlace;
  } else {
    codeHashApart_ = std::make_unique<common::Bytes>(*hash);
    codeHashForm_ = CodeHashForm::kApart;
  }
}

std::optional<common::Hash> stateObject::CodeHash() const noexcept {
  switch (codeHashForm_) {
    case CodeHashForm::kAbsent:
      return std::nullopt;
    case CodeHashForm::kInPlace:
      return codeHash_;
    case CodeHashForm::kApart:
      break;
  }
  return common::BytesToHash(*codeHashApart_);
}

common::Bytes stateObject::codeHashBytes() const {
  switch (codeHashForm_) {
    case CodeHashForm::kAbsent:
      return {};
    case CodeHashForm::kInPlace:
      return codeHash_.Bytes();
    case CodeHashForm::kApart:
      break;
  }
  return *codeHashApart_;
}

bool stateObject::emptyCodeHash() const noexcept {
  return codeHashForm_ == CodeHashForm::kInPlace && codeHash_ == types::EmptyCodeHash;
}

void stateObject::AccountInto(types::StateAccount& out) const {
  out.Nonce = nonce_;
  if (hasBalance_) {
    out.Balance = balance_;
  } else {
    out.Balance.reset();
  }
  out.Root = root_;
  switch (codeHashForm_) {
    case CodeHashForm::kAbsent:
      out.CodeHash.reset();
      break;
    case CodeHashForm::kInPlace:
      if (!out.CodeHash) out.CodeHash.emplace();
      out.CodeHash->assign(codeHash_.b.begin(), codeHash_.b.end());
      break;
    case CodeHashForm::kApart:
      out.CodeHash = *codeHashApart_;
      break;
  }
}

types::StateAccount stateObject::Account() const {
  types::StateAccount a;
  AccountInto(a);
  return a;
}

std::shared_ptr<const types::StateAccount> stateObject::Origin() const {
  if (originIsData_) {
    origin_ = std::make_shared<const types::StateAccount>(Account());
    originIsData_ = false;
  }
  return origin_;
}

void stateObject::beforeChange() {
  if (originIsData_) (void)Origin();
}

stateObject::StorageLayers& stateObject::mutableLayers() {
  if (!storage_) storage_ = std::make_unique<StorageLayers>();
  return *storage_;
}

void stateObject::dropStoredSlots() {
  beforeChange();
  if (storage_) {
    for (const auto& [key, value] : storage_->origin) {
      if (value != common::Hash{}) storage_->pending.try_emplace(key, value);
    }
    storage_->origin.clear();
  }
  trie_.reset();
  root_ = types::EmptyRootHash;
}

bool stateObject::empty() const noexcept { return nonce_ == 0 && Balance().is_zero() && emptyCodeHash(); }

void stateObject::touch() {
  db_->journal_.append(touchChange{address_});
  // The extra count keeps address 3 dirty when the touch is reverted.
  if (address_ == ripemd) db_->journal_.dirty(address_);
}

bool stateObject::askTrie() {
  if (trie_ || !db_->prefetcher_ || root_ == types::EmptyRootHash) return true;
  return db_->prefetcher_->requestStop(AddrHash(), root_);
}

Result<Trie*> stateObject::getTrie() {
  if (trie_) return trie_.get();
  if (db_->prefetcher_ && root_ != types::EmptyRootHash) {
    if (auto t = db_->prefetcher_->trie(AddrHash(), root_)) {
      trie_ = std::move(t);
      return trie_.get();
    }
  }
  auto t = db_->db_->OpenStorageTrie(db_->originalRoot_, address_, root_, db_->trie_.get());
  if (!t) return Unexpected(std::move(t).error());
  trie_ = std::move(*t);
  return trie_.get();
}

common::Hash stateObject::GetState(const common::Hash& key) {
  if (storage_) {
    if (auto it = storage_->dirty.find(key); it != storage_->dirty.end()) return it->second;
  }
  return GetCommittedState(key);
}

common::Hash stateObject::GetCommittedState(const common::Hash& key) {
  if (storage_) {
    if (auto it = storage_->pending.find(key); it != storage_->pending.end()) return it->second;
    if (auto it = storage_->origin.find(key); it != storage_->origin.end()) return it->second;
  }
  // The stored storage of a destructed account is gone, whatever the tries
  // still hold.
  if (db_->stateObjectsDestruct_.contains(address_)) return {};

  // An empty storage trie holds nothing: no need to open it, nor to cache
  // the zero (a new account's slots are only ever written).
  if (!db_->snap_ && !trie_ && root_ == types::EmptyRootHash) return {};

  common::Hash value;
  bool found = false;
  if (db_->snap_) {
    Stopwatch watch;
    auto enc = db_->snap_->Storage(AddrHash(), crypto::HashData(db_->hasher_, key.View()));
    watch.AddTo(db_->SnapshotStorageReads);
    if (enc) {
      if (!enc->empty()) {
        auto split = rlp::Split(*enc);
        if (split) {
          value.SetBytes(split->content);
        } else {
          db_->setError(std::move(split).error());
        }
      }
      found = true;
    }
  }
  if (!found) {
    Stopwatch watch;
    auto tr = getTrie();
    if (!tr) {
      db_->setError(std::move(tr).error());
      return {};
    }
    auto val = (*tr)->GetStorage(address_, key.View());
    watch.AddTo(db_->StorageReads);
    if (!val) {
      db_->setError(std::move(val).error());
      return {};
    }
    value.SetBytes(*val);
  }
  mutableLayers().origin[key] = value;
  return value;
}

void stateObject::SetState(const common::Hash& key, const common::Hash& value) {
  common::Hash prev = GetState(key);
  if (prev == value) return;
  db_->journal_.append(storageChange{address_, key, prev});
  setState(key, value);
}

void stateObject::setState(const common::Hash& key, const common::Hash& value) {
  mutableLayers().dirty[key] = value;
}

void stateObject::finalise(bool prefetch) {
  if (!storage_ || storage_->dirty.empty()) return;
  // Slots back at their committed value are neither loaded nor written.
  if (prefetch && db_->prefetcher_ && root_ != types::EmptyRootHash) {
    KeyList slots;
    slots.reserve(storage_->dirty.size(), storage_->dirty.size() * common::HashLength);
    for (const auto& [key, value] : storage_->dirty) {
      auto it = storage_->origin.find(key);
      if (value != (it == storage_->origin.end() ? common::Hash{} : it->second)) slots.push_back(key.View());
    }
    if (!slots.empty()) db_->prefetcher_->prefetch(AddrHash(), root_, address_, std::move(slots));
  }
  if (storage_->pending.empty()) {
    // Nothing to merge with: the dirty map becomes the pending one whole,
    // without moving its entries one by one.
    storage_->pending.swap(storage_->dirty);
  } else {
    for (const auto& [key, value] : storage_->dirty) storage_->pending[key] = value;
  }
  Storage().swap(storage_->dirty);
}

Result<Trie*> stateObject::updateTrie() { return writeSlots(nullptr); }

void stateObject::updateTrieInto(SlotRecords& out, bool commitAhead) {
  auto tr = writeSlots(&out);
  if (!tr || *tr == nullptr) return;
  if (!commitAhead) {
    Stopwatch watch;
    out.root = (*tr)->Hash();
    watch.AddTo(out.hashing);
    return;
  }
  // Committed on the thread that wrote it, the trie's nodes are freed where
  // they were made, for the next trie this thread writes to take up.
  Stopwatch watch;
  auto r = (*tr)->Commit(false);
  watch.AddTo(out.committing);
  if (!r) {
    storage_->committed.emplace(Unexpected(std::move(r).error()));
    return;
  }
  out.root = r->root;
  storage_->committed.emplace(std::move(r->nodes));
}

Result<Trie*> stateObject::writeSlots(SlotRecords* out) {
  finalise(false);
  if (!storage_ || storage_->pending.empty()) return trie_.get();
  Stopwatch watch;
  auto fail = [&](common::Error err) -> Result<Trie*> {
    if (out != nullptr) {
      out->err = err;
    } else {
      db_->setError(err);
    }
    return Unexpected(std::move(err));
  };
  Trie* t = trie_.get();
  if (out == nullptr) {
    auto tr = getTrie();
    if (!tr) return fail(std::move(tr).error());
    t = *tr;
  } else if (t == nullptr) {
    common::Fatalf("updateTrieInto: the storage trie of {:x} is not open", address_);
  }
  // Beside other objects' updates the state's hasher is not ours to use.
  thread_local crypto::KeccakState ownHasher;
  crypto::KeccakState& hasher = out != nullptr ? ownHasher : db_->hasher_;
  auto& layers = *storage_;
  StateDB::SlotMap* storages = nullptr;
  StateDB::SlotMap* origins = nullptr;
  // With no slot read or written before (a new account's storage), every
  // previous value is zero and the pending map becomes the origin map whole
  // at the end, instead of moving entry by entry.
  const bool fresh = layers.origin.empty();
  // The slots written, for the prefetcher's figures.
  const bool reportUse = db_->prefetcher_ && triePrefetcher::countsUse();
  KeyList used;
  if (reportUse) used.reserve(layers.pending.size(), layers.pending.size() * common::HashLength);
  for (auto it = layers.pending.begin(); it != layers.pending.end();
       it = fresh ? std::next(it) : layers.pending.erase(it)) {
    const auto& [key, value] = *it;
    common::Hash prev;  // zero when the slot was never read
    if (!fresh) {
      auto [ot, inserted] = layers.origin.try_emplace(key);
      prev = ot->second;
      if (value == prev) continue;
      ot->second = value;
    } else if (value.IsZero()) {
      continue;
    }

    common::Bytes encoded;  // the flat-snapshot form; empty for a deletion
    common::Hash khash = crypto::HashData(hasher, key.View());
    if (value.IsZero()) {
      if (auto r = t->DeleteStorage(address_, key.View()); !r) return fail(std::move(r).error());
      ++(out != nullptr ? out->deleted : db_->StorageDeleted);
    } else {
      auto trimmed = common::TrimLeftZeroes(value.View());
      if (auto r = t->UpdateStorageHashed(address_, key.View(), khash, trimmed); !r) {
        return fail(std::move(r).error());
      }
      ++(out != nullptr ? out->updated : db_->StorageUpdated);
      if (db_->recordFlat_) encoded = encodeSlot(trimmed);
    }
    if (db_->recordFlat_) {
      if (storages == nullptr) storages = out != nullptr ? &out->storages : &db_->storages_[AddrHash()];
      (*storages)[khash] = std::move(encoded);
    }
    // The first previous value since the last commit is kept.
    if (origins == nullptr) {
      origins = out != nullptr ? &out->origins : &db_->storagesOrigin_[address_];
      if (origins->empty()) origins->reserve(layers.pending.size());
    }
    if (auto [ot, added] = origins->try_emplace(khash); added && !prev.IsZero()) {
      ot->second = encodeSlot(common::TrimLeftZeroes(prev.View()));
    }
    if (reportUse) used.push_back(key.View());
  }
  if (reportUse) {
    // The prefetcher is the state's thread's alone.
    if (out != nullptr) {
      out->used = std::move(used);
    } else {
      db_->prefetcher_->used(AddrHash(), root_, std::move(used));
    }
  }
  if (fresh) layers.origin.swap(layers.pending);
  Storage().swap(layers.pending);
  // Beside other updates the caller times the whole run.
  if (out == nullptr) watch.AddTo(db_->StorageUpdates);
  return t;
}

void stateObject::updateRoot() {
  auto tr = updateTrie();
  if (!tr || *tr == nullptr) return;
  Stopwatch watch;
  common::Hash root = (*tr)->Hash();
  watch.AddTo(db_->StorageHashes);
  setRoot(root);
}

void stateObject::setRoot(const common::Hash& root) {
  if (root == root_) return;
  beforeChange();
  root_ = root;
}

Result<std::shared_ptr<trienode::NodeSet>> stateObject::commit() {
  if (storage_ && storage_->committed) {
    // Committed ahead: the root is already in place.
    auto r = std::move(*storage_->committed);
    storage_->committed.reset();
    if (!r) return Unexpected(std::move(r).error());
    origin_.reset();
    originIsData_ = true;
    return std::move(*r);
  }
  if (!trie_) {
    origin_.reset();
    originIsData_ = true;
    return nullptr;
  }
  Stopwatch watch;
  auto r = trie_->Commit(false);
  if (!r) return Unexpected(std::move(r).error());
  root_ = r->root;
  origin_.reset();
  originIsData_ = true;
  watch.AddTo(db_->StorageCommits);
  return std::move(r->nodes);
}

void stateObject::AddBalance(const uint256::Int& amount) {
  if (amount.is_zero()) {
    // A zero transfer still touches an empty account (EIP-161).
    if (empty()) touch();
    return;
  }
  SetBalance(Balance() + amount);  // wraps modulo 2^256
}

void stateObject::SubBalance(const uint256::Int& amount) {
  if (amount.is_zero()) return;
  SetBalance(Balance() - amount);  // wraps modulo 2^256
}

void stateObject::SetBalance(const uint256::Int& amount) {
  db_->journal_.append(balanceChange{address_, uint256::Bytes32(Balance())});
  setBalance(amount);
}

void stateObject::setBalance(const uint256::Int& amount) {
  beforeChange();
  balance_ = amount;
  hasBalance_ = true;
}

void stateObject::SetCode(const common::Hash& codeHash, Code code) {
  Code prev = GetCode();
  db_->journal_.append(codeChange{address_, std::move(prev), CodeHash().value_or(common::Hash{})});
  setCode(codeHash, std::move(code));
}

void stateObject::setCode(const common::Hash& codeHash, Code code) {
  beforeChange();
  code_ = std::move(code);
  codeHashApart_.reset();
  codeHash_ = codeHash;
  codeHashForm_ = CodeHashForm::kInPlace;
  dirtyCode_ = true;
}

void stateObject::SetNonce(uint64_t nonce) {
  db_->journal_.append(nonceChange{address_, nonce_});
  setNonce(nonce);
}

void stateObject::setNonce(uint64_t nonce) {
  beforeChange();
  nonce_ = nonce;
}

Code stateObject::GetCode() {
  if (code_) return code_;
  if (emptyCodeHash()) return nullptr;
  auto r = db_->db_->ContractCode(address_, CodeHash().value_or(common::Hash{}));
  if (!r) {
    db_->setError(common::Errorf("can't load code hash {}: {}", common::Bytes2Hex(codeHashBytes()),
                                 r.error().Message()));
    return nullptr;
  }
  code_ = std::move(*r);
  return code_;
}

int stateObject::CodeSize() {
  if (code_) return static_cast<int>(code_->size());
  if (emptyCodeHash()) return 0;
  auto r = db_->db_->ContractCodeSize(address_, CodeHash().value_or(common::Hash{}));
  if (!r) {
    db_->setError(common::Errorf("can't load code size {}: {}", common::Bytes2Hex(codeHashBytes()),
                                 r.error().Message()));
    return 0;
  }
  return *r;
}

}  // namespace quenbar::state
