// The access list of a transaction (EIP-2930): addresses and storage slots
// the transaction declares it will touch.
//
// RLP: [[address, [key, ...]], ...]; JSON: [{"address": ..., "storageKeys": [...]}, ...].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "rlp/typeinfo.h"

namespace quenbar::types {

struct AccessTuple {
  common::Address Address;
  std::vector<common::Hash> StorageKeys;

  bool operator==(const AccessTuple&) const = default;

  // {"address": ..., "storageKeys": [...]}; both keys are required.
  [[nodiscard]] std::string MarshalJSON() const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Address", &AccessTuple::Address),
                       rlp::Field("StorageKeys", &AccessTuple::StorageKeys));
  }
};

using AccessList = std::vector<AccessTuple>;

// The number of storage keys over all tuples.
[[nodiscard]] size_t StorageKeys(const AccessList& al) noexcept;

}  // namespace quenbar::types
