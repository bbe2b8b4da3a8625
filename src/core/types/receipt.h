// The receipt of one transaction (EIP-2718 envelope, like the transaction).
//
//   record          = [status, cumulativeGasUsed, bloom (256 bytes), [log, ...]]
//   status          = post-state root (32 bytes) | "" (failed) | 0x01 (success)
//   consensus form  = record (legacy) | type byte || record
//   RLP form        = record (legacy) | RLP string holding the consensus form
//   list-hash form  = record (legacy) | type byte [|| record, for types 1..3]
// Only the record is consensus data; the other fields are derived from the
// block (DeriveFields) and travel in JSON only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/bloom9.h"
#include "core/types/hashes.h"
#include "core/types/log.h"
#include "rlp/encbuffer.h"
#include "rlp/stream.h"

namespace quenbar::ctypes {
class ChainConfigurator;
}

namespace quenbar::types {

class Transactions;

inline constexpr uint64_t ReceiptStatusFailed = 0;
inline constexpr uint64_t ReceiptStatusSuccessful = 1;

inline constexpr ErrorKind errShortTypedReceipt{"typed receipt too short"};

class Receipt {
 public:
  // Consensus fields.
  uint8_t Type = 0;
  common::Bytes PostState;  // a 32-byte state root, or empty when Status is used
  uint64_t Status = 0;
  uint64_t CumulativeGasUsed = 0;
  types::Bloom Bloom;
  std::vector<std::shared_ptr<Log>> Logs;  // shared with whoever fills their derived fields
  // Derived fields.
  common::Hash TxHash;
  common::Address ContractAddress;
  uint64_t GasUsed = 0;
  std::optional<big::Int> EffectiveGasPrice;
  uint64_t BlobGasUsed = 0;
  std::optional<big::Int> BlobGasPrice;
  common::Hash BlockHash;
  std::optional<big::Int> BlockNumber;
  unsigned TransactionIndex = 0;

  [[nodiscard]] Result<void> EncodeRLP(rlp::EncoderBuffer& w) const;
  // A failed decode may leave the fields it already set.
  [[nodiscard]] Result<void> DecodeRLP(rlp::Stream& s);
  [[nodiscard]] Result<common::Bytes> MarshalBinary() const;
  [[nodiscard]] Result<void> UnmarshalBinary(common::BytesView b);
  [[nodiscard]] std::string MarshalJSON() const;
  // Required fields are taken in table order; the first missing one stops
  // the reading with the fields before it set.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
  // An estimate of the memory the receipt takes, not an encoding size.
  [[nodiscard]] double Size() const noexcept;

  // The record as an RLP list.
  [[nodiscard]] Result<void> encodeRecord(rlp::EncoderBuffer& w) const;
  // Type byte (for a non-zero type) and record.
  [[nodiscard]] Result<void> encodeTyped(rlp::EncoderBuffer& w) const;
  [[nodiscard]] Result<void> decodeTyped(common::BytesView b);
};

// The receipts of a block, in transaction order; they hash into the
// block's receipt root.
class Receipts : public std::vector<std::shared_ptr<Receipt>>, public DerivableList {
 public:
  using std::vector<std::shared_ptr<Receipt>>::vector;
  [[nodiscard]] int Len() const override { return static_cast<int>(size()); }
  void EncodeIndex(int i, common::Bytes& out) const override;

  // Fills the derived fields of the receipts and their logs from the block
  // and its transactions. Fails, changing nothing, when the counts differ.
  [[nodiscard]] Result<void> DeriveFields(const ctypes::ChainConfigurator& config, const common::Hash& blockHash,
                                          uint64_t number, uint64_t time, const big::Int* baseFee,
                                          const big::Int* blobGasPrice, const Transactions& txs);
};

// The filter of every log of the receipts (their own Bloom fields unread).
[[nodiscard]] types::Bloom CreateBloom(const Receipts& receipts);

}  // namespace quenbar::types
