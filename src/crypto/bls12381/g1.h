// The group G1 of BLS12-381: points of y² = x³ + 4 over Fp, in Jacobian
// coordinates, with the byte formats of the precompiles:
//   plain  (96 bytes)  := x (48) y (48)
//   padded (128 bytes) := 16 zero bytes, x (48), 16 zero bytes, y (48)
// Each coordinate is big-endian and below p; all zero bytes encode the
// point at infinity. Decoding checks the curve, never the subgroup: callers
// that need it call InCorrectSubgroup.
//
// A G1 object holds no state; results go into a destination point that may
// be one of the inputs. Not constant-time (see fp.h).
#pragma once

#include "crypto/bls12381/group.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrG1PlainLength{"input string should be equal or larger than 96"};
inline constexpr ErrorKind ErrG1PointLength{"invalid g1 point length"};

using PointG1 = JacobianPoint<fe>;

struct G1Desc {
  static constexpr size_t kCoordinateSize = 48;
  static constexpr size_t kPadded[2] = {0, 1};
  static constexpr const fe& kB = b;
  static const ErrorKind& ErrPlainLength() { return ErrG1PlainLength; }
  static const ErrorKind& ErrPointLength() { return ErrG1PointLength; }
  static Result<fe> Decode(std::span<const uint8_t> in) { return fromBytes(in); }
  static void Encode(std::span<uint8_t, 48> out, const fe& e) { toBytes(out, e); }
  static const big::Int& Cofactor() { return cofactorEFFG1(); }
  static PointG1 One() noexcept;
  static PointG1 Map(const fe& u) noexcept;
};

using G1 = Group<fe, G1Desc>;

}  // namespace quenbar::bls12381
