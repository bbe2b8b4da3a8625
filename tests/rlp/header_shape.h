// A record shaped like a block header, shared by the tests and the benchmark.
#pragma once

#include <optional>

#include "common/bytes.h"
#include "common/types.h"
#include "rlp/rlp.h"

namespace quenbar::rlp::testing {

// Shaped like a block header: fifteen fields, then five optional ones.
struct HeaderShape {
  // Decoding needs strings of at least these types' sizes. An empty string is refused for a Hash,
  // as record_test shows.
  common::Hash ParentHash, UncleHash;
  common::Address Coinbase;
  common::Hash Root, TxHash, ReceiptHash;
  common::FixedBytes<256> Bloom;
  big::Int Difficulty, Number;
  uint64_t GasLimit = 0, GasUsed = 0, Time = 0;
  common::Bytes Extra;
  common::Hash MixDigest;
  common::FixedBytes<8> Nonce;
  // The five optional fields must stay last and stay in this order. The field rules refuse a plain
  // field after an optional one. Encoding writes the optional fields up to the last one that is
  // present, which gives 15 to 20 list items.
  std::optional<big::Int> BaseFee;
  std::optional<common::Hash> WithdrawalsHash;
  std::optional<uint64_t> BlobGasUsed, ExcessBlobGas;
  std::optional<common::Hash> ParentBeaconRoot;

  // The order of the Field entries is the encoding order, and it matches the declaration order
  // above.
  static constexpr auto RLPFields() {
    using H = HeaderShape;
    return Fields(Field("ParentHash", &H::ParentHash), Field("UncleHash", &H::UncleHash),
                  Field("Coinbase", &H::Coinbase), Field("Root", &H::Root), Field("TxHash", &H::TxHash),
                  Field("ReceiptHash", &H::ReceiptHash), Field("Bloom", &H::Bloom),
                  Field("Difficulty", &H::Difficulty), Field("Number", &H::Number),
                  Field("GasLimit", &H::GasLimit), Field("GasUsed", &H::GasUsed), Field("Time", &H::Time),
                  Field("Extra", &H::Extra), Field("MixDigest", &H::MixDigest), Field("Nonce", &H::Nonce),
                  Field("BaseFee", &H::BaseFee, "optional"),
                  Field("WithdrawalsHash", &H::WithdrawalsHash, "optional"),
                  Field("BlobGasUsed", &H::BlobGasUsed, "optional"),
                  Field("ExcessBlobGas", &H::ExcessBlobGas, "optional"),
                  Field("ParentBeaconRoot", &H::ParentBeaconRoot, "optional"));
  }
};

}  // namespace quenbar::rlp::testing
