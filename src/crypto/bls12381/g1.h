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

#include <span>

#include "big/big.h"
#include "common/bytes.h"
#include "crypto/bls12381/curve.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrG1PlainLength{"input string should be equal or larger than 96"};
inline constexpr ErrorKind ErrG1PointLength{"invalid g1 point length"};
inline constexpr ErrorKind ErrPointNotOnCurve{"point is not on curve"};
inline constexpr ErrorKind ErrFieldElementTopBytes{"invalid field element top bytes"};

using PointG1 = JacobianPoint<fe>;

class G1 {
 public:
  // Exactly 96 bytes (a longer input is refused too, never read as a prefix).
  [[nodiscard]] Result<PointG1> FromBytes(std::span<const uint8_t> in) const;
  // Exactly 128 bytes, each coordinate behind 16 zero bytes.
  [[nodiscard]] Result<PointG1> DecodePoint(std::span<const uint8_t> in) const;
  // The plain and padded forms; both leave p in affine form.
  [[nodiscard]] common::Bytes ToBytes(PointG1& p) const;
  [[nodiscard]] common::Bytes EncodePoint(PointG1& p) const;

  [[nodiscard]] PointG1 New() const noexcept { return Zero(); }
  [[nodiscard]] PointG1 Zero() const noexcept {
    PointG1 p;
    p.Zero();
    return p;
  }
  [[nodiscard]] PointG1 One() const noexcept;  // the standard generator
  [[nodiscard]] bool IsZero(const PointG1& p) const noexcept { return curve::IsZero(p); }
  [[nodiscard]] bool IsAffine(const PointG1& p) const noexcept { return curve::IsAffine(p); }
  [[nodiscard]] bool IsOnCurve(const PointG1& p) const noexcept { return curve::IsOnCurve(p, b); }
  [[nodiscard]] bool InCorrectSubgroup(const PointG1& p) const;
  PointG1& Affine(PointG1& p) const noexcept {
    curve::Affine(p);
    return p;
  }
  void Add(PointG1& r, const PointG1& p1, const PointG1& p2) const noexcept { curve::Add(r, p1, p2); }
  void Double(PointG1& r, const PointG1& p) const noexcept { curve::Double(r, p); }
  void Neg(PointG1& r, const PointG1& p) const noexcept { curve::Neg(r, p); }
  void MulScalar(PointG1& r, const PointG1& p, const big::Int& e) const { curve::MulScalar(r, p, e); }
  void ClearCofactor(PointG1& p) const { MulScalar(p, p, cofactorEFFG1()); }
  // Σ scalarᵢ·pointᵢ; consumes the scalars (see curve::MultiExp).
  [[nodiscard]] Result<void> MultiExp(PointG1& r, std::span<const PointG1> points,
                                      std::span<big::Int> scalars) const {
    return curve::MultiExp(r, points, scalars);
  }
  // The 48-byte big-endian field element u mapped into G1 (affine).
  [[nodiscard]] Result<PointG1> MapToCurve(std::span<const uint8_t> in) const;
  [[nodiscard]] big::Int Q() const { return q(); }
};

// Checks that each 64-byte word of `in` starts with 16 zero bytes and appends
// its last 48 bytes to `out`, in the order given by `order`.
[[nodiscard]] Result<void> StripPadding(std::span<const uint8_t> in, std::span<const int> order, common::Bytes& out);

}  // namespace quenbar::bls12381
