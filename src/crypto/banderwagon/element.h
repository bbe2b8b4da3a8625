// Banderwagon: the prime-order quotient group of the Bandersnatch curve used
// by Verkle tree commitments (the public Verkle tree proposal).
//
// Bandersnatch is the twisted Edwards curve a·x² + y² = 1 + d·x²·y² over Fp
// with a = -5. Banderwagon identifies (x, y) with (-x, -y), which removes the
// cofactor: two elements are equal when x1·y2 = x2·y1.
//
// Serialised form (32 bytes): the big-endian x of the representative whose y
// is the larger of y and p - y as integers. The identity (0, 1) serialises
// to 32 zero bytes. Decoding accepts exactly the outputs of serialisation:
// x below p, 1 - a·x² a square (the subgroup check) and (1 - a·x²)/(1 - d·x²)
// a square, whose larger root becomes y.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "crypto/banderwagon/field.h"

namespace quenbar::banderwagon {

inline constexpr common::ErrorKind ErrNonCanonical{"banderwagon: x coordinate is not below the field modulus"};
inline constexpr common::ErrorKind ErrNotInSubgroup{"banderwagon: point is not in the prime-order subgroup"};
inline constexpr common::ErrorKind ErrNotOnCurve{"banderwagon: x coordinate is not on the curve"};

// The curve constant d (a = -5 is applied by additions).
inline constexpr Fp kD = *Fp::FromCanonical(
    U256{0xb369f2f5188d58e7, 0xcb66677177e54f92, 0xc66e3bf86be3b6d8, 0x6389c12633c267cb});

// An affine point prepared for mixed addition: x, y and d·x·y.
struct AffinePoint {
  Fp x, y, dxy;
};

// A group element in extended twisted Edwards coordinates (X:Y:Z:T) with
// x = X/Z, y = Y/Z, x·y = T/Z.
class Element {
 public:
  // The identity.
  constexpr Element() noexcept : x_(), y_(Fp::One()), z_(Fp::One()), t_() {}
  [[nodiscard]] static Element FromAffine(const Fp& x, const Fp& y) noexcept;

  // The validating decoder of the serialised form.
  [[nodiscard]] static Result<Element> FromBytes(std::span<const uint8_t, 32> bytes);
  [[nodiscard]] std::array<uint8_t, 32> Bytes() const noexcept;

  [[nodiscard]] Element operator+(const Element& o) const noexcept;
  [[nodiscard]] Element operator-(const Element& o) const noexcept { return *this + -o; }
  [[nodiscard]] Element operator-() const noexcept;
  Element& operator+=(const Element& o) noexcept { return *this = *this + o; }
  // Mixed addition of a prepared affine point, or of its negation.
  void AddAffine(const AffinePoint& p, bool negate) noexcept {
    if (detail::kHasMulx) {
      AddAffineWith<true>(p, negate);
    } else {
      AddAffineWith<false>(p, negate);
    }
  }
  // The same with the field product chosen by the caller (Fp::MulWith), for
  // loops that make the choice once.
  template <bool kMulx>
  void AddAffineWith(const AffinePoint& p, bool negate) noexcept;
  // this + p into `sum` and this - p into `difference`, with twelve products
  // where two additions take sixteen: the two share their first products,
  // and their Z coordinates are the same (so one inversion makes both
  // affine). Without kT, ten: the results' T is left as it was, for points
  // that are only made affine and never added to.
  template <bool kMulx, bool kT = true>
  void AddAndSubtractAffineWith(const AffinePoint& p, Element& sum, Element& difference) const noexcept;
  // This element made a prepared affine point, or its negation, whatever it
  // was: for an accumulator still at the identity, one product where adding
  // the point takes eight.
  template <bool kMulx>
  void SetAffineWith(const AffinePoint& p, bool negate) noexcept {
    x_ = p.x.NegateIf(negate);
    y_ = p.y;
    z_ = Fp::One();
    t_ = Fp::MulWith<kMulx>(x_, y_);
  }
  // Whether this is the identity as the constructor makes it, up to the
  // common factor of projective coordinates ((0 : Z : Z : 0)); the identity's
  // other representative, (0 : -Z : Z : 0), is not.
  [[nodiscard]] bool IsNeutralForm() const noexcept { return x_.IsZero() && t_.IsZero() && y_ == z_; }
  [[nodiscard]] Element Double() const noexcept { return *this + *this; }
  // Variable-base multiplication by double-and-add (for tests and set-up;
  // commitments use the precomputed basis tables).
  [[nodiscard]] Element ScalarMul(const Fr& s) const noexcept;

  // Equality in the quotient group.
  [[nodiscard]] bool operator==(const Element& o) const noexcept;
  [[nodiscard]] bool IsIdentity() const noexcept { return x_.IsZero(); }

  // x/y, read as an integer and reduced into Fr (0 for the identity): the
  // scalar by which a commitment enters its parent's commitment.
  [[nodiscard]] Fr MapToScalarField() const noexcept;

  // Affine x and y (one inversion).
  [[nodiscard]] Fp AffineX() const noexcept { return x_ * z_.Inverse(); }
  [[nodiscard]] Fp AffineY() const noexcept { return y_ * z_.Inverse(); }
  [[nodiscard]] const Fp& X() const noexcept { return x_; }
  [[nodiscard]] const Fp& Y() const noexcept { return y_; }
  [[nodiscard]] const Fp& Z() const noexcept { return z_; }

 private:
  Fp x_, y_, z_, t_;
};

// MapToScalarField of many elements with one field inversion.
void MapToScalarField(std::span<const Element> in, std::span<Fr> out);
// Bytes of many elements with one field inversion.
void SerializeBatch(std::span<const Element> in, std::span<std::array<uint8_t, 32>> out);

}  // namespace quenbar::banderwagon
