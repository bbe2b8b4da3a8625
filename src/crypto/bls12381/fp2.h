// The quadratic extension Fp2 = Fp[u]/(u² + 1) of BLS12-381, in which the
// coordinates of G2 points live.
//
// Wire form of an element c0 + c1·u (the plain form of the G2 encodings):
//   element := c1 (48 bytes) c0 (48 bytes), each big-endian and below p.
//
// As in fp.h: destinations first, a destination may be a source, and
// nothing here is constant-time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/bls12381/fp.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrFp2Length{"length of input string should be 96 bytes"};

struct fe2 {
  fe c0, c1;

  [[nodiscard]] constexpr bool isZero() const noexcept { return c0.isZero() && c1.isZero(); }
  [[nodiscard]] constexpr bool isOne() const noexcept { return c0.isOne() && c1.isZero(); }
  [[nodiscard]] constexpr bool equal(const fe2& b) const noexcept { return c0 == b.c0 && c1 == b.c1; }
  constexpr bool operator==(const fe2& b) const noexcept = default;
  constexpr void zero() noexcept { c0.zero(), c1.zero(); }
  constexpr void one() noexcept { c0.one(), c1.zero(); }
  constexpr void set(const fe2& b) noexcept { *this = b; }
  // The sign of c0, or of c1 when c0 is zero (RFC 9380's sgn0 read as
  // "even": true for an even plain integer).
  [[nodiscard]] constexpr bool sign() const noexcept { return c0.isZero() ? c1.sign() : c0.sign(); }
};

constexpr fe2 fe2FromHex(std::string_view c0, std::string_view c1) { return {feFromHex(c0), feFromHex(c1)}; }

constexpr void add(fe2& c, const fe2& a, const fe2& b) noexcept { add(c.c0, a.c0, b.c0), add(c.c1, a.c1, b.c1); }
constexpr void addAssign(fe2& a, const fe2& b) noexcept { add(a, a, b); }
constexpr void dbl(fe2& c, const fe2& a) noexcept { dbl(c.c0, a.c0), dbl(c.c1, a.c1); }
constexpr void dblAssign(fe2& a) noexcept { dbl(a, a); }
constexpr void sub(fe2& c, const fe2& a, const fe2& b) noexcept { sub(c.c0, a.c0, b.c0), sub(c.c1, a.c1, b.c1); }
constexpr void subAssign(fe2& a, const fe2& b) noexcept { sub(a, a, b); }
constexpr void neg(fe2& c, const fe2& a) noexcept { neg(c.c0, a.c0), neg(c.c1, a.c1); }
constexpr void conjugate(fe2& c, const fe2& a) noexcept { c.c0 = a.c0, neg(c.c1, a.c1); }

// Karatsuba: three base-field products.
constexpr void mul(fe2& c, const fe2& a, const fe2& b) noexcept {
  fe t0, t1, t2, t3;
  mul(t1, a.c0, b.c0);
  mul(t2, a.c1, b.c1);
  add(t0, a.c0, a.c1);
  add(t3, b.c0, b.c1);
  sub(c.c0, t1, t2);
  addAssign(t1, t2);
  mul(t0, t0, t3);
  sub(c.c1, t0, t1);
}
constexpr void mulAssign(fe2& a, const fe2& b) noexcept { mul(a, a, b); }

// (a0 + a1)(a0 - a1) + 2·a0·a1·u; the unreduced sums (below 2p) go straight
// into the Montgomery product, which tolerates one such factor.
inline void square(fe2& c, const fe2& a) noexcept {
  fe t0, t1, t2;
  ladd(t0, a.c0, a.c1);
  sub(t1, a.c0, a.c1);
  ldouble(t2, a.c0);
  mul(c.c0, t0, t1);
  mul(c.c1, t2, a.c1);
}
inline void squareAssign(fe2& a) noexcept { square(a, a); }

// a·ξ with ξ = u + 1: (a0 - a1) + (a0 + a1)u.
constexpr void mulByNonResidue(fe2& c, const fe2& a) noexcept {
  fe t0;
  add(t0, a.c0, a.c1);
  sub(c.c0, a.c0, a.c1);
  c.c1 = t0;
}

// a·4(u + 1), the constant of the G2 curve.
constexpr void mulByB(fe2& c, const fe2& a) noexcept {
  fe t0, t1;
  dbl(t0, a.c0);
  dblAssign(t0);
  dbl(t1, a.c1);
  dblAssign(t1);
  sub(c.c0, t0, t1);
  add(c.c1, t0, t1);
}

// Each half times the base-field element b.
constexpr void mulByFq(fe2& c, const fe2& a, const fe& b) noexcept { mul(c.c0, a.c0, b), mul(c.c1, a.c1, b); }

// a^(p^power): a itself for an even power, the conjugate for an odd one.
constexpr void frobeniusMap(fe2& c, const fe2& a, uint64_t power) noexcept {
  c.c0 = a.c0;
  if (power % 2 == 1) {
    neg(c.c1, a.c1);
  } else {
    c.c1 = a.c1;
  }
}
constexpr void frobeniusMapAssign(fe2& a, uint64_t power) noexcept { frobeniusMap(a, a, power); }

// a^-1 through the norm; zero for zero.
void inverse(fe2& c, const fe2& a) noexcept;
// a^e, e given as little-endian 64-bit words.
void expLimbs(fe2& c, const fe2& a, std::span<const uint64_t> e) noexcept;
void exp(fe2& c, const fe2& a, const big::Int& e);
// A square root of a in c when one exists (true); c is written on every path.
bool sqrt(fe2& c, const fe2& a) noexcept;
// Whether a is a non-square (zero counts as one), by the norm's residue test.
[[nodiscard]] bool isQuadraticNonResidue(const fe2& a) noexcept;

[[nodiscard]] Result<fe2> fromBytes2(std::span<const uint8_t> in);
void toBytes(std::span<uint8_t, 96> out, const fe2& e) noexcept;

// 4 + 4u, the constant of the G2 curve y² = x³ + 4(u + 1).
inline constexpr fe2 b2 = fe2FromHex("4", "4");

}  // namespace quenbar::bls12381
