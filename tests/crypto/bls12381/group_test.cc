// G1 and G2: the group laws, scalar and multi-scalar multiplication, the
// encodings with their errors, cofactor clearing and the subgroup checks,
// and the maps to the curve against RFC 9380's vectors; then the pairing of
// the two.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "crypto/bls12381/g2.h"
#include "crypto/bls12381/pairing.h"
#include "crypto/bls12381/swu.h"
#include "model.h"
#include "testutil/testutil.h"

namespace quenbar::bls12381 {
namespace {

using test::Big;

// Concatenates `words` 64-bit draws with the first draw most significant, so the default gives
// values below 2^256.
Big RandomScalar(std::mt19937_64& rng, int words = 4) {
  Big v = 0;
  for (int i = 0; i < words; ++i) v = (v << 64) | Big(rng());
  return v;
}

// Both groups run the same typed tests.
template <class G>
struct GroupTest : ::testing::Test {
  G g;
  using Point = decltype(g.New());
  // Points are compared through their encodings, because equal points can hold different Jacobian
  // coordinates.
  bool Equal(Point a, Point b) {
    return g.EncodePoint(a) == g.EncodePoint(b);  // compared in affine form
  }
  // Returns p·e from MulScalar as a new point.
  Point Mul(const Point& p, const Big& e) {
    Point r;
    g.MulScalar(r, p, e);
    return r;
  }
};
using Groups = ::testing::Types<G1, G2>;
// Every TYPED_TEST below runs once for G1 and once for G2.
TYPED_TEST_SUITE(GroupTest, Groups);

TYPED_TEST(GroupTest, GroupLaws) {
  auto& g = this->g;
  auto gen = g.One();
  ASSERT_TRUE(g.IsOnCurve(gen));
  ASSERT_TRUE(g.InCorrectSubgroup(gen));
  std::mt19937_64 rng(5);
  auto p = this->Mul(gen, RandomScalar(rng));
  auto q = this->Mul(gen, RandomScalar(rng));
  decltype(p) r, s, minus;
  g.Neg(minus, p);
  g.Add(r, p, minus);
  EXPECT_TRUE(g.IsZero(r)) << "a point and its negation cancel";
  g.Add(r, p, p);
  g.Double(s, p);
  EXPECT_TRUE(this->Equal(r, s)) << "adding a point to itself doubles it";
  // The zero point must be a neutral element on either side of Add.
  g.Add(r, p, g.Zero());
  EXPECT_TRUE(this->Equal(r, p));
  g.Add(r, g.Zero(), p);
  EXPECT_TRUE(this->Equal(r, p));
  g.Double(r, g.Zero());
  EXPECT_TRUE(g.IsZero(r));
  g.Add(r, p, q);
  g.Add(s, q, p);
  EXPECT_TRUE(this->Equal(r, s));
  // The same point in two Jacobian forms: the equal-x branch must see it.
  auto affine = p;
  g.Affine(affine);
  g.Add(r, affine, p);
  // s is set here to 2p and reused by the aliased check below.
  EXPECT_TRUE(this->Equal(r, s = this->Mul(p, 2)));
  // Aliased destination.
  r = p;
  // The destination aliases both operands, and the result must still be 2p.
  g.Add(r, r, r);
  EXPECT_TRUE(this->Equal(r, s));
}

TYPED_TEST(GroupTest, ScalarMultiplication) {
  auto& g = this->g;
  auto gen = g.One();
  std::mt19937_64 rng(6);
  Big a = RandomScalar(rng), b = RandomScalar(rng);
  EXPECT_TRUE(g.IsZero(this->Mul(gen, 0)));
  EXPECT_TRUE(this->Equal(this->Mul(gen, 1), gen));
  // q() is the group order: gen·q gives zero and gen·(q + 1) gives gen back.
  EXPECT_TRUE(g.IsZero(this->Mul(gen, q())));
  EXPECT_TRUE(this->Equal(this->Mul(gen, q() + 1), gen));
  // a·b can reach 512 bits and is not reduced modulo q, so MulScalar must accept scalars wider
  // than the order.
  EXPECT_TRUE(this->Equal(this->Mul(this->Mul(gen, a), b), this->Mul(gen, a * b)));
  decltype(gen) sum;
  g.Add(sum, this->Mul(gen, a), this->Mul(gen, b));
  EXPECT_TRUE(this->Equal(sum, this->Mul(gen, a + b)));
}

TYPED_TEST(GroupTest, MultiExpEqualsTheSumOfProducts) {
  auto& g = this->g;
  using Point = typename TestFixture::Point;
  std::mt19937_64 rng(7);
  // Window width 3 below 32 pairs, 2 from 32 on.
  for (size_t n : {0, 1, 2, 31, 32}) {
    std::vector<Point> points;
    std::vector<Big> scalars;
    Point want = g.Zero();
    for (size_t i = 0; i < n; ++i) {
      // Points are the generator times a one-word scalar.
      points.push_back(this->Mul(g.One(), RandomScalar(rng, 1)));
      // The first scalar has all 256 bits set, the largest 256-bit value.
      scalars.push_back(i == 0 ? (Big(1) << 256) - 1 : RandomScalar(rng));
      g.Add(want, want, this->Mul(points.back(), scalars.back()));
    }
    Point got;
    ASSERT_TRUE(g.MultiExp(got, points, scalars)) << n;
    EXPECT_TRUE(this->Equal(got, want)) << n;
    // MultiExp leaves every scalar at zero, which is why the expected sum is built before the
    // call.
    for (const Big& s : scalars) EXPECT_EQ(s, 0) << "the scalars are consumed";
  }
  std::vector<Point> one(1, g.One());
  std::vector<Big> two = {1, 2};
  Point r;
  // One point with two scalars must be refused as a length mismatch.
  auto res = g.MultiExp(r, one, two);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrMultiExpLength));
}

TYPED_TEST(GroupTest, EncodingRoundTripsAndInfinity) {
  auto& g = this->g;
  std::mt19937_64 rng(8);
  auto p = this->Mul(g.One(), RandomScalar(rng));
  common::Bytes enc = g.EncodePoint(p);
  // EncodePoint is expected to turn p into affine form in place.
  EXPECT_TRUE(g.IsAffine(p)) << "encoding leaves the point affine";
  auto back = g.DecodePoint(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(g.EncodePoint(*back), enc);
  common::Bytes plain = g.ToBytes(p);
  auto fromPlain = g.FromBytes(plain);
  ASSERT_TRUE(fromPlain);
  EXPECT_EQ(g.ToBytes(*fromPlain), plain);
  auto zero = g.Zero();
  // Zero encodes as all-zero bytes of the normal length in both encodings, and all-zero bytes
  // decode back to zero.
  EXPECT_EQ(g.EncodePoint(zero), common::Bytes(enc.size()));
  EXPECT_EQ(g.ToBytes(zero), common::Bytes(plain.size()));
  auto zeroBack = g.DecodePoint(common::Bytes(enc.size()));
  ASSERT_TRUE(zeroBack);
  EXPECT_TRUE(g.IsZero(*zeroBack));
}

TYPED_TEST(GroupTest, DecodingErrors) {
  auto& g = this->g;
  auto gen = g.One();
  const common::Bytes good = g.EncodePoint(gen);
  const size_t n = good.size();
  // An encoding of 128 bytes identifies G1, and any other length G2.
  const ErrorKind& lengthErr = n == 128 ? ErrG1PointLength : ErrG2PointLength;
  const ErrorKind& plainErr = n == 128 ? ErrG1PlainLength : ErrG2PlainLength;
  auto with = [&](size_t at, uint8_t v) {
    common::Bytes b = good;
    b[at] = v;
    return b;
  };
  // Each coordinate word is 64 bytes, with 16 leading padding bytes followed by the 48-byte field
  // element, so bytes 16..63 hold the first element.
  common::Bytes pAtX0 = good;  // the first coordinate word set to p
  common::Bytes pb = test::BigBytes(test::P(), 48);
  std::copy(pb.begin(), pb.end(), pAtX0.begin() + 16);
  common::Bytes offCurve(n);
  // Bytes 63 and n/2 + 63 are the last bytes of the first word in each half; (1, 1) is off y² = x³
  // + 4 because 1 ≠ 5.
  offCurve[63] = 1;
  offCurve[n / 2 + 63] = 1;  // (1, 1) in G1, (1, 1) as x.c0 and y.c0 in G2
  struct Case {
    const char* name;
    common::Bytes in;
    const ErrorKind* err;
  } cases[] = {
      {"one byte short", common::Bytes(good.begin(), good.end() - 1), &lengthErr},
      {"one byte long", [&] { auto b = good; b.push_back(0); return b; }(), &lengthErr},
      {"top byte of x", with(0, 1), &ErrFieldElementTopBytes},
      {"top byte of y", with(n / 2, 1), &ErrFieldElementTopBytes},
      {"last top byte of the last word", with(n - 64 + 15, 1), &ErrFieldElementTopBytes},
      {"coordinate equal to p", pAtX0, &ErrNotBelowModulus},
      {"off the curve", offCurve, &ErrPointNotOnCurve},
  };
  // Any nonzero padding byte is refused, including offset n - 64 + 15, the last padding byte of
  // the last word.
  for (const Case& c : cases) {
    auto r = g.DecodePoint(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.err)) << c.name << ": " << r.error().Message();
  }
  // The plain form drops the padding, so its size is 96 bytes for G1 and 192 for G2; lengths one
  // byte off either way and one field element over are all refused.
  const size_t plainSize = n * 3 / 4;
  for (size_t len : {plainSize - 1, plainSize + 1, plainSize + 48}) {
    auto r = g.FromBytes(common::Bytes(len));
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(r.error().Is(plainErr)) << len;
  }
}

TEST(G2Encoding, WordOrder) {
  G2 g;
  auto gen = g.One();
  common::Bytes enc = g.EncodePoint(gen);
  // x.c0 of the generator is in bytes 16..63, x.c1 in bytes 80..127.
  EXPECT_EQ(common::Bytes2Hex(common::BytesView(enc).subspan(16, 48)),
            "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8");
  // In the padded encoding x.c0's word comes before x.c1's, whereas fromBytes2 reads c1 first.
  EXPECT_EQ(common::Bytes2Hex(common::BytesView(enc).subspan(80, 48)),
            "13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e");
}

// Lines of the RFC 9380 vector file, split into words.
std::vector<std::vector<std::string>> VectorLines(std::string_view group) {
  // Empty and '#' lines are skipped, and rfind(group, 0) == 0 keeps only lines that start with
  // group, so "G1" matches both the RO and NU suites.
  std::istringstream in(testutil::ReadFile(testutil::TestData("bls12381/rfc9380-map-to-curve.txt")));
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.rfind(group, 0) != 0) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    out.push_back(w);
  }
  return out;
}

template <class G>
void CheckMaps(const G& g, std::string_view name) {
  auto lines = VectorLines(name);
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& w : lines) {
    // An RO line holds two u values and an NU line one. After the u values come the x and y of
    // each uncleared point, then the x and y of the final point; for RO, u0 maps to words 3 and 4
    // and u1 to words 5 and 6.
    bool ro = w[0].ends_with("RO");
    size_t nu = ro ? 2 : 1;
    using Point = decltype(g.New());
    Point sum = g.Zero();
    for (size_t i = 0; i < nu; ++i) {
      common::Bytes u = testutil::Hex(w[1 + i]);
      // Before cofactor clearing: the SWU map and the isogeny alone.
      Point q;
      if constexpr (std::is_same_v<G, G1>) {
        auto [x, y] = swuMapG1(*fromBytes(u));
        isogenyMapG1(x, y);
        // z = r1 gives the point affine coordinates with z equal to one.
        q = Point{x, y, r1};
      } else {
        auto [x, y] = swuMapG2(*fromBytes2(u));
        isogenyMapG2(x, y);
        q = Point{x, y, {}};
        q.z.one();
      }
      EXPECT_EQ(common::Bytes2Hex(g.ToBytes(q)), w[1 + nu + 2 * i] + w[2 + nu + 2 * i]) << w[1 + i];
      auto mapped = g.MapToCurve(u);
      ASSERT_TRUE(mapped);
      EXPECT_TRUE(g.IsAffine(*mapped));
      EXPECT_TRUE(g.InCorrectSubgroup(*mapped));
      // The RO result is the sum of its two mapped points; the NU result is its single point.
      g.Add(sum, sum, *mapped);
    }
    EXPECT_EQ(common::Bytes2Hex(g.ToBytes(sum)), w[w.size() - 2] + w[w.size() - 1]) << w[1];
  }
}

TEST(MapToCurve, Rfc9380VectorsG1) { CheckMaps(G1{}, "G1"); }
TEST(MapToCurve, Rfc9380VectorsG2) { CheckMaps(G2{}, "G2"); }

TEST(MapToCurve, SignFollowsTheInput) {
  std::mt19937_64 rng(9);
  fe u = test::ToFe(test::RandomBelowP(rng)), minusU;
  neg(minusU, u);
  auto [x1, y1] = swuMapG1(u);
  auto [x2, y2] = swuMapG1(minusU);
  // u and -u must map to the same x with y negated.
  EXPECT_EQ(x1, x2);
  fe ny;
  neg(ny, y1);
  EXPECT_EQ(y2, ny);
  // u = 0 takes the exceptional branch; its point is on the isogenous curve
  // and maps onto y² = x³ + 4.
  auto [x0, y0] = swuMapG1(fe{});
  isogenyMapG1(x0, y0);
  EXPECT_TRUE(G1{}.IsOnCurve(PointG1{x0, y0, r1}));
  auto [gx, gy] = swuMapG2(fe2{});
  isogenyMapG2(gx, gy);
  PointG2 p2{gx, gy, {}};
  p2.z.one();
  EXPECT_TRUE(G2{}.IsOnCurve(p2));
  // Lengths and values outside the field are refused by the maps.
  EXPECT_TRUE(G1{}.MapToCurve(common::Bytes(47)).error().Is(ErrFieldLength));
  EXPECT_TRUE(G1{}.MapToCurve(test::BigBytes(test::P(), 48)).error().Is(ErrNotBelowModulus));
  EXPECT_TRUE(G2{}.MapToCurve(common::Bytes(95)).error().Is(ErrFp2Length));
}

TEST(ClearCofactor, BringsCurvePointsIntoTheSubgroup) {
  // The map's points before clearing are on the curve, generally outside the
  // subgroup; clearing brings them in.
  auto lines = VectorLines("G1NU");
  G1 g1;
  // The uncleared point of the first G1NU line, built from its x and y words.
  auto q1 = g1.FromBytes(testutil::Hex(lines[0][2] + lines[0][3]));
  ASSERT_TRUE(q1);
  EXPECT_FALSE(g1.InCorrectSubgroup(*q1));
  g1.ClearCofactor(*q1);
  EXPECT_TRUE(g1.InCorrectSubgroup(*q1));
  lines = VectorLines("G2NU");
  G2 g2;
  auto q2 = g2.FromBytes(testutil::Hex(lines[0][2] + lines[0][3]));
  ASSERT_TRUE(q2);
  EXPECT_FALSE(g2.InCorrectSubgroup(*q2));
  g2.ClearCofactor(*q2);
  EXPECT_TRUE(g2.InCorrectSubgroup(*q2));
}

// The pairing engine: bilinearity on random points, the product checks that
// must hold and must fail, the degenerate inputs, and that the engine keeps
// its own copies of the points.

using test::Big;

// The generator of each group times e.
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

// The pairing of a single pair, taken from a fresh engine.
fe12 Pairing(PointG1 p, PointG2 q) {
  Engine e = NewPairingEngine();
  e.AddPair(p, q);
  return e.calculate();
}

TEST(Pairing, Bilinear) {
  std::mt19937_64 rng(10);
  // a and b are reduced modulo q so that their product can be reduced in the same way.
  Big a = Big(rng()) % q(), b = Big(rng()) % q();
  fe12 base = Pairing(G1{}.One(), G2{}.One());
  EXPECT_FALSE(base.isOne()) << "the pairing of the generators is not degenerate";
  fe12 lhs = Pairing(G1Mul(a), G2Mul(b));
  fe12 rhs;
  rhs.one();
  Big ab = a * b % q();
  // Builds e(P, Q)^(ab mod q) by square and multiply, the same method as Pow in the field tests.
  for (int i = static_cast<int>(big::BitLen(ab)) - 1; i >= 0; --i) {
    square(rhs, rhs);
    if (big::Bit(ab, i)) mul(rhs, rhs, base);
  }
  EXPECT_EQ(lhs, rhs);
  // Moving the scalar b from the G2 side to the G1 side must give the same pairing.
  EXPECT_EQ(Pairing(G1Mul(a * b), G2{}.One()), lhs);
}

TEST(Pairing, Checks) {
  std::mt19937_64 rng(11);
  Big a = Big(rng()), b = Big(rng());
  // Negates a copy of the point, leaving the argument untouched.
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
  // Check is true when the product of the pairings is one. No pairs gives true, pairs with an
  // infinity partner add nothing, and e(P, Q) alone is not one.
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
  // AddPair is expected to leave the caller's points in affine form.
  EXPECT_TRUE(G1{}.IsAffine(p));
  EXPECT_TRUE(G2{}.IsAffine(q));
  // Overwriting the caller's points must not change what the engine holds.
  p = G1{}.One();
  q.Zero();
  // e(3P, 5Q)·e(-15P, Q) is one, so Check passes only if the engine still holds 3P and 5Q from
  // before the caller's points were overwritten.
  PointG1 minus = G1Mul(15);
  G1{}.Neg(minus, minus);
  PointG2 gen = G2{}.One();
  e.AddPair(minus, gen);
  EXPECT_TRUE(e.Check());
}

}  // namespace
}  // namespace quenbar::bls12381
