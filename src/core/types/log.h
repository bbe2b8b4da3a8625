// The log record a contract emits. Only Address, Topics and Data are
// consensus data (they go into receipts and blooms); the other fields are
// filled in by the world state and the block that holds the log.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"

namespace quenbar::types {

struct Log {
  common::Address Address;            // the contract that emitted the log
  std::vector<common::Hash> Topics;
  common::Bytes Data;
  uint64_t BlockNumber = 0;
  common::Hash TxHash;
  unsigned TxIndex = 0;
  common::Hash BlockHash;
  unsigned Index = 0;                  // position of the log in its block
  bool Removed = false;                // nothing in this system sets it

  bool operator==(const Log&) const = default;
};

}  // namespace quenbar::types
