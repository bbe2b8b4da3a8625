// The group object shared by G1 and G2: encodings, curve and subgroup checks
// and the arithmetic of curve.h over the field F. `Desc` says what differs:
// the coordinate's wire size and codec, the curve constant, the cofactor,
// the generator, the word order of the padded form, the length errors and
// the map to the curve.
//
// Formats: plain := x y (coordinates in their wire form); padded := the
// coordinate's 48-byte words, each behind 16 zero bytes, in Desc::kPadded
// order. All zero bytes encode the point at infinity.
#pragma once

#include <algorithm>
#include <span>

#include "big/big.h"
#include "common/bytes.h"
#include "crypto/bls12381/curve.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrPointNotOnCurve{"point is not on curve"};
inline constexpr ErrorKind ErrFieldElementTopBytes{"invalid field element top bytes"};

template <class F, class Desc>
class Group {
 public:
  using Point = JacobianPoint<F>;
  static constexpr size_t kPlainSize = 2 * Desc::kCoordinateSize;
  static constexpr size_t kPaddedSize = kPlainSize / 48 * 64;

  // Exactly the plain size (a longer input is refused too, never read as a
  // prefix); the point must be on the curve (the subgroup is not checked).
  [[nodiscard]] Result<Point> FromBytes(std::span<const uint8_t> in) const {
    if (in.size() != kPlainSize) return Unexpected(Desc::ErrPlainLength());
    Point p;
    ASSIGN_OR_RETURN(p.x, Desc::Decode(in.first(Desc::kCoordinateSize)));
    ASSIGN_OR_RETURN(p.y, Desc::Decode(in.subspan(Desc::kCoordinateSize)));
    if (p.x.isZero() && p.y.isZero()) return Zero();
    p.z.one();
    if (!IsOnCurve(p)) return Unexpected(ErrPointNotOnCurve);
    return p;
  }

  // Exactly the padded size, each 48-byte word behind 16 zero bytes (checked
  // in input order).
  [[nodiscard]] Result<Point> DecodePoint(std::span<const uint8_t> in) const {
    if (in.size() != kPaddedSize) return Unexpected(Desc::ErrPointLength());
    for (size_t w = 0; w < kPaddedSize / 64; ++w) {
      auto top = in.subspan(w * 64, 16);
      if (std::any_of(top.begin(), top.end(), [](uint8_t v) { return v != 0; })) {
        return Unexpected(ErrFieldElementTopBytes);
      }
    }
    uint8_t plain[kPlainSize];
    for (size_t w = 0; w < kPaddedSize / 64; ++w) {
      std::copy_n(in.begin() + Desc::kPadded[w] * 64 + 16, 48, plain + w * 48);
    }
    return FromBytes(plain);
  }

  // The plain and padded forms; both leave p in affine form.
  [[nodiscard]] common::Bytes ToBytes(Point& p) const {
    common::Bytes out(kPlainSize);
    if (IsZero(p)) return out;
    Affine(p);
    Desc::Encode(std::span<uint8_t, Desc::kCoordinateSize>(out.data(), Desc::kCoordinateSize), p.x);
    Desc::Encode(std::span<uint8_t, Desc::kCoordinateSize>(out.data() + Desc::kCoordinateSize,
                                                           Desc::kCoordinateSize),
                 p.y);
    return out;
  }
  [[nodiscard]] common::Bytes EncodePoint(Point& p) const {
    common::Bytes plain = ToBytes(p);
    common::Bytes out(kPaddedSize);
    // kPadded is its own inverse: plain word w goes back to padded word kPadded[w].
    for (size_t w = 0; w < kPaddedSize / 64; ++w) {
      std::copy_n(plain.begin() + w * 48, 48, out.begin() + Desc::kPadded[w] * 64 + 16);
    }
    return out;
  }

  [[nodiscard]] Point New() const noexcept { return Zero(); }
  [[nodiscard]] Point Zero() const noexcept {
    Point p;
    p.Zero();
    return p;
  }
  // The standard generator.
  [[nodiscard]] Point One() const noexcept { return Desc::One(); }
  [[nodiscard]] bool IsZero(const Point& p) const noexcept { return curve::IsZero(p); }
  [[nodiscard]] bool IsAffine(const Point& p) const noexcept { return curve::IsAffine(p); }
  [[nodiscard]] bool IsOnCurve(const Point& p) const noexcept { return curve::IsOnCurve(p, Desc::kB); }
  // q·p is the point at infinity.
  [[nodiscard]] bool InCorrectSubgroup(const Point& p) const {
    Point t;
    MulScalar(t, p, q());
    return IsZero(t);
  }
  Point& Affine(Point& p) const noexcept {
    curve::Affine(p);
    return p;
  }
  void Add(Point& r, const Point& p1, const Point& p2) const noexcept { curve::Add(r, p1, p2); }
  void Double(Point& r, const Point& p) const noexcept { curve::Double(r, p); }
  void Neg(Point& r, const Point& p) const noexcept { curve::Neg(r, p); }
  void MulScalar(Point& r, const Point& p, const big::Int& e) const { curve::MulScalar(r, p, e); }
  // p times the effective cofactor, in place.
  void ClearCofactor(Point& p) const { MulScalar(p, p, Desc::Cofactor()); }
  // Σ scalarᵢ·pointᵢ; consumes the scalars (see curve::MultiExp).
  [[nodiscard]] Result<void> MultiExp(Point& r, std::span<const Point> points, std::span<big::Int> scalars) const {
    return curve::MultiExp(r, points, scalars);
  }
  // The coordinate-sized wire form of a field element u, mapped to the curve
  // (SWU and isogeny), cleared of the cofactor and made affine.
  [[nodiscard]] Result<Point> MapToCurve(std::span<const uint8_t> in) const {
    ASSIGN_OR_RETURN(F u, Desc::Decode(in));
    Point p = Desc::Map(u);
    ClearCofactor(p);
    return Affine(p);
  }
  [[nodiscard]] big::Int Q() const { return q(); }
};

}  // namespace quenbar::bls12381
