// The header's JSON object. Reading goes through a record in which every
// field is optional, so that the required ones can be checked in table order
// afterwards; writing uses the same record with "hash" added.
#include "common/hexutil/json.h"
#include "core/types/header.h"
#include "core/types/json_fields.h"
#include "json/json.h"

namespace quenbar::types {

namespace {

struct HeaderJSON {
  std::optional<common::Hash> ParentHash;
  std::optional<common::Hash> UncleHash;
  std::optional<common::Address> Coinbase;
  std::optional<common::Hash> Root;
  std::optional<common::Hash> TxHash;
  std::optional<common::Hash> ReceiptHash;
  std::optional<types::Bloom> Bloom;
  std::optional<hexutil::Big> Difficulty;
  std::optional<hexutil::Big> Number;
  std::optional<hexutil::Uint64> GasLimit;
  std::optional<hexutil::Uint64> GasUsed;
  std::optional<hexutil::Uint64> Time;
  std::optional<hexutil::Bytes> Extra;
  std::optional<common::Hash> MixDigest;
  std::optional<BlockNonce> Nonce;
  std::optional<hexutil::Big> BaseFee;
  std::optional<common::Hash> WithdrawalsHash;
  std::optional<hexutil::Uint64> BlobGasUsed;
  std::optional<hexutil::Uint64> ExcessBlobGas;
  std::optional<common::Hash> ParentBeaconRoot;
  std::optional<common::Hash> Hash;  // written only

  static const json::Record<HeaderJSON>& JsonRecord();
  static const json::Record<HeaderJSON>& WriteRecord();
};

std::vector<json::FieldInfo<HeaderJSON>> Fields() {
  return {
      json::Field<&HeaderJSON::ParentHash>("parentHash"),
      json::Field<&HeaderJSON::UncleHash>("sha3Uncles"),
      json::Field<&HeaderJSON::Coinbase>("miner"),
      json::Field<&HeaderJSON::Root>("stateRoot"),
      json::Field<&HeaderJSON::TxHash>("transactionsRoot"),
      json::Field<&HeaderJSON::ReceiptHash>("receiptsRoot"),
      json::Field<&HeaderJSON::Bloom>("logsBloom"),
      json::Field<&HeaderJSON::Difficulty>("difficulty"),
      json::Field<&HeaderJSON::Number>("number"),
      json::Field<&HeaderJSON::GasLimit>("gasLimit"),
      json::Field<&HeaderJSON::GasUsed>("gasUsed"),
      json::Field<&HeaderJSON::Time>("timestamp"),
      json::Field<&HeaderJSON::Extra>("extraData"),
      json::Field<&HeaderJSON::MixDigest>("mixHash"),
      json::Field<&HeaderJSON::Nonce>("nonce"),
      json::Field<&HeaderJSON::BaseFee>("baseFeePerGas"),
      json::Field<&HeaderJSON::WithdrawalsHash>("withdrawalsRoot"),
      json::Field<&HeaderJSON::BlobGasUsed>("blobGasUsed"),
      json::Field<&HeaderJSON::ExcessBlobGas>("excessBlobGas"),
      json::Field<&HeaderJSON::ParentBeaconRoot>("parentBeaconBlockRoot"),
  };
}

// Reading: the twenty fields; "hash" and other keys are skipped.
const json::Record<HeaderJSON>& HeaderJSON::JsonRecord() {
  static const json::Record<HeaderJSON> record("types.Header", Fields());
  return record;
}

const json::Record<HeaderJSON>& HeaderJSON::WriteRecord() {
  static const json::Record<HeaderJSON> record("types.Header", [] {
    auto fields = Fields();
    fields.push_back(json::Field<&HeaderJSON::Hash>("hash"));
    return fields;
  }());
  return record;
}

template <class T>
std::optional<hexutil::Big> ToBig(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return hexutil::Big(big::Int(*v));
}

using detail::Take;

Result<void> Require(auto& from, auto& to, std::string_view key) {
  return detail::Require(from, to, key, "for Header");
}

}  // namespace

std::string Header::MarshalJSON() const {
  HeaderJSON enc{ParentHash,
                 UncleHash,
                 Coinbase,
                 Root,
                 TxHash,
                 ReceiptHash,
                 Bloom,
                 ToBig(Difficulty),
                 ToBig(Number),
                 GasLimit,
                 GasUsed,
                 Time,
                 hexutil::Bytes(Extra),
                 MixDigest,
                 Nonce,
                 ToBig(BaseFee),
                 WithdrawalsHash,
                 BlobGasUsed ? std::optional<hexutil::Uint64>(*BlobGasUsed) : std::nullopt,
                 ExcessBlobGas ? std::optional<hexutil::Uint64>(*ExcessBlobGas) : std::nullopt,
                 ParentBeaconRoot,
                 Hash()};
  std::string out;
  json::Writer w(out);
  HeaderJSON::WriteRecord().Write(w, enc);
  return out;
}

Result<void> Header::UnmarshalJSON(std::string_view raw) {
  HeaderJSON dec;
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));

  // Table order; the fields before a missing required one stay set.
  RETURN_IF_ERROR(Require(dec.ParentHash, ParentHash, "parentHash"));
  RETURN_IF_ERROR(Require(dec.UncleHash, UncleHash, "sha3Uncles"));
  Take(dec.Coinbase, Coinbase);
  RETURN_IF_ERROR(Require(dec.Root, Root, "stateRoot"));
  RETURN_IF_ERROR(Require(dec.TxHash, TxHash, "transactionsRoot"));
  RETURN_IF_ERROR(Require(dec.ReceiptHash, ReceiptHash, "receiptsRoot"));
  RETURN_IF_ERROR(Require(dec.Bloom, Bloom, "logsBloom"));
  RETURN_IF_ERROR(Require(dec.Difficulty, Difficulty, "difficulty"));
  RETURN_IF_ERROR(Require(dec.Number, Number, "number"));
  RETURN_IF_ERROR(Require(dec.GasLimit, GasLimit, "gasLimit"));
  RETURN_IF_ERROR(Require(dec.GasUsed, GasUsed, "gasUsed"));
  RETURN_IF_ERROR(Require(dec.Time, Time, "timestamp"));
  RETURN_IF_ERROR(Require(dec.Extra, Extra, "extraData"));
  Take(dec.MixDigest, MixDigest);
  Take(dec.Nonce, Nonce);
  Take(dec.BaseFee, BaseFee);
  Take(dec.WithdrawalsHash, WithdrawalsHash);
  Take(dec.BlobGasUsed, BlobGasUsed);
  Take(dec.ExcessBlobGas, ExcessBlobGas);
  Take(dec.ParentBeaconRoot, ParentBeaconRoot);
  return {};
}

}  // namespace quenbar::types
