// The JSON objects of receipts and logs. One mirror record per object
// serves both directions: written with every value present (absent ones
// omitted or null as the table says), read into optionals and then taken
// in table order.
#include "common/hexutil/json.h"
#include "core/types/json_fields.h"
#include "core/types/receipt.h"
#include "json/json.h"

namespace quenbar::types {

namespace {

struct LogJSON {
  std::optional<common::Address> Address;
  std::optional<std::vector<common::Hash>> Topics;
  std::optional<hexutil::Bytes> Data;
  std::optional<hexutil::Uint64> BlockNumber;
  std::optional<common::Hash> TxHash;
  std::optional<hexutil::Uint> TxIndex;
  std::optional<common::Hash> BlockHash;
  std::optional<hexutil::Uint> Index;
  std::optional<bool> Removed;

  static const json::Record<LogJSON>& JsonRecord() {
    static const json::Record<LogJSON> record("types.Log", {
                                                               json::Field<&LogJSON::Address>("address"),
                                                               json::Field<&LogJSON::Topics>("topics"),
                                                               json::Field<&LogJSON::Data>("data"),
                                                               json::Field<&LogJSON::BlockNumber>("blockNumber"),
                                                               json::Field<&LogJSON::TxHash>("transactionHash"),
                                                               json::Field<&LogJSON::TxIndex>("transactionIndex"),
                                                               json::Field<&LogJSON::BlockHash>("blockHash"),
                                                               json::Field<&LogJSON::Index>("logIndex"),
                                                               json::Field<&LogJSON::Removed>("removed"),
                                                           });
    return record;
  }
};

struct ReceiptJSON {
  std::optional<hexutil::Uint64> Type;
  std::optional<hexutil::Bytes> PostState;
  std::optional<hexutil::Uint64> Status;
  std::optional<hexutil::Uint64> CumulativeGasUsed;
  std::optional<types::Bloom> Bloom;
  std::optional<std::vector<Log>> Logs;
  std::optional<common::Hash> TxHash;
  std::optional<common::Address> ContractAddress;
  std::optional<hexutil::Uint64> GasUsed;
  std::optional<hexutil::Big> EffectiveGasPrice;
  std::optional<hexutil::Uint64> BlobGasUsed;
  std::optional<hexutil::Big> BlobGasPrice;
  std::optional<common::Hash> BlockHash;
  std::optional<hexutil::Big> BlockNumber;
  std::optional<hexutil::Uint> TransactionIndex;

  static const json::Record<ReceiptJSON>& JsonRecord() {
    static const json::Record<ReceiptJSON> record(
        "types.Receipt", {
                             json::Field<&ReceiptJSON::Type>("type", json::kOmitEmpty),
                             json::Field<&ReceiptJSON::PostState>("root"),
                             json::Field<&ReceiptJSON::Status>("status"),
                             json::Field<&ReceiptJSON::CumulativeGasUsed>("cumulativeGasUsed"),
                             json::Field<&ReceiptJSON::Bloom>("logsBloom"),
                             json::Field<&ReceiptJSON::Logs>("logs"),
                             json::Field<&ReceiptJSON::TxHash>("transactionHash"),
                             json::Field<&ReceiptJSON::ContractAddress>("contractAddress"),
                             json::Field<&ReceiptJSON::GasUsed>("gasUsed"),
                             json::Field<&ReceiptJSON::EffectiveGasPrice>("effectiveGasPrice"),
                             json::Field<&ReceiptJSON::BlobGasUsed>("blobGasUsed", json::kOmitEmpty),
                             json::Field<&ReceiptJSON::BlobGasPrice>("blobGasPrice", json::kOmitEmpty),
                             json::Field<&ReceiptJSON::BlockHash>("blockHash"),
                             json::Field<&ReceiptJSON::BlockNumber>("blockNumber", json::kOmitEmpty),
                             json::Field<&ReceiptJSON::TransactionIndex>("transactionIndex"),
                         });
    return record;
  }
};

std::optional<hexutil::Big> OptBig(const std::optional<big::Int>& v) {
  return v ? std::optional<hexutil::Big>(*v) : std::nullopt;
}

std::optional<hexutil::Uint64> NonZero(uint64_t v) {
  return v != 0 ? std::optional<hexutil::Uint64>(v) : std::nullopt;
}

template <class R>
std::string Write(const R& enc) {
  std::string out;
  json::Writer w(out);
  R::JsonRecord().Write(w, enc);
  return out;
}

}  // namespace

std::string Log::MarshalJSON() const {
  return Write(LogJSON{Address, Topics, hexutil::Bytes(Data), BlockNumber, TxHash, TxIndex, BlockHash, Index,
                       Removed});
}

Result<void> Log::UnmarshalJSON(std::string_view raw) {
  LogJSON dec;
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));
  constexpr std::string_view kFor = "for Log";
  RETURN_IF_ERROR(detail::Require(dec.Address, Address, "address", kFor));
  RETURN_IF_ERROR(detail::Require(dec.Topics, Topics, "topics", kFor));
  RETURN_IF_ERROR(detail::Require(dec.Data, Data, "data", kFor));
  detail::Take(dec.BlockNumber, BlockNumber);
  RETURN_IF_ERROR(detail::Require(dec.TxHash, TxHash, "transactionHash", kFor));
  if (dec.TxIndex) TxIndex = static_cast<unsigned>(*dec.TxIndex);
  detail::Take(dec.BlockHash, BlockHash);
  if (dec.Index) Index = static_cast<unsigned>(*dec.Index);
  detail::Take(dec.Removed, Removed);
  return {};
}

std::string Receipt::MarshalJSON() const {
  std::vector<Log> logs;
  logs.reserve(Logs.size());
  for (const auto& l : Logs) logs.push_back(*l);
  return Write(ReceiptJSON{NonZero(Type), hexutil::Bytes(PostState), Status, CumulativeGasUsed, Bloom,
                           std::move(logs), TxHash, ContractAddress, GasUsed, OptBig(EffectiveGasPrice),
                           NonZero(BlobGasUsed), OptBig(BlobGasPrice), BlockHash, OptBig(BlockNumber),
                           TransactionIndex});
}

Result<void> Receipt::UnmarshalJSON(std::string_view raw) {
  ReceiptJSON dec;
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));
  constexpr std::string_view kFor = "for Receipt";
  if (dec.Type) Type = static_cast<uint8_t>(*dec.Type);  // its lowest 8 bits
  detail::Take(dec.PostState, PostState);
  detail::Take(dec.Status, Status);
  RETURN_IF_ERROR(detail::Require(dec.CumulativeGasUsed, CumulativeGasUsed, "cumulativeGasUsed", kFor));
  RETURN_IF_ERROR(detail::Require(dec.Bloom, Bloom, "logsBloom", kFor));
  if (!dec.Logs) return Unexpected(detail::MissingField("logs", kFor));
  Logs.clear();
  for (auto& l : *dec.Logs) Logs.push_back(std::make_shared<Log>(std::move(l)));
  RETURN_IF_ERROR(detail::Require(dec.TxHash, TxHash, "transactionHash", kFor));
  detail::Take(dec.ContractAddress, ContractAddress);
  RETURN_IF_ERROR(detail::Require(dec.GasUsed, GasUsed, "gasUsed", kFor));
  detail::Take(dec.EffectiveGasPrice, EffectiveGasPrice);
  detail::Take(dec.BlobGasUsed, BlobGasUsed);
  detail::Take(dec.BlobGasPrice, BlobGasPrice);
  detail::Take(dec.BlockHash, BlockHash);
  detail::Take(dec.BlockNumber, BlockNumber);
  if (dec.TransactionIndex) TransactionIndex = static_cast<unsigned>(*dec.TransactionIndex);
  return {};
}

}  // namespace quenbar::types
