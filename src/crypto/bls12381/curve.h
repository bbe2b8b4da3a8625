// Jacobian-coordinate arithmetic shared by G1 (over Fp) and G2 (over Fp2):
// a point (x, y, z) stands for the affine point (x/z², y/z³); z = 0 is the
// point at infinity whatever x and y hold. F is fe or fe2; B is the curve's
// constant b (y² = x³ + b).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "big/big.h"
#include "crypto/bls12381/fp2.h"
#include "crypto/bls12381/limbs.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrMultiExpLength{"point and scalar vectors should be in same length"};

template <class F>
struct JacobianPoint {
  F x, y, z;

  constexpr void Zero() noexcept { x.zero(), y.one(), z.zero(); }
  constexpr void Set(const JacobianPoint& p) noexcept { *this = p; }
};

namespace curve {

template <class F>
[[nodiscard]] bool IsZero(const JacobianPoint<F>& p) noexcept {
  return p.z.isZero();
}

template <class F>
[[nodiscard]] bool IsAffine(const JacobianPoint<F>& p) noexcept {
  return p.z.isOne();
}

// y² = x³ + b·z⁶; the point at infinity is on every curve.
template <class F>
[[nodiscard]] bool IsOnCurve(const JacobianPoint<F>& p, const F& b) noexcept {
  if (IsZero(p)) return true;
  F t0, t1, t2, t3;
  square(t0, p.y);
  square(t1, p.x);
  mul(t1, t1, p.x);
  square(t2, p.z);
  square(t3, t2);
  mul(t2, t2, t3);
  mul(t2, t2, b);
  add(t1, t1, t2);
  return t0 == t1;
}

template <class F>
void Affine(JacobianPoint<F>& p) noexcept {
  if (IsZero(p) || IsAffine(p)) return;
  F t0, t1;
  inverse(t0, p.z);
  square(t1, t0);
  mul(p.x, p.x, t1);
  mul(t0, t0, t1);
  mul(p.y, p.y, t0);
  p.z.one();
}

// Jacobian doubling, dbl-2009-l of the Explicit-Formulas Database.
template <class F>
void Double(JacobianPoint<F>& r, const JacobianPoint<F>& p) noexcept {
  if (IsZero(p)) {
    r = p;
    return;
  }
  F a, b, c, d, e, f, t;
  square(a, p.x);
  square(b, p.y);
  square(c, b);
  add(t, p.x, b);
  square(t, t);
  subAssign(t, a);
  subAssign(t, c);
  dbl(d, t);
  dbl(e, a);
  addAssign(e, a);
  square(f, e);
  F x3, y3, z3;
  dbl(t, d);
  sub(x3, f, t);
  sub(t, d, x3);
  mul(y3, e, t);
  dbl(c, c);
  dbl(c, c);
  dbl(c, c);
  subAssign(y3, c);
  mul(z3, p.y, p.z);
  dblAssign(z3);
  r.x = x3, r.y = y3, r.z = z3;
}

// Jacobian addition, add-2007-bl of the Explicit-Formulas Database, with the
// equal-x cases: the same point doubles, a point and its negation cancel.
template <class F>
void Add(JacobianPoint<F>& r, const JacobianPoint<F>& p1, const JacobianPoint<F>& p2) noexcept {
  if (IsZero(p1)) {
    r = p2;
    return;
  }
  if (IsZero(p2)) {
    r = p1;
    return;
  }
  F z1z1, z2z2, u1, u2, s1, s2;
  square(z1z1, p1.z);
  mul(u2, p2.x, z1z1);
  mul(s2, p2.y, p1.z);
  mul(s2, s2, z1z1);
  square(z2z2, p2.z);
  mul(u1, p1.x, z2z2);
  mul(s1, p1.y, p2.z);
  mul(s1, s1, z2z2);
  if (u1 == u2) {
    if (s1 == s2) {
      Double(r, p1);
    } else {
      r.Zero();
    }
    return;
  }
  F h, i, j, rr, v, t;
  sub(h, u2, u1);
  dbl(i, h);
  square(i, i);
  mul(j, h, i);
  sub(rr, s2, s1);
  dblAssign(rr);
  mul(v, u1, i);
  F x3, y3, z3;
  square(x3, rr);
  subAssign(x3, j);
  subAssign(x3, v);
  subAssign(x3, v);
  sub(t, v, x3);
  mul(y3, rr, t);
  mul(t, s1, j);
  dblAssign(t);
  subAssign(y3, t);
  add(z3, p1.z, p2.z);
  square(z3, z3);
  subAssign(z3, z1z1);
  subAssign(z3, z2z2);
  mul(z3, z3, h);
  r.x = x3, r.y = y3, r.z = z3;
}

template <class F>
void Neg(JacobianPoint<F>& r, const JacobianPoint<F>& p) noexcept {
  r.x = p.x, r.z = p.z;
  neg(r.y, p.y);
}

// e·p by right-to-left double-and-add; 0 gives the all-zero point.
template <class F>
void MulScalar(JacobianPoint<F>& r, const JacobianPoint<F>& p, const big::Int& e) {
  JacobianPoint<F> acc{}, n = p;
  size_t bits = big::BitLen(e);
  std::vector<uint64_t> limbs = big::ToWords(e);
  for (size_t i = 0; i < bits; ++i) {
    if (((limbs[i / 64] >> (i % 64)) & 1) != 0) Add(acc, acc, n);
    Double(n, n);
  }
  r = acc;
}

// Σ scalarᵢ·pointᵢ by the bucket method. Window width: 3 below 32 pairs,
// else ⌈log10 n⌉. The scalars are consumed: each entry of `scalars` is
// replaced by its value shifted right by the bits of all windows.
template <class F>
Result<void> MultiExp(JacobianPoint<F>& r, std::span<const JacobianPoint<F>> points,
                      std::span<big::Int> scalars) {
  if (points.size() != scalars.size()) return Unexpected(ErrMultiExpLength);
  size_t n = points.size();
  unsigned c = 3;
  if (n >= 32) c = static_cast<unsigned>(std::ceil(std::log(static_cast<double>(n)) * 0.4342944819032518));
  const unsigned numBits = 255;
  const uint64_t mask = (uint64_t{1} << c) - 1;
  std::vector<JacobianPoint<F>> windows;
  windows.reserve(numBits / c + 1);
  std::vector<JacobianPoint<F>> buckets(mask);
  for (unsigned cur = 0; cur <= numBits; cur += c) {
    JacobianPoint<F> acc, sum;
    acc.Zero();
    for (auto& bucket : buckets) bucket.Zero();
    for (size_t i = 0; i < n; ++i) {
      uint64_t d = static_cast<uint64_t>(scalars[i] & big::Int(mask));
      if (d != 0) Add(buckets[d - 1], buckets[d - 1], points[i]);
      scalars[i] = scalars[i] >> c;
    }
    sum.Zero();
    for (size_t j = buckets.size(); j-- > 0;) {
      Add(sum, sum, buckets[j]);
      Add(acc, acc, sum);
    }
    windows.push_back(acc);
  }
  JacobianPoint<F> acc;
  acc.Zero();
  for (size_t w = windows.size(); w-- > 0;) {
    for (unsigned k = 0; k < c; ++k) Double(acc, acc);
    Add(acc, acc, windows[w]);
  }
  r = acc;
  return {};
}

}  // namespace curve
}  // namespace quenbar::bls12381
