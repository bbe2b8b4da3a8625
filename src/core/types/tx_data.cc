#include "core/types/tx_data.h"

#include "crypto/digests.h"
#include "params/vars/vars.h"
#include "rlp/decode.h"
#include "rlp/encode.h"
#include "rlp/raw.h"

namespace quenbar::types {

namespace {

// The blob network form as it is read: the canonical list and the three
// sidecar lists.
struct blobTxWithBlobs {
  BlobTx Tx;
  std::vector<kzg4844::Blob> Blobs;
  std::vector<kzg4844::Commitment> Commitments;
  std::vector<kzg4844::Proof> Proofs;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("BlobTx", &blobTxWithBlobs::Tx), rlp::Field("Blobs", &blobTxWithBlobs::Blobs),
                       rlp::Field("Commitments", &blobTxWithBlobs::Commitments),
                       rlp::Field("Proofs", &blobTxWithBlobs::Proofs));
  }
};

// A copy of `p` in which each of the listed numbers that was absent reads
// 0: a copy never has an absent number.
template <class P, class... N>
std::unique_ptr<P> CopyPresent(const P& p, std::optional<N> P::*... numbers) {
  auto c = std::make_unique<P>(p);
  ((c.get()->*numbers = p.*numbers ? p.*numbers : std::optional<N>(N(0))), ...);
  return c;
}

// min(feeCap, baseFee + tipCap), or feeCap without a base fee.
big::Int DynamicPrice(const big::Int& feeCap, const big::Int& tipCap, const big::Int* baseFee) {
  if (baseFee == nullptr) return feeCap;
  big::Int d = feeCap - *baseFee;
  if (d > tipCap) d = tipCap;
  return d + *baseFee;
}

}  // namespace

big::Int deriveChainId(const big::Int& v) {
  if (big::IsUint64(v)) {
    uint64_t u = big::Uint64(v);
    if (u == 27 || u == 28) return 0;
    return (u - 35) / 2;  // wraps for u < 35, as the network's own rule does
  }
  return (v - 35) / 2;
}

size_t StorageKeys(const AccessList& al) noexcept {
  size_t n = 0;
  for (const auto& t : al) n += t.StorageKeys.size();
  return n;
}

// Legacy payloads travel as plain lists; the envelope never asks them for a
// typed encoding.
Result<void> LegacyTx::encode(rlp::EncoderBuffer&) const { common::Fatal("encode called on LegacyTx"); }
Result<void> LegacyTx::decode(common::BytesView) { common::Fatal("decode called on LegacyTx)"); }
Result<void> LegacyTx::encodeList(rlp::EncoderBuffer& w) const { return rlp::Encode(w, *this); }

// A V absent from a payload built by hand counts as 0, whose chain ID wraps
// like any V below 35.
big::Int LegacyTx::chainID() const { return deriveChainId(V.value_or(0)); }

std::unique_ptr<TxData> LegacyTx::copy() const {
  return CopyPresent(*this, &LegacyTx::GasPrice, &LegacyTx::Value, &LegacyTx::V, &LegacyTx::R, &LegacyTx::S);
}

void LegacyTx::setSignatureValues(const big::Int&, const big::Int& v, const big::Int& r, const big::Int& s) {
  V = v;
  R = r;
  S = s;
}

Result<void> AccessListTx::decode(common::BytesView b) { return rlp::DecodeBytes(b, *this); }
Result<void> AccessListTx::encodeList(rlp::EncoderBuffer& w) const { return rlp::Encode(w, *this); }

std::unique_ptr<TxData> AccessListTx::copy() const {
  return CopyPresent(*this, &AccessListTx::ChainID, &AccessListTx::GasPrice, &AccessListTx::Value, &AccessListTx::V,
                     &AccessListTx::R, &AccessListTx::S);
}

void AccessListTx::setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                                      const big::Int& s) {
  ChainID = chainID;
  V = v;
  R = r;
  S = s;
}

Result<void> DynamicFeeTx::decode(common::BytesView b) { return rlp::DecodeBytes(b, *this); }
Result<void> DynamicFeeTx::encodeList(rlp::EncoderBuffer& w) const { return rlp::Encode(w, *this); }

big::Int DynamicFeeTx::effectiveGasPrice(const big::Int* baseFee) const {
  return DynamicPrice(GasFeeCap.value_or(0), GasTipCap.value_or(0), baseFee);
}

std::unique_ptr<TxData> DynamicFeeTx::copy() const {
  return CopyPresent(*this, &DynamicFeeTx::ChainID, &DynamicFeeTx::GasTipCap, &DynamicFeeTx::GasFeeCap,
                     &DynamicFeeTx::Value, &DynamicFeeTx::V, &DynamicFeeTx::R, &DynamicFeeTx::S);
}

void DynamicFeeTx::setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                                      const big::Int& s) {
  ChainID = chainID;
  V = v;
  R = r;
  S = s;
}

std::vector<common::Hash> BlobTxSidecar::BlobHashes() const {
  crypto::SHA256 hasher;
  std::vector<common::Hash> out;
  out.reserve(Commitments.size());
  for (const auto& c : Commitments) out.push_back(kzg4844::CalcBlobHashV1(hasher, c));
  return out;
}

uint64_t BlobTxSidecar::encodedSize() const noexcept {
  // Each blob is a string with a 4-byte header, each commitment and proof
  // one with a 1-byte header.
  uint64_t blobs = (kzg4844::BlobSize + 4) * Blobs.size();
  uint64_t commitments = (kzg4844::CommitmentSize + 1) * Commitments.size();
  uint64_t proofs = (kzg4844::ProofSize + 1) * Proofs.size();
  return rlp::ListSize(blobs) + rlp::ListSize(commitments) + rlp::ListSize(proofs);
}

Result<void> BlobTx::encodeList(rlp::EncoderBuffer& w) const { return rlp::Encode(w, *this); }

Result<void> BlobTx::encode(rlp::EncoderBuffer& w) const {
  if (!Sidecar) return encodeList(w);
  // The network form writes the sidecar's lists in place.
  size_t outer = w.List();
  RETURN_IF_ERROR(encodeList(w));
  size_t l = w.List();
  for (const auto& b : Sidecar->Blobs) w.WriteBytes(b.View());
  w.ListEnd(l);
  l = w.List();
  for (const auto& c : Sidecar->Commitments) w.WriteBytes(c.View());
  w.ListEnd(l);
  l = w.List();
  for (const auto& p : Sidecar->Proofs) w.WriteBytes(p.View());
  w.ListEnd(l);
  w.ListEnd(outer);
  return {};
}

Result<void> BlobTx::decode(common::BytesView b) {
  ASSIGN_OR_RETURN(rlp::SplitContent outer, rlp::SplitList(b));
  ASSIGN_OR_RETURN(rlp::SplitValue first, rlp::Split(outer.content));
  if (first.kind != rlp::Kind::List) return rlp::DecodeBytes(b, *this);
  // The network form: the canonical list is its first element.
  blobTxWithBlobs inner;
  RETURN_IF_ERROR(rlp::DecodeBytes(b, inner));
  *this = std::move(inner.Tx);
  Sidecar = std::make_shared<const BlobTxSidecar>(
      BlobTxSidecar{std::move(inner.Blobs), std::move(inner.Commitments), std::move(inner.Proofs)});
  return {};
}

big::Int BlobTx::effectiveGasPrice(const big::Int* baseFee) const {
  return DynamicPrice(Num(GasFeeCap), Num(GasTipCap), baseFee);
}

void BlobTx::setSignatureValues(const big::Int& chainID, const big::Int& v, const big::Int& r,
                                const big::Int& s) {
  ChainID = uint256::WrapBig(chainID);
  V = uint256::WrapBig(v);
  R = uint256::WrapBig(r);
  S = uint256::WrapBig(s);
}

std::unique_ptr<TxData> BlobTx::copy() const {
  auto c = CopyPresent(*this, &BlobTx::ChainID, &BlobTx::GasTipCap, &BlobTx::GasFeeCap, &BlobTx::Value,
                       &BlobTx::BlobFeeCap, &BlobTx::V, &BlobTx::R, &BlobTx::S);
  // The copy owns a sidecar of its own.
  if (Sidecar) c->Sidecar = std::make_shared<const BlobTxSidecar>(*Sidecar);
  return c;
}

std::unique_ptr<BlobTx> BlobTx::withoutSidecar() const {
  auto c = std::make_unique<BlobTx>(*this);
  c->Sidecar.reset();
  return c;
}

uint64_t BlobTx::blobGas() const noexcept { return vars::BlobTxBlobGasPerBlob * BlobHashes.size(); }

}  // namespace quenbar::types
