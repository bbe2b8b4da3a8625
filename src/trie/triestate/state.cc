/*
 * Estimates a Set's memory as one address per account, owner and incomplete address, plus a hash
 * per slot, plus every stored value's length, and caches the total in size_.
 */
#include "trie/triestate/state.h"

namespace quenbar::triestate {

common::StorageSize Set::Size() const {
  if (size_ != 0) return common::StorageSize{size_};
  double size = 0;
  for (const auto& [address, value] : Accounts) size += static_cast<double>(common::AddressLength + value.size());
  for (const auto& [address, slots] : Storages) {
    for (const auto& [key, value] : slots) size += static_cast<double>(common::HashLength + value.size());
    size += common::AddressLength;
  }
  size += static_cast<double>(common::AddressLength * Incomplete.size());
  size_ = size;
  return common::StorageSize{size_};
}

}  // namespace quenbar::triestate
