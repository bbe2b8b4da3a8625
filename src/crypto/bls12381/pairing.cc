/*
 * Computes the product-of-pairings check declared in pairing.h. AddPair stores affine copies in
 * pairs_, calculate runs one Miller loop over every stored pair followed by one final
 * exponentiation, and Check compares the result with one. preCompute fills each G2 point's line
 * table by walking the bits of |x| from 62 down, doubling on every bit and adding after each set
 * bit. millerLoop replays that same walk, so the two loops must advance the line index j
 * identically.
 */
#include "crypto/bls12381/pairing.h"

#include <cstdint>

namespace quenbar::bls12381 {

namespace {

// |x| of the curve's parameter x = -0xd201000000010000; bits 63, 62, 60, 57,
// 48 and 16 are set.
constexpr uint64_t kX = 0xd201000000010000;
constexpr uint64_t kXLimbs[1] = {kX};
// Bit 63, the leading bit, is covered by starting from r = q. Bits 62..0 give 63 doublings, and
// the set bits 62, 60, 57, 48 and 16 give the 5 additions.
constexpr size_t kLinesPerPoint = 68;  // 63 doublings and 5 additions

void triple(fe2& c, const fe2& a) noexcept {
  fe2 t;
  dbl(t, a);
  add(c, t, a);
}

// a^x for a in the cyclotomic subgroup: a^|x| conjugated, x being negative.
void expByX(fe12& c, const fe12& a) noexcept {
  cyclotomicExp(c, a, kXLimbs);
  conjugate(c, c);
}

}  // namespace

Engine& Engine::AddPair(PointG1& p1, PointG2& p2) {
  if (g1.IsZero(p1) || g2.IsZero(p2)) return *this;
  g1.Affine(p1);
  g2.Affine(p2);
  pairs_.push_back({p1, p2});
  return *this;
}

void Engine::doublingStep(Line& coeff, PointG2& r) {
  fe2 t0, t1, t2, t3, t4, t5, t6, t7;
  mul(t0, r.x, r.y);
  mulByFq(t0, t0, twoInv);
  square(t1, r.y);
  square(t2, r.z);
  triple(t7, t2);
  mulByB(t3, t7);
  triple(t4, t3);
  add(t5, t1, t4);
  mulByFq(t5, t5, twoInv);
  add(t6, r.y, r.z);
  square(t6, t6);
  add(t7, t2, t1);
  subAssign(t6, t7);
  sub(coeff[0], t3, t1);
  square(t7, r.x);
  sub(t4, t1, t4);
  mul(r.x, t4, t0);
  square(t2, t3);
  triple(t3, t2);
  square(t5, t5);
  sub(r.y, t5, t3);
  mul(r.z, t1, t6);
  triple(coeff[1], t7);
  neg(coeff[2], t6);
}

void Engine::additionStep(Line& coeff, PointG2& r, const PointG2& q) {
  fe2 t0, t1, t2, t3, t4, t5, t;
  mul(t, q.y, r.z);
  sub(t0, r.y, t);
  mul(t, q.x, r.z);
  sub(t1, r.x, t);
  square(t2, t0);
  square(t3, t1);
  mul(t4, t1, t3);
  mul(t2, t2, r.z);
  mul(t3, t3, r.x);
  dbl(t, t3);
  sub(t5, t4, t);
  addAssign(t5, t2);
  mul(r.x, t1, t5);
  sub(t, t3, t5);
  mul(t, t, t0);
  mul(t2, r.y, t4);
  sub(r.y, t, t2);
  mul(r.z, r.z, t4);
  mul(t, t0, q.x);
  mul(t2, t1, q.y);
  sub(coeff[0], t, t2);
  neg(coeff[1], t0);
  coeff[2] = t1;
}

void Engine::preCompute(std::vector<Line>& lines, const PointG2& q) {
  lines.assign(kLinesPerPoint, Line{});
  if (q.z.isZero()) return;
  PointG2 r = q;
  size_t j = 0;
  // Trace: at bit 62, which is set, the doubling line goes to lines[0], the addition line to
  // lines[1], and j ends at 2. At bit 61, which is clear, only lines[2] is filled and j ends at 3.
  for (int i = 62; i >= 0; --i) {
    doublingStep(lines[j], r);
    if (((kX >> i) & 1) != 0) {
      ++j;
      additionStep(lines[j], r, q);
    }
    ++j;
  }
}

void Engine::millerLoop(fe12& f) {
  std::vector<std::vector<Line>> lines(pairs_.size());
  for (size_t k = 0; k < pairs_.size(); ++k) preCompute(lines[k], pairs_[k].g2);
  auto evaluate = [&](size_t j) {
    fe2 a, b;
    for (size_t k = 0; k < pairs_.size(); ++k) {
      const Line& c = lines[k][j];
      mulByFq(a, c[2], pairs_[k].g1.y);
      mulByFq(b, c[1], pairs_[k].g1.x);
      // The line's x and y terms are scaled by the G1 point's affine x and y, which relies on
      // AddPair having made p1 affine. f is then multiplied by the resulting sparse element.
      mulBy014Assign(f, c[0], b, a);
    }
  };
  f.one();
  size_t j = 0;
  for (int i = 62; i >= 0; --i) {
    // f is still one on the first bit, so squaring it there would change nothing.
    if (i != 62) square(f, f);
    evaluate(j);
    if (((kX >> i) & 1) != 0) {
      ++j;
      evaluate(j);
    }
    ++j;
  }
  conjugate(f, f);
}

// f^(3(p¹² - 1)/r): the easy part (p⁶ - 1)(p² + 1), then the hard part
// 3(p⁴ - p² + 1)/r as λ0 + λ1·p + λ2·p² + λ3·p³ with λ3 = (x - 1)²,
// λ2 = λ3·x, λ1 = λ2·x - λ3, λ0 = λ1·x + 3.
void Engine::finalExp(fe12& f) {
  fe12 t0, t1, t2, t3, t4, t5, t6;
  // Conjugation by the p⁶ Frobenius times the inverse gives f^(p⁶ - 1), and the next two steps
  // raise that to p² + 1. Only after this easy part is the value in the cyclotomic subgroup, which
  // cyclotomicSquare and expByX below require.
  frobeniusMap(t0, f, 6);
  inverse(t1, f);
  mul(t2, t0, t1);
  t1 = t2;
  frobeniusMapAssign(t2, 2);
  mul(t2, t2, t1);
  cyclotomicSquare(t1, t2);
  conjugate(t1, t1);
  expByX(t3, t2);
  cyclotomicSquare(t4, t3);
  mul(t5, t1, t3);
  expByX(t1, t5);
  expByX(t0, t1);
  expByX(t6, t0);
  mul(t6, t6, t4);
  expByX(t4, t6);
  conjugate(t5, t5);
  mul(t4, t4, t5);
  mul(t4, t4, t2);
  conjugate(t5, t2);
  mul(t1, t1, t2);
  frobeniusMapAssign(t1, 3);
  mul(t6, t6, t5);
  frobeniusMapAssign(t6, 1);
  mul(t3, t3, t0);
  frobeniusMapAssign(t3, 2);
  mul(t3, t3, t1);
  mul(t3, t3, t6);
  mul(f, t3, t4);
}

fe12 Engine::calculate() {
  fe12 f;
  f.one();
  if (pairs_.empty()) return f;
  millerLoop(f);
  finalExp(f);
  return f;
}

bool Engine::Check() { return calculate().isOne(); }

}  // namespace quenbar::bls12381
