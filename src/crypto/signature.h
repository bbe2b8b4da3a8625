// The validity rule for the values of a secp256k1 signature.
#pragma once

#include <cstdint>

#include "big/big.h"

namespace quenbar::crypto {

// Whether (v, r, s) may be a signature: r and s in [1, N), v 0 or 1, and,
// with `homestead`, s at most N/2 (the low-s rule of EIP-2, which keeps
// signatures from being malleable). N is the order of secp256k1.
[[nodiscard]] bool ValidateSignatureValues(uint8_t v, const big::Int& r, const big::Int& s, bool homestead);

}  // namespace quenbar::crypto
