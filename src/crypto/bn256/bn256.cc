#include "crypto/bn256/bn256.h"

#include "common/error.h"

namespace quenbar::bn256 {

namespace {

using Uint128 = unsigned __int128;

// The routines below are always inlined into the two entry points, so that
// the one carrying the BMI2 target compiles their 64x64-bit products into
// the flag-free multiply (MULX) and the portable one into the plain one.
#define QUENBAR_GFP_INLINE __attribute__((always_inline)) inline

struct Product {
  uint64_t lo, hi;
};

QUENBAR_GFP_INLINE Product Mul64(uint64_t a, uint64_t b) noexcept {
  Uint128 p = static_cast<Uint128>(a) * b;
  return {static_cast<uint64_t>(p), static_cast<uint64_t>(p >> 64)};
}

// acc += x * y + carry; carry becomes the high word.
QUENBAR_GFP_INLINE void MulAdd(uint64_t& acc, uint64_t x, uint64_t y, uint64_t& carry) noexcept {
  auto [lo, hi] = Mul64(x, y);
  Uint128 s = static_cast<Uint128>(acc) + lo + carry;
  acc = static_cast<uint64_t>(s);
  carry = hi + static_cast<uint64_t>(s >> 64);
}

// d = a - b over four limbs; returns the final borrow.
QUENBAR_GFP_INLINE uint64_t Sub(gfP& d, const gfP& a, const gfP& b) noexcept {
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    Uint128 diff = static_cast<Uint128>(a[i]) - b[i] - borrow;
    d[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  return borrow;
}

// Montgomery reduction of the 512-bit product t (eight limbs): with
// m = t * np mod 2^256, (t + m * P) / 2^256 is t * 2^-256 mod P, below 2P
// (P < 2^254, so nothing carries past 256 bits), and one subtraction
// reduces it.
QUENBAR_GFP_INLINE void MontReduce(gfP& c, const std::array<uint64_t, 8>& t) noexcept {
  // m = low 256 bits of t * np.
  gfP m{};
  for (size_t i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; i + j < 4; ++j) MulAdd(m[i + j], t[i], np[j], carry);
  }
  // t + m * P.
  std::array<uint64_t, 8> sum = t;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < 4; ++j) MulAdd(sum[i + j], m[i], p2[j], carry);
    for (size_t k = i + 4; carry != 0 && k < 8; ++k) {
      Uint128 s = static_cast<Uint128>(sum[k]) + carry;
      sum[k] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
  }
  gfP r = {sum[4], sum[5], sum[6], sum[7]};
  // Subtract P once when r >= P.
  gfP d;
  c = Sub(d, r, p2) ? r : d;
}

QUENBAR_GFP_INLINE void MontMul(gfP& c, const gfP& a, const gfP& b) noexcept {
  std::array<uint64_t, 8> t{};
  for (size_t i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < 4; ++j) MulAdd(t[i + j], a[i], b[j], carry);
    t[i + 4] = carry;
  }
  MontReduce(c, t);
}

#if defined(__x86_64__)
bool DetectBMI2() {
  __builtin_cpu_init();  // may run before the library's own initialiser
  return __builtin_cpu_supports("bmi2");
}
#else
bool DetectBMI2() { return false; }
#endif

}  // namespace

const bool hasBMI2 = DetectBMI2();

void gfpMulGeneric(gfP& c, const gfP& a, const gfP& b) noexcept { MontMul(c, a, b); }

#if defined(__x86_64__)
__attribute__((target("bmi2"))) void gfpMulBMI2(gfP& c, const gfP& a, const gfP& b) noexcept { MontMul(c, a, b); }
#else
void gfpMulBMI2(gfP& c, const gfP& a, const gfP& b) noexcept { gfpMulGeneric(c, a, b); }
#endif

void gfpMul(gfP& c, const gfP& a, const gfP& b) noexcept {
  if (hasBMI2) return gfpMulBMI2(c, a, b);
  gfpMulGeneric(c, a, b);
}

void gfpNeg(gfP& c, const gfP& a) noexcept {
  gfP d;
  (void)Sub(d, p2, a);
  // P - 0 is P itself, which reduces to 0.
  if (d == p2) d = gfP{};
  c = d;
}

void montEncode(gfP& c, const gfP& a) noexcept { gfpMul(c, a, r2); }

gfP newGFp(int64_t x) noexcept {
  gfP out;
  if (x >= 0) {
    out = {static_cast<uint64_t>(x), 0, 0, 0};
  } else {
    // Negated in unsigned arithmetic: -INT64_MIN does not fit in int64_t,
    // while 0 - 2^63 mod 2^64 is 2^63.
    gfP magnitude = {uint64_t{0} - static_cast<uint64_t>(x), 0, 0, 0};
    gfpNeg(out, magnitude);
  }
  montEncode(out, out);
  return out;
}

big::Int bigFromBase10(std::string_view s) {
  auto v = big::ParseDecimal(s);
  if (!v) common::Fatalf("bn256: bad constant {}", s);
  return *v;
}

// Start-up values, in dependency order within this file.
const big::Int u = bigFromBase10("4965661367192848881");
const big::Int Order =
    bigFromBase10("21888242871839275222246405745257275088548364400416034343698204186575808495617");
const big::Int P = bigFromBase10("21888242871839275222246405745257275088696311157297823662689037894645226208583");
const big::Int half = Order >> 1;

const gfP curveB = newGFp(3);
const CurvePoint curveGen = {newGFp(1), newGFp(2), newGFp(1), newGFp(1)};

const TwistPoint twistGen = {
    // x = 11559732032986387107991004021392285783925812861821192530917403151452391805634 * i
    //   + 10857046999023057135944570762232829481370756359578518086990519993285655852781
    {{0xafb4737da84c6140, 0x6043dd5a5802d8c4, 0x09e950fc52a02f86, 0x14fef0833aea7b6b},
     {0x8e83b5d102bc2026, 0xdceb1935497b0172, 0xfbb8264797811adf, 0x19573841af96503b}},
    // y = 4082367875863433681332203403145435568316851327593401208105741076214120093531 * i
    //   + 8495653923123431417604973247489272438418190587263600148770280649306958101930
    {{0x64095b56c71856ee, 0xdc57f922327d3cbb, 0x55f935be33351076, 0x0da4a0e693fd6482},
     {0x619dfa9d886be9f6, 0xfe7fd297f59e9b78, 0xff9e1a62231b7dfe, 0x28fd7eebae9e4206}},
    {newGFp(0), newGFp(1)},
    {newGFp(0), newGFp(1)},
};

const Lattice curveLattice = {
    {{bigFromBase10("147946756881789319000765030803803410728"), bigFromBase10("147946756881789319010696353538189108491")},
     {bigFromBase10("147946756881789319020627676272574806254"),
      bigFromBase10("-147946756881789318990833708069417712965")}},
    {bigFromBase10("147946756881789318990833708069417712965"), bigFromBase10("147946756881789319010696353538189108491")},
    bigFromBase10("43776485743678550444492811490514550177096728800832068687396408373151616991234"),
};

const Lattice targetLattice = {
    {{bigFromBase10("9931322734385697761"), bigFromBase10("9931322734385697761"), bigFromBase10("9931322734385697763"),
      bigFromBase10("9931322734385697764")},
     {bigFromBase10("4965661367192848881"), bigFromBase10("4965661367192848881"), bigFromBase10("4965661367192848882"),
      bigFromBase10("-9931322734385697762")},
     {bigFromBase10("-9931322734385697762"), bigFromBase10("-4965661367192848881"),
      bigFromBase10("4965661367192848881"), bigFromBase10("-4965661367192848882")},
     {bigFromBase10("9931322734385697763"), bigFromBase10("-4965661367192848881"),
      bigFromBase10("-4965661367192848881"), bigFromBase10("-4965661367192848881")}},
    {bigFromBase10("734653495049373973658254490726798021314063399421879442165"),
     bigFromBase10("147946756881789319000765030803803410728"), bigFromBase10("-147946756881789319005730692170996259609"),
     bigFromBase10("1469306990098747947464455738335385361643788813749140841702")},
    Order,  // a copy
};

}  // namespace quenbar::bn256
