// The field tower against a big-integer model: the base field's operations
// on seeded random values and the values at the edges (0, 1, p - 1, just
// below p), Fp2 as pairs modulo p, and the higher levels through the
// identities that tie them to their definitions (Frobenius as a p-th power,
// the sparse products as full products, cyclotomic squaring).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "big/big.h"
#include "crypto/bls12381/fp12.h"
#include "crypto/bls12381/limbs.h"
#include "model.h"

namespace quenbar::bls12381 {
namespace {

using test::Big;
using test::P;

// The edge values plus 40 seeded random values below p. Each value's round trip through ToFe and
// FromFe is asserted first, so a later mismatch points at the operation under test rather than the
// conversion.
TEST(Fp, OperationsAgreeWithTheModel) {
  std::vector<Big> values = test::EdgeValues();
  std::mt19937_64 rng(1);
  for (int i = 0; i < 40; ++i) values.push_back(test::RandomBelowP(rng));
  for (const Big& av : values) {
    fe a = test::ToFe(av);
    ASSERT_EQ(test::FromFe(a), av);
    fe r;
    neg(r, a);
    // Taking the result modulo p makes the expected negation of 0 equal to 0 rather than p.
    EXPECT_EQ(test::FromFe(r), (P() - av) % P());
    dbl(r, a);
    EXPECT_EQ(test::FromFe(r), 2 * av % P());
    square(r, a);
    EXPECT_EQ(test::FromFe(r), av * av % P());
    inverse(r, a);
    // The inverse of 0 is expected to be 0; any other value is checked against Fermat's a^(p-2).
    EXPECT_EQ(test::FromFe(r), av == 0 ? Big(0) : Big(big::ExpMod(av, P() - 2, P())));
    bool ok = sqrt(r, a);
    // Euler's criterion: a^((p-1)/2) equals p-1 only for non-residues, so sqrt is expected to
    // succeed for 0 and for every residue.
    EXPECT_EQ(ok, big::ExpMod(av, (P() - 1) / 2, P()) != P() - 1) << av;
    if (ok) {
      EXPECT_EQ(test::FromFe(r) * test::FromFe(r) % P(), av);
    }
    // Zero counts as a quadratic non-residue for this function even though sqrt succeeds on it.
    EXPECT_EQ(isQuadraticNonResidue(a), av == 0 || !ok);
    // sign() is true for even values, e.g. 2 gives true and 1 gives false.
    EXPECT_EQ(a.sign(), av % 2 == 0);
    // The second operands are one edge value, the last random value and the value itself.
    for (const Big& bv : {values[3], values[values.size() - 1], av}) {
      fe bb = test::ToFe(bv);
      add(r, a, bb);
      EXPECT_EQ(test::FromFe(r), (av + bv) % P());
      sub(r, a, bb);
      // Adding p before subtracting keeps the model's result non-negative.
      EXPECT_EQ(test::FromFe(r), (av + P() - bv) % P());
      mul(r, a, bb);
      EXPECT_EQ(test::FromFe(r), av * bv % P());
    }
    // Destination aliasing both sources.
    fe alias = a;
    mul(alias, alias, alias);
    EXPECT_EQ(test::FromFe(alias), av * av % P());
    alias = a;
    square(alias, alias);
    EXPECT_EQ(test::FromFe(alias), av * av % P());
  }
}

TEST(Fp, ExpAndMontgomeryEdges) {
  // r1 serves as the field's one: multiplying by it leaves a unchanged.
  fe zero, one = r1, r;
  exp(r, zero, Big(0));
  EXPECT_TRUE(r.isOne()) << "exponent 0 gives one, also for 0";
  fe a = test::ToFe(Big(7));
  exp(r, a, Big(5));
  EXPECT_EQ(test::FromFe(r), Big(16807));
  mul(r, a, one);
  EXPECT_EQ(r, a);
  // A Montgomery product by the plain integer 1 leaves the plain integer.
  mul(r, a, fe{{1, 0, 0, 0, 0, 0}});
  EXPECT_EQ(r, (fe{{7, 0, 0, 0, 0, 0}}));
  // Doubling twoInv must give exactly one.
  dbl(r, twoInv);
  EXPECT_TRUE(r.isOne());
  fe four = test::ToFe(Big(4));
  ASSERT_TRUE(sqrt(r, four));
  EXPECT_EQ(test::FromFe(r) * test::FromFe(r) % P(), Big(4));
  fe minusOne;
  neg(minusOne, one);
  // The test expects -1 to have no square root in this field.
  EXPECT_FALSE(sqrt(r, minusOne));
  EXPECT_TRUE(sqrt(r, zero));
  EXPECT_TRUE(r.isZero());
  EXPECT_TRUE(isQuadraticNonResidue(minusOne));
  EXPECT_FALSE(isQuadraticNonResidue(one));
  EXPECT_TRUE(test::ToFe(Big(2)).sign());
  EXPECT_FALSE(one.sign());
}

TEST(Fp, Bytes) {
  struct Case {
    const char* name;
    size_t len;
    Big value;
    const ErrorKind* err;
  } cases[] = {
      {"47 bytes", 47, 1, &ErrFieldLength},      {"49 bytes", 49, 1, &ErrFieldLength},
      {"p", 48, P(), &ErrNotBelowModulus},       {"2^384 - 1", 48, (Big(1) << 384) - 1, &ErrNotBelowModulus},
      {"p - 1", 48, P() - 1, nullptr},            {"zero", 48, 0, nullptr},
  };
  // A length other than 48 is refused before the value is looked at; 2^384 - 1 fits in 48 bytes
  // but is not below p.
  for (const Case& c : cases) {
    common::Bytes in = test::BigBytes(c.value, c.len);
    auto r = fromBytes(in);
    if (c.err != nullptr) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(test::FromFe(*r), c.value) << c.name;
    // Accepted values must encode back to the same 48 bytes.
    EXPECT_EQ(toBytes(*r), in) << c.name;
  }
}

TEST(Fp2, OperationsAgreeWithTheModel) {
  std::mt19937_64 rng(2);
  // Pairs are (c0, c1); values[2] = (0, 1) is u itself.
  std::vector<test::Fp2Model> values = {{0, 0}, {1, 0}, {0, 1}, {P() - 1, P() - 1}, {P() - 1, 0}};
  for (int i = 0; i < 20; ++i) values.push_back({test::RandomBelowP(rng), test::RandomBelowP(rng)});
  for (const auto& av : values) {
    fe2 a = test::ToFe2(av), r;
    for (const auto& bv : {values[2], values.back(), av}) {
      fe2 bb = test::ToFe2(bv);
      mul(r, a, bb);
      EXPECT_EQ(test::FromFe2(r), test::Mul(av, bv));
    }
    square(r, a);
    EXPECT_EQ(test::FromFe2(r), test::Mul(av, av));
    fe2 alias = a;
    mul(alias, alias, alias);
    EXPECT_EQ(test::FromFe2(alias), test::Mul(av, av));
    inverse(r, a);
    fe2 prod;
    mul(prod, r, a);
    // Since the inverse of zero is zero, the product is one exactly when a is nonzero.
    EXPECT_EQ(prod.isOne(), !a.isZero());
    if (a.isZero()) {
      EXPECT_TRUE(r.isZero());
    }
    bool ok = sqrt(r, a);
    // isQuadraticNonResidue reports true for zero, so zero needs its own case for sqrt to succeed.
    EXPECT_EQ(ok, !isQuadraticNonResidue(a) || a.isZero());
    if (ok) {
      square(prod, r);
      EXPECT_EQ(prod, a);
    }
  }
  fe2 u{{}, r1}, r;
  mul(r, u, u);
  EXPECT_EQ(test::FromFe2(r), (test::Fp2Model{P() - 1, 0})) << "u·u = -1";
  fe2 one;
  one.one();
  mulByNonResidue(r, one);
  // With 1 as input, the non-residue product gives 1 + u and mulByB gives 4 + 4u.
  EXPECT_EQ(test::FromFe2(r), (test::Fp2Model{1, 1}));
  mulByB(r, one);
  EXPECT_EQ(test::FromFe2(r), (test::Fp2Model{4, 4}));
  fe2 minusOne;
  neg(minusOne, one);
  ASSERT_TRUE(sqrt(r, minusOne));
  EXPECT_TRUE(r == u || test::FromFe2(r) == (test::Fp2Model{0, P() - 1}));
  EXPECT_TRUE(isQuadraticNonResidue(fe2{}));
  EXPECT_FALSE((fe2{{}, r1}).sign()) << "0 + 1u: the sign of c1";
  // The sign comes from c0 when c0 is nonzero: (2, 1) is true from its even c0, although c1 = 1
  // alone would give false.
  EXPECT_TRUE(test::ToFe2({2, 1}).sign());
}

TEST(Fp2, Bytes) {
  common::Bytes in = test::BigBytes(2, 48);
  common::Bytes c0 = test::BigBytes(1, 48);
  in.insert(in.end(), c0.begin(), c0.end());
  auto r = fromBytes2(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(test::FromFe2(*r), (test::Fp2Model{1, 2})) << "c1 comes first";
  uint8_t out[96];
  toBytes(std::span<uint8_t, 96>(out), *r);
  EXPECT_EQ(common::Bytes(out, out + 96), in);
  for (size_t len : {95, 97}) {
    auto bad = fromBytes2(common::Bytes(len));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(ErrFp2Length));
  }
  // p in the first 48 bytes, the c1 half, with a zero c0 must be refused.
  common::Bytes high = test::BigBytes(P(), 48);
  high.resize(96);
  auto bad = fromBytes2(high);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNotBelowModulus));
}

fe12 Random12(std::mt19937_64& rng) {
  fe12 a;
  for (fe6* h : {&a.c0, &a.c1}) {
    for (fe2* c : {&h->c0, &h->c1, &h->c2}) *c = test::ToFe2({test::RandomBelowP(rng), test::RandomBelowP(rng)});
  }
  return a;
}

// a^e by square and multiply with the general product.
fe12 Pow(const fe12& a, const Big& e) {
  // Left-to-right square and multiply from the top bit: for e = 5 (binary 101), z goes 1, a, a²,
  // a⁴·a = a⁵; for e = 0 the loop does not run and z stays one.
  fe12 z;
  z.one();
  for (int i = static_cast<int>(big::BitLen(e)) - 1; i >= 0; --i) {
    square(z, z);
    if (big::Bit(e, i)) mul(z, z, a);
  }
  return z;
}

TEST(Fp12, FrobeniusIsThePthPower) {
  std::mt19937_64 rng(3);
  fe12 a = Random12(rng), r, s;
  // The Frobenius map with power 1 must equal a raised to p by Pow.
  frobeniusMap(r, a, 1);
  EXPECT_EQ(r, Pow(a, P()));
  frobeniusMap(s, r, 1);
  frobeniusMap(r, a, 2);
  EXPECT_EQ(r, s) << "power 1 twice is power 2";
  r = a;
  // Twelve single applications bring a back to itself.
  for (int i = 0; i < 12; ++i) frobeniusMapAssign(r, 1);
  EXPECT_EQ(r, a) << "order 12";
  for (uint64_t k : {3, 6}) {
    fe12 direct;
    frobeniusMap(direct, a, k);
    s = a;
    for (uint64_t i = 0; i < k; ++i) frobeniusMapAssign(s, 1);
    EXPECT_EQ(direct, s) << k;
  }
  frobeniusMap(r, a, 6);
  conjugate(s, a);
  EXPECT_EQ(r, s) << "power 6 is the conjugate";
  // Powers of 12 or more wrap around instead of reading past the table.
  for (uint64_t k : {12, 13, 23, 1000}) {
    frobeniusMap(r, a, k);
    frobeniusMap(s, a, k % 12);
    EXPECT_EQ(r, s) << k;
  }
  // Fp6: power 3 into a separate destination leaves the source alone.
  const fe6 src = a.c0;
  fe6 d6, a6 = a.c0;
  frobeniusMap(d6, src, 3);
  frobeniusMapAssign(a6, 3);
  EXPECT_EQ(d6, a6);
  EXPECT_EQ(src, a.c0);
}

TEST(Fp12, InversesAndSparseProducts) {
  std::mt19937_64 rng(4);
  fe12 a = Random12(rng), b = Random12(rng), r, s;
  inverse(r, a);
  mul(s, r, a);
  EXPECT_TRUE(s.isOne());
  fe12 zero;
  inverse(r, zero);
  EXPECT_TRUE(r.isZero());
  fe6 i6;
  inverse(i6, a.c0);
  fe6 p6;
  mul(p6, i6, a.c0);
  EXPECT_TRUE(p6.isOne());
  inverse(i6, fe6{});
  EXPECT_TRUE(i6.isZero());
  // mulByNonResidue three times is multiplication by ξ.
  fe6 t6 = a.c0, x6;
  // Three applications of the Fp6 non-residue product must equal multiplying every coefficient by
  // ξ = 1 + u, the Fp2 value built just below.
  for (int i = 0; i < 3; ++i) mulByNonResidue(t6, t6);
  fe2 xi;
  xi.one();
  mulByNonResidue(xi, xi);
  mulByBaseField(x6, a.c0, xi);
  EXPECT_EQ(t6, x6);
  // Square equals the product by itself.
  square(r, a);
  mul(s, a, a);
  EXPECT_EQ(r, s);
  fe6 sq6, m6;
  square(sq6, a.c1);
  mul(m6, a.c1, a.c1);
  EXPECT_EQ(sq6, m6);
  // The sparse product equals the full product with coefficients 2, 3 and 5 zero.
  fe12 sparse;
  // Only c0.c0, c0.c1 and c1.c1 are set, coefficients 0, 1 and 4 of the six, matching the three
  // arguments of mulBy014Assign.
  sparse.c0.c0 = b.c0.c0, sparse.c0.c1 = b.c0.c1, sparse.c1.c1 = b.c1.c1;
  mul(s, a, sparse);
  r = a;
  mulBy014Assign(r, b.c0.c0, b.c0.c1, b.c1.c1);
  EXPECT_EQ(r, s);
  // Cyclotomic squaring on f^((p^6 - 1)(p^2 + 1)).
  fe12 f, t;
  // f = conj(a)·a⁻¹ = a^(p⁶-1), since the conjugate is the p⁶ power; then f^(p²)·f raises that to
  // p² + 1, which puts f where cyclotomicSquare must agree with square.
  conjugate(t, a);
  inverse(f, a);
  mul(f, t, f);
  frobeniusMap(t, f, 2);
  mul(f, t, f);
  cyclotomicSquare(r, f);
  square(s, f);
  EXPECT_EQ(r, s);
  std::vector<uint64_t> e = big::ToWords(x());
  // The exponent x() is passed as 64-bit words and checked against the general Pow.
  cyclotomicExp(r, f, e);
  EXPECT_EQ(r, Pow(f, x()));
}

}  // namespace
}  // namespace quenbar::bls12381
