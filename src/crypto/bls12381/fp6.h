// Fp6 = Fp2[v]/(v³ - ξ), ξ = u + 1: the middle level of the tower under the
// pairing's values. An `fe6` holds c0 + c1·v + c2·v².
//
// As in fp.h: destinations first, a destination may be a source, and
// nothing here is constant-time.
#pragma once

#include <cstdint>

#include "crypto/bls12381/fp2.h"

namespace quenbar::bls12381 {

struct fe6 {
  fe2 c0, c1, c2;

  [[nodiscard]] constexpr bool isZero() const noexcept { return c0.isZero() && c1.isZero() && c2.isZero(); }
  [[nodiscard]] constexpr bool isOne() const noexcept { return c0.isOne() && c1.isZero() && c2.isZero(); }
  constexpr bool operator==(const fe6& b) const noexcept = default;
  constexpr void zero() noexcept { c0.zero(), c1.zero(), c2.zero(); }
  constexpr void one() noexcept { c0.one(), c1.zero(), c2.zero(); }
  constexpr void set(const fe6& b) noexcept { *this = b; }
};

void add(fe6& c, const fe6& a, const fe6& b) noexcept;
void addAssign(fe6& a, const fe6& b) noexcept;
void dbl(fe6& c, const fe6& a) noexcept;
void sub(fe6& c, const fe6& a, const fe6& b) noexcept;
void subAssign(fe6& a, const fe6& b) noexcept;
void neg(fe6& c, const fe6& a) noexcept;
// Karatsuba over the three coefficients.
void mul(fe6& c, const fe6& a, const fe6& b) noexcept;
void mulAssign(fe6& a, const fe6& b) noexcept;
// Chung–Hasan, second method.
void square(fe6& c, const fe6& a) noexcept;
// a·(b0 + b1·v).
void mulBy01(fe6& c, const fe6& a, const fe2& b0, const fe2& b1) noexcept;
void mulBy01Assign(fe6& a, const fe2& b0, const fe2& b1) noexcept;
// a·(b1·v).
void mulBy1(fe6& c, const fe6& a, const fe2& b1) noexcept;
// a·v = ξ·a2 + a0·v + a1·v².
void mulByNonResidue(fe6& c, const fe6& a) noexcept;
// Each coefficient times b.
void mulByBaseField(fe6& c, const fe6& a, const fe2& b) noexcept;
// a^-1; zero for zero.
void inverse(fe6& c, const fe6& a) noexcept;
// a^(p^power), any power (the map has order 6 on Fp6).
void frobeniusMap(fe6& c, const fe6& a, uint64_t power) noexcept;
void frobeniusMapAssign(fe6& a, uint64_t power) noexcept;

}  // namespace quenbar::bls12381
