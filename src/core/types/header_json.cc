// The header's JSON object. Reading goes through a mirror in which every
// field is optional, so that the required ones can be checked in table order
// afterwards; writing uses the same record with "hash" added.
#include "common/hexutil/json.h"
#include "core/types/header.h"
#include "json/json.h"

namespace quenbar::types {

namespace {

// The JSON mirror of Header, with every field optional so that a missing or null key can be told
// apart from a zero value. Integers use the hexutil wrappers for their hex text form. MarshalJSON
// fills it positionally, so its member order must match that initialiser.
struct HeaderJSON {
  using Target = Header;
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

// Reading takes the fields in table order; the first required one that is
// missing (or null) stops it with the fields before it already set.
std::vector<json::FieldInfo<HeaderJSON>> Fields() {
  using json::kRequired;
  // On reading, only miner, mixHash, nonce and the five tail keys may be absent. Difficulty and
  // number are required here even though Header holds them as optionals.
  return {
      json::Mirror<&HeaderJSON::ParentHash, &Header::ParentHash>("parentHash", kRequired),
      json::Mirror<&HeaderJSON::UncleHash, &Header::UncleHash>("sha3Uncles", kRequired),
      json::Mirror<&HeaderJSON::Coinbase, &Header::Coinbase>("miner"),
      json::Mirror<&HeaderJSON::Root, &Header::Root>("stateRoot", kRequired),
      json::Mirror<&HeaderJSON::TxHash, &Header::TxHash>("transactionsRoot", kRequired),
      json::Mirror<&HeaderJSON::ReceiptHash, &Header::ReceiptHash>("receiptsRoot", kRequired),
      json::Mirror<&HeaderJSON::Bloom, &Header::Bloom>("logsBloom", kRequired),
      json::Mirror<&HeaderJSON::Difficulty, &Header::Difficulty>("difficulty", kRequired),
      json::Mirror<&HeaderJSON::Number, &Header::Number>("number", kRequired),
      json::Mirror<&HeaderJSON::GasLimit, &Header::GasLimit>("gasLimit", kRequired),
      json::Mirror<&HeaderJSON::GasUsed, &Header::GasUsed>("gasUsed", kRequired),
      json::Mirror<&HeaderJSON::Time, &Header::Time>("timestamp", kRequired),
      json::Mirror<&HeaderJSON::Extra, &Header::Extra>("extraData", kRequired),
      json::Mirror<&HeaderJSON::MixDigest, &Header::MixDigest>("mixHash"),
      json::Mirror<&HeaderJSON::Nonce, &Header::Nonce>("nonce"),
      json::Mirror<&HeaderJSON::BaseFee, &Header::BaseFee>("baseFeePerGas"),
      json::Mirror<&HeaderJSON::WithdrawalsHash, &Header::WithdrawalsHash>("withdrawalsRoot"),
      json::Mirror<&HeaderJSON::BlobGasUsed, &Header::BlobGasUsed>("blobGasUsed"),
      json::Mirror<&HeaderJSON::ExcessBlobGas, &Header::ExcessBlobGas>("excessBlobGas"),
      json::Mirror<&HeaderJSON::ParentBeaconRoot, &Header::ParentBeaconRoot>("parentBeaconBlockRoot"),
  };
}

// Reading: the twenty fields; "hash" and other keys are skipped.
const json::Record<HeaderJSON>& HeaderJSON::JsonRecord() {
  // A function-local static is built once on first use, with initialisation guarded by the
  // language, so Fields() runs only once for this record.
  static const json::Record<HeaderJSON> record("types.Header", Fields());
  return record;
}

const json::Record<HeaderJSON>& HeaderJSON::WriteRecord() {
  // Starts from the same twenty fields so both records keep one order, then appends "hash" last,
  // making it the final key of the output.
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

}  // namespace

std::string Header::MarshalJSON() const {
  // Members are positional, so this list must follow HeaderJSON's declaration order. The plain
  // fields are always present, so gasLimit, miner and nonce are written even when zero. The hash
  // is recomputed on each call, and by Hash()'s rule a negative integer field stops the process
  // here.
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
  // Uses WriteRecord rather than JsonRecord so that the output carries "hash".
  HeaderJSON::WriteRecord().Write(w, enc);
  return out;
}

Result<void> Header::UnmarshalJSON(std::string_view raw) {
  HeaderJSON dec;
  // Parsing fills only the mirror, so a malformed document returns before *this is touched.
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));
  // TakeOver copies the mirror into *this in table order. A missing required key returns its error
  // with the earlier fields of *this already overwritten.
  return HeaderJSON::JsonRecord().TakeOver(dec, *this);
}

}  // namespace quenbar::types
