// Constants of the BN254 pairing-friendly curve y^2 = x^3 + 3 over a 254-bit
// prime field (the alt_bn128 curve of EIP-196/197), and the three field
// routines that compute them at start-up. No curve or pairing operation is
// built on them: no contract of this system uses the curve.
//
// Field elements are four 64-bit limbs, least significant first, in
// Montgomery form: a is held as a * 2^256 mod P.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "big/big.h"

namespace quenbar::bn256 {

using gfP = std::array<uint64_t, 4>;

// An element of Fp2 = Fp[i] / (i^2 + 1): x * i + y.
struct GfP2 {
  gfP x, y;
};

// A G1 point in Jacobian coordinates with t = z^2.
struct CurvePoint {
  gfP x, y, z, t;
};

// A G2 point (on the sextic twist over Fp2), as CurvePoint.
struct TwistPoint {
  GfP2 x, y, z, t;
};

// A basis for splitting a scalar into short parts (GLV decomposition):
// `inverse` holds the multipliers that pick the nearest lattice point.
struct Lattice {
  std::vector<std::vector<big::Int>> vectors;
  std::vector<big::Int> inverse;
  big::Int det;
};

// Parses decimal text; the constants' texts are fixed, so a bad one stops
// the process.
[[nodiscard]] big::Int bigFromBase10(std::string_view s);

extern const big::Int u;      // the BN parameter
extern const big::Int Order;  // 36u^4 + 36u^3 + 18u^2 + 6u + 1, the groups' order
extern const big::Int P;      // 36u^4 + 36u^3 + 24u^2 + 6u + 1, the field prime
extern const big::Int half;   // Order >> 1

// P; -P^-1 mod 2^256; 2^512 mod P (multiplying by it enters Montgomery form).
inline constexpr gfP p2 = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d, 0x30644e72e131a029};
inline constexpr gfP np = {0x87d20782e4866389, 0x9ede7d651eca6ac9, 0xd8afcbd01833da80, 0xf57a22b791888c6b};
inline constexpr gfP r2 = {0xf32cfc5b538afa89, 0xb5e71911d44501fb, 0x47ab1eff0a417ff6, 0x06d89f71cab8351f};

extern const bool hasBMI2;  // the processor has the flag-free multiply (MULX)

extern const gfP curveB;               // 3
extern const CurvePoint curveGen;      // (1, 2, 1, 1)
extern const TwistPoint twistGen;      // the G2 generator
extern const Lattice curveLattice;     // two-dimensional
extern const Lattice targetLattice;    // four-dimensional

// x mod P in Montgomery form; the most negative value is taken as -2^63.
[[nodiscard]] gfP newGFp(int64_t x) noexcept;
// c = -a mod P, fully reduced (the negation of 0 is 0). a must be below P.
void gfpNeg(gfP& c, const gfP& a) noexcept;
// c = a * b * 2^-256 mod P, fully reduced; a and b below P. Uses MULX when
// the processor has it; both paths give the same result.
void gfpMul(gfP& c, const gfP& a, const gfP& b) noexcept;
// The portable and MULX forms of gfpMul, for tests and benchmarks; call
// the MULX form only when hasBMI2 is set.
void gfpMulGeneric(gfP& c, const gfP& a, const gfP& b) noexcept;
void gfpMulBMI2(gfP& c, const gfP& a, const gfP& b) noexcept;
// a * 2^256 mod P.
void montEncode(gfP& c, const gfP& a) noexcept;

}  // namespace quenbar::bn256
