/*
 * Decodes compact targets into big integers and converts a target into its work, 2^256
 * integer-divided by one more than the target.
 */
#include "consensus/tamber/tamber.h"

namespace quenbar::tamber {

big::Int CompactToBig(uint32_t compact) {
  const uint32_t exponent = compact >> 24;
  big::Int value = compact & 0x007fffff;
  if (exponent <= 3) {
    // Small exponents drop mantissa bytes: exponent 1 shifts right by 16 bits, keeping only the
    // top mantissa byte.
    value >>= 8 * (3 - exponent);
  } else {
    value <<= 8 * (exponent - 3);
  }
  if ((compact & 0x00800000) != 0) value = -value;  // -0 is 0
  return value;
}

big::Int CalcWork(uint32_t bits) {
  big::Int target = CompactToBig(bits);
  if (target.sign() <= 0) return 0;
  static const big::Int kOneLsh256 = big::Int(1) << 256;
  // A target of 2^256 or more makes the divisor exceed the dividend, so the quotient is 0 without
  // a separate check.
  return kOneLsh256 / (target + 1);
}

}  // namespace quenbar::tamber
