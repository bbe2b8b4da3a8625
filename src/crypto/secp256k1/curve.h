// The description of the secp256k1 curve, y^2 = x^3 + B over the prime field
// P, with generator (Gx, Gy) of order N (SEC 2, section 2.4.1). Nothing
// computes with it; the arithmetic is the library's.
#pragma once

#include "big/big.h"

namespace quenbar::secp256k1 {

struct BitCurve {
  big::Int P;   // field prime
  big::Int N;   // group order
  big::Int B;   // curve constant
  big::Int Gx;  // generator
  big::Int Gy;
  int BitSize = 0;
};

// The one curve record, filled on first use.
[[nodiscard]] const BitCurve& S256();

}  // namespace quenbar::secp256k1
