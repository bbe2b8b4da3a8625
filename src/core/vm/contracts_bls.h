// The nine BLS12-381 precompiled contracts at 0x0a to 0x12 (EIP-2537 as first
// published, 2020), over package crypto/bls12381.
//
// Input grammar (all big-endian):
//   field element := 16 zero bytes, 48-byte value below p          (64 bytes)
//   Fp2 element   := c0 (field element), c1 (field element)         (128 bytes)
//   G1 point      := x, y (field elements); 128 zero bytes = infinity
//   G2 point      := x, y (Fp2 elements: x.c0 x.c1 y.c0 y.c1); 256 zero bytes = infinity
//   scalar        := 32 bytes, up to 256 bits, not reduced modulo the order
//   G1Add := G1 G1            G1Mul := G1 scalar     G1MultiExp := (G1 scalar)+
//   G2Add := G2 G2            G2Mul := G2 scalar     G2MultiExp := (G2 scalar)+
//   Pairing := (G1 G2)+       MapG1 := field element MapG2 := Fp2 element
// Outputs are points in the same form, or for the pairing a 32-byte word
// ending in 1 (the product of the pairings is one) or 0.
//
// A wrong length fails first ("invalid input length"). Decoding errors of
// points come from crypto/bls12381 unchanged; only the pairing checks the
// subgroup. Every run makes its own group objects: nothing is shared.
#pragma once

#include "core/vm/contracts.h"

namespace quenbar::vm {

inline constexpr ErrorKind errBLS12381InvalidInputLength{"invalid input length"};
inline constexpr ErrorKind errBLS12381InvalidFieldElementTopBytes{"invalid field element top bytes"};
inline constexpr ErrorKind errBLS12381G1PointSubgroup{"g1 point is not on correct subgroup"};
inline constexpr ErrorKind errBLS12381G2PointSubgroup{"g2 point is not on correct subgroup"};

// k·base·discount(k)/1000 for k pairs, the discount being entry k - 1 of the
// table (the last entry from 128 pairs on); 0 for no pair. Saturates at the
// largest 64-bit value instead of wrapping.
[[nodiscard]] uint64_t bls12381MultiExpPrice(uint64_t k, uint64_t base) noexcept;

#define QUENBAR_BLS_CONTRACT(name)                                                        \
  class name final : public PrecompiledContract {                                          \
   public:                                                                                 \
    [[nodiscard]] uint64_t RequiredGas(common::BytesView input) const noexcept override;   \
    [[nodiscard]] Result<common::Bytes> Run(common::BytesView input) const override;       \
  }

QUENBAR_BLS_CONTRACT(bls12381G1Add);
QUENBAR_BLS_CONTRACT(bls12381G1Mul);
QUENBAR_BLS_CONTRACT(bls12381G1MultiExp);
QUENBAR_BLS_CONTRACT(bls12381G2Add);
QUENBAR_BLS_CONTRACT(bls12381G2Mul);
QUENBAR_BLS_CONTRACT(bls12381G2MultiExp);
QUENBAR_BLS_CONTRACT(bls12381Pairing);
QUENBAR_BLS_CONTRACT(bls12381MapG1);
QUENBAR_BLS_CONTRACT(bls12381MapG2);

#undef QUENBAR_BLS_CONTRACT

}  // namespace quenbar::vm
