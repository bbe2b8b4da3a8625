// The log record a contract emits. Only Address, Topics and Data are
// consensus data (they go into receipts and blooms); the other fields are
// filled in by the block that holds the log (Receipts::DeriveFields).
//
// RLP: [address (20 bytes), [topic (32 bytes), ...], data]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "rlp/encbuffer.h"
#include "rlp/typeinfo.h"

namespace quenbar::types {

struct Log {
  common::Address Address;  // the contract that emitted the log
  std::vector<common::Hash> Topics;
  common::Bytes Data;
  uint64_t BlockNumber = 0;
  common::Hash TxHash;
  unsigned TxIndex = 0;
  common::Hash BlockHash;
  unsigned Index = 0;    // position of the log in its block
  bool Removed = false;  // nothing in this system sets it

  bool operator==(const Log&) const = default;

  [[nodiscard]] Result<void> EncodeRLP(rlp::EncoderBuffer& w) const;
  // Decoding reads the three consensus fields only.
  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Address", &Log::Address), rlp::Field("Topics", &Log::Topics),
                       rlp::Field("Data", &Log::Data));
  }

  // All nine keys in order; "transactionHash" and the consensus fields are
  // required when reading.
  [[nodiscard]] std::string MarshalJSON() const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
};

}  // namespace quenbar::types
