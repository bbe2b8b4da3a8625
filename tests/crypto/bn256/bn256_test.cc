/*
 * Checks the BN254 field and curve tables against big-integer recomputation. ToBig and FromBig
 * move between four little-endian 64-bit limbs and integers. Mont and Decode convert to and from
 * Montgomery form with R = 2^256, so each raw table entry can be compared with its plain value.
 * The tests cover the parameters derived from u, the Montgomery constants, newGFp, both
 * multiplications and negation, the generators and the two lattices.
 */
#include <gtest/gtest.h>

#include <random>

#include "crypto/bn256/bn256.h"

namespace quenbar::bn256 {
namespace {

const big::Int kR = big::Int(1) << 256;

// Limb 0 is least significant, read from limb 3 down with shifting; limbs {5, 0, 0, 1} give 2^192
// + 5.
big::Int ToBig(const gfP& a) {
  big::Int v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 64) | big::Int(a[static_cast<size_t>(i)]);
  return v;
}

// This is the inverse of ToBig: each limb takes the low 64 bits in turn, so bits above 2^256 are
// dropped.
gfP FromBig(big::Int v) {
  gfP a;
  for (auto& limb : a) {
    limb = static_cast<uint64_t>(v & big::Int(UINT64_MAX));
    v >>= 64;
  }
  return a;
}

// The second reduction moves a negative remainder into [0, P), as needed when Mod is given
// -ToBig(a).
big::Int Mod(const big::Int& v) { return big::Int(((v % P) + P) % P); }

big::Int PowMod(const big::Int& base, const big::Int& exponent) {
  return big::ExpMod(base, exponent, P);
}

const big::Int& RInverse() {
  // R^(P-2) is the inverse of R modulo the prime P by Fermat's little theorem, and the static
  // computes it once.
  static const big::Int inverse = PowMod(kR, big::Int(P - 2));
  return inverse;
}

// The value of a Montgomery-form element.
big::Int Decode(const gfP& a) { return Mod(ToBig(a) * RInverse()); }

big::Int Mont(const big::Int& v) { return Mod(v * kR); }

TEST(Bn256, ParametersFollowFromU) {
  const big::Int u2 = u * u, u3 = u2 * u, u4 = u3 * u;
  EXPECT_EQ(P, 36 * u4 + 36 * u3 + 24 * u2 + 6 * u + 1);
  EXPECT_EQ(Order, 36 * u4 + 36 * u3 + 18 * u2 + 6 * u + 1);
  EXPECT_EQ(half, (Order - 1) / 2);
  EXPECT_EQ(bigFromBase10("-12"), big::Int(-12));
}

TEST(Bn256, MontgomeryConstantsRecomputed) {
  EXPECT_EQ(ToBig(p2), P);
  // np * P = -1 mod 2^256.
  EXPECT_EQ(big::Int((ToBig(np) * P + 1) % kR), 0);
  // r2 must be R^2 mod P, that is 2^512 reduced.
  EXPECT_EQ(ToBig(r2), PowMod(2, 512));
}

TEST(Bn256, NewGFp) {
  struct Case {
    int64_t x;
    big::Int value;
  };
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {-1, P - 1},
      {3, 3},
      {INT64_MAX, big::Int(INT64_MAX)},
      // The most negative value is taken as -2^63, without overflowing.
      {INT64_MIN, P - (big::Int(1) << 63)},
  };
  for (const Case& c : cases) {
    gfP e = newGFp(c.x);
    // Checks both the Montgomery value of x mod P and that the result is fully reduced below P.
    EXPECT_EQ(ToBig(e), Mont(c.value)) << c.x;
    EXPECT_LT(ToBig(e), P) << c.x;
  }
  EXPECT_EQ(newGFp(0), gfP{});
  EXPECT_EQ(ToBig(newGFp(1)), Mod(kR));
}

TEST(Bn256, FieldRoutinesAgainstBigIntegers) {
  std::mt19937_64 rng(254);
  auto random = [&] {
    gfP a = {rng(), rng(), rng(), rng()};
    return FromBig(ToBig(a) % P);
  };
  // Raw limb patterns are used directly as Montgomery representatives, so the expected products
  // work on representations, not on decoded values.
  std::vector<gfP> samples = {gfP{}, FromBig(P - 1), FromBig(1), FromBig(P - 2)};
  for (int i = 0; i < 200; ++i) samples.push_back(random());
  const gfP one = newGFp(1);
  for (size_t i = 0; i < samples.size(); ++i) {
    const gfP& a = samples[i];
    // Stride 7 with offset 3 pairs each sample with a different partner, wrapping around; i = 0
    // meets index 3, the P - 2 sample.
    const gfP& b = samples[(i * 7 + 3) % samples.size()];
    const big::Int want = Mod(ToBig(a) * ToBig(b) * RInverse());
    gfP c;
    gfpMulGeneric(c, a, b);
    EXPECT_EQ(ToBig(c), want) << i;
    if (hasBMI2) {
      gfP d;
      gfpMulBMI2(d, a, b);
      EXPECT_EQ(d, c) << i;
    }
    // newGFp(1) holds R mod P and a·R·R^-1 = a, so multiplying by it must return a unchanged.
    gfpMul(c, a, one);
    EXPECT_EQ(c, a) << i;

    gfP n, back;
    gfpNeg(n, a);
    EXPECT_EQ(ToBig(n), Mod(-ToBig(a))) << i;
    gfpNeg(back, n);
    EXPECT_EQ(back, a) << i;
  }
  // Only the MULX comparison is skipped while the test still passes, so the skip is printed by
  // hand in the gtest style.
  if (!hasBMI2) std::cout << "[  SKIPPED ] the MULX path: not supported by this processor\n";
}

TEST(Bn256, CurveConstants) {
  EXPECT_EQ(Decode(curveB), 3);
  EXPECT_EQ(Decode(curveGen.x), 1);
  EXPECT_EQ(Decode(curveGen.y), 2);
  EXPECT_EQ(Decode(curveGen.z), 1);
  EXPECT_EQ(Decode(curveGen.t), 1);

  EXPECT_EQ(Decode(twistGen.x.x),
            bigFromBase10("11559732032986387107991004021392285783925812861821192530917403151452391805634"));
  EXPECT_EQ(Decode(twistGen.x.y),
            bigFromBase10("10857046999023057135944570762232829481370756359578518086990519993285655852781"));
  EXPECT_EQ(Decode(twistGen.y.x),
            bigFromBase10("4082367875863433681332203403145435568316851327593401208105741076214120093531"));
  EXPECT_EQ(Decode(twistGen.y.y),
            bigFromBase10("8495653923123431417604973247489272438418190587263600148770280649306958101930"));
  for (const GfP2* e : {&twistGen.z, &twistGen.t}) {
    EXPECT_EQ(Decode(e->x), 0);
    EXPECT_EQ(Decode(e->y), 1);
  }
}

TEST(Bn256, LatticeDeterminants) {
  const auto& v = curveLattice.vectors;
  ASSERT_EQ(v.size(), 2u);
  big::Int det2 = v[0][0] * v[1][1] - v[0][1] * v[1][0];
  EXPECT_EQ(big::Abs(det2), curveLattice.det);
  EXPECT_EQ(curveLattice.det, 2 * Order);

  // Four-dimensional: expansion by the first row's minors.
  const auto& m = targetLattice.vectors;
  ASSERT_EQ(m.size(), 4u);
  // Takes the determinant of the 3x3 minor of rows 1 to 3 without column skip. c lists the
  // remaining columns in order, e.g. skip = 1 gives {0, 2, 3}.
  auto det3 = [&](size_t skip) {
    size_t c[3], k = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (j != skip) c[k++] = j;
    }
    return m[1][c[0]] * (m[2][c[1]] * m[3][c[2]] - m[2][c[2]] * m[3][c[1]]) -
           m[1][c[1]] * (m[2][c[0]] * m[3][c[2]] - m[2][c[2]] * m[3][c[0]]) +
           m[1][c[2]] * (m[2][c[0]] * m[3][c[1]] - m[2][c[1]] * m[3][c[0]]);
  };
  big::Int det4 = 0;
  // Cofactor expansion along row 0, with signs alternating +, -, +, -.
  for (size_t j = 0; j < 4; ++j) det4 += (j % 2 ? -1 : 1) * m[0][j] * det3(j);
  EXPECT_EQ(big::Abs(det4), targetLattice.det);
  EXPECT_EQ(targetLattice.det, Order);
  EXPECT_EQ(targetLattice.inverse.size(), 4u);
  EXPECT_EQ(curveLattice.inverse.size(), 2u);
}

}  // namespace
}  // namespace quenbar::bn256
