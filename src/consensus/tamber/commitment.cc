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
#include "rlp/errors.h"

namespace quenbar::tamber {
namespace {

// An absent value commits as 0. RLP has no negative integers.
Result<void> writeInt(rlp::EncoderBuffer& w, const std::optional<big::Int>& v) {
  if (!v.has_value()) {
    w.WriteUint64(0);
    return {};
  }
  if (v->sign() < 0) return Unexpected(rlp::ErrNegativeBigInt);
  w.WriteBigInt(*v);
  return {};
}

Result<void> encode(rlp::EncoderBuffer& w, const ctypes::TamberConfig& c,
                    const std::optional<big::Int>& chainID) {
  const size_t list = w.List();
  w.WriteString(ConfigDomain);
  RETURN_IF_ERROR(writeInt(w, chainID));
  w.WriteUint64(c.TargetSpacing);
  w.WriteUint64(c.ASERTHalfLife);
  w.WriteUint64(c.GenesisBits);
  w.WriteUint64(c.PowLimitBits);
  RETURN_IF_ERROR(writeInt(w, c.MaxSupply));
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
  return {};
}

}  // namespace

common::Hash ConfigCommitment(const ctypes::TamberConfig& c, const std::optional<big::Int>& chainID) {
  rlp::EncoderBuffer w;
  // Only the program's own, positive parameters reach this point.
  if (auto r = encode(w, c, chainID); !r) {
    common::Fatalf("tamber: config commitment encoding: {}", r.error().Message());
  }
  return crypto::Keccak256Hash(w.ToBytes());
}

}  // namespace quenbar::tamber
