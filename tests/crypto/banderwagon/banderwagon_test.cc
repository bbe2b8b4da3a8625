#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "crypto/banderwagon/commit.h"
#include "crypto/banderwagon/element.h"
#include "testutil/testutil.h"

namespace quenbar::banderwagon {
namespace {

std::string HexOf(std::span<const uint8_t> b) { return common::Bytes2Hex(common::Bytes(b.begin(), b.end())); }

Fr RandomScalar(std::mt19937_64& rng) {
  return Fr::FromReduced(U256{rng(), rng(), rng(), rng() >> 4});
}

TEST(FieldTest, ArithmeticIdentities) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20; ++i) {
    Fp a = Fp::FromReduced(U256{rng(), rng(), rng(), rng() >> 1});
    Fp b = Fp::FromReduced(U256{rng(), rng(), rng(), rng() >> 1});
    EXPECT_EQ(a + b - b, a);
    EXPECT_EQ((a + b) * (a - b), a.Square() - b.Square());
    if (!a.IsZero()) {
      EXPECT_EQ(a * a.Inverse(), Fp::One());
    }
    auto root = a.Square().Sqrt(Fp::FromUint64(7));
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(*root == a || *root == -a);
    EXPECT_EQ(*Fp::FromCanonical(a.Canonical()), a);
  }
  // The modulus itself is not a canonical value; p - 1 is.
  EXPECT_FALSE(Fp::FromCanonical(kFpModulus).has_value());
  U256 pm1 = kFpModulus;
  pm1[0] -= 1;
  EXPECT_EQ(*Fp::FromCanonical(pm1), -Fp::One());
  // A value of 256 bits reduces: 2^256 - 1 mod r, checked through r + 5 -> 5.
  U256 r5 = kFrModulus;
  r5[0] += 5;
  EXPECT_EQ(Fr::FromReduced(r5), Fr::FromUint64(5));
  EXPECT_EQ(Fp::FromUint64(7).Legendre(), -1);  // the generator of Fp*
}

// The product operator* selects for this processor against the portable one,
// in both fields: random values, and the edges where the final subtraction
// and the carries of the two chains decide (0, 1, p - 1, p - 2, the top
// limb alone, all limbs at their largest reduced value).
template <typename F>
void ExpectProductsMatchPortable() {
  std::mt19937_64 rng(7);
  U256 top{0, 0, 0, F::kModulus[3] - 1};
  U256 wide{~0ull, ~0ull, ~0ull, F::kModulus[3] >> 1};
  std::vector<F> values{F::Zero(), F::One(), -F::One(), -F::FromUint64(2), F::FromReduced(top), F::FromReduced(wide),
                        F::FromUint64(~0ull)};
  for (int i = 0; i < 200; ++i) values.push_back(F::FromReduced(U256{rng(), rng(), rng(), rng() >> 1}));
  for (const F& a : values) {
    for (const F& b : values) {
      const F want = F::MulPortable(a, b);
      ASSERT_EQ(a * b, want);
      ASSERT_EQ(F::FromCanonical(want.Canonical()), want);  // fully reduced
    }
  }
}

TEST(FieldTest, ProductMatchesThePortableOne) {
  ExpectProductsMatchPortable<Fp>();
  ExpectProductsMatchPortable<Fr>();
}

// The sums and differences of the carry chains against the portable loops,
// in both fields, and NegateIf against negation: values around zero and
// the modulus, pairs whose sum is exactly the modulus or one off it, the
// top limb alone and random values.
template <typename F>
void ExpectSumsMatchPortable() {
  std::mt19937_64 rng(9);
  U256 half = detail::ShiftRight(F::kModulus, 1);
  U256 halfUp = half;
  halfUp[0] += 1;  // half + halfUp = p
  std::vector<F> values{F::Zero(),
                        F::One(),
                        F::FromUint64(2),
                        -F::One(),
                        -F::FromUint64(2),
                        F::FromReduced(half),
                        F::FromReduced(halfUp),
                        F::FromReduced(U256{0, 0, 0, F::kModulus[3] - 1}),
                        F::FromReduced(U256{~0ull, ~0ull, ~0ull, 0})};
  for (int i = 0; i < 200; ++i) values.push_back(F::FromReduced(U256{rng(), rng(), rng(), rng() >> 1}));
  for (const F& a : values) {
    for (const F& b : values) {
      const F sum = F::AddPortable(a, b), difference = F::SubPortable(a, b);
      ASSERT_EQ(a + b, sum) << HexOf(a.BytesBE()) << " + " << HexOf(b.BytesBE());
      ASSERT_EQ(a - b, difference) << HexOf(a.BytesBE()) << " - " << HexOf(b.BytesBE());
      ASSERT_TRUE(detail::Less((a + b).Mont(), F::kModulus));  // fully reduced
      ASSERT_TRUE(detail::Less((a - b).Mont(), F::kModulus));
    }
    ASSERT_EQ(a.NegateIf(false), a);
    ASSERT_EQ(a.NegateIf(true), F::SubPortable(F::Zero(), a));
  }
  // Operands whose Montgomery limbs sum to exactly the modulus, one below
  // and one above it: where the chains decide whether to subtract. An
  // element with limbs m is m·R⁻¹, which the Montgomery product of m·R (the
  // element m) and R⁻¹ gives.
  const F rInverse = F::FromUint64(2).Pow(U256{256, 0, 0, 0}).Inverse();
  for (size_t i = 1; i < values.size(); ++i) {
    const F& a = values[i];
    for (uint64_t below : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
      U256 m;
      detail::SubBorrow(m, F::kModulus, a.Mont());  // p - a's limbs, then 1 more and 1 less
      if (below == 0) detail::SubBorrow(m, m, U256{1, 0, 0, 0});
      if (below == 2) detail::AddCarry(m, m, U256{1, 0, 0, 0});
      if (!detail::Less(m, F::kModulus)) continue;
      const F b = *F::FromCanonical(m) * rInverse;
      ASSERT_EQ(b.Mont(), m);
      ASSERT_EQ(a + b, F::AddPortable(a, b));
      ASSERT_EQ(b - a, F::SubPortable(b, a));
      ASSERT_EQ(a - b, F::SubPortable(a, b));
    }
  }
}

TEST(FieldTest, SumsMatchThePortableOnes) {
  ExpectSumsMatchPortable<Fp>();
  ExpectSumsMatchPortable<Fr>();
}

// The run-time inverse against Fermat's, in both fields: 1, -1, 2, powers
// of two, the top limb alone, and random values; zero stays zero.
template <typename F>
void ExpectInversesMatchFermat() {
  std::mt19937_64 rng(8);
  std::vector<F> values{F::One(), -F::One(), F::FromUint64(2), -F::FromUint64(2), F::FromUint64(uint64_t{1} << 63),
                        F::FromReduced(U256{0, 0, 0, F::kModulus[3] - 1}), F::FromReduced(U256{0, 0, 0, 1})};
  for (int i = 0; i < 300; ++i) values.push_back(F::FromReduced(U256{rng(), rng(), rng(), rng() >> 1}));
  for (const F& a : values) {
    ASSERT_EQ(a.Inverse(), a.InverseFermat()) << HexOf(a.BytesBE());
    ASSERT_EQ(a * a.Inverse(), F::One());
  }
  EXPECT_TRUE(F::Zero().Inverse().IsZero());
}

// The conversions into and out of Montgomery form at run time (by the
// product operator* selects) against the same conversions made by the
// compiler (by the portable product): values below, at and above each
// modulus, the largest 256-bit value and one in the top limb alone.
template <typename F>
void ExpectConversionsMatchCompileTime() {
  static constexpr std::array<U256, 7> kValues{U256{0, 0, 0, 0},
                                               U256{1, 0, 0, 0},
                                               U256{F::kModulus[0] - 1, F::kModulus[1], F::kModulus[2], F::kModulus[3]},
                                               F::kModulus,
                                               U256{F::kModulus[0] + 1, F::kModulus[1], F::kModulus[2], F::kModulus[3]},
                                               U256{~0ull, ~0ull, ~0ull, ~0ull},
                                               U256{0x0123456789abcdef, 0, 0, 0x1000000000000000}};
  static constexpr auto kReduced = [] {
    std::array<F, kValues.size()> out{};
    for (size_t i = 0; i < kValues.size(); ++i) out[i] = F::FromReduced(kValues[i]);
    return out;
  }();
  static constexpr auto kCanonical = [] {
    std::array<U256, kValues.size()> out{};
    for (size_t i = 0; i < kValues.size(); ++i) out[i] = kReduced[i].Canonical();
    return out;
  }();
  for (size_t i = 0; i < kValues.size(); ++i) {
    volatile uint64_t limb = kValues[i][0];  // keeps the run-time path
    const U256 v{limb, kValues[i][1], kValues[i][2], kValues[i][3]};
    const F reduced = F::FromReduced(v);
    ASSERT_EQ(reduced, kReduced[i]) << i;
    ASSERT_EQ(reduced.Canonical(), kCanonical[i]) << i;
    const auto canonical = F::FromCanonical(v);
    ASSERT_EQ(canonical.has_value(), detail::Less(v, F::kModulus)) << i;
    if (canonical) {
      ASSERT_EQ(*canonical, kReduced[i]) << i;
    }
  }
}

TEST(FieldTest, ConversionsMatchTheCompilersOnes) {
  ExpectConversionsMatchCompileTime<Fp>();
  ExpectConversionsMatchCompileTime<Fr>();
}

TEST(FieldTest, InverseMatchesFermat) {
  ExpectInversesMatchFermat<Fp>();
  ExpectInversesMatchFermat<Fr>();
}

TEST(FieldTest, BatchInvertMatchesSingleInversesAndKeepsZeros) {
  std::vector<Fp> v{Fp::FromUint64(3), Fp::Zero(), Fp::FromUint64(12345), -Fp::One()};
  std::vector<Fp> expected;
  for (const Fp& x : v) expected.push_back(x.Inverse());
  BatchInvert(v);
  EXPECT_EQ(v, expected);
  EXPECT_TRUE(v[1].IsZero());
}

TEST(ElementTest, GeneratorMapsToItsPublishedScalar) {
  Fp x = *Fp::FromCanonical(U256{0xe1e71866a252ae18, 0x2b79c022ad998465, 0x743711777bbe42f3, 0x29c132cc2c0b34c5});
  Fp y = *Fp::FromCanonical(U256{0x5e3167b6cc974166, 0x358cad81eee46460, 0x157d8b50badcd586, 0x2a6c669eda123e0f});
  Element g = Element::FromAffine(x, y);
  EXPECT_EQ(HexOf(g.MapToScalarField().BytesLE()),
            "d1e7de2aaea9603d5bc6c208d319596376556ecd8336671ba7670c2139772d14");
  // The quotient: (x, y) and (-x, -y) are one element with one encoding.
  Element neg = Element::FromAffine(-x, -y);
  EXPECT_EQ(g, neg);
  EXPECT_EQ(g.Bytes(), neg.Bytes());
  EXPECT_EQ(g.MapToScalarField(), neg.MapToScalarField());
}

TEST(ElementTest, IdentitySerialisesToZerosAndMapsToZero) {
  Element id;
  EXPECT_EQ(id.Bytes(), (std::array<uint8_t, 32>{}));
  EXPECT_TRUE(id.MapToScalarField().IsZero());
  auto back = Element::FromBytes(std::array<uint8_t, 32>{});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->IsIdentity());
}

TEST(ElementTest, GroupLaws) {
  std::mt19937_64 rng(2);
  const Element& g = Basis()[0];
  Fr a = RandomScalar(rng), b = RandomScalar(rng);
  EXPECT_EQ(g.ScalarMul(a) + g.ScalarMul(b), g.ScalarMul(a + b));
  EXPECT_EQ(g.ScalarMul(a) - g.ScalarMul(a), Element());
  EXPECT_EQ(g.ScalarMul(Fr::Zero()), Element());
  // r·G is the identity: scalars are taken modulo r.
  EXPECT_EQ(g.ScalarMul(-Fr::One()) + g, Element());
}

// The mixed addition of a prepared affine point, with either product and
// either sign, against the full addition: accumulators and points at the
// identity, the basis and random multiples, and a point added to itself
// and to its negation.
TEST(ElementTest, MixedAdditionMatchesTheFullOne) {
  std::mt19937_64 rng(10);
  std::vector<Element> points{Element(), Basis()[0], Basis()[255]};
  for (int i = 0; i < 6; ++i) points.push_back(Basis()[i].ScalarMul(RandomScalar(rng)));
  for (const Element& acc : points) {
    for (const Element& q : points) {
      const Fp x = q.AffineX(), y = q.AffineY();
      const AffinePoint prepared{x, y, kD * x * y};
      for (bool negate : {false, true}) {
        const auto want = (negate ? acc - q : acc + q).Bytes();
        Element portable = acc;
        portable.AddAffineWith<false>(prepared, negate);
        ASSERT_EQ(portable.Bytes(), want);
        if (detail::kHasMulx) {
          Element mulx = acc;
          mulx.AddAffineWith<true>(prepared, negate);
          ASSERT_EQ(mulx.Bytes(), want);
        }
        // An accumulator at the identity takes the point as it is.
        const auto alone = (negate ? -q : q).Bytes();
        Element set = acc;
        set.SetAffineWith<false>(prepared, negate);
        ASSERT_EQ(set.Bytes(), alone);
        if (detail::kHasMulx) {
          set = acc;
          set.SetAffineWith<true>(prepared, negate);
          ASSERT_EQ(set.Bytes(), alone);
        }
      }
    }
  }
}

// The sum and difference made together against the full addition and
// subtraction, with either product: points at the identity, the basis and
// random multiples, a point with itself (a doubling and the identity) and
// with its negation; the two share their Z, and the sum's coordinates are
// the very ones AddAffineWith makes.
TEST(ElementTest, SumAndDifferenceTogetherMatchTheFullOnes) {
  std::mt19937_64 rng(14);
  std::vector<Element> points{Element(), Basis()[0], -Basis()[0], Basis()[255]};
  for (int i = 0; i < 6; ++i) points.push_back(Basis()[i].ScalarMul(RandomScalar(rng)));
  for (const Element& acc : points) {
    for (const Element& q : points) {
      const Fp x = q.AffineX(), y = q.AffineY();
      const AffinePoint prepared{x, y, kD * x * y};
      const auto sum = (acc + q).Bytes(), difference = (acc - q).Bytes();
      auto check = [&](auto kMulx) {
        Element plus, minus;
        acc.AddAndSubtractAffineWith<decltype(kMulx)::value>(prepared, plus, minus);
        ASSERT_EQ(plus.Bytes(), sum);
        ASSERT_EQ(minus.Bytes(), difference);
        ASSERT_EQ(plus.Z(), minus.Z());
        Element one = acc;
        one.AddAffineWith<decltype(kMulx)::value>(prepared, false);
        ASSERT_TRUE(one.X() == plus.X() && one.Y() == plus.Y() && one.Z() == plus.Z());
        // Without T, the same X, Y and Z.
        Element plusXYZ, minusXYZ;
        acc.AddAndSubtractAffineWith<decltype(kMulx)::value, false>(prepared, plusXYZ, minusXYZ);
        ASSERT_TRUE(plusXYZ.X() == plus.X() && plusXYZ.Y() == plus.Y() && plusXYZ.Z() == plus.Z());
        ASSERT_TRUE(minusXYZ.X() == minus.X() && minusXYZ.Y() == minus.Y() && minusXYZ.Z() == minus.Z());
      };
      check(std::false_type{});
      if (detail::kHasMulx) check(std::true_type{});
    }
  }
}

// Only the identity in the constructor's form, at any scale, lets a
// commitment take its first point without an addition.
TEST(ElementTest, NeutralFormIsTheConstructorsIdentity) {
  EXPECT_TRUE(Element().IsNeutralForm());
  EXPECT_TRUE((Element() + Element()).IsNeutralForm());
  EXPECT_FALSE(Basis()[0].IsNeutralForm());
  // (0, -1) is the identity of the quotient but not in that form.
  const Element other = Element::FromAffine(Fp::Zero(), -Fp::One());
  EXPECT_EQ(other, Element());
  EXPECT_FALSE(other.IsNeutralForm());
  // Either way a table multiple added to it is the multiple.
  std::mt19937_64 rng(11);
  const Fr s = RandomScalar(rng);
  for (Element acc : {Element(), other, Basis()[3] - Basis()[3]}) {
    AddBasisMultiple(acc, 3, s);
    EXPECT_EQ(acc.Bytes(), Basis()[3].ScalarMul(s).Bytes());
  }
}

TEST(ElementTest, SerialisationRoundTrips) {
  std::mt19937_64 rng(3);
  std::vector<Element> points;
  for (int i = 0; i < 8; ++i) points.push_back(Basis()[i].ScalarMul(RandomScalar(rng)));
  std::vector<std::array<uint8_t, 32>> batch(points.size());
  SerializeBatch(points, batch);
  std::vector<Fr> mapped(points.size());
  MapToScalarField(points, mapped);
  for (size_t i = 0; i < points.size(); ++i) {
    auto bytes = points[i].Bytes();
    EXPECT_EQ(bytes, batch[i]);
    EXPECT_EQ(mapped[i], points[i].MapToScalarField());
    auto back = Element::FromBytes(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, points[i]);
    EXPECT_EQ(back->Bytes(), bytes);
  }
}

TEST(ElementTest, DecoderRefusesBadEncodings) {
  // x = p and the all-ones pattern are not below the modulus.
  std::array<uint8_t, 32> p = Fp::Zero().BytesBE();
  for (size_t i = 0; i < 32; ++i) p[31 - i] = static_cast<uint8_t>(kFpModulus[i / 8] >> (8 * (i % 8)));
  std::array<uint8_t, 32> ones;
  ones.fill(0xff);
  EXPECT_TRUE(Element::FromBytes(p).error().Is(ErrNonCanonical));
  EXPECT_TRUE(Element::FromBytes(ones).error().Is(ErrNonCanonical));
  // Small x values cover both other refusals: 1 - a·x² not a square (outside
  // the subgroup), and a square 1 - a·x² whose quotient has no root.
  bool subgroup = false, curve = false;
  for (uint64_t x = 1; x < 200 && !(subgroup && curve); ++x) {
    Fp fx = Fp::FromUint64(x);
    Fp num = Fp::One() + Fp::FromUint64(5) * fx.Square();
    Fp y2 = num * (Fp::One() - kD * fx.Square()).Inverse();
    auto r = Element::FromBytes(fx.BytesBE());
    if (num.Legendre() != 1) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrNotInSubgroup));
      subgroup = true;
    } else if (y2.Legendre() != 1) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrNotOnCurve));
      curve = true;
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
  EXPECT_TRUE(subgroup && curve);
}

TEST(CommitTest, BasisMultipleMatchesThePublishedIndex0Point) {
  // 16386 = 2 + 256·64: the commitment of the first key-derivation scalar.
  Element p = Commit(std::array<Fr, 1>{Fr::FromUint64(16386)});
  EXPECT_EQ(HexOf(p.Bytes()), "22196df2c10590e04c34bd5cc57e09911b98c782a503d21bc1838e1c6e1a10bf");
  EXPECT_EQ(p, Basis()[0].ScalarMul(Fr::FromUint64(16386)));
  // The basis points are distinct and none is the identity.
  for (size_t i = 1; i < kBasisSize; ++i) {
    ASSERT_FALSE(Basis()[i].IsIdentity());
    ASSERT_FALSE(Basis()[i] == Basis()[i - 1]);
  }
}

// Runs fn(0..n-1) on four threads taking the next index as they come.
constexpr auto kOnFourThreads = [](size_t n, common::FunctionRef<void(size_t)> fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
    });
  }
  for (auto& th : pool) th.join();
};

// BuildTables derives the basis with its candidates decoded side by side:
// the points are taken in the order of their counters whatever the order
// of the tasks, so the basis is the one derived on one thread.
TEST(CommitThreads, BasisDerivedSideBySideIsTheSame) {
  const std::array<Element, kBasisSize> serial = GenerateBasis(nullptr);
  for (size_t i = 0; i < kBasisSize; ++i) ASSERT_EQ(serial[i].Bytes(), Basis()[i].Bytes()) << i;
  auto backwardsFn = [](size_t n, common::FunctionRef<void(size_t)> fn) {
    for (size_t i = n; i-- > 0;) fn(i);
  };
  const Runner backwards = backwardsFn, threads = kOnFourThreads;
  for (const Runner* run : {&backwards, &threads}) {
    const std::array<Element, kBasisSize> got = GenerateBasis(run);
    for (size_t i = 0; i < kBasisSize; ++i) ASSERT_EQ(got[i].Bytes(), serial[i].Bytes()) << i;
  }
}

TEST(CommitTest, TablesAgreeWithDoubleAndAdd) {
  // Every table width of the basis (indices on both sides of each change),
  // the largest scalar, a scalar whose windows all carry, and a sparse sum.
  std::mt19937_64 rng(4);
  std::vector<Fr> scalars{-Fr::One(), Fr::FromReduced(U256{~0ull, ~0ull, ~0ull, 0x0fffffffffffffff}),
                          Fr::FromUint64(1), RandomScalar(rng), RandomScalar(rng)};
  for (size_t index : {size_t{0}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{15}, size_t{16}, size_t{255}}) {
    for (const Fr& s : scalars) {
      Element acc;
      AddBasisMultiple(acc, index, s);
      EXPECT_EQ(acc.Bytes(), Basis()[index].ScalarMul(s).Bytes()) << "index " << index;
    }
  }
  std::vector<Fr> dense(kBasisSize);
  std::vector<Term> sparse;
  Element naive;
  for (size_t i : {size_t{0}, size_t{3}, size_t{200}}) {
    dense[i] = RandomScalar(rng);
    sparse.push_back({i, dense[i]});
    naive += Basis()[i].ScalarMul(dense[i]);
  }
  EXPECT_EQ(Commit(dense), naive);
  EXPECT_EQ(CommitSparse(sparse), naive);
}

TEST(CommitTest, TermsTogetherMakeTheSameCoordinatesAsOneByOne) {
  // AddBasisMultiples picks each term's entries before the previous term's
  // additions; its result must be the very same coordinates, not only the
  // same point, or a root could depend on which road committed a node.
  // Zero scalars (at the start, where the identity takes the first entry,
  // and between others), a repeated index, edge scalars at tables of each
  // lazy width, and an empty list.
  std::mt19937_64 rng(9);
  const Fr topDigit = Fr::FromReduced(U256{0, 0, 0, uint64_t{1} << 56});
  const std::vector<std::vector<Term>> cases{
      {},
      {{3, Fr::Zero()}},
      {{0, Fr::Zero()}, {1, -Fr::One()}, {200, Fr::Zero()}, {200, RandomScalar(rng)}},
      {{5, topDigit}, {5, topDigit}, {16, Fr::One()}, {255, -Fr::One()}},
      {{1, Fr::FromUint64(rng())}, {2, RandomScalar(rng)}, {3, RandomScalar(rng)}, {128, Fr::FromUint64(1ull << 63)}},
  };
  const Element start = Basis()[9].ScalarMul(RandomScalar(rng));
  for (size_t c = 0; c < cases.size(); ++c) {
    for (const Element& from : {Element(), start}) {
      Element together = from, alone = from;
      AddBasisMultiples(together, cases[c]);
      for (const Term& t : cases[c]) AddBasisMultiple(alone, t.index, t.scalar);
      EXPECT_TRUE(together.X() == alone.X() && together.Y() == alone.Y() && together.Z() == alone.Z()) << "case " << c;
      Element naive = from;
      for (const Term& t : cases[c]) naive += Basis()[t.index].ScalarMul(t.scalar);
      EXPECT_EQ(together.Bytes(), naive.Bytes()) << "case " << c;
    }
  }
  // Commitments of four terms each, one after the other: the same
  // coordinates as each committed alone.
  std::vector<Term> each;
  for (const auto& terms : {cases[2], cases[3], cases[4], cases[2]}) each.insert(each.end(), terms.begin(), terms.end());
  std::vector<Element> got(4, start);
  CommitSparseEach(each, 4, got);
  for (size_t k = 0; k < got.size(); ++k) {
    const Element alone = CommitSparse(std::span(each).subspan(4 * k, 4));
    EXPECT_TRUE(got[k].X() == alone.X() && got[k].Y() == alone.Y() && got[k].Z() == alone.Z()) << "commitment " << k;
  }
}

// Results are compared in serialised form: the quotient's equality holds
// for any two points with X = Y = 0, which a wrong table entry can produce.
TEST(CommitTest, WindowTablesOfEveryWidthAgreeWithDoubleAndAdd) {
  // Scalars: zero, one, r - 1, the top bit alone, every bit set, a top
  // digit alone and a digit of exactly half a window (whose carry lands in
  // the window above the scalar's highest bit), a short and random ones.
  std::mt19937_64 rng(5);
  const Element random = Basis()[7].ScalarMul(RandomScalar(rng));
  const std::array<Element, 3> points{Basis()[0], Basis()[200], random};
  for (size_t at = 0; at < points.size(); ++at) {
    const Element& g = points[at];
    // The widths BuildTables uses past 12 bits, on one point: a 16-bit
    // table takes half a million additions to build.
    for (unsigned width = 2; width <= (at == 2 ? 16 : 12); width += width < 12 ? 1 : 2) {
      const WindowTable table(g, width);
      const unsigned top = (252 / width) * width;  // the lowest bit of the top window
      std::vector<Fr> scalars{Fr::Zero(),
                              Fr::One(),
                              -Fr::One(),
                              Fr::FromReduced(U256{0, 0, 0, uint64_t{1} << 60}),
                              Fr::FromReduced(U256{~0ull, ~0ull, ~0ull, 0x0fffffffffffffff}),
                              Fr::FromUint64(uint64_t{1} << (width - 1)),
                              Fr::FromUint64((uint64_t{1} << (2 * width - 1)) | 5),
                              Fr::FromUint64(rng() >> 20),
                              RandomScalar(rng),
                              RandomScalar(rng)};
      U256 digit{};
      digit[top / 64] = uint64_t{1} << (top % 64);
      scalars.push_back(Fr::FromReduced(digit));
      for (const Fr& s : scalars) {
        Element acc = random;
        table.AddMultiple(acc, s);
        ASSERT_EQ(acc.Bytes(), (random + g.ScalarMul(s)).Bytes()) << "width " << width << " scalar " << HexOf(s.BytesBE());
      }
    }
  }
}

// v·2^at as a canonical scalar; none where it reaches 2^256 or r.
std::optional<Fr> ScalarAt(uint64_t v, unsigned at) {
  U256 s{};
  s[at / 64] = v << (at % 64);
  const uint64_t spill = at % 64 == 0 ? 0 : v >> (64 - at % 64);
  if (at / 64 + 1 < 4) {
    s[at / 64 + 1] = spill;
  } else if (spill != 0) {
    return std::nullopt;
  }
  return Fr::FromCanonical(s);
}

// The points got and wanted, compared by their serialised forms (one
// inversion for each list rather than one a point).
void ExpectSamePoints(const std::vector<Element>& got, const std::vector<Element>& want, unsigned width) {
  ASSERT_EQ(got.size(), want.size());
  std::vector<std::array<uint8_t, 32>> gotBytes(got.size()), wantBytes(want.size());
  SerializeBatch(got, gotBytes);
  SerializeBatch(want, wantBytes);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(gotBytes[i], wantBytes[i]) << "width " << width << " entry " << i;
}

// Every entry a canonical scalar reaches, k·2^(w·j) for each window j and
// k = 1 … 2^(w-1), against the multiples made by full additions, at widths
// whose windows have one, two, three and more groups of the build's threes
// and a last group cut short at each place.
TEST(CommitTest, EveryEntryOfATableIsItsMultiple) {
  std::mt19937_64 rng(15);
  const Element g = Basis()[9].ScalarMul(RandomScalar(rng));
  for (unsigned width : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 10u}) {
    const WindowTable table(g, width);
    const unsigned half = 1u << (width - 1);
    std::vector<Element> got, want;
    Element windowBase = g;  // 2^(w·j)·G
    for (unsigned j = 0; j * width < 253; ++j) {
      Element multiple;
      for (unsigned k = 1; k <= half; ++k) {
        multiple += windowBase;
        const auto scalar = ScalarAt(k, j * width);
        if (!scalar) continue;
        Element acc;
        table.AddMultiple(acc, *scalar);
        got.push_back(acc);
        want.push_back(multiple);
      }
      for (unsigned i = 0; i < width; ++i) windowBase = windowBase.Double();
    }
    ExpectSamePoints(got, want, width);
  }
}

// The windows about bit 252 at the widths whose top window is short (the
// 8-bit one holds five bits, the 12- and 14-bit ones one, the 16-bit one
// thirteen, the 11-bit one the carry alone), each entry k reached by k alone
// in its window and by k - 1 with a carry from half a window below: a top
// window built too short, or its entries written in the wrong places,
// gives a wrong sum.
TEST(CommitTest, TopWindowEntriesWithAndWithoutACarry) {
  std::mt19937_64 rng(16);
  const Element g = Basis()[7].ScalarMul(RandomScalar(rng));
  for (unsigned width : {8u, 11u, 12u, 14u, 16u}) {
    const WindowTable table(g, width);
    const unsigned half = 1u << (width - 1);
    const unsigned top = 252 / width;  // the window of bit 252
    Element below = g;                 // 2^(w·(j-1))·G
    for (unsigned j = 1; j < top; ++j) {
      for (unsigned i = 0; i < width; ++i) below = below.Double();
    }
    std::vector<Element> got, want;
    for (unsigned j = top; j <= top + 1; ++j) {
      Element halfBelow = below;  // half·2^(w·(j-1))·G
      for (unsigned i = 0; i + 1 < width; ++i) halfBelow = halfBelow.Double();
      const Element base = halfBelow.Double();  // 2^(w·j)·G
      Element multiple;  // (k - 1)·2^(w·j)·G
      for (unsigned k = 1; k <= half; ++k) {
        const Element carriedWant = multiple + halfBelow;
        multiple += base;
        // Both scalars as v·2^(w·(j-1)), v below 2^32.
        const uint64_t alone = uint64_t{k} << width, withCarry = (uint64_t{k - 1} << width) + half;
        for (const auto& [v, w] : {std::pair{alone, multiple}, std::pair{withCarry, carriedWant}}) {
          const auto scalar = ScalarAt(v, (j - 1) * width);
          if (!scalar) continue;
          Element acc;
          table.AddMultiple(acc, *scalar);
          got.push_back(acc);
          want.push_back(w);
        }
      }
      below = base;
    }
    ASSERT_FALSE(got.empty()) << "width " << width;
    ExpectSamePoints(got, want, width);
  }
}

TEST(CommitThreads, TablesBuiltSideBySideAgreeWithDoubleAndAdd) {
  // The bulk build on four threads, while another thread builds some of the
  // same tables lazily: every table ends up whole, whichever build won.
  std::mt19937_64 rng(6);
  const std::vector<Fr> scalars{-Fr::One(), Fr::FromUint64(1), RandomScalar(rng), RandomScalar(rng)};
  const std::vector<size_t> indices{0, 1, 2, 3, 4, 5, 6, 128, 255};
  std::thread lazy([&] {
    for (size_t index : {size_t{255}, size_t{2}, size_t{6}}) {
      Element acc;
      AddBasisMultiple(acc, index, scalars[2]);
      EXPECT_EQ(acc.Bytes(), Basis()[index].ScalarMul(scalars[2]).Bytes()) << "index " << index;
    }
  });
  BuildTables(kOnFourThreads);
  lazy.join();
  for (size_t index : indices) {
    for (const Fr& s : scalars) {
      Element acc;
      AddBasisMultiple(acc, index, s);
      EXPECT_EQ(acc.Bytes(), Basis()[index].ScalarMul(s).Bytes()) << "index " << index;
    }
  }
}

}  // namespace
}  // namespace quenbar::banderwagon
