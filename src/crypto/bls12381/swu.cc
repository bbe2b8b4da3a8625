/*
 * Maps a field element u to a point, with one template serving G1 over fe and G2 over fe2. swuMap
 * takes u and that curve's SwuParams to a point on the isogenous curve. isogenyMap then evaluates
 * the four polynomial rows of the isogeny table by Horner's rule and moves the point onto the
 * target curve. Callers must run swuMapG1 or swuMapG2 first, then the matching isogeny map on its
 * result.
 */
#include "crypto/bls12381/swu.h"

#include "crypto/bls12381/isogeny_constants.h"

namespace quenbar::bls12381 {

namespace {

template <class F>
struct SwuParams {
  F z;            // the non-square Z of the map
  F zInv;         // -1/Z: with minusBOverA it gives x1 = B'/(Z·A') when Z²u⁴ + Zu² = 0
  F a;            // A'
  F b;            // B'
  F minusBOverA;  // -B'/A'
};

constexpr SwuParams<fe> swuParamsForG1 = {
    feFromHex("b"),
    feFromHex("025d302c90dd14f6c102839c34a9c9e509221e235bf4d328ac4a41b18aca44ec02c9d1743eaa8ba2e25cfffffffff83e"),
    feFromHex("144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d584c1d"),
    feFromHex("12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef55a23215a316ceaa5d1cc48e98e172be0"),
    feFromHex("0793154fd85631d966ef2470460c78f6a928ad9f5bdbfac21df39753aa278ba751bdfcf95a84188e29d670675e4c9c7c"),
};

constexpr SwuParams<fe2> swuParamsForG2 = {
    fe2FromHex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaa9",
               "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa"),
    fe2FromHex("14cda7ee9466521508e2ec91cf6fbd791d2c3c6a5c6a7565ec270ee72bc0c4e9b2233332277666662e65999999995556",
               "0f9a3df2ef4cbd8fc6aa316d5b93ce1ad5e12d4fc54fd80c711d4b2d60d093af459a66659d98cccca2cc333333330000"),
    fe2FromHex("0", "f0"),
    fe2FromHex("3f4", "3f4"),
    fe2FromHex("083c12791abdd5d2fe2f284f0cc6e5aa9b8c2d3f6f3f792302cf75e62bfc4df1d6834443da498888725d8cccccccb1c3",
               "11c4ff711ec210c74cec7f673684c72cc8eb1e458445999c64615cbacab4a8324828bbbad70a777747a173333332f8e8"),
};

template <class F>
std::pair<F, F> swuMap(const SwuParams<F>& params, const F& u) noexcept {
  F t0, t1, x1, gx1, x2, gx2;
  square(t0, u);
  mul(t0, t0, params.z);
  square(t1, t0);
  add(x1, t0, t1);
  inverse(x1, x1);
  // A nonzero value has a nonzero inverse, so a zero here marks a zero denominator Z²u⁴ + Zu². For
  // u = 0: t0 = 0, t1 = 0, the sum is 0, and x1 then falls back to zInv before the scaling by
  // -B'/A'.
  bool exceptional = x1.isZero();
  F one;
  one.one();
  addAssign(x1, one);
  if (exceptional) x1 = params.zInv;
  mul(x1, x1, params.minusBOverA);
  square(gx1, x1);
  addAssign(gx1, params.a);
  mul(gx1, gx1, x1);
  addAssign(gx1, params.b);
  // x2 = Zu²·x1. Its curve value is taken as gx1·t0³, since t1 becomes t0·t0², instead of
  // evaluating the cubic a second time.
  mul(x2, t0, x1);
  mul(t1, t0, t1);
  mul(gx2, gx1, t1);
  F x, y2, y;
  if (!isQuadraticNonResidue(gx1)) {
    x = x1, y2 = gx1;
  } else {
    x = x2, y2 = gx2;
  }
  // One of gx1 and gx2 is always a square, so the flag is not consulted.
  (void)sqrt(y, y2);
  // Of the two square roots, the one whose sign matches u's is kept, so the same u always yields
  // the same point.
  if (y.sign() != u.sign()) neg(y, y);
  return {x, y};
}

// Horner's rule from the table's highest entry down.
template <class F, size_t N>
void Horner(F& out, const F (&coeffs)[N], const F& x) noexcept {
  out = coeffs[N - 1];
  // The test i-- > 0 visits N-2 down to 0 and stops after 0 without wrapping. For N = 4, i takes
  // the values 2, 1 and 0.
  for (size_t i = N - 1; i-- > 0;) {
    mul(out, out, x);
    addAssign(out, coeffs[i]);
  }
}

template <class F, size_t N>
void isogenyMap(const F (&table)[4][N], F& x, F& y) noexcept {
  F xNum, xDen, yNum, yDen;
  Horner(xNum, table[0], x);
  Horner(xDen, table[1], x);
  Horner(yNum, table[2], x);
  Horner(yDen, table[3], x);
  inverse(xDen, xDen);
  inverse(yDen, yDen);
  // x is replaced by xNum/xDen, while y is multiplied by yNum/yDen, so the input y must still be
  // the point's SWU y when this runs.
  mul(x, xNum, xDen);
  mul(y, y, yNum);
  mul(y, y, yDen);
}

}  // namespace

std::pair<fe, fe> swuMapG1(const fe& u) noexcept { return swuMap(swuParamsForG1, u); }
std::pair<fe2, fe2> swuMapG2(const fe2& u) noexcept { return swuMap(swuParamsForG2, u); }
void isogenyMapG1(fe& x, fe& y) noexcept { isogenyMap(isogenyConstantsG1, x, y); }
void isogenyMapG2(fe2& x, fe2& y) noexcept { isogenyMap(isogenyConstantsG2, x, y); }

}  // namespace quenbar::bls12381
