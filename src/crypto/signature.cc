#include "crypto/signature.h"

namespace quenbar::crypto {

namespace {

// The order N of the secp256k1 group (SEC 2) and its half, N being odd.
const big::Int& Secp256k1N() {
  static const big::Int* const n =
      new big::Int(*big::ParseDigits("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 16));
  return *n;
}
const big::Int& Secp256k1HalfN() {
  static const big::Int* const half = new big::Int(Secp256k1N() / 2);
  return *half;
}

}  // namespace

bool ValidateSignatureValues(uint8_t v, const big::Int& r, const big::Int& s, bool homestead) {
  if (r < 1 || s < 1) return false;
  if (homestead && s > Secp256k1HalfN()) return false;
  return r < Secp256k1N() && s < Secp256k1N() && (v == 0 || v == 1);
}

}  // namespace quenbar::crypto
