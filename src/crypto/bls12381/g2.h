// The group G2 of BLS12-381: points of y² = x³ + 4(u + 1) over Fp2, in
// Jacobian coordinates, with the byte formats of the precompiles:
//   plain  (192 bytes) := x.c1 x.c0 y.c1 y.c0 (48 each, the Fp2 wire form)
//   padded (256 bytes) := x.c0 x.c1 y.c0 y.c1, each as 16 zero bytes and 48
// All zero bytes encode the point at infinity. Decoding checks the curve,
// never the subgroup. Stateless and not constant-time, as G1.
#pragma once

#include "crypto/bls12381/g1.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrG2PlainLength{"input string should be equal or larger than 192"};
inline constexpr ErrorKind ErrG2PointLength{"invalid g2 point length"};

using PointG2 = JacobianPoint<fe2>;

struct G2Desc {
  static constexpr size_t kCoordinateSize = 96;
  // Padded words x.c0 x.c1 y.c0 y.c1 against the plain x.c1 x.c0 y.c1 y.c0.
  static constexpr size_t kPadded[4] = {1, 0, 3, 2};
  static constexpr const fe2& kB = b2;
  static const ErrorKind& ErrPlainLength() { return ErrG2PlainLength; }
  static const ErrorKind& ErrPointLength() { return ErrG2PointLength; }
  static Result<fe2> Decode(std::span<const uint8_t> in) { return fromBytes2(in); }
  static void Encode(std::span<uint8_t, 96> out, const fe2& e) { toBytes(out, e); }
  static const big::Int& Cofactor() { return cofactorEFFG2(); }
  static PointG2 One() noexcept;
  static PointG2 Map(const fe2& u) noexcept;
};

using G2 = Group<fe2, G2Desc>;

}  // namespace quenbar::bls12381
