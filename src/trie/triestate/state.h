// The values one state transition overwrote: for every account and storage
// slot a block changed, the value it had before.
#pragma once

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/bytes.h"
#include "common/display.h"
#include "common/types.h"

namespace quenbar::triestate {

class Set {
 public:
  using AccountMap = std::unordered_map<common::Address, common::Bytes>;
  using StorageMap = std::unordered_map<common::Address, std::unordered_map<common::Hash, common::Bytes>>;
  using AddressSet = std::unordered_set<common::Address>;

  Set(AccountMap accounts, StorageMap storages, AddressSet incomplete)
      : Accounts(std::move(accounts)), Storages(std::move(storages)), Incomplete(std::move(incomplete)) {}

  // Each changed account's value before the transition in the slim
  // encoding; empty when the account did not exist.
  AccountMap Accounts;
  // Per account, each changed slot by its trie key (Keccak-256 of the slot
  // key) with its stored value before; empty when the slot did not exist.
  StorageMap Storages;
  // Accounts whose list of changed slots is not complete.
  AddressSet Incomplete;

  // The approximate memory held, computed on the first call that finds no
  // size yet (a set of size 0 computes it every time) and kept after that.
  [[nodiscard]] common::StorageSize Size() const;

 private:
  mutable double size_ = 0;
};

// A set holding the three maps as given.
[[nodiscard]] inline std::shared_ptr<Set> New(Set::AccountMap accounts, Set::StorageMap storages,
                                              Set::AddressSet incomplete) {
  return std::make_shared<Set>(std::move(accounts), std::move(storages), std::move(incomplete));
}

}  // namespace quenbar::triestate
