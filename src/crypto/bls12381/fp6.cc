/*
 * Implements Fp6 = Fp2[v]/(v³ - ξ): add, subtract and negate coefficient-wise, a Karatsuba product
 * through cross, Chung–Hasan squaring, the sparse products that fp12.cc's mulBy014Assign uses,
 * multiplication by v, inverse through a norm down to Fp2, and Frobenius with frobeniusCoeffs61
 * and frobeniusCoeffs62. Each v³ term becomes ξ times an Fp2 value. Results are staged in locals
 * or written in an order that lets a destination alias a source.
 */
#include "crypto/bls12381/fp6.h"

#include "crypto/bls12381/frobenius.h"

namespace quenbar::bls12381 {

void add(fe6& c, const fe6& a, const fe6& b) noexcept {
  add(c.c0, a.c0, b.c0), add(c.c1, a.c1, b.c1), add(c.c2, a.c2, b.c2);
}
void addAssign(fe6& a, const fe6& b) noexcept { add(a, a, b); }
void dbl(fe6& c, const fe6& a) noexcept { dbl(c.c0, a.c0), dbl(c.c1, a.c1), dbl(c.c2, a.c2); }
void sub(fe6& c, const fe6& a, const fe6& b) noexcept {
  sub(c.c0, a.c0, b.c0), sub(c.c1, a.c1, b.c1), sub(c.c2, a.c2, b.c2);
}
void subAssign(fe6& a, const fe6& b) noexcept { sub(a, a, b); }
void neg(fe6& c, const fe6& a) noexcept { neg(c.c0, a.c0), neg(c.c1, a.c1), neg(c.c2, a.c2); }

namespace {
// (a0 + a1)(b0 + b1) - t0 - t1 with t0 = a0·b0 and t1 = a1·b1: Karatsuba's
// cross term a0·b1 + a1·b0.
void cross(fe2& out, const fe2& a0, const fe2& a1, const fe2& b0, const fe2& b1, const fe2& t0,
           const fe2& t1) noexcept {
  fe2 s, r;
  add(s, a0, a1);
  add(r, b0, b1);
  mul(s, s, r);
  subAssign(s, t0);
  sub(out, s, t1);
}
}  // namespace

// c0 = a0b0 + ξ(a1b2 + a2b1), c1 = a0b1 + a1b0 + ξ·a2b2 and c2 = a0b2 + a2b0 + a1b1, from three
// products plus three cross terms.
void mul(fe6& c, const fe6& a, const fe6& b) noexcept {
  fe2 t0, t1, t2, s, c0, c1, c2;
  mul(t0, a.c0, b.c0);
  mul(t1, a.c1, b.c1);
  mul(t2, a.c2, b.c2);
  cross(s, a.c1, a.c2, b.c1, b.c2, t1, t2);
  mulByNonResidue(s, s);
  add(c0, t0, s);
  cross(c1, a.c0, a.c1, b.c0, b.c1, t0, t1);
  mulByNonResidue(s, t2);
  addAssign(c1, s);
  cross(c2, a.c0, a.c2, b.c0, b.c2, t0, t2);
  addAssign(c2, t1);
  // All three coefficients are stored only at the end, so c may be a or b.
  c.c0 = c0, c.c1 = c1, c.c2 = c2;
}
void mulAssign(fe6& a, const fe6& b) noexcept { mul(a, a, b); }

// With s0 = a0², s1 = 2a0a1, s2 = (a0 - a1 + a2)², s3 = 2a1a2 and s4 = a2², the result is c0 = s0
// + ξs3, c1 = s1 + ξs4 and c2 = s1 + s2 + s3 - s0 - s4 = a1² + 2a0a2.
void square(fe6& c, const fe6& a) noexcept {
  fe2 s0, s1, s2, s3, s4, t;
  square(s0, a.c0);
  mul(s1, a.c0, a.c1);
  dblAssign(s1);
  sub(s2, a.c0, a.c1);
  addAssign(s2, a.c2);
  square(s2, s2);
  mul(s3, a.c1, a.c2);
  dblAssign(s3);
  square(s4, a.c2);
  mulByNonResidue(t, s3);
  add(c.c0, s0, t);
  mulByNonResidue(t, s4);
  fe2 c2;
  add(c2, s1, s2);
  addAssign(c2, s3);
  subAssign(c2, s0);
  subAssign(c2, s4);
  add(c.c1, s1, t);
  c.c2 = c2;
}

// c0 = a0b0 + ξ·a2b1, c1 = a0b1 + a1b0 and c2 = a2b0 + a1b1. Each of a2·b1 and a2·b0 comes from a
// sum product minus an already known term.
void mulBy01(fe6& c, const fe6& a, const fe2& b0, const fe2& b1) noexcept {
  fe2 t0, t1, s, c0, c1, c2;
  mul(t0, a.c0, b0);
  mul(t1, a.c1, b1);
  add(s, a.c1, a.c2);
  mul(s, s, b1);
  subAssign(s, t1);
  mulByNonResidue(s, s);
  add(c0, s, t0);
  cross(c1, a.c0, a.c1, b0, b1, t0, t1);
  add(s, a.c0, a.c2);
  mul(s, s, b0);
  subAssign(s, t0);
  add(c2, s, t1);
  c.c0 = c0, c.c1 = c1, c.c2 = c2;
}
void mulBy01Assign(fe6& a, const fe2& b0, const fe2& b1) noexcept { mulBy01(a, a, b0, b1); }

// Writing c2, then c1, then c0 means each step reads an input coefficient that has not yet been
// overwritten when c aliases a; t saves a2 first.
void mulBy1(fe6& c, const fe6& a, const fe2& b1) noexcept {
  fe2 t;
  mul(t, a.c2, b1);
  mul(c.c2, a.c1, b1);
  mul(c.c1, a.c0, b1);
  mulByNonResidue(c.c0, t);
}

// t holds ξ·a2 before c.c2 is overwritten, which keeps the rotation correct when c is a.
void mulByNonResidue(fe6& c, const fe6& a) noexcept {
  fe2 t;
  mulByNonResidue(t, a.c2);
  c.c2 = a.c1;
  c.c1 = a.c0;
  c.c0 = t;
}

void mulByBaseField(fe6& c, const fe6& a, const fe2& b) noexcept {
  mul(c.c0, a.c0, b), mul(c.c1, a.c1, b), mul(c.c2, a.c2, b);
}

// With A = a0² - ξa1a2, B = ξa2² - a0a1 and C = a1² - a0a2, the norm is n = a0A + ξ(a2B + a1C) and
// the result is (A, B, C)/n.
void inverse(fe6& c, const fe6& a) noexcept {
  fe2 A, B, C, n, t;
  square(A, a.c0);
  mul(t, a.c1, a.c2);
  mulByNonResidue(t, t);
  subAssign(A, t);
  square(B, a.c2);
  mulByNonResidue(B, B);
  mul(t, a.c0, a.c1);
  subAssign(B, t);
  square(C, a.c1);
  mul(t, a.c0, a.c2);
  subAssign(C, t);
  mul(n, a.c2, B);
  mul(t, a.c1, C);
  addAssign(n, t);
  mulByNonResidue(n, n);
  mul(t, a.c0, A);
  addAssign(n, t);
  inverse(n, n);
  mul(c.c0, A, n);
  mul(c.c1, B, n);
  mul(c.c2, C, n);
}

void frobeniusMap(fe6& c, const fe6& a, uint64_t power) noexcept {
  frobeniusMap(c.c0, a.c0, power);
  frobeniusMap(c.c1, a.c1, power);
  frobeniusMap(c.c2, a.c2, power);
  // Each Fp2 coefficient takes the full power, which only needs its parity. The table index is
  // power mod 6, so power 7 conjugates and uses entry 1.
  uint64_t k = power % 6;
  if (k == 0) return;
  mul(c.c1, c.c1, frobeniusCoeffs61[k]);
  mul(c.c2, c.c2, frobeniusCoeffs62[k]);
}
void frobeniusMapAssign(fe6& a, uint64_t power) noexcept { frobeniusMap(a, a, power); }

}  // namespace quenbar::bls12381
