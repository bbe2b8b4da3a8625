// The parameter commitment, the genesis mix hash of a Tamber network.
//
// Committed bytes: Keccak-256 of the RLP list
//
//   [ domain, chainID, targetSpacing, asertHalfLife, genesisBits,
//     powLimitBits, maxSupply, emissionDivisor, subsidyRampBlocks,
//     reserveAddress, reservePayoutBlocks, maxReorgDepth, maxCommonDim,
//     devFundAddress, devFundBasisPoints, devFundBlocks
//     (, modelRegistryBlock, [ [id, n, k, hash, name], ... ]) ]
//
// where domain is the 22 bytes "QNBR/genesis-config/v1", every number is an
// RLP integer whatever its width in the record (0 is the empty string), the
// addresses are 20-byte strings, hash a 32-byte string and name its bytes. The
// last two items are present exactly when modelRegistryBlock is.
#include "common/error.h"
#include "consensus/tamber/tamber.h"
#include "crypto/crypto.h"
#include "rlp/encbuffer.h"

namespace quenbar::tamber {
namespace {

// RLP has no negative integers; the program's own parameters never are.
void writeNonNegative(rlp::EncoderBuffer& w, const std::optional<big::Int>& v) {
  if (!v.has_value()) {
    w.WriteUint64(0);
    return;
  }
  if (v->sign() < 0) common::Fatal("tamber: config commitment encoding: rlp: cannot encode negative big.Int");
  w.WriteBigInt(*v);
}

}  // namespace

common::Hash ConfigCommitment(const ctypes::TamberConfig& c, const std::optional<big::Int>& chainID) {
  rlp::EncoderBuffer w;
  const size_t list = w.List();
  w.WriteString(ConfigDomain);
  writeNonNegative(w, chainID);
  w.WriteUint64(c.TargetSpacing);
  w.WriteUint64(c.ASERTHalfLife);
  w.WriteUint64(c.GenesisBits);
  w.WriteUint64(c.PowLimitBits);
  writeNonNegative(w, c.MaxSupply);
  w.WriteUint64(c.EmissionDivisor);
  w.WriteUint64(c.SubsidyRampBlocks);
  w.WriteBytes(c.ReserveAddress.View());
  w.WriteUint64(c.ReservePayoutBlocks);
  w.WriteUint64(c.MaxReorgDepth);
  w.WriteUint64(c.MaxCommonDim);
  w.WriteBytes(c.DevFundAddress.View());
  w.WriteUint64(c.DevFundBasisPoints);
  w.WriteUint64(c.DevFundBlocks);
  if (c.ModelRegistryBlock.has_value()) {
    w.WriteUint64(*c.ModelRegistryBlock);
    const size_t registry = w.List();
    for (const auto& e : c.ModelRegistry) {
      const size_t entry = w.List();
      w.WriteUint64(e.ID);
      w.WriteUint64(e.N);
      w.WriteUint64(e.K);
      w.WriteBytes(e.Hash.View());
      w.WriteString(e.Name);
      w.ListEnd(entry);
    }
    w.ListEnd(registry);
  }
  w.ListEnd(list);
  return crypto::Keccak256Hash(w.ToBytes());
}

}  // namespace quenbar::tamber
