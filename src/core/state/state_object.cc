#include "core/state/state_object.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "common/big.h"
#include "common/platform/thread.h"
#include "core/state/metrics.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "rlp/raw.h"
#include "trie/state_root.h"
#include "triedb/triedb.h"

namespace quenbar::state {

namespace {

// A slot value as the trie stores it, which is also how the flat snapshot
// records it.
common::Bytes encodeSlot(common::BytesView trimmed) {
  const trie::SlotValue v = trie::EncodeSlotValue(trimmed);
  return common::Bytes(v.View().begin(), v.View().end());
}

const Code kNoCode;

}  // namespace

const Code& EmptyCode() {
  static const Code empty = std::make_shared<const common::Bytes>();
  return empty;
}

stateObject::stateObject(StateDB* db, const common::Address& address, const types::StateAccount* account)
    : db_(db), address_(address) {
  if (account != nullptr) {
    nonce_ = account->Nonce;
    if (account->Balance) {
      balance_ = *account->Balance;
      hasBalance_ = true;
    }
    setRootValue(account->Root);
    setCodeHash(account->CodeHash ? &*account->CodeHash : nullptr);
    originIsData_ = true;  // the record as loaded
    return;
  }
  hasBalance_ = true;
  codeHashForm_ = CodeHashForm::kEmpty;
  created_ = true;
  storageKnown_ = true;
}

stateObject::stateObject(StateDB* db, const stateObject& src)
    : selfDestructed_(src.selfDestructed_),
      deleted_(src.deleted_),
      created_(src.created_),
      dirtyCode_(src.dirtyCode_),
      pending_(src.pending_),
      dirty_(src.dirty_),
      addrHashed_(src.addrHashed_),
      originIsData_(src.originIsData_),
      db_(db),
      address_(src.address_),
      hasBalance_(src.hasBalance_),
      rootApart_(src.rootApart_),
      emptyCode_(src.emptyCode_),
      storageKnown_(src.storageKnown_),
      wipeOld_(src.wipeOld_),
      codeHashForm_(src.codeHashForm_),
      nonce_(src.nonce_),
      balance_(src.balance_),
      addrHash_(src.addrHash_) {
  if (src.storage_) storage_ = std::make_unique<StorageLayers>(*src.storage_);
  if (!src.extra_) return;
  const Extra& from = *src.extra_;
  extra_ = std::make_unique<Extra>();
  extra_->root = from.root;
  extra_->codeHash = from.codeHash;
  if (from.codeHashApart) extra_->codeHashApart = std::make_unique<common::Bytes>(*from.codeHashApart);
  extra_->origin = from.origin;
  if (from.trie) {
    if (db->db_->TrieDB().IsVerkle()) {
      // The storage trie is the state's account trie: the copy's is the
      // copy's account trie (in place before the objects are copied), never
      // the source's, which may change or go first.
      auto t = db->db_->OpenStorageTrie(db->originalRoot_, address_, Root(), db->trie_.get());
      if (!t) common::Fatalf("verkle: storage of a copied state: {}", t.error().Message());
      extra_->trie = std::move(*t);
    } else {
      extra_->trie = db->db_->CopyTrie(*from.trie);
    }
  }
  extra_->code = from.code;
}

stateObject::StorageLayers::StorageLayers(const StorageLayers& src)
    : origin(src.origin),
      pending(src.pending),
      dirty(src.dirty),
      stale(src.stale),
      committed(src.committed) {}

stateObject::Extra& stateObject::mutableExtra() const {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

void stateObject::setRootValue(const common::Hash& root) {
  rootApart_ = root != types::EmptyRootHash;
  if (rootApart_) mutableExtra().root = root;
}

const Code& stateObject::heldCode() const noexcept {
  if (emptyCode_) return EmptyCode();
  return extra_ ? extra_->code : kNoCode;
}

const common::Hash& stateObject::AddrHash() const noexcept {
  if (!addrHashed_) {
    addrHash_ = crypto::HashData(db_->hasher_, address_.View());
    addrHashed_ = true;
  }
  return addrHash_;
}

uint256::Int stateObject::Balance() const noexcept { return hasBalance_ ? balance_ : uint256::Int(0); }

void stateObject::setCodeHash(const common::Bytes* hash) {
  if (extra_) extra_->codeHashApart.reset();
  if (hash == nullptr) {
    codeHashForm_ = CodeHashForm::kAbsent;
  } else if (hash->size() == common::HashLength) {
    setCodeHash(common::BytesToHash(*hash));
  } else {
    mutableExtra().codeHashApart = std::make_unique<common::Bytes>(*hash);
    codeHashForm_ = CodeHashForm::kApart;
  }
}

void stateObject::setCodeHash(const common::Hash& hash) {
  if (extra_) extra_->codeHashApart.reset();
  if (hash == types::EmptyCodeHash) {
    codeHashForm_ = CodeHashForm::kEmpty;
    return;
  }
  mutableExtra().codeHash = hash;
  codeHashForm_ = CodeHashForm::kInPlace;
}

std::optional<common::Hash> stateObject::CodeHash() const noexcept {
  switch (codeHashForm_) {
    case CodeHashForm::kAbsent:
      return std::nullopt;
    case CodeHashForm::kEmpty:
      return types::EmptyCodeHash;
    case CodeHashForm::kInPlace:
      return extra_->codeHash;
    case CodeHashForm::kApart:
      break;
  }
  return common::BytesToHash(*extra_->codeHashApart);
}

common::Bytes stateObject::codeHashBytes() const {
  switch (codeHashForm_) {
    case CodeHashForm::kAbsent:
      return {};
    case CodeHashForm::kEmpty:
      return types::EmptyCodeHash.Bytes();
    case CodeHashForm::kInPlace:
      return extra_->codeHash.Bytes();
    case CodeHashForm::kApart:
      break;
  }
  return *extra_->codeHashApart;
}

void stateObject::AccountInto(types::StateAccount& out) const {
  out.Nonce = nonce_;
  if (hasBalance_) {
    out.Balance = balance_;
  } else {
    out.Balance.reset();
  }
  out.Root = Root();
  switch (codeHashForm_) {
    case CodeHashForm::kAbsent:
      out.CodeHash.reset();
      break;
    case CodeHashForm::kEmpty:
    case CodeHashForm::kInPlace: {
      const common::Hash& hash = codeHashForm_ == CodeHashForm::kEmpty ? types::EmptyCodeHash : extra_->codeHash;
      if (!out.CodeHash) out.CodeHash.emplace();
      out.CodeHash->assign(hash.b.begin(), hash.b.end());
      break;
    }
    case CodeHashForm::kApart:
      out.CodeHash = *extra_->codeHashApart;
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
    mutableExtra().origin = std::make_shared<const types::StateAccount>(Account());
    originIsData_ = false;
  }
  return extra_ ? extra_->origin : nullptr;
}

void stateObject::beforeChange() {
  if (originIsData_) (void)Origin();
}

stateObject::StorageLayers& stateObject::mutableLayers() {
  if (!storage_) storage_ = std::make_unique<StorageLayers>();
  return *storage_;
}

void stateObject::dropStoredSlots() {
  // The origin layer and the block's record of the slots written (the
  // state's storages) describe the trie the object writes into. A Verkle
  // account's trie is the state's one tree, which is not started over:
  // every slot it holds for an account the state made is in the origin
  // layer already, so both stay, and a slot set to zero afterwards is
  // deleted there.
  if (db_->db_->TrieDB().IsVerkle()) return;
  // A new trie, and with it a new record: the snapshot layer wipes the
  // account and then applies the record, so a slot written by an earlier
  // root computation and dropped or zeroed since would come back there.
  // The slots kept are written into the new trie, and recorded, again.
  beforeChange();
  if (storage_) {
    auto& layers = *storage_;
    for (const auto& [key, value] : layers.origin) {
      if (value != common::Hash{}) layers.pending.try_emplace(key, value);
    }
    layers.origin.clear();
  }
  if (extra_) extra_->trie.reset();
  rootApart_ = false;
  db_->storages_.erase(AddrHash());
}

void stateObject::replaces(const stateObject& prev) {
  storageKnown_ = prev.storageKnown_;
  wipeOld_ = true;
  if (!prev.storage_) return;
  auto& stale = mutableLayers().stale;
  stale = prev.storage_->stale;
  // The origin layer holds what the tree holds for the slots it has.
  for (const auto& [key, value] : prev.storage_->origin) {
    if (!value.IsZero()) stale.emplace_back(key, value);
  }
}

std::vector<std::pair<common::Hash, common::Hash>> stateObject::takeTreeSlots() {
  std::vector<std::pair<common::Hash, common::Hash>> out;
  wipeOld_ = false;
  if (!storage_) return out;
  out.swap(storage_->stale);
  // A live object's own slots are not old: only a deleted one's go.
  if (deleted_) {
    for (auto& [key, value] : storage_->origin) {
      if (value.IsZero()) continue;
      out.emplace_back(key, value);
      value = common::Hash{};
    }
  }
  return out;
}

bool stateObject::empty() const noexcept {
  return nonce_ == 0 && (!hasBalance_ || balance_.is_zero()) && emptyCodeHash();
}

void stateObject::touch() {
  db_->journal_.append(touchChange{address_});
  // The extra count keeps address 3 dirty when the touch is reverted.
  if (address_ == ripemd) db_->journal_.dirty(address_);
}

bool stateObject::askTrie() {
  if (trie() != nullptr || !db_->prefetcher_ || !rootApart_) return true;
  return db_->prefetcher_->requestStop(AddrHash(), Root());
}

Result<Trie*> stateObject::getTrie() {
  if (Trie* t = trie()) return t;
  if (db_->prefetcher_ && rootApart_) {
    if (auto t = db_->prefetcher_->trie(AddrHash(), Root())) {
      return (mutableExtra().trie = std::move(t)).get();
    }
  }
  auto t = db_->db_->OpenStorageTrie(db_->originalRoot_, address_, Root(), db_->trie_.get());
  if (!t) return Unexpected(std::move(t).error());
  return (mutableExtra().trie = std::move(*t)).get();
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
  if (!db_->snap_ && trie() == nullptr && !rootApart_) return {};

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
  if (prefetch && db_->prefetcher_ && rootApart_) {
    KeyList slots;
    slots.reserve(storage_->dirty.size(), storage_->dirty.size() * common::HashLength);
    for (const auto& [key, value] : storage_->dirty) {
      auto it = storage_->origin.find(key);
      if (value != (it == storage_->origin.end() ? common::Hash{} : it->second)) slots.push_back(key.View());
    }
    if (!slots.empty()) db_->prefetcher_->prefetch(AddrHash(), Root(), address_, std::move(slots));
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
  if (!storage_ || storage_->pending.empty()) return trie();
  Stopwatch watch;
  auto fail = [&](common::Error err) -> Result<Trie*> {
    if (out != nullptr) {
      out->err = err;
    } else {
      db_->setError(err);
    }
    return Unexpected(std::move(err));
  };
  Trie* t = trie();
  if (out == nullptr) {
    auto tr = getTrie();
    if (!tr) return fail(std::move(tr).error());
    t = *tr;
  } else if (t == nullptr) {
    common::Fatalf("updateTrieInto: the storage trie of {:x} is not open", address_);
  }
  // Beside other objects' updates the state's hasher is not ours to use.
  constinit thread_local platform::ThreadOwned<crypto::KeccakState> ownHasher;
  crypto::KeccakState& hasher = out != nullptr ? ownHasher.Get() : db_->hasher_;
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
    if (db_->recordOrigins_) {
      if (origins == nullptr) {
        origins = out != nullptr ? &out->origins : &db_->storagesOrigin_[address_];
        if (origins->empty()) origins->reserve(layers.pending.size());
      }
      if (auto [ot, added] = origins->try_emplace(khash); added && !prev.IsZero()) {
        ot->second = encodeSlot(common::TrimLeftZeroes(prev.View()));
      }
    }
    if (reportUse) used.push_back(key.View());
  }
  if (reportUse) {
    // The prefetcher is the state's thread's alone.
    if (out != nullptr) {
      out->used = std::move(used);
    } else {
      db_->prefetcher_->used(AddrHash(), Root(), std::move(used));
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
  if (root == Root()) return;
  beforeChange();
  setRootValue(root);
}

Result<std::shared_ptr<trienode::NodeSet>> stateObject::commit() {
  if (storage_ && storage_->committed) {
    // Committed ahead: the root is already in place.
    auto r = std::move(*storage_->committed);
    storage_->committed.reset();
    if (!r) return Unexpected(std::move(r).error());
    extra_->origin.reset();  // the trie committed ahead was open, so extra_ is there
    originIsData_ = true;
    return std::move(*r);
  }
  if (trie() == nullptr) {
    if (extra_) extra_->origin.reset();
    originIsData_ = true;
    return nullptr;
  }
  Stopwatch watch;
  auto r = extra_->trie->Commit(false);
  if (!r) return Unexpected(std::move(r).error());
  setRootValue(r->root);
  extra_->origin.reset();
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
  emptyCode_ = code == EmptyCode();
  if (emptyCode_) {
    if (extra_) extra_->code.reset();
  } else if (code || extra_) {
    mutableExtra().code = std::move(code);
  }
  setCodeHash(codeHash);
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
  if (const Code& held = heldCode()) return held;
  if (emptyCodeHash()) return nullptr;
  auto r = db_->db_->ContractCode(address_, CodeHash().value_or(common::Hash{}));
  if (!r) {
    db_->setError(common::Errorf("can't load code hash {}: {}", common::Bytes2Hex(codeHashBytes()),
                                 r.error().Message()));
    return nullptr;
  }
  return mutableExtra().code = std::move(*r);
}

int stateObject::CodeSize() {
  if (const Code& held = heldCode()) return static_cast<int>(held->size());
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
