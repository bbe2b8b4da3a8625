/*
 * Implements products, squares, inverse, conjugate and Frobenius on Fp12 elements held as two Fp6
 * halves; each w² term is folded back as a product by v through mulByNonResidue on Fp6. Cyclotomic
 * squaring splits an element into three Fp4 squarings and is the step cyclotomicExp repeats, while
 * mulBy014Assign takes fewer products for sparse Miller-loop lines. A destination may alias a
 * source because partial results are staged in locals.
 */
#include "crypto/bls12381/fp12.h"

#include "crypto/bls12381/frobenius.h"

namespace quenbar::bls12381 {

// Karatsuba over the halves: c1 = (a0 + a1)(b0 + b1) - t1 - t2, and c0 = t1 + v·t2 because w² = v.
void mul(fe12& c, const fe12& a, const fe12& b) noexcept {
  fe6 t1, t2, s, r;
  mul(t1, a.c0, b.c0);
  mul(t2, a.c1, b.c1);
  add(s, a.c0, a.c1);
  add(r, b.c0, b.c1);
  mul(s, s, r);
  subAssign(s, t1);
  sub(c.c1, s, t2);
  mulByNonResidue(t2, t2);
  add(c.c0, t1, t2);
}
void mulAssign(fe12& a, const fe12& b) noexcept { mul(a, a, b); }

// t0·t1 = (a0 + a1)(a0 + v·a1) holds a0² + v·a1² plus (1 + v)·a0·a1, so removing t2 and v·t2
// leaves c0; c1 is 2·a0·a1.
void square(fe12& c, const fe12& a) noexcept {
  fe6 t0, t1, t2, t3;
  add(t0, a.c0, a.c1);
  mul(t2, a.c0, a.c1);
  mulByNonResidue(t1, a.c1);
  addAssign(t1, a.c0);
  mulByNonResidue(t3, t2);
  mul(t0, t0, t1);
  subAssign(t0, t2);
  sub(c.c0, t0, t3);
  dbl(c.c1, t2);
}

// c1 = (a0 + a1)² - a0² - a1² = 2·a0·a1, and c0 = a0² + ξ·a1².
void fp4Square(fe2& c0, fe2& c1, const fe2& a0, const fe2& a1) noexcept {
  fe2 t0, t1, t2;
  square(t0, a0);
  square(t1, a1);
  add(t2, a0, a1);
  square(t2, t2);
  subAssign(t2, t0);
  sub(c1, t2, t1);
  mulByNonResidue(t2, t1);
  add(c0, t2, t0);
}

namespace {
// 2(t - z) + t and 2(t + z) + t, the two shapes of Granger–Scott's outputs.
void GsMinus(fe2& out, const fe2& t, const fe2& z) noexcept {
  fe2 r;
  sub(r, t, z);
  dblAssign(r);
  add(out, r, t);
}
void GsPlus(fe2& out, const fe2& t, const fe2& z) noexcept {
  fe2 r;
  add(r, t, z);
  dblAssign(r);
  add(out, r, t);
}
}  // namespace

void cyclotomicSquare(fe12& c, const fe12& a) noexcept {
  // The copies let c be a. The pairs (z0, z4), (z3, z2) and (z1, z5) are squared as Fp4 elements,
  // and each output is 3t - 2z or 3t + 2z; t6 is multiplied by ξ first.
  const fe2 z0 = a.c0.c0, z1 = a.c0.c1, z2 = a.c0.c2, z3 = a.c1.c0, z4 = a.c1.c1, z5 = a.c1.c2;
  fe2 t3, t4, t5, t6;
  fp4Square(t3, t4, z0, z4);
  GsMinus(c.c0.c0, t3, z0);
  GsPlus(c.c1.c1, t4, z4);
  fp4Square(t3, t4, z3, z2);
  fp4Square(t5, t6, z1, z5);
  GsMinus(c.c0.c1, t3, z1);
  GsPlus(c.c1.c2, t4, z5);
  mulByNonResidue(t3, t6);
  GsPlus(c.c1.c0, t3, z3);
  GsMinus(c.c0.c2, t5, z2);
}

void cyclotomicExp(fe12& c, const fe12& a, std::span<const uint64_t> e) noexcept {
  fe12 z;
  z.one();
  const fe12 base = a;
  bool started = false;
  // Left-to-right square-and-multiply that skips squarings until the first set bit: for e = {5}, z
  // becomes a at bit 2, then a², then a⁴·a = a⁵. An empty or all-zero e leaves one.
  for (size_t w = e.size(); w-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      if (started) cyclotomicSquare(z, z);
      if (((e[w] >> bit) & 1) != 0) {
        mul(z, z, base);
        started = true;
      }
    }
  }
  c = z;
}

void mulBy014Assign(fe12& a, const fe2& c0, const fe2& c1, const fe2& c4) noexcept {
  fe6 t0, t1, t2;
  fe2 x;
  mulBy01(t0, a.c0, c0, c1);
  mulBy1(t1, a.c1, c4);
  add(x, c1, c4);
  // The Karatsuba sum is taken before a.c1 is overwritten; c1 = t2 - t0 - t1 and c0 = t0 + v·t1.
  add(t2, a.c1, a.c0);
  mulBy01Assign(t2, c0, x);
  subAssign(t2, t0);
  sub(a.c1, t2, t1);
  mulByNonResidue(t1, t1);
  add(a.c0, t1, t0);
}

void conjugate(fe12& c, const fe12& a) noexcept {
  c.c0 = a.c0;
  neg(c.c1, a.c1);
}

void inverse(fe12& c, const fe12& a) noexcept {
  // Divides by the Fp6 norm N = a0² - v·a1², giving c0 = a0/N and c1 = -a1/N.
  fe6 t0, t1;
  square(t0, a.c0);
  square(t1, a.c1);
  mulByNonResidue(t1, t1);
  subAssign(t0, t1);
  inverse(t0, t0);
  mul(t1, a.c1, t0);
  mul(c.c0, a.c0, t0);
  neg(c.c1, t1);
}

void frobeniusMap(fe12& c, const fe12& a, uint64_t power) noexcept {
  frobeniusMap(c.c0, a.c0, power);
  frobeniusMap(c.c1, a.c1, power);
  // The Fp6 halves take the full power, and only power mod 12 picks the table entry, so power 13
  // uses entry 1. For k = 6 the code negates c1 instead of multiplying by a table entry.
  uint64_t k = power % 12;
  if (k == 0) return;
  if (k == 6) {
    neg(c.c1, c.c1);
    return;
  }
  mul(c.c1.c0, c.c1.c0, frobeniusCoeffs12[k]);
  mul(c.c1.c1, c.c1.c1, frobeniusCoeffs12[k]);
  mul(c.c1.c2, c.c1.c2, frobeniusCoeffs12[k]);
}
void frobeniusMapAssign(fe12& a, uint64_t power) noexcept { frobeniusMap(a, a, power); }

}  // namespace quenbar::bls12381
