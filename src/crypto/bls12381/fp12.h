// Fp12 = Fp6[w]/(w² - v), the field of pairing values. An `fe12` holds
// c0 + c1·w; numbering its six Fp2 coefficients 0, 1, 2 (c0's) and 3, 4, 5
// (c1's) names the sparse product mulBy014Assign.
//
// As in fp.h: destinations first, a destination may be a source, and
// nothing here is constant-time.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/bls12381/fp6.h"

namespace quenbar::bls12381 {

struct fe12 {
  fe6 c0, c1;

  [[nodiscard]] constexpr bool isOne() const noexcept { return c0.isOne() && c1.isZero(); }
  [[nodiscard]] constexpr bool isZero() const noexcept { return c0.isZero() && c1.isZero(); }
  constexpr bool operator==(const fe12& b) const noexcept = default;
  constexpr void zero() noexcept { c0.zero(), c1.zero(); }
  constexpr void one() noexcept { c0.one(), c1.zero(); }
  constexpr void set(const fe12& b) noexcept { *this = b; }
};

void mul(fe12& c, const fe12& a, const fe12& b) noexcept;
void mulAssign(fe12& a, const fe12& b) noexcept;
void square(fe12& c, const fe12& a) noexcept;
// (a0 + a1·s)² in Fp2[s]/(s² - ξ).
void fp4Square(fe2& c0, fe2& c1, const fe2& a0, const fe2& a1) noexcept;
// Granger–Scott squaring; valid only for elements of the cyclotomic subgroup
// (such as the result of the easy part of the final exponentiation).
void cyclotomicSquare(fe12& c, const fe12& a) noexcept;
// a^e for a in the cyclotomic subgroup, e as little-endian 64-bit words.
void cyclotomicExp(fe12& c, const fe12& a, std::span<const uint64_t> e) noexcept;
// a·((c0 + c1·v) + (c4·v)·w), the product by a line of the Miller loop.
void mulBy014Assign(fe12& a, const fe2& c0, const fe2& c1, const fe2& c4) noexcept;
void conjugate(fe12& c, const fe12& a) noexcept;
// a^-1; zero for zero.
void inverse(fe12& c, const fe12& a) noexcept;
// a^(p^power). The map has order 12: a power of 12 or more is taken modulo
// 12, so any power is safe.
void frobeniusMap(fe12& c, const fe12& a, uint64_t power) noexcept;
void frobeniusMapAssign(fe12& a, uint64_t power) noexcept;

}  // namespace quenbar::bls12381
