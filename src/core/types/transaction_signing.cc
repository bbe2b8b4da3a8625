/*
 * Computes each fork's signing hash of a transaction and recovers its sender from the stored
 * signature, or turns a raw 65-byte signature into the V, R and S a payload stores. Hashes are RLP
 * lists written into a pooled encoder; typed ones are hashed with their type byte in front. Each
 * signer's Sender checks the type and the chain and brings V to 27 or 28. It then hands off to
 * recoverPlain, which validates the values, recovers the public key and keeps the last 20 bytes of
 * its Keccak hash. MakeSigner picks the signer class for a block from the chain configuration.
 */
#include "core/types/transaction_signing.h"

#include <typeinfo>

#include "crypto/crypto.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/signature.h"
#include "params/types/ctypes/configurator.h"
#include "rlp/encode.h"

namespace quenbar::types {

namespace {

// 32 bytes of R, 32 bytes of S and one recovery byte.
constexpr size_t kSignatureLength = 65;

// An absent recipient is written as an empty byte string, which keeps the field in its place in
// the list.
void WriteTo(rlp::EncoderBuffer& w, const std::optional<common::Address>& to) {
  if (to) {
    w.WriteBytes(to->View());
  } else {
    w.WriteBytes({});
  }
}

// The fields every signing hash starts with or shares, in their orders.
void WriteLegacyFields(rlp::EncoderBuffer& w, const Transaction& tx) {
  w.WriteUint64(tx.Nonce());
  w.WriteBigInt(tx.GasPrice());
  w.WriteUint64(tx.Gas());
  WriteTo(w, tx.To());
  w.WriteBigInt(tx.Value());
  w.WriteBytes(tx.Data());
}

// An absent access list is encoded as an empty one, and the encode result is discarded.
void WriteAccessList(rlp::EncoderBuffer& w, const Transaction& tx) {
  static const AccessList kNone;
  const AccessList* al = tx.AccessList();
  (void)rlp::Encode(w, al ? *al : kNone);
}

// Shared by the dynamic-fee and blob hashes. The chain ID passed in is the signer's own, not the
// transaction's.
void WriteDynamicFields(rlp::EncoderBuffer& w, const Transaction& tx, const big::Int& chainId) {
  w.WriteBigInt(chainId);
  w.WriteUint64(tx.Nonce());
  w.WriteBigInt(tx.GasTipCap());
  w.WriteBigInt(tx.GasFeeCap());
  w.WriteUint64(tx.Gas());
  WriteTo(w, tx.To());
  w.WriteBigInt(tx.Value());
  w.WriteBytes(tx.Data());
  WriteAccessList(w, tx);
}

// Compares the dynamic types, so an eip1559Signer never equals an eip2930Signer, even on the same
// chain.
bool SameKind(const Signer& a, const Signer& b) { return typeid(a) == typeid(b); }

// V, R and S of a transaction that was signed; an unsigned one has none to
// recover from.
Result<DecodedSignature> Signed(const Transaction& tx) {
  RawSignature raw = tx.RawSignatureValues();
  // If any of the three is missing, the result is ErrInvalidSig before any recovery is tried.
  if (!raw.V || !raw.R || !raw.S) return Unexpected(ErrInvalidSig);
  return DecodedSignature{std::move(*raw.R), std::move(*raw.S), std::move(*raw.V)};
}

// Both IDs are printed in decimal, e.g. "have 5 want 1".
Error ChainMismatch(const big::Int& have, const big::Int& want) {
  return common::Wrapf(ErrInvalidChainId, "{}: have {} want {}", ErrInvalidChainId.Message(), big::ToDecimal(have),
                       big::ToDecimal(want));
}

}  // namespace

Result<DecodedSignature> decodeSignature(common::BytesView sig) {
  if (sig.size() != kSignatureLength) {
    return Unexpected(common::Errorf("wrong size for signature: got {}, want {}", sig.size(), kSignatureLength));
  }
  // V is the recovery byte plus 27, so a last byte of 1 gives 28. EIP155 and the typed signers
  // then rewrite V.
  return DecodedSignature{big::FromBytes(sig.subspan(0, 32)), big::FromBytes(sig.subspan(32, 32)),
                          big::Int(sig[64]) + 27};
}

Result<common::Address> recoverPlain(const common::Hash& sighash, const big::Int& R, const big::Int& S,
                                     const big::Int& Vb, bool homestead) {
  // A V needing more than 8 bits cannot come from a recovery byte and is refused before the
  // subtraction.
  if (big::BitLen(Vb) > 8) return Unexpected(ErrInvalidSig);
  auto v = static_cast<uint8_t>(big::Uint64(Vb) - 27);
  if (!crypto::ValidateSignatureValues(v, R, S, homestead)) return Unexpected(ErrInvalidSig);
  uint8_t sig[kSignatureLength] = {};
  // Both fit: the check above bounds them by the group order.
  (void)big::FillBytes(R, std::span<uint8_t>(sig, 32));
  (void)big::FillBytes(S, std::span<uint8_t>(sig + 32, 32));
  sig[64] = v;
  ASSIGN_OR_RETURN(common::Bytes pub, secp256k1::RecoverPubkey(sighash.View(), sig));
  // The recovered key must be uncompressed, marked by a leading 0x04. The address is the last 20
  // of the 32 hash bytes taken over the 64 key bytes that follow.
  if (pub.empty() || pub[0] != 0x04) return Unexpected(common::Error::New("invalid public key"));
  common::Hash h = crypto::Keccak256Hash(common::BytesView(pub).subspan(1));
  common::Address addr;
  addr.SetBytes(h.View().subspan(12));
  return addr;
}

// Frontier and Homestead.

bool FrontierSigner::Equal(const Signer& other) const { return SameKind(*this, other); }

common::Hash FrontierSigner::Hash(const Transaction& tx) const {
  detail::PooledEncoder w;
  size_t l = w->List();
  WriteLegacyFields(*w, tx);
  w->ListEnd(l);
  return w.Hash();
}

Result<common::Address> FrontierSigner::Sender(const Transaction& tx) const {
  // Legacy transactions only; recovery runs without the low-s rule.
  if (tx.Type() != LegacyTxType) return Unexpected(ErrTxTypeNotSupported);
  ASSIGN_OR_RETURN(DecodedSignature s, Signed(tx));
  return recoverPlain(Hash(tx), s.R, s.S, s.V, false);
}

Result<SignatureValuesT> FrontierSigner::SignatureValues(const Transaction& tx, common::BytesView sig) const {
  if (tx.Type() != LegacyTxType) return Unexpected(ErrTxTypeNotSupported);
  ASSIGN_OR_RETURN(DecodedSignature s, decodeSignature(sig));
  return SignatureValuesT{std::move(s.R), std::move(s.S), std::move(s.V)};
}

Result<common::Address> HomesteadSigner::Sender(const Transaction& tx) const {
  if (tx.Type() != LegacyTxType) return Unexpected(ErrTxTypeNotSupported);
  ASSIGN_OR_RETURN(DecodedSignature s, Signed(tx));
  return recoverPlain(Hash(tx), s.R, s.S, s.V, true);
}

// EIP-155.

EIP155Signer::EIP155Signer(const big::Int* chainId)
    : chainId_(chainId ? *chainId : big::Int(0)), chainIdMul_(chainId_ * 2) {}

bool EIP155Signer::Equal(const Signer& other) const {
  return SameKind(*this, other) && static_cast<const EIP155Signer&>(other).chainId_ == chainId_;
}

// The chain ID and two zeros are hashed even for an unprotected transaction. Sender hands such a
// transaction to Homestead, whose hash leaves them out.
common::Hash EIP155Signer::Hash(const Transaction& tx) const {
  detail::PooledEncoder w;
  size_t l = w->List();
  WriteLegacyFields(*w, tx);
  w->WriteBigInt(chainId_);
  w->WriteUint64(0);
  w->WriteUint64(0);
  w->ListEnd(l);
  return w.Hash();
}

Result<void> EIP155Signer::checkChain(const Transaction& tx) const {
  big::Int have = tx.ChainId();
  if (have != chainId_) return Unexpected(ChainMismatch(have, chainId_));
  return {};
}

Result<void> EIP155Signer::checkPayloadChain(const big::Int& chain) const {
  // A chain of 0 passes, so a payload without a chain ID can be signed under any signer.
  if (chain != 0 && chain != chainId_) return Unexpected(ChainMismatch(chain, chainId_));
  return {};
}

Result<common::Address> EIP155Signer::Sender(const Transaction& tx) const {
  if (tx.Type() != LegacyTxType) return Unexpected(ErrTxTypeNotSupported);
  if (!tx.Protected()) return HomesteadSigner{}.Sender(tx);
  RETURN_IF_ERROR(checkChain(tx));
  ASSIGN_OR_RETURN(DecodedSignature s, Signed(tx));
  // Undoes V = recid + 35 + 2 * chainId. On chain 1, a V of 37 gives 37 - 2 - 8 = 27.
  big::Int v = s.V - chainIdMul_ - 8;
  return recoverPlain(Hash(tx), s.R, s.S, v, true);
}

Result<SignatureValuesT> EIP155Signer::SignatureValues(const Transaction& tx, common::BytesView sig) const {
  if (tx.Type() != LegacyTxType) return Unexpected(ErrTxTypeNotSupported);
  ASSIGN_OR_RETURN(DecodedSignature s, decodeSignature(sig));
  // On chain 1, a recovery byte of 1 becomes 1 + 35 + 2 = 38. With chain ID 0, V stays at recovery
  // byte + 27.
  if (chainId_ != 0) s.V = big::Int(sig[64]) + 35 + chainIdMul_;
  return SignatureValuesT{std::move(s.R), std::move(s.S), std::move(s.V)};
}

Result<common::Address> EIP155Signer::typedSender(const Transaction& tx) const {
  // The signature is checked before the chain here, so an unsigned typed transaction reports
  // ErrInvalidSig even when it is on the wrong chain.
  ASSIGN_OR_RETURN(DecodedSignature s, Signed(tx));
  RETURN_IF_ERROR(checkChain(tx));
  // Typed transactions store the bare recovery id.
  return recoverPlain(Hash(tx), s.R, s.S, s.V + 27, true);
}

Result<SignatureValuesT> EIP155Signer::typedSignatureValues(const big::Int& chain, common::BytesView sig) const {
  RETURN_IF_ERROR(checkPayloadChain(chain));
  ASSIGN_OR_RETURN(DecodedSignature s, decodeSignature(sig));
  // V is the bare recovery byte, not the byte plus 27 that decodeSignature gives.
  return SignatureValuesT{std::move(s.R), std::move(s.S), big::Int(sig[64])};
}

// EIP-2930.

common::Hash eip2930Signer::Hash(const Transaction& tx) const {
  switch (tx.Type()) {
    case LegacyTxType:
      return EIP155Signer::Hash(tx);
    case AccessListTxType: {
      detail::PooledEncoder w;
      size_t l = w->List();
      w->WriteBigInt(chainId_);
      WriteLegacyFields(*w, tx);
      WriteAccessList(*w, tx);
      w->ListEnd(l);
      return w.Hash(AccessListTxType);
    }
    default:
      // Other types have no signing hash under this signer.
      return common::Hash{};
  }
}

Result<common::Address> eip2930Signer::Sender(const Transaction& tx) const {
  switch (tx.Type()) {
    case LegacyTxType:
      return EIP155Signer::Sender(tx);
    case AccessListTxType:
      return typedSender(tx);
    default:
      return Unexpected(ErrTxTypeNotSupported);
  }
}

Result<SignatureValuesT> eip2930Signer::SignatureValues(const Transaction& tx, common::BytesView sig) const {
  switch (tx.Type()) {
    case LegacyTxType:
      return EIP155Signer::SignatureValues(tx, sig);
    case AccessListTxType:
      // The chain ID comes from the transaction, so checkPayloadChain compares it with the
      // signer's own.
      return typedSignatureValues(tx.ChainId(), sig);
    default:
      return Unexpected(ErrTxTypeNotSupported);
  }
}

// EIP-1559.

common::Hash eip1559Signer::Hash(const Transaction& tx) const {
  // Each signer handles only its own type and defers the others up the chain, so legacy and
  // access-list transactions reach the eip2930 and EIP155 hashes.
  if (tx.Type() != DynamicFeeTxType) return eip2930Signer::Hash(tx);
  detail::PooledEncoder w;
  size_t l = w->List();
  WriteDynamicFields(*w, tx, chainId_);
  w->ListEnd(l);
  return w.Hash(DynamicFeeTxType);
}

Result<common::Address> eip1559Signer::Sender(const Transaction& tx) const {
  if (tx.Type() != DynamicFeeTxType) return eip2930Signer::Sender(tx);
  return typedSender(tx);
}

Result<SignatureValuesT> eip1559Signer::SignatureValues(const Transaction& tx, common::BytesView sig) const {
  if (tx.Type() != DynamicFeeTxType) return eip2930Signer::SignatureValues(tx, sig);
  return typedSignatureValues(tx.ChainId(), sig);
}

// EIP-4844.

common::Hash eip4844Signer::Hash(const Transaction& tx) const {
  if (tx.Type() != BlobTxType) return eip1559Signer::Hash(tx);
  detail::PooledEncoder w;
  size_t l = w->List();
  WriteDynamicFields(*w, tx, chainId_);
  // An absent blob fee cap is hashed as 0.
  w->WriteBigInt(tx.BlobGasFeeCap().value_or(0));
  (void)rlp::Encode(*w, *tx.BlobHashes());
  w->ListEnd(l);
  return w.Hash(BlobTxType);
}

Result<common::Address> eip4844Signer::Sender(const Transaction& tx) const {
  if (tx.Type() != BlobTxType) return eip1559Signer::Sender(tx);
  return typedSender(tx);
}

Result<SignatureValuesT> eip4844Signer::SignatureValues(const Transaction& tx, common::BytesView sig) const {
  if (tx.Type() != BlobTxType) return eip1559Signer::SignatureValues(tx, sig);
  return typedSignatureValues(tx.ChainId(), sig);
}

std::shared_ptr<const Signer> NewEIP155Signer(const big::Int* chainId) {
  return std::make_shared<const EIP155Signer>(chainId);
}
std::shared_ptr<const Signer> NewEIP2930Signer(const big::Int* chainId) {
  return std::make_shared<const eip2930Signer>(chainId);
}
std::shared_ptr<const Signer> NewEIP1559Signer(const big::Int* chainId) {
  return std::make_shared<const eip1559Signer>(chainId);
}
std::shared_ptr<const Signer> NewCancunSigner(const big::Int* chainId) {
  return std::make_shared<const eip4844Signer>(chainId);
}

std::shared_ptr<const Signer> MakeSigner(const ctypes::ChainConfigurator& config, const big::Int& blockNumber,
                                         uint64_t blockTime) {
  using C = ctypes::ChainConfigurator;
  // Cancun is chosen by time or by block number; every other fork is chosen by block number alone,
  // newest first.
  if (config.IsEnabledByTime(&C::GetEIP4844TransitionTime, blockTime) ||
      config.IsEnabled(&C::GetEIP4844Transition, &blockNumber)) {
    // A null chain ID from the configuration becomes 0 in the signer's constructor.
    return NewCancunSigner(config.GetChainID());
  }
  if (config.IsEnabled(&C::GetEIP1559Transition, &blockNumber)) return NewEIP1559Signer(config.GetChainID());
  if (config.IsEnabled(&C::GetEIP2930Transition, &blockNumber)) return NewEIP2930Signer(config.GetChainID());
  if (config.IsEnabled(&C::GetEIP155Transition, &blockNumber)) return NewEIP155Signer(config.GetChainID());
  // EIP-2 marks Homestead, whose signer adds the low-s rule to Frontier's.
  if (config.IsEnabled(&C::GetEIP2Transition, &blockNumber)) return std::make_shared<const HomesteadSigner>();
  return std::make_shared<const FrontierSigner>();
}

}  // namespace quenbar::types
