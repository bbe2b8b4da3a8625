// The change journal: every change made to a state during the current
// transaction, as an entry that knows how to undo itself. Revisions are
// journal lengths; reverting to one undoes the entries after it, newest
// first, so each entry is undone against the state as it was right after
// the entry was made.
//
// Beside the entries the journal counts, per address, the entries that
// dirtied it; finalising a transaction visits exactly these addresses. The
// account at address 3 gets one count more than its entries when it is
// touched (see stateObject::touch), so it stays dirty through any revert.
//
// Only a revert to an open revision undoes entries, and a revision is the
// journal length when it was taken: an entry appended while no revision is
// open can never be undone. Such entries are counted (length and dirty
// counts) but not kept, so filling a genesis state, which takes no
// revision, writes no entries at all. The kept entries are those from the
// length at which the oldest open revision was taken; the state says when
// revisions open (keep) and when none is left (forget). A replaced account
// object that is not kept still lives until the journal is dropped, as its
// replacement's caller may read it.
//
// Entries are plain values in a chunked sequence: no allocation per entry,
// and no reallocation that copies the whole journal as it grows. The first
// chunks are small (a transaction makes a few entries); a journal that grows
// past them takes 2 MiB chunks backed by huge pages (filling a genesis state
// makes four entries per account, some 400 MB for a million accounts, which
// would otherwise cost a page fault per 4 KiB). Chunks go back to the system
// when the journal is dropped. The rare, large account-replacement entry is
// held by pointer, and balances are kept as their 32 bytes, to keep every
// other entry small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "core/state/state_object.h"
#include "core/state/storage.h"
#include "trie/alloc.h"
#include "uint256/uint256.h"

namespace quenbar::state {

class StateDB;

struct createObjectChange {
  common::Address account;
};
// The per-block records an account had when it was replaced by a new one.
struct resetObjectChange {
  common::Address account;
  ObjectMap::node_type prev;  // the replaced object, out of the map
  bool prevdestruct = false;
  std::optional<common::Bytes> prevAccount;
  std::optional<std::unordered_map<common::Hash, common::Bytes>> prevStorage;
  bool prevAccountOriginExist = false;
  common::Bytes prevAccountOrigin;
  std::optional<std::unordered_map<common::Hash, common::Bytes>> prevStorageOrigin;

  resetObjectChange();
  ~resetObjectChange();
  resetObjectChange(resetObjectChange&&) noexcept;
};
// A balance in the journal: its 32 big-endian bytes.
using BalanceBytes = std::array<uint8_t, 32>;

struct selfDestructChange {
  common::Address account;
  bool prev = false;
  BalanceBytes prevbalance;
};
struct touchChange {
  common::Address account;
};
struct balanceChange {
  common::Address account;
  BalanceBytes prev;
};
struct nonceChange {
  common::Address account;
  uint64_t prev = 0;
};
struct codeChange {
  common::Address account;
  Code prevcode;
  common::Hash prevhash;
};
struct storageChange {
  common::Address account;
  common::Hash key;
  common::Hash prevalue;
};
struct transientStorageChange {
  common::Address account;
  common::Hash key;
  common::Hash prevalue;
};
struct refundChange {
  uint64_t prev = 0;
};
struct addLogChange {
  common::Hash txhash;
};
struct addPreimageChange {
  common::Hash hash;
};
struct accessListAddAccountChange {
  common::Address address;
};
struct accessListAddSlotChange {
  common::Address address;
  common::Hash slot;
};

using journalEntry =
    std::variant<createObjectChange, std::unique_ptr<resetObjectChange>, selfDestructChange, touchChange,
                 balanceChange, nonceChange, codeChange, storageChange, transientStorageChange, refundChange,
                 addLogChange, addPreimageChange, accessListAddAccountChange, accessListAddSlotChange>;

// The address an entry dirties, if any.
[[nodiscard]] std::optional<common::Address> dirtied(const journalEntry& entry) noexcept;

class journal {
 public:
  journal() = default;
  ~journal();
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;
  journal(journal&& other) noexcept;
  journal& operator=(journal&& other) noexcept;

  // Adds the entry and counts the address it dirties.
  void append(journalEntry entry);
  // Undoes the entries from the newest down to index `snapshot` inclusive,
  // then drops them. An index below the kept entries (one taken before
  // keep) is a broken invariant.
  void revert(StateDB& state, size_t snapshot);
  // A revision is open: entries are kept from the current length on, until
  // forget.
  void keep();
  // No revision is open any more: the kept entries are dropped (no revert
  // can reach them), and later ones are not kept.
  void forget() noexcept;
  // One more count for `addr` without an entry.
  void dirty(const common::Address& addr) { ++dirties_[addr]; }
  [[nodiscard]] size_t length() const noexcept { return size_; }
  // Room for counts of `addrs` more addresses.
  void reserve(size_t addrs) { dirties_.reserve(dirties_.size() + addrs); }

  // The counts come from the trie's node blocks: filling a genesis state
  // dirties a million addresses, each one small entry.
  using DirtyMap = std::unordered_map<common::Address, int, std::hash<common::Address>, std::equal_to<common::Address>,
                                      trie::alloc::Allocator<std::pair<const common::Address, int>>>;
  [[nodiscard]] const DirtyMap& dirties() const noexcept { return dirties_; }

 private:
  // A run of entries in one allocation; `size` of `capacity` are live.
  struct Chunk {
    journalEntry* entries;
    size_t size;
    size_t capacity;
    bool huge;  // from platform::AllocateHuge, else from operator new
  };
  // Small chunks of this many entries come first, this many of them.
  static constexpr size_t kSmallChunk = 256;
  static constexpr size_t kSmallChunks = 16;
  static void undo(StateDB& state, journalEntry& entry);
  void addChunk();
  static void freeChunk(Chunk& c) noexcept;
  void clear() noexcept;

  // Drops the kept entries, keeping replaced objects alive.
  void dropKept() noexcept;
  // Keeps a replaced object alive until the journal is dropped.
  void bury(journalEntry& entry);

  std::vector<Chunk> chunks_;
  size_t size_ = 0;  // entries appended, kept or not
  size_t base_ = 0;  // the index of the first kept entry
  bool keeping_ = false;
  // The account-replacement entries not kept, for the objects they hold.
  std::vector<std::unique_ptr<resetObjectChange>> buried_;
  DirtyMap dirties_;
  // The count of the address dirtied last: changes come in runs on one
  // account, and the map's nodes stay put until an entry is erased (a
  // revert, which forgets this).
  common::Address lastDirtied_;
  int* lastCount_ = nullptr;
};

}  // namespace quenbar::state
