// The pairing engine: bilinearity on random points, the product checks that
// must hold and must fail, the degenerate inputs, and that the engine keeps
// its own copies of the points.
#include <gtest/gtest.h>

#include <random>

#include "crypto/bls12381/pairing.h"
#include "model.h"

namespace quenbar::bls12381 {
namespace {

using test::Big;

// Multiplies the G1 generator by e into a fresh point, and G2Mul below does the same on G2, so
// tests can build aP and bQ from small or random scalars.
PointG1 G1Mul(const Big& e) {
  PointG1 r;
  G1{}.MulScalar(r, G1{}.One(), e);
  return r;
}
PointG2 G2Mul(const Big& e) {
  PointG2 r;
  G2{}.MulScalar(r, G2{}.One(), e);
  return r;
}

// Takes its points by value and uses a fresh engine per call, so calculate returns the result for
// this one pair alone.
fe12 Pairing(PointG1 p, PointG2 q) {
  Engine e = NewPairingEngine();
  e.AddPair(p, q);
  return e.calculate();
}

TEST(Pairing, Bilinear) {
  std::mt19937_64 rng(10);
  // Both scalars are reduced modulo q() before use, and so is their product below, which keeps the
  // exponent of the reference computation bounded.
  Big a = Big(rng()) % q(), b = Big(rng()) % q();
  fe12 base = Pairing(G1{}.One(), G2{}.One());
  EXPECT_FALSE(base.isOne()) << "the pairing of the generators is not degenerate";
  fe12 lhs = Pairing(G1Mul(a), G2Mul(b));
  fe12 rhs;
  rhs.one();
  Big ab = a * b % q();
  // Left-to-right square-and-multiply raises base to ab: for ab = 5 (binary 101) rhs goes 1, base,
  // base^2, base^4·base = base^5, so lhs must equal e(P, Q)^(ab).
  for (int i = static_cast<int>(big::BitLen(ab)) - 1; i >= 0; --i) {
    square(rhs, rhs);
    if (big::Bit(ab, i)) mul(rhs, rhs, base);
  }
  EXPECT_EQ(lhs, rhs);
  // Bilinearity lets the whole scalar move to the G1 side, so e(abP, Q) must match e(aP, bQ).
  EXPECT_EQ(Pairing(G1Mul(a * b), G2{}.One()), lhs);
}

TEST(Pairing, Checks) {
  std::mt19937_64 rng(11);
  Big a = Big(rng()), b = Big(rng());
  auto neg1 = [](PointG1 p) {
    G1{}.Neg(p, p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<PointG1, PointG2>> pairs;
    bool want;
  } cases[] = {
      {"no pairs", {}, true},
      {"only infinity partners", {{G1{}.Zero(), G2{}.One()}, {G1{}.One(), G2{}.Zero()}}, true},
      {"(P, Q) alone", {{G1{}.One(), G2{}.One()}}, false},
      {"(P, Q)(-P, Q)", {{G1{}.One(), G2{}.One()}, {neg1(G1{}.One()), G2{}.One()}}, true},
      {"(2P, Q)(-P, 2Q)", {{G1Mul(2), G2{}.One()}, {neg1(G1{}.One()), G2Mul(2)}}, true},
      {"(aP, bQ)(-(ab)P, Q)", {{G1Mul(a), G2Mul(b)}, {neg1(G1Mul(a * b)), G2{}.One()}}, true},
      {"(aP, bQ)(-(ab+1)P, Q)", {{G1Mul(a), G2Mul(b)}, {neg1(G1Mul(a * b + 1)), G2{}.One()}}, false},
      {"the same pair twice doubles it",
       {{G1{}.One(), G2{}.One()}, {G1{}.One(), G2{}.One()}, {neg1(G1Mul(2)), G2{}.One()}},
       true},
  };
  // Each case runs in a fresh engine, and want is true where the exponents cancel, e.g. e(2P,
  // Q)·e(-P, 2Q) = e(P, Q)^(2-2). It is false for a lone pair or an exponent off by one.
  for (Case& c : cases) {
    Engine e = NewPairingEngine();
    for (auto& [p, q] : c.pairs) e.AddPair(p, q);
    EXPECT_EQ(e.Check(), c.want) << c.name;
    EXPECT_EQ(e.Check(), c.want) << c.name << ": a second check recomputes the same product";
  }
}

TEST(Pairing, KeepsCopiesAndLeavesPointsAffine) {
  PointG1 p = G1Mul(3);
  PointG2 q = G2Mul(5);
  Engine e = NewPairingEngine();
  e.AddPair(p, q);
  EXPECT_TRUE(G1{}.IsAffine(p));
  EXPECT_TRUE(G2{}.IsAffine(q));
  // Overwriting the caller's points must not change what the engine holds.
  p = G1{}.One();
  q.Zero();
  // 3P paired with 5Q gives e(P, Q)^15, so adding (-15P, Q) passes Check only if the engine still
  // holds the first pair and not the overwritten p and q.
  PointG1 minus = G1Mul(15);
  G1{}.Neg(minus, minus);
  PointG2 gen = G2{}.One();
  e.AddPair(minus, gen);
  EXPECT_TRUE(e.Check());
}

}  // namespace
}  // namespace quenbar::bls12381
