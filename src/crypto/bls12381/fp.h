// The base field Fp of BLS12-381 (p is the 381-bit prime below) and the plain
// element type `fe`.
//
// An `fe` is six 64-bit limbs, least significant first, holding a·R mod p
// for the element a, with R = 2^384 (Montgomery form). Every operation takes
// its destination first and may be handed the same object as destination and
// source: it reads what it needs before it writes.
//
// NOT CONSTANT-TIME. Additions, subtractions, exponentiation and inversion
// branch on the values. The inputs of the BLS12-381 precompiles are public;
// never reuse this code for secret values (keys, nonces).
//
// The arithmetic is plain 64-bit words with 128-bit products (no processor-
// specific path) and constexpr, so the package's constants are computed by
// the compiler from their plain hexadecimal values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::bls12381 {

inline constexpr ErrorKind ErrFieldLength{"input string should be equal 48 bytes"};
inline constexpr ErrorKind ErrNotBelowModulus{"must be less than modulus"};

using Uint128 = unsigned __int128;

struct fe {
  std::array<uint64_t, 6> l{};

  [[nodiscard]] constexpr bool isZero() const noexcept {
    return (l[0] | l[1] | l[2] | l[3] | l[4] | l[5]) == 0;
  }
  [[nodiscard]] constexpr bool isEven() const noexcept { return (l[0] & 1) == 0; }
  [[nodiscard]] constexpr bool isOne() const noexcept;
  [[nodiscard]] constexpr bool isValid() const noexcept;
  // 1, 0 or -1, comparing the limbs as 384-bit integers.
  [[nodiscard]] constexpr int cmp(const fe& b) const noexcept {
    for (int i = 5; i >= 0; --i) {
      if (l[i] != b.l[i]) return l[i] > b.l[i] ? 1 : -1;
    }
    return 0;
  }
  [[nodiscard]] constexpr bool equal(const fe& b) const noexcept { return l == b.l; }
  constexpr bool operator==(const fe& b) const noexcept = default;
  constexpr void zero() noexcept { l = {}; }
  constexpr void one() noexcept;
  constexpr void set(const fe& b) noexcept { l = b.l; }
  // True when the plain integer of the element is even.
  [[nodiscard]] constexpr bool sign() const noexcept;
  // Reads the first min(size, 48) bytes, right-aligned in 48, as a big-endian
  // integer into the limbs: neither compared with p nor converted.
  constexpr void setBytes(std::span<const uint8_t> in) noexcept {
    uint8_t buf[48] = {};
    size_t n = in.size() < 48 ? in.size() : 48;
    for (size_t i = 0; i < n; ++i) buf[48 - n + i] = in[i];
    for (int i = 0; i < 6; ++i) {
      uint64_t w = 0;
      for (int j = 0; j < 8; ++j) w = (w << 8) | buf[(5 - i) * 8 + j];
      l[i] = w;
    }
  }
  // The limbs as they stand as 48 big-endian bytes (no conversion).
  constexpr void bytes(std::span<uint8_t, 48> out) const noexcept {
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 8; ++j) out[(5 - i) * 8 + j] = static_cast<uint8_t>(l[i] >> (56 - 8 * j));
    }
  }
};

// p, as a plain integer.
inline constexpr fe modulus{{0xb9feffffffffaaab, 0x1eabfffeb153ffff, 0x6730d2a0f6b0f624, 0x64774b84f38512bf,
                             0x4b1ba7b6434bacd7, 0x1a0111ea397fe69a}};
// -p^-1 mod 2^64, the Montgomery reduction factor.
inline constexpr uint64_t kInp = 0x89f3fffcfffcfffd;
// R mod p: the Montgomery form of one.
inline constexpr fe r1{{0x760900000002fffd, 0xebf4000bc40c0002, 0x5f48985753c758ba, 0x77ce585370525745,
                        0x5c071a97a256ec6d, 0x15f65ec3fa80e493}};
// R^2 mod p: a Montgomery product with it brings a plain integer into form.
inline constexpr fe r2{{0xf4df1f341c341746, 0x0a76e6a609d104f1, 0x8de5476c4c95b6d5, 0x67eb88a9939d83c0,
                        0x9a793e85b519952d, 0x11988fe592cae3aa}};

constexpr bool fe::isOne() const noexcept { return l == r1.l; }
constexpr bool fe::isValid() const noexcept { return cmp(modulus) < 0; }
constexpr void fe::one() noexcept { l = r1.l; }

// Subtracts p once when a (an integer below 2p) is not below p.
constexpr void reduceOnce(fe& a) noexcept {
  if (a.cmp(modulus) < 0) return;
  uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    Uint128 d = static_cast<Uint128>(a.l[i]) - modulus.l[i] - borrow;
    a.l[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
}

// a + b as a 384-bit integer (the carry out of the top limb is dropped).
constexpr void ladd(fe& c, const fe& a, const fe& b) noexcept {
  uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    Uint128 s = static_cast<Uint128>(a.l[i]) + b.l[i] + carry;
    c.l[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
}
constexpr void laddAssign(fe& a, const fe& b) noexcept { ladd(a, a, b); }
constexpr void ldouble(fe& c, const fe& a) noexcept { ladd(c, a, a); }

constexpr void add(fe& c, const fe& a, const fe& b) noexcept {
  ladd(c, a, b);  // a, b < p < 2^381: no carry out of the top limb
  reduceOnce(c);
}
constexpr void addAssign(fe& a, const fe& b) noexcept { add(a, a, b); }
// 2a mod p ("double" is a keyword).
constexpr void dbl(fe& c, const fe& a) noexcept { add(c, a, a); }
constexpr void dblAssign(fe& a) noexcept { add(a, a, a); }

// a - b as a 384-bit integer; returns the borrow.
constexpr uint64_t lsub(fe& c, const fe& a, const fe& b) noexcept {
  uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    Uint128 d = static_cast<Uint128>(a.l[i]) - b.l[i] - borrow;
    c.l[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}
constexpr void lsubAssign(fe& a, const fe& b) noexcept { (void)lsub(a, a, b); }

constexpr void sub(fe& c, const fe& a, const fe& b) noexcept {
  if (lsub(c, a, b) != 0) ladd(c, c, modulus);  // the carry out cancels the borrow
}
constexpr void subAssign(fe& a, const fe& b) noexcept { sub(a, a, b); }

constexpr void neg(fe& c, const fe& a) noexcept {
  if (a.isZero()) {
    c.zero();
    return;
  }
  (void)lsub(c, modulus, a);
}

// Montgomery product a·b·R^-1 mod p (operand scanning with interleaved
// reduction). The result is below p whenever a·b < p·R, so one factor may be
// an unreduced sum below 2p.
constexpr void mul(fe& c, const fe& a, const fe& b) noexcept {
  uint64_t t[7] = {};
  for (int i = 0; i < 6; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 6; ++j) {
      Uint128 s = static_cast<Uint128>(a.l[i]) * b.l[j] + t[j] + carry;
      t[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    Uint128 top = static_cast<Uint128>(t[6]) + carry;
    uint64_t m = t[0] * kInp;
    Uint128 s = static_cast<Uint128>(m) * modulus.l[0] + t[0];
    carry = static_cast<uint64_t>(s >> 64);
    for (int j = 1; j < 6; ++j) {
      s = static_cast<Uint128>(m) * modulus.l[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    top += carry;
    t[5] = static_cast<uint64_t>(top);
    t[6] = static_cast<uint64_t>(top >> 64);
  }
  // p's top limb is below 2^61, so for the bound above t < 2p fits six limbs
  // and t[6] is zero.
  for (int i = 0; i < 6; ++i) c.l[i] = t[i];
  reduceOnce(c);
}
constexpr void mulAssign(fe& a, const fe& b) noexcept { mul(a, a, b); }

// The square, with each cross product computed once and doubled.
void square(fe& c, const fe& a) noexcept;

constexpr void toMont(fe& c, const fe& a) noexcept { mul(c, a, r2); }
constexpr void fromMont(fe& c, const fe& a) noexcept { mul(c, a, fe{{1, 0, 0, 0, 0, 0}}); }

constexpr bool fe::sign() const noexcept {
  fe plain;
  fromMont(plain, *this);
  return plain.isEven();
}

// a^e, e given as little-endian 64-bit words; one for e = 0.
constexpr void expLimbs(fe& c, const fe& a, std::span<const uint64_t> e) noexcept {
  fe z = r1;
  const fe base = a;
  bool started = false;
  for (size_t w = e.size(); w-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      bool set = ((e[w] >> bit) & 1) != 0;
      if (started) mul(z, z, z);
      if (set) {
        mul(z, z, base);
        started = true;
      }
    }
  }
  c = z;
}

// a^e for a non-negative integer e; one for e = 0.
void exp(fe& c, const fe& a, const big::Int& e);
// e^-1; zero for zero.
void inverse(fe& inv, const fe& e) noexcept;
// c = a^((p+1)/4); true when c² = a (so c is a square root of a).
bool sqrt(fe& c, const fe& a) noexcept;
// True when a^((p-1)/2) is not one; zero counts as a non-residue.
[[nodiscard]] bool isQuadraticNonResidue(const fe& a) noexcept;

// The Montgomery form of a 48-byte big-endian integer below p.
[[nodiscard]] Result<fe> fromBytes(std::span<const uint8_t> in);
// The plain integer of e as 48 big-endian bytes.
void toBytes(std::span<uint8_t, 48> out, const fe& e) noexcept;
[[nodiscard]] common::Bytes toBytes(const fe& e);

// The non-negative integer of the big-endian bytes of a hex text (lenient, as
// common::FromHex).
[[nodiscard]] big::Int bigFromHex(std::string_view text);

// The Montgomery form of a constant written as hexadecimal digits (any count
// up to 96, optional "0x"); for the package's constant tables.
constexpr fe feFromHex(std::string_view hex) {
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  fe plain;
  int bit = 0;
  for (size_t i = hex.size(); i-- > 0; bit += 4) {
    char ch = hex[i];
    uint64_t d = ch >= 'a' ? ch - 'a' + 10 : ch >= 'A' ? ch - 'A' + 10 : ch - '0';
    plain.l[bit / 64] |= d << (bit % 64);
  }
  fe m;
  toMont(m, plain);
  return m;
}

// (p+1)/2, the Montgomery form of one half.
inline constexpr fe twoInv = feFromHex(
    "0d0088f51cbff34d258dd3db21a5d66bb23ba5c279c2895fb39869507b587b120f55ffff58a9ffffdcff7fffffffd556");
// b = 4 of the G1 curve y² = x³ + 4.
inline constexpr fe b = feFromHex("4");

// Package integers: exponents of the square-root and residue tests, the
// group order, the effective cofactors and the curve's parameter |x|.
// p as an integer.
const big::Int& ModulusInt();
const big::Int& pMinus3Over4();
const big::Int& pPlus1Over4();
const big::Int& pMinus1Over2();
const big::Int& q();
const big::Int& cofactorEFFG1();
const big::Int& cofactorEFFG2();
const big::Int& x();

}  // namespace quenbar::bls12381
