// The JSON objects of receipts and logs. One mirror per object serves both
// directions: written with every value present (absent ones omitted or null
// as the table says), read into optionals and then taken over in table
// order, the first missing required field stopping it.
#include "common/hexutil/json.h"
#include "core/types/receipt.h"
#include "json/json.h"

namespace quenbar::types {

namespace {

using json::kOmitEmpty;
using json::kRequired;

// Mirror of a log's JSON object. Its members must stay in the same order as the positional braces
// in Log::MarshalJSON, which fills them by aggregate initialization; reordering either side shifts
// values under the wrong keys.
struct LogJSON {
  using Target = Log;
  std::optional<common::Address> Address;
  std::optional<std::vector<common::Hash>> Topics;
  std::optional<hexutil::Bytes> Data;
  std::optional<hexutil::Uint64> BlockNumber;
  std::optional<common::Hash> TxHash;
  std::optional<hexutil::Uint> TxIndex;
  std::optional<common::Hash> BlockHash;
  std::optional<hexutil::Uint> Index;
  std::optional<bool> Removed;

  // Built once, on the first call, as a function-local static, so its construction is thread-safe.
  // The key names and flags here serve both Write and TakeOver, so a change affects reading and
  // writing alike.
  static const json::Record<LogJSON>& JsonRecord() {
    static const json::Record<LogJSON> record(
        "types.Log", {
                         json::Mirror<&LogJSON::Address, &Log::Address>("address", kRequired),
                         json::Mirror<&LogJSON::Topics, &Log::Topics>("topics", kRequired),
                         json::Mirror<&LogJSON::Data, &Log::Data>("data", kRequired),
                         json::Mirror<&LogJSON::BlockNumber, &Log::BlockNumber>("blockNumber"),
                         json::Mirror<&LogJSON::TxHash, &Log::TxHash>("transactionHash", kRequired),
                         json::Mirror<&LogJSON::TxIndex, &Log::TxIndex>("transactionIndex"),
                         json::Mirror<&LogJSON::BlockHash, &Log::BlockHash>("blockHash"),
                         json::Mirror<&LogJSON::Index, &Log::Index>("logIndex"),
                         json::Mirror<&LogJSON::Removed, &Log::Removed>("removed"),
                     });
    return record;
  }
};

// The logs read with a receipt become the receipt's shared logs.
struct ShareLogs {
  // Converts in the reading direction: each decoded log is moved into its own shared_ptr. The
  // clear comes first so the result replaces the receipt's earlier logs; a receipt holding 2 logs,
  // read from JSON with 3, ends with exactly those 3.
  void operator()(std::vector<Log>&& from, std::vector<std::shared_ptr<Log>>& to) const {
    to.clear();
    for (auto& l : from) to.push_back(std::make_shared<Log>(std::move(l)));
  }
};

// Same rule as LogJSON: the member order must match the braced list in Receipt::MarshalJSON.
struct ReceiptJSON {
  using Target = Receipt;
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
    using R = ReceiptJSON;
    // Five keys are required on reading (cumulativeGasUsed, logsBloom, logs, transactionHash,
    // gasUsed); each of the four kOmitEmpty keys is fed through NonZero or OptBig by MarshalJSON,
    // so a zero or absent value drops the key.
    static const json::Record<ReceiptJSON> record(
        "types.Receipt",
        {
            // The type is taken as its lowest 8 bits.
            json::Mirror<&R::Type, &Receipt::Type>("type", kOmitEmpty),
            json::Mirror<&R::PostState, &Receipt::PostState>("root"),
            json::Mirror<&R::Status, &Receipt::Status>("status"),
            json::Mirror<&R::CumulativeGasUsed, &Receipt::CumulativeGasUsed>("cumulativeGasUsed", kRequired),
            json::Mirror<&R::Bloom, &Receipt::Bloom>("logsBloom", kRequired),
            json::Mirror<&R::Logs, &Receipt::Logs, json::Codec<std::optional<std::vector<Log>>>, ShareLogs>(
                "logs", kRequired),
            json::Mirror<&R::TxHash, &Receipt::TxHash>("transactionHash", kRequired),
            json::Mirror<&R::ContractAddress, &Receipt::ContractAddress>("contractAddress"),
            json::Mirror<&R::GasUsed, &Receipt::GasUsed>("gasUsed", kRequired),
            json::Mirror<&R::EffectiveGasPrice, &Receipt::EffectiveGasPrice>("effectiveGasPrice"),
            json::Mirror<&R::BlobGasUsed, &Receipt::BlobGasUsed>("blobGasUsed", kOmitEmpty),
            json::Mirror<&R::BlobGasPrice, &Receipt::BlobGasPrice>("blobGasPrice", kOmitEmpty),
            json::Mirror<&R::BlockHash, &Receipt::BlockHash>("blockHash"),
            json::Mirror<&R::BlockNumber, &Receipt::BlockNumber>("blockNumber", kOmitEmpty),
            json::Mirror<&R::TransactionIndex, &Receipt::TransactionIndex>("transactionIndex"),
        });
    return record;
  }
};

// Keeps absence: a receipt with no effective gas price, blob gas price or block number gives
// nullopt rather than a zero.
std::optional<hexutil::Big> OptBig(const std::optional<big::Int>& v) {
  return v ? std::optional<hexutil::Big>(*v) : std::nullopt;
}

// Zero becomes absent, so a type-0 receipt writes no "type" key and a receipt that used no blob
// gas writes no "blobGasUsed".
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
  // Data is wrapped in hexutil::Bytes so that it is written as a hex string.
  return Write(LogJSON{Address, Topics, hexutil::Bytes(Data), BlockNumber, TxHash, TxIndex, BlockHash, Index,
                       Removed});
}

Result<void> Log::UnmarshalJSON(std::string_view raw) {
  LogJSON dec;
  // A parse error returns before *this is touched; only TakeOver writes into the log.
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));
  return LogJSON::JsonRecord().TakeOver(dec, *this);
}

std::string Receipt::MarshalJSON() const {
  std::vector<Log> logs;
  logs.reserve(Logs.size());
  // The mirror holds plain logs, so each shared log is copied; the receipt's own logs are neither
  // moved nor changed.
  for (const auto& l : Logs) logs.push_back(*l);
  // Type and BlobGasUsed go through NonZero, and the three big numbers through OptBig, so that the
  // kOmitEmpty keys disappear when zero or absent.
  return Write(ReceiptJSON{NonZero(Type), hexutil::Bytes(PostState), Status, CumulativeGasUsed, Bloom,
                           std::move(logs), TxHash, ContractAddress, GasUsed, OptBig(EffectiveGasPrice),
                           NonZero(BlobGasUsed), OptBig(BlobGasPrice), BlockHash, OptBig(BlockNumber),
                           TransactionIndex});
}

Result<void> Receipt::UnmarshalJSON(std::string_view raw) {
  ReceiptJSON dec;
  RETURN_IF_ERROR(json::Unmarshal(raw, dec));
  // Same two steps as Log::UnmarshalJSON, with the logs arriving through ShareLogs.
  return ReceiptJSON::JsonRecord().TakeOver(dec, *this);
}

}  // namespace quenbar::types
