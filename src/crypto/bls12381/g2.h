// The group G2 of BLS12-381: points of y² = x³ + 4(u + 1) over Fp2, in
// Jacobian coordinates, with the byte formats of the precompiles:
//   plain  (192 bytes) := x.c1 x.c0 y.c1 y.c0 (48 each, the Fp2 wire form)
//   padded (256 bytes) := x.c0 x.c1 y.c0 y.c1, each as 16 zero bytes and 48
// All zero bytes encode the point at infinity. Decoding checks the curve,
// never the subgroup. Stateless and not constant-time, as G1.
#pragma once

#include <span>

#include "crypto/bls12381/g1.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrG2PlainLength{"input string should be equal or larger than 192"};
inline constexpr ErrorKind ErrG2PointLength{"invalid g2 point length"};

using PointG2 = JacobianPoint<fe2>;

class G2 {
 public:
  [[nodiscard]] Result<PointG2> FromBytes(std::span<const uint8_t> in) const;
  [[nodiscard]] Result<PointG2> DecodePoint(std::span<const uint8_t> in) const;
  [[nodiscard]] common::Bytes ToBytes(PointG2& p) const;
  [[nodiscard]] common::Bytes EncodePoint(PointG2& p) const;

  [[nodiscard]] PointG2 New() const noexcept { return Zero(); }
  [[nodiscard]] PointG2 Zero() const noexcept {
    PointG2 p;
    p.Zero();
    return p;
  }
  [[nodiscard]] PointG2 One() const noexcept;  // the standard generator
  [[nodiscard]] bool IsZero(const PointG2& p) const noexcept { return curve::IsZero(p); }
  [[nodiscard]] bool IsAffine(const PointG2& p) const noexcept { return curve::IsAffine(p); }
  [[nodiscard]] bool IsOnCurve(const PointG2& p) const noexcept { return curve::IsOnCurve(p, b2); }
  [[nodiscard]] bool InCorrectSubgroup(const PointG2& p) const;
  PointG2& Affine(PointG2& p) const noexcept {
    curve::Affine(p);
    return p;
  }
  void Add(PointG2& r, const PointG2& p1, const PointG2& p2) const noexcept { curve::Add(r, p1, p2); }
  void Double(PointG2& r, const PointG2& p) const noexcept { curve::Double(r, p); }
  void Neg(PointG2& r, const PointG2& p) const noexcept { curve::Neg(r, p); }
  void MulScalar(PointG2& r, const PointG2& p, const big::Int& e) const { curve::MulScalar(r, p, e); }
  void ClearCofactor(PointG2& p) const { MulScalar(p, p, cofactorEFFG2()); }
  [[nodiscard]] Result<void> MultiExp(PointG2& r, std::span<const PointG2> points,
                                      std::span<big::Int> scalars) const {
    return curve::MultiExp(r, points, scalars);
  }
  // The 96-byte Fp2 element u (c1 first) mapped into G2 (affine).
  [[nodiscard]] Result<PointG2> MapToCurve(std::span<const uint8_t> in) const;
  [[nodiscard]] big::Int Q() const { return q(); }
};

}  // namespace quenbar::bls12381
