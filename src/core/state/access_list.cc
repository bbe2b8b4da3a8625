/*
 * Implements the access list's lookups, additions and reversals, and the reads of transient
 * storage. Additions append slot sets to the end of the vector, and reversals remove them from the
 * end, so every address's index stays valid.
 */
#include "core/state/access_list.h"

#include "common/error.h"

namespace quenbar::state {

// An address mapped to -1 is in the list with no slot set, so it reports (true, false) without
// touching `slots_`.
std::pair<bool, bool> accessList::Contains(const common::Address& address, const common::Hash& slot) const {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return {false, false};
  if (it->second == -1) return {true, false};
  return {true, slots_[static_cast<size_t>(it->second)].contains(slot)};
}

bool accessList::AddAddress(const common::Address& address) {
  return addresses_.try_emplace(address, -1).second;
}

std::pair<bool, bool> accessList::AddSlot(const common::Address& address, const common::Hash& slot) {
  // try_emplace leaves an address that is already present, and its index, unchanged; `added` is
  // true only for a new address.
  auto [it, added] = addresses_.try_emplace(address, -1);
  if (it->second == -1) {
    // The first slot of an address starts a new set at the end of `slots_`. For example, with two
    // sets already present, the new set gets index 2.
    it->second = static_cast<int>(slots_.size());
    slots_.emplace_back().insert(slot);
    return {added, true};
  }
  // The address had a set, so it was present already: only the slot can be new, and a duplicate
  // slot reports false.
  bool slotAdded = slots_[static_cast<size_t>(it->second)].insert(slot).second;
  return {false, slotAdded};
}

void accessList::DeleteSlot(const common::Address& address, const common::Hash& slot) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) common::Fatal("reverting slot change, address not present in list");
  if (it->second == -1) common::Fatal("reverting slot change, address has no slots in list");
  auto index = static_cast<size_t>(it->second);
  auto& set = slots_[index];
  set.erase(slot);
  // Once the set is empty, resize(index) drops it and the address returns to -1. This is safe
  // because reverse-order undo makes it the last set, so no other address's index moves.
  if (set.empty()) {
    slots_.resize(index);
    it->second = -1;
  }
}

std::optional<int> accessList::Index(const common::Address& address) const {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

common::Hash transientStorage::Get(const common::Address& addr, const common::Hash& key) const {
  auto it = storage_.find(addr);
  // An absent address or key reads as a default-constructed Hash, the same as a stored value of
  // that content.
  if (it == storage_.end()) return {};
  auto jt = it->second.find(key);
  return jt == it->second.end() ? common::Hash{} : jt->second;
}

// Unlike Get, this tells an absent key from a key stored with a default value.
bool transientStorage::Holds(const common::Address& addr, const common::Hash& key) const {
  auto it = storage_.find(addr);
  return it != storage_.end() && it->second.contains(key);
}

}  // namespace quenbar::state
