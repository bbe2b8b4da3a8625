// The transaction envelope (EIP-2718): one payload of the four types, the
// time it was decoded, and three caches (hash, size, sender).
//
//   binary form = legacy list | type byte || payload encoding
//   RLP form    = legacy list | RLP string holding the binary form
// An RLP list starts at 0xc0 or above, a type byte is at most 0x7f, so the
// first byte tells the forms apart. A blob payload with a sidecar encodes
// in its network form; its hash is always the one of the canonical list.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/hashes.h"
#include "core/types/tx_data.h"
#include "rlp/encbuffer.h"
#include "rlp/stream.h"

namespace quenbar::types {

inline constexpr ErrorKind ErrTxTypeNotSupported{"transaction type not supported"};
inline constexpr ErrorKind errShortTypedTx{"typed transaction too short"};
inline constexpr ErrorKind ErrInvalidSig{"invalid transaction v, r, s values"};
inline constexpr ErrorKind ErrUnexpectedProtection{"transaction type does not supported EIP-155 protected signatures"};
inline constexpr ErrorKind ErrGasFeeCapTooLow{"fee cap less than base fee"};
inline constexpr ErrorKind ErrInvalidChainId{"invalid chain id for signer"};

class Transaction;

// The R, S and V values a signature gives for a transaction; a signer of
// our own always fills all three.
struct SignatureValuesT {
  std::optional<big::Int> R, S, V;
};

// One family of signature rules. Signers hold no mutable state and are
// shared between threads.
class Signer {
 public:
  virtual ~Signer() = default;
  // The signer's chain ID, or nullptr for the signers without one.
  [[nodiscard]] virtual const big::Int* ChainID() const = 0;
  // A test of kind and chain ID, not of behaviour.
  [[nodiscard]] virtual bool Equal(const Signer& other) const = 0;
  // The hash the sender signs.
  [[nodiscard]] virtual common::Hash Hash(const Transaction& tx) const = 0;
  // Recovers the sender.
  [[nodiscard]] virtual Result<common::Address> Sender(const Transaction& tx) const = 0;
  // The values a 65-byte signature (R || S || recovery id) gives for tx.
  [[nodiscard]] virtual Result<SignatureValuesT> SignatureValues(const Transaction& tx,
                                                                 common::BytesView sig) const = 0;
};

// The sender cache record: the signer used and the sender it recovered.
struct sigCache {
  std::shared_ptr<const Signer> signer;
  common::Address from;
};

// Held by std::shared_ptr wherever WithoutBlobTxSidecar is called.
class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A transaction without payload, to decode into. Only decoding (and the
  // JSON reader) may follow; any other use stops the process.
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Encodings. A failed decode leaves the transaction as it was.
  [[nodiscard]] Result<void> EncodeRLP(rlp::EncoderBuffer& w) const;
  [[nodiscard]] Result<void> DecodeRLP(rlp::Stream& s);
  [[nodiscard]] Result<common::Bytes> MarshalBinary() const;
  [[nodiscard]] Result<void> UnmarshalBinary(common::BytesView b);
  // JSON: one flat object for every type (see transaction_json.cc).
  [[nodiscard]] std::string MarshalJSON() const;
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view text);

  // Keccak-256 of the binary form (of the canonical list for a blob
  // transaction), computed once.
  [[nodiscard]] common::Hash Hash() const;
  // The encoded size: for a decoded transaction the length of the form it
  // came in, else computed from the payload; computed once.
  [[nodiscard]] uint64_t Size() const;
  [[nodiscard]] TimePoint Time() const noexcept { return time_; }
  void SetTime(TimePoint t) noexcept { time_ = t; }

  // A copy of the payload with the signature applied; the copy's caches
  // start empty. Fails with the signer's error, or ErrInvalidSig when the
  // signer yields no R, S or V.
  [[nodiscard]] Result<std::shared_ptr<Transaction>> WithSignature(const Signer& signer,
                                                                   common::BytesView sig) const;
  // This transaction for a non-blob payload; else a transaction without
  // sidecar that keeps the hash and sender caches.
  [[nodiscard]] std::shared_ptr<const Transaction> WithoutBlobTxSidecar() const;
  // Whether a legacy V carries a chain ID (EIP-155); true for typed ones.
  [[nodiscard]] bool Protected() const;

  // Accessors. Numbers are new values; an absent one reads as 0.
  [[nodiscard]] uint8_t Type() const { return inner().txType(); }
  [[nodiscard]] big::Int ChainId() const { return inner().chainID(); }
  [[nodiscard]] const common::Bytes& Data() const { return inner().data(); }
  [[nodiscard]] const types::AccessList* AccessList() const { return inner().accessList(); }
  [[nodiscard]] uint64_t Gas() const { return inner().gas(); }
  [[nodiscard]] big::Int GasPrice() const { return inner().gasPrice(); }
  [[nodiscard]] big::Int GasTipCap() const { return inner().gasTipCap(); }
  [[nodiscard]] big::Int GasFeeCap() const { return inner().gasFeeCap(); }
  [[nodiscard]] big::Int Value() const { return inner().value(); }
  [[nodiscard]] uint64_t Nonce() const { return inner().nonce(); }
  [[nodiscard]] std::optional<common::Address> To() const { return inner().to(); }
  [[nodiscard]] RawSignature RawSignatureValues() const { return inner().rawSignatureValues(); }
  // Blob fields: 0, absent or empty for the other types.
  [[nodiscard]] uint64_t BlobGas() const;
  [[nodiscard]] std::optional<big::Int> BlobGasFeeCap() const;
  [[nodiscard]] const std::vector<common::Hash>* BlobHashes() const;
  [[nodiscard]] const types::BlobTxSidecar* BlobTxSidecar() const;

  // GasPrice * Gas (+ BlobGasFeeCap * BlobGas) + Value: the most the
  // transaction can be charged.
  [[nodiscard]] big::Int Cost() const;
  [[nodiscard]] int GasFeeCapCmp(const Transaction& o) const;
  [[nodiscard]] int GasFeeCapIntCmp(const big::Int& x) const;
  [[nodiscard]] int GasTipCapCmp(const Transaction& o) const;
  [[nodiscard]] int GasTipCapIntCmp(const big::Int& x) const;
  // An absent blob fee cap compares as 0.
  [[nodiscard]] int BlobGasFeeCapCmp(const Transaction& o) const;
  [[nodiscard]] int BlobGasFeeCapIntCmp(const big::Int& x) const;
  // min(GasTipCap, GasFeeCap - baseFee); with ErrGasFeeCapTooLow (and the
  // negative value) when the fee cap is below the base fee.
  struct Tip {
    big::Int value;
    std::optional<Error> err;
  };
  [[nodiscard]] Tip EffectiveGasTip(const big::Int* baseFee) const;
  [[nodiscard]] big::Int EffectiveGasTipValue(const big::Int* baseFee) const;
  [[nodiscard]] int EffectiveGasTipCmp(const Transaction& o, const big::Int* baseFee) const;
  [[nodiscard]] int EffectiveGasTipIntCmp(const big::Int& x, const big::Int* baseFee) const;

  // The payload; stops the process for a transaction never filled.
  [[nodiscard]] const TxData& inner() const;

  // Installs a payload and stamps the time; a size above 0 is cached.
  void setDecoded(std::shared_ptr<const TxData> inner, uint64_t size);
  // Type byte and payload encoding.
  [[nodiscard]] Result<void> encodeTyped(rlp::EncoderBuffer& w) const;

 private:
  friend Result<common::Address> Sender(const std::shared_ptr<const Signer>& signer, const Transaction& tx);

  std::shared_ptr<const TxData> inner_;
  TimePoint time_{};
  // The caches are read and replaced as a whole; racing threads store equal
  // values and the last store wins.
  mutable std::atomic<std::shared_ptr<const common::Hash>> hash_;
  mutable std::atomic<uint64_t> size_{0};  // 0: not known (no encoding is empty)
  mutable std::atomic<std::shared_ptr<const sigCache>> from_;
};

// A payload decoded from a typed binary form (type byte first).
[[nodiscard]] Result<std::unique_ptr<TxData>> decodeTyped(common::BytesView b);

// Whether a legacy V carries a chain ID: any V wider than 8 bits, and every
// other V but 27, 28, 0 and 1.
[[nodiscard]] bool isProtectedV(const big::Int& v);
// The check the JSON reader applies to a signature; `maybeProtected` allows
// an EIP-155 V (legacy transactions only).
[[nodiscard]] Result<void> sanityCheckSignature(const big::Int& v, const big::Int& r, const big::Int& s,
                                                bool maybeProtected);

// The ordered transactions of a block; they hash into its transaction root.
class Transactions : public std::vector<std::shared_ptr<Transaction>>, public DerivableList {
 public:
  using std::vector<std::shared_ptr<Transaction>>::vector;
  [[nodiscard]] int Len() const override { return static_cast<int>(size()); }
  // The binary form of element i (a typed one without an RLP string header).
  void EncodeIndex(int i, common::Bytes& out) const override;
};

// The sender of tx. A record cached by a signer that calls the given one
// Equal answers at once; otherwise the signer recovers the sender and, on
// success, the record is replaced. Errors are never cached.
[[nodiscard]] Result<common::Address> Sender(const std::shared_ptr<const Signer>& signer, const Transaction& tx);

// Counts the bytes written to it and keeps none (a byte sink for rlp::Encode).
struct writeCounter {
  uint64_t n = 0;
  void Write(common::BytesView b) noexcept { n += b.size(); }
};

}  // namespace quenbar::types
