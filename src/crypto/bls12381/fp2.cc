/*
 * Holds the Fp2 operations that are not inline: inverse and residue test through the norm c0² +
 * c1², exponentiation over little-endian limb arrays, a square root built on it, and the 96-byte
 * wire codec.
 */
#include "crypto/bls12381/fp2.h"

#include <vector>

#include "big/big.h"
#include "crypto/bls12381/limbs.h"

namespace quenbar::bls12381 {

namespace {
constexpr fe2 negativeOne2 = {feFromHex(
    "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaaa"), fe{}};
}  // namespace

void inverse(fe2& c, const fe2& a) noexcept {
  fe n, t;
  square(n, a.c0);
  square(t, a.c1);
  addAssign(n, t);
  inverse(n, n);
  mul(c.c0, a.c0, n);
  mul(t, a.c1, n);
  neg(c.c1, t);
}

// Squares 64 times per word, leading zero bits included. An empty e gives one, and copying a into
// base lets c be a.
void expLimbs(fe2& c, const fe2& a, std::span<const uint64_t> e) noexcept {
  fe2 z;
  z.one();
  const fe2 base = a;
  for (size_t w = e.size(); w-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      square(z, z);
      if (((e[w] >> bit) & 1) != 0) mul(z, z, base);
    }
  }
  c = z;
}

void exp(fe2& c, const fe2& a, const big::Int& e) {
  std::vector<uint64_t> limbs = big::ToWords(e);
  expLimbs(c, a, limbs);
}

// The square root for p ≡ 3 (mod 4) (Adj and Rodríguez-Henríquez, algorithm 9).
bool sqrt(fe2& c, const fe2& a) noexcept {
  // This copy lets c alias a. It matters because the final check compares against the input after
  // c has been written.
  const fe2 in = a;
  fe2 a1, alpha, x0;
  expLimbs(a1, in, PMinus3Over4Limbs());
  square(alpha, a1);
  mul(alpha, alpha, in);
  mul(x0, a1, in);
  // This branch returns x0·u = -x0.c1 + x0.c0·u without the final check.
  if (alpha == negativeOne2) {
    fe t;
    neg(t, x0.c1);
    c.c1 = x0.c0;
    c.c0 = t;
    return true;
  }
  fe2 one;
  one.one();
  addAssign(alpha, one);
  expLimbs(alpha, alpha, PMinus1Over2Limbs());
  mul(c, alpha, x0);
  fe2 check;
  square(check, c);
  // A non-square fails this check, and c still holds the candidate.
  return check == in;
}

bool isQuadraticNonResidue(const fe2& a) noexcept {
  fe n, t;
  square(n, a.c0);
  square(t, a.c1);
  addAssign(n, t);
  return isQuadraticNonResidue(n);
}

Result<fe2> fromBytes2(std::span<const uint8_t> in) {
  if (in.size() != 96) return Unexpected(ErrFp2Length);
  fe2 out;
  // The first 48 bytes are c1 and the rest c0. A failing half returns its error at once.
  ASSIGN_OR_RETURN(out.c1, fromBytes(in.subspan(0, 48)));
  ASSIGN_OR_RETURN(out.c0, fromBytes(in.subspan(48, 48)));
  return out;
}

void toBytes(std::span<uint8_t, 96> out, const fe2& e) noexcept {
  toBytes(out.subspan<0, 48>(), e.c1);
  toBytes(out.subspan<48, 48>(), e.c0);
}

}  // namespace quenbar::bls12381
