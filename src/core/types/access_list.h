// The access list of a transaction (EIP-2930): addresses and storage slots
// the transaction declares it will touch.
#pragma once

#include <vector>

#include "common/types.h"

namespace quenbar::types {

struct AccessTuple {
  common::Address Address;
  std::vector<common::Hash> StorageKeys;

  bool operator==(const AccessTuple&) const = default;
};

using AccessList = std::vector<AccessTuple>;

}  // namespace quenbar::types
