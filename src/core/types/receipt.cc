/*
 * Encodes and decodes receipts in their legacy and typed forms, fills in the fields derived from a
 * block, and builds the log bloom of a block's receipts. Every decoding path reads the record into
 * receiptRLP and hands it to setFromRLP. setFromRLP moves the gas, bloom and logs across, then
 * interprets the raw status item through setStatus. Encoding goes through encodeRecord, with
 * encodeTyped prefixing the type byte and EncodeRLP also wrapping typed receipts in an RLP string.
 * DeriveFields must be given the block's transactions in the same order as the receipts.
 */
#include "core/types/receipt.h"

#include "core/types/transaction.h"
#include "core/types/transaction_signing.h"
#include "crypto/crypto.h"
#include "params/types/ctypes/configurator.h"
#include "rlp/decode.h"
#include "rlp/encode.h"

namespace quenbar::types {

namespace {

// The record as it is read: the status item stays raw until setStatus.
struct receiptRLP {
  // Kept as raw bytes because the item is either a 32-byte root or a status flag, and only
  // setStatus decides which.
  common::Bytes PostStateOrStatus;
  uint64_t CumulativeGasUsed = 0;
  types::Bloom Bloom;
  std::vector<std::shared_ptr<Log>> Logs;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("PostStateOrStatus", &receiptRLP::PostStateOrStatus),
                       rlp::Field("CumulativeGasUsed", &receiptRLP::CumulativeGasUsed),
                       rlp::Field("Bloom", &receiptRLP::Bloom), rlp::Field("Logs", &receiptRLP::Logs));
  }
};

constexpr uint8_t kStatusSuccessful = 0x01;

Result<void> setStatus(Receipt& r, common::BytesView status) {
  // Three shapes are accepted: the single byte 0x01, the empty string, or 32 bytes of post-state.
  // Anything else, such as a lone 0x00 or 0x02, is an error. A post-state leaves Status as it was.
  if (status.size() == 1 && status[0] == kStatusSuccessful) {
    r.Status = ReceiptStatusSuccessful;
  } else if (status.empty()) {
    r.Status = ReceiptStatusFailed;
  } else if (status.size() == common::HashLength) {
    r.PostState.assign(status.begin(), status.end());
  } else {
    return Unexpected(common::Errorf("invalid receipt status {}", common::Bytes2Hex(status)));
  }
  return {};
}

Result<void> setFromRLP(Receipt& r, receiptRLP& dec) {
  // These are assigned before the status is checked, so a bad status returns with gas, bloom and
  // logs already replaced.
  r.CumulativeGasUsed = dec.CumulativeGasUsed;
  r.Bloom = dec.Bloom;
  r.Logs = std::move(dec.Logs);
  return setStatus(r, dec.PostStateOrStatus);
}

// Fixed estimates of a receipt record and a log record in memory.
constexpr double kReceiptStructSize = sizeof(Receipt);
constexpr double kLogStructSize = sizeof(Log);

}  // namespace

// Never returns an error; the list holds the address, a nested list of topics, and the data.
Result<void> Log::EncodeRLP(rlp::EncoderBuffer& w) const {
  size_t l = w.List();
  w.WriteBytes(Address.View());
  size_t t = w.List();
  for (const auto& topic : Topics) w.WriteBytes(topic.View());
  w.ListEnd(t);
  w.WriteBytes(Data);
  w.ListEnd(l);
  return {};
}

Result<void> Receipt::encodeRecord(rlp::EncoderBuffer& w) const {
  size_t l = w.List();
  // A non-empty PostState takes precedence over Status. Otherwise only ReceiptStatusFailed writes
  // the empty string, and any other status value, say 5, is written as 0x01.
  if (!PostState.empty()) {
    w.WriteBytes(PostState);
  } else if (Status == ReceiptStatusFailed) {
    w.WriteBytes({});
  } else {
    w.WriteBytes(common::BytesView(&kStatusSuccessful, 1));
  }
  w.WriteUint64(CumulativeGasUsed);
  w.WriteBytes(Bloom.View());
  size_t logs = w.List();
  for (const auto& log : Logs) RETURN_IF_ERROR(log->EncodeRLP(w));
  w.ListEnd(logs);
  w.ListEnd(l);
  return {};
}

Result<void> Receipt::encodeTyped(rlp::EncoderBuffer& w) const {
  w.Write(common::BytesView(&Type, 1));
  return encodeRecord(w);
}

Result<void> Receipt::EncodeRLP(rlp::EncoderBuffer& w) const {
  if (Type == 0) return encodeRecord(w);
  // A typed receipt's type byte and record are written by encodeTyped inside writeTypedString,
  // giving the RLP string form.
  return writeTypedString(w, [this](rlp::EncoderBuffer& typed) { return encodeTyped(typed); });
}

Result<common::Bytes> Receipt::MarshalBinary() const {
  rlp::EncoderBuffer w;
  // Produces the consensus form, in which a typed receipt gets its type byte but no enclosing RLP
  // string.
  RETURN_IF_ERROR(Type == 0 ? encodeRecord(w) : encodeTyped(w));
  return w.ToBytes();
}

Result<void> Receipt::decodeTyped(common::BytesView b) {
  // At least the type byte and one record byte are needed, and only types 1 to 3 are accepted.
  // Type is set only after the record decodes.
  if (b.size() <= 1) return Unexpected(errShortTypedReceipt);
  if (b[0] == 0 || b[0] > 3) return Unexpected(ErrTxTypeNotSupported);
  receiptRLP dec;
  RETURN_IF_ERROR(rlp::DecodeBytes(b.subspan(1), dec));
  Type = b[0];
  return setFromRLP(*this, dec);
}

Result<void> Receipt::DecodeRLP(rlp::Stream& s) {
  ASSIGN_OR_RETURN(rlp::KindSize h, s.Kind());
  // A list is a legacy receipt, and a single byte is too short to be a typed one. A string carries
  // the type byte and record, which readTypedBody passes to decodeTyped.
  switch (h.kind) {
    case rlp::Kind::List: {
      receiptRLP dec;
      RETURN_IF_ERROR(s.Decode(dec));
      Type = 0;
      return setFromRLP(*this, dec);
    }
    case rlp::Kind::Byte:
      return Unexpected(errShortTypedReceipt);
    case rlp::Kind::String:
      break;
  }
  return readTypedBody(s, h.size, [this](common::BytesView b) { return decodeTyped(b); });
}

Result<void> Receipt::UnmarshalBinary(common::BytesView b) {
  // A first byte above 0x7f is read as a legacy RLP list, while smaller bytes are taken as a type
  // byte. Empty input falls through to decodeTyped and fails as too short.
  if (!b.empty() && b[0] > 0x7f) {
    receiptRLP dec;
    RETURN_IF_ERROR(rlp::DecodeBytes(b, dec));
    Type = 0;
    return setFromRLP(*this, dec);
  }
  return decodeTyped(b);
}

double Receipt::Size() const noexcept {
  double size = kReceiptStructSize + static_cast<double>(PostState.size());
  // Each log counts its record plus 32 bytes per topic and its data. For example, two logs with
  // three topics and 10 data bytes each add 2 * kLogStructSize + 2 * (96 + 10).
  size += static_cast<double>(Logs.size()) * kLogStructSize;
  for (const auto& log : Logs) {
    size += static_cast<double>(log->Topics.size() * common::HashLength + log->Data.size());
  }
  return size;
}

// Writes the list-hash form through a pooled encoder and appends it to out; any encoding error is
// discarded.
void Receipts::EncodeIndex(int i, common::Bytes& out) const {
  const Receipt& r = *(*this)[static_cast<size_t>(i)];
  detail::PooledEncoder w;
  if (r.Type == 0) {
    (void)r.encodeRecord(*w);
  } else {
    w->Write(common::BytesView(&r.Type, 1));
    // An unknown type has nothing after its type byte.
    if (r.Type <= 3) (void)r.encodeRecord(*w);
  }
  w->AppendToBytes(out);
}

Result<void> Receipts::DeriveFields(const ctypes::ChainConfigurator& config, const common::Hash& blockHash,
                                    uint64_t number, uint64_t time, const big::Int* baseFee,
                                    const big::Int* blobGasPrice, const Transactions& txs) {
  const big::Int blockNumber = number;
  std::shared_ptr<const Signer> signer = MakeSigner(config, blockNumber, time);
  // The count check comes before any receipt is written, so a mismatch leaves every receipt
  // unchanged.
  if (txs.size() != size()) return Unexpected(Error::New("transaction and receipt count mismatch"));

  // logIndex runs across the whole block rather than per receipt, so each log gets its block-wide
  // position.
  unsigned logIndex = 0;
  for (size_t i = 0; i < size(); ++i) {
    Receipt& r = *(*this)[i];
    const Transaction& tx = *txs[i];
    r.Type = tx.Type();
    r.TxHash = tx.Hash();
    r.EffectiveGasPrice = tx.inner().effectiveGasPrice(baseFee);
    if (tx.Type() == BlobTxType) {
      r.BlobGasUsed = tx.BlobGas();
      // Only blob transactions set the blob fields; other receipts keep whatever BlobGasUsed and
      // BlobGasPrice they held.
      r.BlobGasPrice = blobGasPrice ? std::optional<big::Int>(*blobGasPrice) : std::nullopt;
    }
    r.BlockHash = blockHash;
    r.BlockNumber = blockNumber;
    r.TransactionIndex = static_cast<unsigned>(i);

    if (tx.To()) {
      // A call sets the contract address to zero. Only a creation derives one, from the sender and
      // nonce.
      r.ContractAddress = common::Address{};
    } else {
      // A sender that cannot be recovered gives the zero address, as the
      // derivation has no error of its own to report.
      common::Address from = Sender(signer, tx).value_or(common::Address{});
      uint64_t nonce = tx.Nonce();
      if (config.IsEnabled(&ctypes::ChainConfigurator::GetLyra2NonceTransition, &blockNumber)) {
        nonce += 0xffffff;  // the Lyra2 nonce rule shifts creation nonces
      }
      r.ContractAddress = crypto::CreateAddress(from, nonce);
    }

    // Gas per receipt is the step in the running total: cumulative values of 21000 then 50000 give
    // 21000 and 29000.
    r.GasUsed = i == 0 ? r.CumulativeGasUsed : r.CumulativeGasUsed - (*this)[i - 1]->CumulativeGasUsed;

    for (const auto& log : r.Logs) {
      // Logs are shared pointers, so these derived fields become visible to every holder of the
      // same log.
      log->BlockNumber = number;
      log->BlockHash = blockHash;
      log->TxHash = r.TxHash;
      log->TxIndex = static_cast<unsigned>(i);
      log->Index = logIndex++;
    }
  }
  return {};
}

types::Bloom CreateBloom(const Receipts& receipts) {
  types::Bloom bin;
  uint8_t scratch[6];
  // Every log address and topic of every receipt is added to one filter. Receipts without logs
  // leave it all zero.
  for (const auto& r : receipts) {
    for (const auto& log : r->Logs) {
      bin.add(log->Address.View(), scratch);
      for (const auto& topic : log->Topics) bin.add(topic.View(), scratch);
    }
  }
  return bin;
}

}  // namespace quenbar::types
