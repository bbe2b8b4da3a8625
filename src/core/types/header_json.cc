// The header's JSON object. Reading goes through a record in which every
// field is optional, so that the required ones can be checked in table order
// afterwards; writing uses the same record with "hash" added.
#include "common/hexutil/json.h"
#include "core/types/header.h"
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

Error Missing(std::string_view key) {
  return Error::New(fmt::format("missing required field '{}' for Header", key));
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

  // Required fields in table order; the ones before a missing one stay set.
  auto require = [](auto& field, std::string_view key) -> Result<void> {
    if (!field) return Unexpected(Missing(key));
    return {};
  };
  RETURN_IF_ERROR(require(dec.ParentHash, "parentHash"));
  ParentHash = *dec.ParentHash;
  RETURN_IF_ERROR(require(dec.UncleHash, "sha3Uncles"));
  UncleHash = *dec.UncleHash;
  if (dec.Coinbase) Coinbase = *dec.Coinbase;
  RETURN_IF_ERROR(require(dec.Root, "stateRoot"));
  Root = *dec.Root;
  RETURN_IF_ERROR(require(dec.TxHash, "transactionsRoot"));
  TxHash = *dec.TxHash;
  RETURN_IF_ERROR(require(dec.ReceiptHash, "receiptsRoot"));
  ReceiptHash = *dec.ReceiptHash;
  RETURN_IF_ERROR(require(dec.Bloom, "logsBloom"));
  Bloom = *dec.Bloom;
  RETURN_IF_ERROR(require(dec.Difficulty, "difficulty"));
  Difficulty = std::move(dec.Difficulty->ToInt());
  RETURN_IF_ERROR(require(dec.Number, "number"));
  Number = std::move(dec.Number->ToInt());
  RETURN_IF_ERROR(require(dec.GasLimit, "gasLimit"));
  GasLimit = *dec.GasLimit;
  RETURN_IF_ERROR(require(dec.GasUsed, "gasUsed"));
  GasUsed = *dec.GasUsed;
  RETURN_IF_ERROR(require(dec.Time, "timestamp"));
  Time = *dec.Time;
  RETURN_IF_ERROR(require(dec.Extra, "extraData"));
  Extra = std::move(*dec.Extra);
  if (dec.MixDigest) MixDigest = *dec.MixDigest;
  if (dec.Nonce) Nonce = *dec.Nonce;
  if (dec.BaseFee) BaseFee = std::move(dec.BaseFee->ToInt());
  if (dec.WithdrawalsHash) WithdrawalsHash = *dec.WithdrawalsHash;
  if (dec.BlobGasUsed) BlobGasUsed = uint64_t{*dec.BlobGasUsed};
  if (dec.ExcessBlobGas) ExcessBlobGas = uint64_t{*dec.ExcessBlobGas};
  if (dec.ParentBeaconRoot) ParentBeaconRoot = *dec.ParentBeaconRoot;
  return {};
}

}  // namespace quenbar::types
