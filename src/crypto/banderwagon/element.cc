#include "crypto/banderwagon/element.h"

#include <vector>

namespace quenbar::banderwagon {

namespace {

// 7 generates Fp's multiplicative group, so it is a non-residue.
constexpr Fp kNonResidue = Fp::FromUint64(7);

// -a·v for a = -5, by additions.
[[gnu::always_inline]] inline Fp TimesMinusA(const Fp& v) noexcept {
  Fp two = v.Double();
  return two.Double() + v;
}

// The scalar of x/y: Fp's canonical value is below 2^255 and Fr reduces it.
Fr ToScalar(const Fp& ratio) noexcept { return Fr::FromReduced(ratio.Canonical()); }

std::array<uint8_t, 32> SerializeAffine(const Fp& x, const Fp& y) noexcept {
  // Of the representatives (x, y) and (-x, -y), the one with the larger y.
  return y.IsLexicographicallyLargest() ? x.BytesBE() : (-x).BytesBE();
}

}  // namespace

namespace {

// The products chosen once for the batch: operator*= tested the flag at
// each and was a function of its own (1.7% of the samples of a
// 100,000-account check, BatchInvert 1.2%; together 2.7% after).
template <bool kMulx>
void BatchInvertWith(std::span<Fp> values) {
  std::vector<Fp> prefix(values.size());
  Fp acc = Fp::One();
  for (size_t i = 0; i < values.size(); ++i) {
    prefix[i] = acc;
    if (!values[i].IsZero()) acc = Fp::MulWith<kMulx>(acc, values[i]);
  }
  Fp inv = acc.Inverse();
  for (size_t i = values.size(); i-- > 0;) {
    if (values[i].IsZero()) continue;
    const Fp v = values[i];
    values[i] = Fp::MulWith<kMulx>(inv, prefix[i]);
    inv = Fp::MulWith<kMulx>(inv, v);
  }
}

}  // namespace

void BatchInvert(std::span<Fp> values) {
  if (detail::kHasMulx) {
    BatchInvertWith<true>(values);
  } else {
    BatchInvertWith<false>(values);
  }
}

Element Element::FromAffine(const Fp& x, const Fp& y) noexcept {
  Element e;
  e.x_ = x;
  e.y_ = y;
  e.z_ = Fp::One();
  e.t_ = x * y;
  return e;
}

Result<Element> Element::FromBytes(std::span<const uint8_t, 32> bytes) {
  U256 v{};
  for (size_t i = 0; i < 32; ++i) v[(31 - i) / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * ((31 - i) % 8));
  auto x = Fp::FromCanonical(v);
  if (!x) return Unexpected(ErrNonCanonical);
  const Fp xx = x->Square();
  const Fp num = Fp::One() + TimesMinusA(xx);  // 1 - a·x²
  if (num.Legendre() != 1) return Unexpected(ErrNotInSubgroup);
  // d is not a square, so 1 - d·x² never vanishes.
  const Fp y2 = num * (Fp::One() - kD * xx).Inverse();
  auto y = y2.Sqrt(kNonResidue);
  if (!y) return Unexpected(ErrNotOnCurve);
  return FromAffine(*x, y->IsLexicographicallyLargest() ? *y : -*y);
}

std::array<uint8_t, 32> Element::Bytes() const noexcept {
  const Fp zinv = z_.Inverse();
  return SerializeAffine(x_ * zinv, y_ * zinv);
}

Element Element::operator+(const Element& o) const noexcept {
  // Unified extended-coordinate addition (Hisil, Wong, Carter, Dawson 2008),
  // complete on this curve: valid for doubling and the identity too.
  const Fp a = x_ * o.x_;
  const Fp b = y_ * o.y_;
  const Fp c = kD * t_ * o.t_;
  const Fp d = z_ * o.z_;
  const Fp e = (x_ + y_) * (o.x_ + o.y_) - a - b;
  const Fp f = d - c;
  const Fp g = d + c;
  const Fp h = b + TimesMinusA(a);
  Element r;
  r.x_ = e * f;
  r.y_ = g * h;
  r.t_ = e * h;
  r.z_ = f * g;
  return r;
}

template <bool kMulx>
void Element::AddAffineWith(const AffinePoint& p, bool negate) noexcept {
  // The sign of a signed window is random: a branch on it would miss half the time.
  const Fp px = p.x.NegateIf(negate);
  const Fp pdxy = p.dxy.NegateIf(negate);
  const Fp a = Fp::MulWith<kMulx>(x_, px);
  const Fp b = Fp::MulWith<kMulx>(y_, p.y);
  const Fp c = Fp::MulWith<kMulx>(t_, pdxy);
  // e = (x + y)(px + py) - a - b and h = b + 5a from a + b, five sums and
  // differences where the two apart took six.
  const Fp ab = a + b;
  const Fp e = Fp::MulWith<kMulx>(x_ + y_, px + p.y) - ab;
  const Fp f = z_ - c;
  const Fp g = z_ + c;
  const Fp h = ab + a.Double().Double();
  x_ = Fp::MulWith<kMulx>(e, f);
  y_ = Fp::MulWith<kMulx>(g, h);
  t_ = Fp::MulWith<kMulx>(e, h);
  z_ = Fp::MulWith<kMulx>(f, g);
}
template void Element::AddAffineWith<false>(const AffinePoint&, bool) noexcept;
template void Element::AddAffineWith<true>(const AffinePoint&, bool) noexcept;

template <bool kMulx, bool kT>
void Element::AddAndSubtractAffineWith(const AffinePoint& p, Element& sum, Element& difference) const noexcept {
  // The sum's products as AddAffineWith makes them; the difference adds the
  // negation (-x, y), whose a and c are the sum's negated: f and g trade
  // places, and so Z = f·g is the sum's.
  const Fp a = Fp::MulWith<kMulx>(x_, p.x);
  const Fp b = Fp::MulWith<kMulx>(y_, p.y);
  const Fp c = Fp::MulWith<kMulx>(t_, p.dxy);
  const Fp xy = x_ + y_;
  const Fp e = Fp::MulWith<kMulx>(xy, p.x + p.y) - a - b;
  const Fp eMinus = Fp::MulWith<kMulx>(xy, p.y - p.x) + a - b;
  const Fp f = z_ - c;
  const Fp g = z_ + c;
  const Fp fiveA = TimesMinusA(a);
  const Fp h = b + fiveA;
  const Fp hMinus = b - fiveA;
  sum.x_ = Fp::MulWith<kMulx>(e, f);
  sum.y_ = Fp::MulWith<kMulx>(g, h);
  if constexpr (kT) sum.t_ = Fp::MulWith<kMulx>(e, h);
  sum.z_ = Fp::MulWith<kMulx>(f, g);
  difference.x_ = Fp::MulWith<kMulx>(eMinus, g);
  difference.y_ = Fp::MulWith<kMulx>(f, hMinus);
  if constexpr (kT) difference.t_ = Fp::MulWith<kMulx>(eMinus, hMinus);
  difference.z_ = sum.z_;
}
template void Element::AddAndSubtractAffineWith<false, true>(const AffinePoint&, Element&, Element&) const noexcept;
template void Element::AddAndSubtractAffineWith<true, true>(const AffinePoint&, Element&, Element&) const noexcept;
template void Element::AddAndSubtractAffineWith<false, false>(const AffinePoint&, Element&, Element&) const noexcept;
template void Element::AddAndSubtractAffineWith<true, false>(const AffinePoint&, Element&, Element&) const noexcept;

Element Element::operator-() const noexcept {
  Element r = *this;
  r.x_ = -x_;
  r.t_ = -t_;
  return r;
}

Element Element::ScalarMul(const Fr& s) const noexcept {
  const U256 k = s.Canonical();
  Element r;
  for (int i = 255; i >= 0; --i) {
    r = r.Double();
    if ((k[i / 64] >> (i % 64)) & 1) r += *this;
  }
  return r;
}

bool Element::operator==(const Element& o) const noexcept { return x_ * o.y_ == o.x_ * y_; }

Fr Element::MapToScalarField() const noexcept { return ToScalar(x_ * y_.Inverse()); }

void MapToScalarField(std::span<const Element> in, std::span<Fr> out) {
  std::vector<Fp> ys(in.size());
  for (size_t i = 0; i < in.size(); ++i) ys[i] = in[i].Y();
  BatchInvert(ys);
  for (size_t i = 0; i < in.size(); ++i) out[i] = ToScalar(in[i].X() * ys[i]);
}

void SerializeBatch(std::span<const Element> in, std::span<std::array<uint8_t, 32>> out) {
  std::vector<Fp> zs(in.size());
  for (size_t i = 0; i < in.size(); ++i) zs[i] = in[i].Z();
  BatchInvert(zs);
  for (size_t i = 0; i < in.size(); ++i) out[i] = SerializeAffine(in[i].X() * zs[i], in[i].Y() * zs[i]);
}

}  // namespace quenbar::banderwagon
