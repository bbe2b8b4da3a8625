// The six signers, from Frontier to Cancun. Each newer one handles the
// transaction type its fork introduced and hands older types on:
//
//   eip4844 (type 3) -> eip1559 (type 2) -> eip2930 (type 1) -> EIP155 (type 0,
//   replay-protected) -> Homestead (type 0, unprotected; low-s rule)
//   Frontier: type 0 without the low-s rule.
//
// Signing hashes (the chain ID is always the signer's own):
//   EIP155  keccak(rlp[nonce, gasPrice, gas, to, value, data, chainId, 0, 0])
//   Frontier/Homestead keccak(rlp[nonce, gasPrice, gas, to, value, data])
//   eip2930 keccak(0x01 || rlp[chainId, nonce, gasPrice, gas, to, value, data, accessList])
//   eip1559 keccak(0x02 || rlp[chainId, nonce, tipCap, feeCap, gas, to, value, data, accessList])
//   eip4844 keccak(0x03 || rlp[... as eip1559 ..., blobFeeCap, blobHashes])
#pragma once

#include <memory>

#include "big/big.h"
#include "core/types/transaction.h"

namespace quenbar::ctypes {
class ChainConfigurator;
}

namespace quenbar::types {

class FrontierSigner : public Signer {
 public:
  const big::Int* ChainID() const override { return nullptr; }
  // Signers are equal when of the same class, so a subclass is never equal
  // to its base; the classes below inherit that.
  bool Equal(const Signer& other) const override;
  common::Hash Hash(const Transaction& tx) const override;
  Result<common::Address> Sender(const Transaction& tx) const override;
  Result<SignatureValuesT> SignatureValues(const Transaction& tx, common::BytesView sig) const override;
};

class HomesteadSigner final : public FrontierSigner {
 public:
  Result<common::Address> Sender(const Transaction& tx) const override;
};

class EIP155Signer : public Signer {
 public:
  // An absent chain ID is 0.
  explicit EIP155Signer(const big::Int* chainId);
  const big::Int* ChainID() const override { return &chainId_; }
  // The same class on the same chain, for the typed signers as well.
  bool Equal(const Signer& other) const override;
  common::Hash Hash(const Transaction& tx) const override;
  Result<common::Address> Sender(const Transaction& tx) const override;
  Result<SignatureValuesT> SignatureValues(const Transaction& tx, common::BytesView sig) const override;

 protected:
  // The wrapped ErrInvalidChainId when tx's chain ID is not the signer's.
  [[nodiscard]] Result<void> checkChain(const Transaction& tx) const;
  // Refuses a payload chain ID other than 0 (none given) and the signer's.
  [[nodiscard]] Result<void> checkPayloadChain(const big::Int& chain) const;
  // Sender of a typed transaction: V + 27, chain check, low-s rule.
  [[nodiscard]] Result<common::Address> typedSender(const Transaction& tx) const;
  [[nodiscard]] Result<SignatureValuesT> typedSignatureValues(const big::Int& chain, common::BytesView sig) const;

  big::Int chainId_, chainIdMul_;
};

class eip2930Signer : public EIP155Signer {
 public:
  using EIP155Signer::EIP155Signer;
  common::Hash Hash(const Transaction& tx) const override;
  Result<common::Address> Sender(const Transaction& tx) const override;
  Result<SignatureValuesT> SignatureValues(const Transaction& tx, common::BytesView sig) const override;
};

class eip1559Signer : public eip2930Signer {
 public:
  using eip2930Signer::eip2930Signer;
  common::Hash Hash(const Transaction& tx) const override;
  Result<common::Address> Sender(const Transaction& tx) const override;
  Result<SignatureValuesT> SignatureValues(const Transaction& tx, common::BytesView sig) const override;
};

class eip4844Signer final : public eip1559Signer {
 public:
  using eip1559Signer::eip1559Signer;
  common::Hash Hash(const Transaction& tx) const override;
  Result<common::Address> Sender(const Transaction& tx) const override;
  Result<SignatureValuesT> SignatureValues(const Transaction& tx, common::BytesView sig) const override;
};

[[nodiscard]] std::shared_ptr<const Signer> NewEIP155Signer(const big::Int* chainId);
[[nodiscard]] std::shared_ptr<const Signer> NewEIP2930Signer(const big::Int* chainId);
[[nodiscard]] std::shared_ptr<const Signer> NewEIP1559Signer(const big::Int* chainId);
[[nodiscard]] std::shared_ptr<const Signer> NewCancunSigner(const big::Int* chainId);

// The signer the configuration prescribes for a block: the newest of
// Cancun (by time or block), London, Berlin, EIP-155, Homestead, Frontier
// whose fork is active.
[[nodiscard]] std::shared_ptr<const Signer> MakeSigner(const ctypes::ChainConfigurator& config,
                                                       const big::Int& blockNumber, uint64_t blockTime);

// The address that signed `sighash` with (R, S, V), V being 27 or 28;
// `homestead` applies the low-s rule.
[[nodiscard]] Result<common::Address> recoverPlain(const common::Hash& sighash, const big::Int& R, const big::Int& S,
                                                   const big::Int& Vb, bool homestead);

struct DecodedSignature {
  big::Int R, S, V;
};
// R, S and V + 27 of a 65-byte signature; another length is an error.
[[nodiscard]] Result<DecodedSignature> decodeSignature(common::BytesView sig);

}  // namespace quenbar::types
