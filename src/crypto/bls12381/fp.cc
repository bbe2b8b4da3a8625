/*
 * The out-of-line Fp routines: squaring, exponentiation by a big integer, inversion, the
 * square-root and residue tests, byte conversion, and the package's big-integer constants.
 * Elements stay in Montgomery form; fromBytes brings a value into it and toBytes takes it out.
 * Each constant is parsed from hex once, on first use, into a function-local static, and the
 * exponent word lists are cached the same way.
 */
#include "crypto/bls12381/fp.h"

#include <vector>

#include "big/big.h"
#include "crypto/bls12381/limbs.h"

namespace quenbar::bls12381 {

void square(fe& c, const fe& a) noexcept {
  uint64_t t[12] = {};
  // Cross products a[i]·a[j], i < j, once each.
  for (int i = 0; i < 6; ++i) {
    uint64_t carry = 0;
    for (int j = i + 1; j < 6; ++j) {
      // This cannot overflow: (2^64-1)² plus two words below 2^64 is at most 2^128-1.
      Uint128 s = static_cast<Uint128>(a.l[i]) * a.l[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    // Row i-1 wrote no higher than t[i+5], so t[i+6] is still zero and the carry is stored rather
    // than added.
    t[i + 6] = carry;
  }
  // Doubled, then the diagonal squares added.
  uint64_t top = 0;
  for (int i = 0; i < 12; ++i) {
    // Shifting all twelve limbs left by one bit doubles the cross-product sum, which is below
    // a²/2, so no bit is lost from t[11].
    uint64_t next = t[i] >> 63;
    t[i] = (t[i] << 1) | top;
    top = next;
  }
  uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    // The square of limb i lands on limbs 2i and 2i+1, and the carry moves on to the next pair.
    Uint128 s = static_cast<Uint128>(a.l[i]) * a.l[i] + t[2 * i] + carry;
    t[2 * i] = static_cast<uint64_t>(s);
    s = static_cast<Uint128>(t[2 * i + 1]) + static_cast<uint64_t>(s >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  // Montgomery reduction of the 768-bit square; a² + m·p stays below 2^768.
  for (int i = 0; i < 6; ++i) {
    // With kInp = -p^-1 mod 2^64, adding m·p makes limb i zero; the six zeroed low limbs are
    // dropped at the end.
    uint64_t m = t[i] * kInp;
    uint64_t k = 0;
    for (int j = 0; j < 6; ++j) {
      Uint128 s = static_cast<Uint128>(m) * modulus.l[j] + t[i + j] + k;
      t[i + j] = static_cast<uint64_t>(s);
      k = static_cast<uint64_t>(s >> 64);
    }
    // The carry is pushed upward only while it is nonzero.
    for (int j = i + 6; j < 12 && k != 0; ++j) {
      Uint128 s = static_cast<Uint128>(t[j]) + k;
      t[j] = static_cast<uint64_t>(s);
      k = static_cast<uint64_t>(s >> 64);
    }
  }
  // The top six limbs are t/2^384, which is below 2p, so one conditional subtraction of p finishes
  // the reduction.
  for (int i = 0; i < 6; ++i) c.l[i] = t[i + 6];
  reduceOnce(c);
}

void exp(fe& c, const fe& a, const big::Int& e) {
  std::vector<uint64_t> limbs = big::ToWords(e);
  expLimbs(c, a, limbs);
}

// The vector is built on the first call; the span refers to that static, so it stays valid for the
// life of the program.
std::span<const uint64_t> PMinus3Over4Limbs() {
  static const std::vector<uint64_t> limbs = big::ToWords(pMinus3Over4());
  return limbs;
}
std::span<const uint64_t> PPlus1Over4Limbs() {
  static const std::vector<uint64_t> limbs = big::ToWords(pPlus1Over4());
  return limbs;
}
std::span<const uint64_t> PMinus1Over2Limbs() {
  static const std::vector<uint64_t> limbs = big::ToWords(pMinus1Over2());
  return limbs;
}

namespace {
// Shift right by one bit (the top bit becomes 0).
void Div2(fe& a) noexcept {
  for (int i = 0; i < 5; ++i) a.l[i] = (a.l[i] >> 1) | (a.l[i + 1] << 63);
  a.l[5] >>= 1;
}
// Shift left by one bit; returns the bit shifted out of the top limb.
uint64_t Mul2(fe& a) noexcept {
  uint64_t out = a.l[5] >> 63;
  for (int i = 5; i > 0; --i) a.l[i] = (a.l[i] << 1) | (a.l[i - 1] >> 63);
  a.l[0] <<= 1;
  return out;
}
}  // namespace

// Kaliski's almost-inverse for Montgomery form: phase 1 finds
// r = -(aR)^-1·2^k mod p (as an integer below 2p), phase 2 corrects the
// power of two to give a^-1·R, the Montgomery form of the inverse.
void inverse(fe& inv, const fe& e) noexcept {
  if (e.isZero()) {
    inv.zero();
    return;
  }
  // Binary extended gcd: u starts at p and v at the Montgomery form aR, while s and r carry the
  // multipliers that make up the inverse.
  fe u = modulus, v = e, s{{1, 0, 0, 0, 0, 0}}, r{};
  int k = 0;
  // z counts the bits shifted out of r's top limb; any such bit forces the subtraction of p after
  // the loop.
  uint64_t z = 0;
  bool found = false;
  for (int i = 0; i < 768; ++i) {
    if (v.isZero()) {
      found = true;
      break;
    }
    if (u.isEven()) {
      Div2(u);
      (void)Mul2(s);
    } else if (v.isEven()) {
      Div2(v);
      z += Mul2(r);
    } else if (u.cmp(v) > 0) {
      lsubAssign(u, v);
      Div2(u);
      laddAssign(r, s);
      (void)Mul2(s);
    } else {
      lsubAssign(v, u);
      Div2(v);
      laddAssign(s, r);
      z += Mul2(r);
    }
    // k counts the halvings, so r ends up holding the inverse scaled by 2^k.
    ++k;
  }
  if (!found && v.isZero()) found = true;
  // A k outside these bounds gives zero, the same as for a missing inverse.
  if (!found || k < 381 || k > 765) {
    inv.zero();
    return;
  }
  if (r.cmp(modulus) >= 0 || z > 0) lsubAssign(r, modulus);
  (void)lsub(u, modulus, r);
  // Doubling 768-k times gives (aR)^-1·2^768 = a^-1·R; for example, k = 500 takes 268 doublings.
  for (int i = k; i < 768; ++i) dbl(u, u);
  inv = u;
}

bool sqrt(fe& c, const fe& a) noexcept {
  // a is copied first so that c may be the same object as a. p ≡ 3 mod 4, so c² = a^((p+1)/2) =
  // ±a, and the check separates the two cases.
  const fe in = a;
  expLimbs(c, in, PPlus1Over4Limbs());
  fe check;
  square(check, c);
  return check == in;
}

bool isQuadraticNonResidue(const fe& a) noexcept {
  fe r;
  expLimbs(r, a, PMinus1Over2Limbs());
  // Zero gives r = 0, not one, so it is reported as a non-residue.
  return !r.isOne();
}

Result<fe> fromBytes(std::span<const uint8_t> in) {
  if (in.size() != 48) return Unexpected(ErrFieldLength);
  fe plain;
  plain.setBytes(in);
  // The raw integer is compared with p before conversion, so encodings at or above p are refused.
  if (!plain.isValid()) return Unexpected(ErrNotBelowModulus);
  fe out;
  toMont(out, plain);
  return out;
}

void toBytes(std::span<uint8_t, 48> out, const fe& e) noexcept {
  fe plain;
  // Multiplying by the plain integer 1 divides out R.
  fromMont(plain, e);
  plain.bytes(out);
}

common::Bytes toBytes(const fe& e) {
  common::Bytes out(48);
  toBytes(std::span<uint8_t, 48>(out.data(), 48), e);
  return out;
}

big::Int bigFromHex(std::string_view text) { return big::FromBytes(common::FromHex(text)); }

const big::Int& ModulusInt() {
  static const big::Int v = bigFromHex(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
  return v;
}
const big::Int& pMinus3Over4() {
  // p ≡ 3 mod 4, so (p-3)/4 and (p+1)/4 are exact divisions.
  static const big::Int v = (ModulusInt() - 3) / 4;
  return v;
}
const big::Int& pPlus1Over4() {
  static const big::Int v = (ModulusInt() + 1) / 4;
  return v;
}
const big::Int& pMinus1Over2() {
  static const big::Int v = (ModulusInt() - 1) / 2;
  return v;
}
const big::Int& q() {
  // 255 bits, the width that MultiExp's numBits assumes.
  static const big::Int v = bigFromHex("73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
  return v;
}
const big::Int& cofactorEFFG1() {
  // This is |x| below plus one.
  static const big::Int v = bigFromHex("d201000000010001");
  return v;
}
// h_eff of the BLS12-381 G2 suites of RFC 9380 (section 8.8.2).
const big::Int& cofactorEFFG2() {
  static const big::Int v = bigFromHex(
      "0bc69f08f2ee75b3584c6a0ea91b352888e2a8e9145ad7689986ff031508ffe1329c2f178731db956d82bf015d1212b02ec0ec6"
      "9d7477c1ae954cbc06689f6a359894c0adebbf6b4e8020005aaa95551");
  return v;
}
const big::Int& x() {
  static const big::Int v = bigFromHex("d201000000010000");
  return v;
}

}  // namespace quenbar::bls12381
