// An account object: the world state's working copy of one account while a
// state is in use. It holds the account record, the code, the storage trie
// (opened on first need) and three layers of cached slots:
//
//   dirty   - changed in the current transaction (journalled)
//   pending - finalised at the end of earlier transactions, not yet in the trie
//   origin  - read from the database, or already written into the trie: for
//             the slots it has, what the trie the object writes into holds
//
// A slot's value is the first one found in dirty, pending, origin, then the
// database; a zero value means the slot is absent, and zero is never stored
// in the trie. Fresh storage keeps the slots of these layers: those the
// block has seen. Every change through the exported operations is
// journalled first; the lower-case setters restore values without
// journalling and are what the journal's reverts use.
//
// Memory: a large state is mostly plain accounts (no storage, no code), and
// every object stays alive while the state is readable, so an object keeps
// only what every account needs in place (flags, address and its hash,
// nonce, balance, two pointers) and the rest apart, allocated on first need:
// the three slot layers; and the storage root, code hash, code, storage trie
// and the record as of the last commit. An empty storage root, the empty
// code hash and the empty code every plain account shares are marks, not
// values. The record as of the last commit ("origin") is not copied at
// commit time but marked equal to the current record, and copied only when
// the record changes afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/state/database.h"
#include "core/state/storage.h"
#include "core/state/trie_prefetcher.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "rlp/encbuffer.h"
#include "trie/alloc.h"
#include "trie/trienode/node.h"
#include "uint256/uint256.h"

namespace quenbar::state {

class StateDB;

// The one empty code value that empty code set on any account shares.
[[nodiscard]] const Code& EmptyCode();

class stateObject {
 public:
  // A new object owned by `db`; `account` is the record as loaded, or null
  // for an account that did not exist (then it starts empty and `created`).
  stateObject(StateDB* db, const common::Address& address, const types::StateAccount* account);
  // An independent copy of `src` owned by `db`.
  stateObject(StateDB* db, const stateObject& src);
  stateObject(const stateObject&) = delete;
  stateObject& operator=(const stateObject&) = delete;

  // The full account record.
  Result<void> EncodeRLP(rlp::EncoderBuffer& w) const { return Account().EncodeRLP(w); }

  void touch();
  // The storage trie, opened on first need; not kept on failure.
  [[nodiscard]] Result<Trie*> getTrie();
  // Asks a running prefetcher to stop loading the storage trie, without
  // waiting; false while its worker is in the middle of a key (getTrie
  // would wait for it).
  [[nodiscard]] bool askTrie();

  [[nodiscard]] common::Hash GetState(const common::Hash& key);
  // The value as of the last transaction boundary.
  [[nodiscard]] common::Hash GetCommittedState(const common::Hash& key);
  void SetState(const common::Hash& key, const common::Hash& value);

  // Moves the dirty slots to the pending layer.
  void finalise(bool prefetch);
  // Writes the pending slots into the storage trie; the trie (null when
  // nothing had to be written and none was open) or the recorded error.
  [[nodiscard]] Result<Trie*> updateTrie();
  // What a storage trie update leaves for the state's per-block records
  // when it runs beside the updates of other accounts: the slots' new and
  // first previous values, the counts, the error met, if any, and the keys
  // to report to a running prefetcher as used (when it counts them).
  struct SlotRecords {
    std::unordered_map<common::Hash, common::Bytes> storages;
    std::unordered_map<common::Hash, common::Bytes> origins;
    int updated = 0;
    int deleted = 0;
    std::optional<common::Error> err;
    std::optional<KeyList> used;
    // The storage root after the update, when the trie was hashed (or
    // committed) too; and the time each took (expensive metrics only).
    std::optional<common::Hash> root;
    std::chrono::nanoseconds hashing{0}, committing{0};
  };
  // updateTrie for an object whose storage trie is open, touching nothing
  // the state shares with other objects (the prefetcher included): the
  // records go into `out`, which the caller hands to the state afterwards.
  // Then the trie is hashed, or with `commitAhead` committed, and its root
  // goes into `out` too (not when the update failed). A trie committed
  // here is not committed again: commit() hands on this outcome. Safe on
  // a worker thread beside the same call for other objects.
  void updateTrieInto(SlotRecords& out, bool commitAhead);
  // Whether the next updateTrie has slots to write.
  [[nodiscard]] bool hasUnwrittenSlots() const noexcept {
    return storage_ && !(storage_->pending.empty() && storage_->dirty.empty());
  }
  // updateTrie and the new storage root.
  void updateRoot();
  // Takes the root the storage trie hashed to (updateRoot's last step, for
  // a caller that hashes many tries at once).
  void setRoot(const common::Hash& root);
  // Commits the storage trie; null when no trie was open or nothing changed.
  [[nodiscard]] Result<std::shared_ptr<trienode::NodeSet>> commit();

  void AddBalance(const uint256::Int& amount);
  void SubBalance(const uint256::Int& amount);
  void SetBalance(const uint256::Int& amount);
  void SetCode(const common::Hash& codeHash, Code code);
  void SetNonce(uint64_t nonce);

  // The code (loaded on first need), null when the account has none.
  [[nodiscard]] Code GetCode();
  [[nodiscard]] int CodeSize();

  [[nodiscard]] const common::Address& Address() const noexcept { return address_; }
  // The Keccak-256 of the address, computed on first need: filling a large
  // state does not wait for a million hashes one after the other, which
  // IntermediateRoot computes side by side (StateDB::hashAddresses).
  [[nodiscard]] const common::Hash& AddrHash() const noexcept;
  [[nodiscard]] bool addrHashed() const noexcept { return addrHashed_; }
  void setAddrHash(const common::Hash& hash) noexcept {
    addrHash_ = hash;
    addrHashed_ = true;
  }
  // The code hash as a hash (a record holding another length than 32 bytes
  // gives it right-aligned or cut, as BytesToHash does); absent when the
  // record has none.
  [[nodiscard]] std::optional<common::Hash> CodeHash() const noexcept;
  [[nodiscard]] uint256::Int Balance() const noexcept;
  [[nodiscard]] uint64_t Nonce() const noexcept { return nonce_; }
  [[nodiscard]] const common::Hash& Root() const noexcept {
    return rootApart_ ? extra_->root : types::EmptyRootHash;
  }
  // The record as an account value.
  [[nodiscard]] types::StateAccount Account() const;
  // The same into `out`, reusing its code hash's buffer: for a caller that
  // writes many records one after the other.
  void AccountInto(types::StateAccount& out) const;
  // The record as loaded or last committed; null when the account did not
  // exist then.
  [[nodiscard]] std::shared_ptr<const types::StateAccount> Origin() const;

  // Starts the storage over from an empty trie, keeping the slots the block
  // has already seen (its origin layer): they are written into the new trie
  // at the next update; the block's record of the slots written into the
  // old trie goes. A Verkle account keeps its place in the one tree, and
  // both stay. Not journalled.
  void dropStoredSlots();

  // Nonce 0, zero balance, empty code hash.
  [[nodiscard]] bool empty() const noexcept;

  // Verkle deletions. Whether the state can name every slot the tree holds
  // for this address (see storageKnown_).
  [[nodiscard]] bool storageKnown() const noexcept { return storageKnown_; }
  // Whether the next root computation must clear the leaves of the account
  // this object replaced.
  [[nodiscard]] bool wipeOld() const noexcept { return wipeOld_; }
  // Takes over, as stale, the tree slots of `prev`, the account this new
  // object replaces, and whether those are all known. `prev` is left as it
  // is, for a revert to put back.
  void replaces(const stateObject& prev);
  // The slots with a value in the tree that a wipe must zero (the stale
  // ones, and for a deleted account its own), with those values, forgotten
  // as they are handed out: the tree holds zero there afterwards, and the
  // object no longer waits for a wipe.
  [[nodiscard]] std::vector<std::pair<common::Hash, common::Hash>> takeTreeSlots();

  // Hints to the processor to load the object, for a caller that visits
  // many objects in no order of their memory.
  void prefetch() const noexcept {
    const auto* p = reinterpret_cast<const char*>(this);
    for (size_t off = 0; off < sizeof(stateObject); off += 64) __builtin_prefetch(p + off);
  }

  // Setters without journal entries.
  void setBalance(const uint256::Int& amount);
  void setNonce(uint64_t nonce);
  void setCode(const common::Hash& codeHash, Code code);
  void setState(const common::Hash& key, const common::Hash& value);
  void markSelfdestructed() noexcept { selfDestructed_ = true; }

  // The loaded or set code, without loading.
  [[nodiscard]] const Code& heldCode() const noexcept;

  bool selfDestructed_ = false;
  bool deleted_ = false;
  bool created_ = false;
  bool dirtyCode_ = false;
  // The state's per-block sets of account addresses, kept as flags on the
  // address's object (every address in them has one): finalised but not yet
  // written to the account trie, and changed in the block.
  bool pending_ = false;
  bool dirty_ = false;

  // The slot layers; absent until a slot is first touched.
  struct StorageLayers {
    StorageLayers() = default;
    // A deep copy.
    StorageLayers(const StorageLayers& src);
    StorageLayers& operator=(const StorageLayers&) = delete;

    Storage origin;
    Storage pending;
    Storage dirty;
    // Verkle: the slots (with their values) that the account this one
    // replaced holds in the tree, cleared at the next root computation
    // (with wipeOld_).
    std::vector<std::pair<common::Hash, common::Hash>> stale;
    // The outcome of a storage trie committed ahead (updateTrieInto), until
    // commit() hands it on.
    std::optional<Result<std::shared_ptr<trienode::NodeSet>>> committed;
  };
  [[nodiscard]] const StorageLayers* layers() const noexcept { return storage_.get(); }

 private:
  StorageLayers& mutableLayers();
  // Keeps the record of the last commit before the record changes.
  void beforeChange();
  // updateTrie and updateTrieInto (records into `out` when it is set).
  [[nodiscard]] Result<Trie*> writeSlots(SlotRecords* out);

  // How the record holds its code hash: none, the empty code's hash (the
  // hash of every plain account), another 32-byte hash (extra_->codeHash),
  // or another length (extra_->codeHashApart).
  enum class CodeHashForm : uint8_t { kAbsent, kEmpty, kInPlace, kApart };
  void setCodeHash(const common::Bytes* hash);
  void setCodeHash(const common::Hash& hash);
  [[nodiscard]] bool emptyCodeHash() const noexcept { return codeHashForm_ == CodeHashForm::kEmpty; }
  // The code hash as the record holds it (for error texts).
  [[nodiscard]] common::Bytes codeHashBytes() const;
  void setRootValue(const common::Hash& root);
  [[nodiscard]] Trie* trie() const noexcept { return extra_ ? extra_->trie.get() : nullptr; }

  // What a plain account lacks; each field counts only as the marks say.
  struct Extra {
    common::Hash root;      // when rootApart_
    common::Hash codeHash;  // when codeHashForm_ is kInPlace
    std::unique_ptr<common::Bytes> codeHashApart;  // when it is kApart
    std::shared_ptr<const types::StateAccount> origin;
    std::unique_ptr<Trie> trie;
    Code code;  // unless emptyCode_
  };
  Extra& mutableExtra() const;

  // The members are in an order that leaves no gaps: a plain account's
  // object is 128 bytes, its map node 160.
  mutable bool addrHashed_ = false;
  mutable bool originIsData_ = false;  // extra_->origin is not set: it equals the record
  StateDB* db_;
  common::Address address_;
  // The record: nonce, balance (absent reads as zero), storage root and code
  // hash. The root is the empty trie's unless rootApart_. Only the state's
  // thread changes these marks, so they share a byte.
  bool hasBalance_ : 1 = false;
  bool rootApart_ : 1 = false;
  // The code held is the empty code every plain account shares (EmptyCode).
  bool emptyCode_ : 1 = false;
  // Verkle: every slot the tree holds for this address is in the origin
  // layer or the stale list. True for an account that was absent
  // when the state made its object: a Verkle tree cannot list an account's
  // slots, so only the storage the state wrote itself can be wiped.
  bool storageKnown_ : 1 = false;
  // Verkle: this object replaced an account whose leaves are still in the
  // tree; the next root computation clears its stem and stale slots first.
  bool wipeOld_ : 1 = false;
  CodeHashForm codeHashForm_ = CodeHashForm::kAbsent;
  uint64_t nonce_ = 0;
  uint256::Int balance_;
  mutable common::Hash addrHash_;
  std::unique_ptr<StorageLayers> storage_;
  mutable std::unique_ptr<Extra> extra_;
};

// The live account objects of a state by address. Objects live in the map's
// nodes, so their addresses stay put; a replaced object leaves the map as a
// node (into the journal) and can be put back unchanged. The nodes come
// from the trie's node blocks (huge pages): a genesis state holds a million
// objects, and on ordinary pages every 4 KiB of them cost a page fault.
using ObjectMap = std::unordered_map<common::Address, stateObject, std::hash<common::Address>,
                                     std::equal_to<common::Address>,
                                     trie::alloc::Allocator<std::pair<const common::Address, stateObject>>>;

}  // namespace quenbar::state
