// The payload interface of the four transaction types and their records.
//
// RLP of each payload (all integers canonical, absent ones as 0x80):
//   legacy  (0) = [nonce, gasPrice, gas, to, value, data, v, r, s]
//   access  (1) = [chainId, nonce, gasPrice, gas, to, value, data, accessList, v, r, s]
//   dynamic (2) = [chainId, nonce, tipCap, feeCap, gas, to, value, data, accessList, v, r, s]
//   blob    (3) = [chainId, nonce, tipCap, feeCap, gas, to, value, data, accessList,
//                  blobFeeCap, blobHashes, v, r, s]
//   blob network form = [blob, [blob...], [commitment...], [proof...]]
//   accessList = [[address, [key...]]...]
// `to` is a 20-byte string or, for a contract creation, the empty string; a
// blob transaction always has a 20-byte recipient.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/access_list.h"
#include "crypto/kzg4844/kzg4844.h"
#include "rlp/encbuffer.h"
#include "rlp/typeinfo.h"
#include "uint256/uint256.h"

namespace quenbar::types {

inline constexpr uint8_t LegacyTxType = 0;
inline constexpr uint8_t AccessListTxType = 1;
inline constexpr uint8_t DynamicFeeTxType = 2;
inline constexpr uint8_t BlobTxType = 3;

// V, R and S as a payload stores them; absent only in a payload built by
// hand and never signed.
struct RawSignature {
  std::optional<big::Int> V, R, S;
};

// One payload per transaction type. A payload is filled by decoding, by the
// JSON reader or by copy, and never changed once a Transaction wraps it.
// Numbers are handed out as new values; an absent one reads as 0.
class TxData {
 public:
  virtual ~TxData() = default;
  [[nodiscard]] virtual const AccessList* accessList() const = 0;  // nullptr for legacy
  [[nodiscard]] virtual big::Int chainID() const = 0;
  [[nodiscard]] virtual std::unique_ptr<TxData> copy() const = 0;
  [[nodiscard]] virtual const common::Bytes& data() const = 0;
  // Reads the payload from its encoding without the type byte.
  [[nodiscard]] virtual Result<void> decode(common::BytesView b) = 0;
  // The price per unit of gas paid in a block with base fee `baseFee`
  // (nullptr: none).
  [[nodiscard]] virtual big::Int effectiveGasPrice(const big::Int* baseFee) const = 0;
  // Appends the payload encoding (without the type byte).
  [[nodiscard]] virtual Result<void> encode(rlp::EncoderBuffer& w) const = 0;
  [[nodiscard]] virtual uint64_t gas() const = 0;
  [[nodiscard]] virtual big::Int gasFeeCap() const = 0;
  [[nodiscard]] virtual big::Int gasPrice() const = 0;
  [[nodiscard]] virtual big::Int gasTipCap() const = 0;
  [[nodiscard]] virtual uint64_t nonce() const = 0;
  [[nodiscard]] virtual RawSignature rawSignatureValues() const = 0;
  virtual void setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                                  const big::Int& s) = 0;
  [[nodiscard]] virtual std::optional<common::Address> to() const = 0;
  [[nodiscard]] virtual uint8_t txType() const = 0;
  [[nodiscard]] virtual big::Int value() const = 0;
  // The payload's own RLP list (the blob payload's canonical list).
  [[nodiscard]] virtual Result<void> encodeList(rlp::EncoderBuffer& w) const = 0;
};

// The accessors that read alike in every payload type `Self`, whose numbers
// are optional big::Int or uint256::Int values.
template <class Self, uint8_t kType>
struct TxPayload : TxData {
  const common::Bytes& data() const final { return self().Data; }
  uint64_t gas() const final { return self().Gas; }
  uint64_t nonce() const final { return self().Nonce; }
  RawSignature rawSignatureValues() const final { return {Opt(self().V), Opt(self().R), Opt(self().S)}; }
  std::optional<common::Address> to() const final { return self().To; }
  uint8_t txType() const final { return kType; }
  big::Int value() const final { return Num(self().Value); }

  // An absent number reads as 0.
  static big::Int Num(const std::optional<big::Int>& v) { return v.value_or(0); }
  static big::Int Num(const std::optional<uint256::Int>& v) { return v ? uint256::ToBig(*v) : big::Int(0); }
  static std::optional<big::Int> Opt(const std::optional<big::Int>& v) { return v; }
  static std::optional<big::Int> Opt(const std::optional<uint256::Int>& v) {
    return v ? std::optional<big::Int>(uint256::ToBig(*v)) : std::nullopt;
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// The chain ID a legacy V encodes: 0 for 27 and 28, else (V - 35) / 2, on
// 64-bit words when V fits (a V below 35 wraps, as the network's rule does).
[[nodiscard]] big::Int deriveChainId(const big::Int& v);

struct LegacyTx final : TxPayload<LegacyTx, LegacyTxType> {
  uint64_t Nonce = 0;
  std::optional<big::Int> GasPrice;
  uint64_t Gas = 0;
  std::optional<common::Address> To;  // absent: contract creation
  std::optional<big::Int> Value;
  common::Bytes Data;
  std::optional<big::Int> V, R, S;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Nonce", &LegacyTx::Nonce), rlp::Field("GasPrice", &LegacyTx::GasPrice),
                       rlp::Field("Gas", &LegacyTx::Gas), rlp::Field("To", &LegacyTx::To, "nil"),
                       rlp::Field("Value", &LegacyTx::Value), rlp::Field("Data", &LegacyTx::Data),
                       rlp::Field("V", &LegacyTx::V), rlp::Field("R", &LegacyTx::R), rlp::Field("S", &LegacyTx::S));
  }

  const AccessList* accessList() const override { return nullptr; }
  big::Int chainID() const override;
  std::unique_ptr<TxData> copy() const override;
  Result<void> decode(common::BytesView) override;
  big::Int effectiveGasPrice(const big::Int*) const override { return GasPrice.value_or(0); }
  Result<void> encode(rlp::EncoderBuffer&) const override;
  big::Int gasFeeCap() const override { return GasPrice.value_or(0); }
  big::Int gasPrice() const override { return GasPrice.value_or(0); }
  big::Int gasTipCap() const override { return GasPrice.value_or(0); }
  void setSignatureValues(const big::Int&, const big::Int& v, const big::Int& r, const big::Int& s) override;
  Result<void> encodeList(rlp::EncoderBuffer& w) const override;
};

struct AccessListTx final : TxPayload<AccessListTx, AccessListTxType> {
  std::optional<big::Int> ChainID;
  uint64_t Nonce = 0;
  std::optional<big::Int> GasPrice;
  uint64_t Gas = 0;
  std::optional<common::Address> To;
  std::optional<big::Int> Value;
  common::Bytes Data;
  types::AccessList AccessList;
  std::optional<big::Int> V, R, S;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("ChainID", &AccessListTx::ChainID), rlp::Field("Nonce", &AccessListTx::Nonce),
                       rlp::Field("GasPrice", &AccessListTx::GasPrice), rlp::Field("Gas", &AccessListTx::Gas),
                       rlp::Field("To", &AccessListTx::To, "nil"), rlp::Field("Value", &AccessListTx::Value),
                       rlp::Field("Data", &AccessListTx::Data), rlp::Field("AccessList", &AccessListTx::AccessList),
                       rlp::Field("V", &AccessListTx::V), rlp::Field("R", &AccessListTx::R),
                       rlp::Field("S", &AccessListTx::S));
  }

  const types::AccessList* accessList() const override { return &AccessList; }
  big::Int chainID() const override { return ChainID.value_or(0); }
  std::unique_ptr<TxData> copy() const override;
  Result<void> decode(common::BytesView) override;
  big::Int effectiveGasPrice(const big::Int*) const override { return GasPrice.value_or(0); }
  Result<void> encode(rlp::EncoderBuffer& w) const override { return encodeList(w); }
  big::Int gasFeeCap() const override { return GasPrice.value_or(0); }
  big::Int gasPrice() const override { return GasPrice.value_or(0); }
  big::Int gasTipCap() const override { return GasPrice.value_or(0); }
  void setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                          const big::Int& s) override;
  Result<void> encodeList(rlp::EncoderBuffer& w) const override;
};

struct DynamicFeeTx final : TxPayload<DynamicFeeTx, DynamicFeeTxType> {
  std::optional<big::Int> ChainID;
  uint64_t Nonce = 0;
  std::optional<big::Int> GasTipCap;  // the most paid to the block producer per unit of gas
  std::optional<big::Int> GasFeeCap;  // the most paid in all per unit of gas
  uint64_t Gas = 0;
  std::optional<common::Address> To;
  std::optional<big::Int> Value;
  common::Bytes Data;
  types::AccessList AccessList;
  std::optional<big::Int> V, R, S;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("ChainID", &DynamicFeeTx::ChainID), rlp::Field("Nonce", &DynamicFeeTx::Nonce),
                       rlp::Field("GasTipCap", &DynamicFeeTx::GasTipCap),
                       rlp::Field("GasFeeCap", &DynamicFeeTx::GasFeeCap), rlp::Field("Gas", &DynamicFeeTx::Gas),
                       rlp::Field("To", &DynamicFeeTx::To, "nil"), rlp::Field("Value", &DynamicFeeTx::Value),
                       rlp::Field("Data", &DynamicFeeTx::Data), rlp::Field("AccessList", &DynamicFeeTx::AccessList),
                       rlp::Field("V", &DynamicFeeTx::V), rlp::Field("R", &DynamicFeeTx::R),
                       rlp::Field("S", &DynamicFeeTx::S));
  }

  const types::AccessList* accessList() const override { return &AccessList; }
  big::Int chainID() const override { return ChainID.value_or(0); }
  std::unique_ptr<TxData> copy() const override;
  Result<void> decode(common::BytesView) override;
  big::Int effectiveGasPrice(const big::Int* baseFee) const override;
  Result<void> encode(rlp::EncoderBuffer& w) const override { return encodeList(w); }
  big::Int gasFeeCap() const override { return GasFeeCap.value_or(0); }
  big::Int gasPrice() const override { return GasFeeCap.value_or(0); }
  big::Int gasTipCap() const override { return GasTipCap.value_or(0); }
  void setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                          const big::Int& s) override;
  Result<void> encodeList(rlp::EncoderBuffer& w) const override;
};

// The blobs, commitments and proofs that travel beside a blob transaction on
// the network; one commitment and one proof per blob when well formed (not
// checked here).
struct BlobTxSidecar {
  std::vector<kzg4844::Blob> Blobs;
  std::vector<kzg4844::Commitment> Commitments;
  std::vector<kzg4844::Proof> Proofs;

  // The versioned hashes of the commitments, in order.
  [[nodiscard]] std::vector<common::Hash> BlobHashes() const;
  // The byte length of the three lists in the network form, from the counts.
  [[nodiscard]] uint64_t encodedSize() const noexcept;
};

struct BlobTx final : TxPayload<BlobTx, BlobTxType> {
  std::optional<uint256::Int> ChainID;
  uint64_t Nonce = 0;
  std::optional<uint256::Int> GasTipCap;
  std::optional<uint256::Int> GasFeeCap;
  uint64_t Gas = 0;
  common::Address To;  // a blob transaction cannot create a contract
  std::optional<uint256::Int> Value;
  common::Bytes Data;
  types::AccessList AccessList;
  std::optional<uint256::Int> BlobFeeCap;  // the most paid per unit of blob gas
  std::vector<common::Hash> BlobHashes;
  std::shared_ptr<const BlobTxSidecar> Sidecar;  // network form only; never hashed
  std::optional<uint256::Int> V, R, S;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("ChainID", &BlobTx::ChainID), rlp::Field("Nonce", &BlobTx::Nonce),
                       rlp::Field("GasTipCap", &BlobTx::GasTipCap), rlp::Field("GasFeeCap", &BlobTx::GasFeeCap),
                       rlp::Field("Gas", &BlobTx::Gas), rlp::Field("To", &BlobTx::To),
                       rlp::Field("Value", &BlobTx::Value), rlp::Field("Data", &BlobTx::Data),
                       rlp::Field("AccessList", &BlobTx::AccessList), rlp::Field("BlobFeeCap", &BlobTx::BlobFeeCap),
                       rlp::Field("BlobHashes", &BlobTx::BlobHashes), rlp::Field("Sidecar", &BlobTx::Sidecar, "-"),
                       rlp::Field("V", &BlobTx::V), rlp::Field("R", &BlobTx::R), rlp::Field("S", &BlobTx::S));
  }

  const types::AccessList* accessList() const override { return &AccessList; }
  big::Int chainID() const override { return Num(ChainID); }
  std::unique_ptr<TxData> copy() const override;
  Result<void> decode(common::BytesView) override;
  big::Int effectiveGasPrice(const big::Int* baseFee) const override;
  Result<void> encode(rlp::EncoderBuffer& w) const override;
  big::Int gasFeeCap() const override { return Num(GasFeeCap); }
  big::Int gasPrice() const override { return Num(GasFeeCap); }
  big::Int gasTipCap() const override { return Num(GasTipCap); }
  void setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                          const big::Int& s) override;
  Result<void> encodeList(rlp::EncoderBuffer& w) const override;

  // The same payload without sidecar.
  [[nodiscard]] std::unique_ptr<BlobTx> withoutSidecar() const;
  // 131072 blob gas per blob hash.
  [[nodiscard]] uint64_t blobGas() const noexcept;
};

}  // namespace quenbar::types
