// The per-transaction records of the state: the access list of warm
// addresses and slots (EIP-2929, EIP-2930) and the transient storage of
// EIP-1153.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/types.h"
#include "core/state/storage.h"

namespace quenbar::state {

// Addresses map to -1 while they have no slots, otherwise to the index of
// their slot set in `slots`. Additions are undone only in reverse order (the
// journal guarantees it), so the set an address loses last is always the
// last one in `slots`.
class accessList {
 public:
  [[nodiscard]] bool ContainsAddress(const common::Address& address) const { return addresses_.contains(address); }
  // (address present, slot present).
  [[nodiscard]] std::pair<bool, bool> Contains(const common::Address& address, const common::Hash& slot) const;
  // False, changing nothing, when the address is present already.
  bool AddAddress(const common::Address& address);
  // (address added, slot added).
  std::pair<bool, bool> AddSlot(const common::Address& address, const common::Hash& slot);
  // Takes back a slot addition; an address not in the list is a broken
  // invariant.
  void DeleteSlot(const common::Address& address, const common::Hash& slot);
  // Takes back an address addition (its slots were taken back before).
  void DeleteAddress(const common::Address& address) { addresses_.erase(address); }
  [[nodiscard]] accessList Copy() const { return *this; }

  // For tests: the slot-set index of an address (absent: nullopt).
  [[nodiscard]] std::optional<int> Index(const common::Address& address) const;
  [[nodiscard]] size_t SlotSets() const noexcept { return slots_.size(); }

 private:
  std::unordered_map<common::Address, int> addresses_;
  std::vector<std::unordered_set<common::Hash>> slots_;
};

// Address to its transient slots; zero values are stored like any other.
class transientStorage {
 public:
  void Set(const common::Address& addr, const common::Hash& key, const common::Hash& value) {
    storage_[addr][key] = value;
  }
  [[nodiscard]] common::Hash Get(const common::Address& addr, const common::Hash& key) const;
  [[nodiscard]] transientStorage Copy() const { return *this; }
  // For tests: whether the key is held (with any value).
  [[nodiscard]] bool Holds(const common::Address& addr, const common::Hash& key) const;

 private:
  std::unordered_map<common::Address, Storage> storage_;
};

}  // namespace quenbar::state
