// Conversions between the package's arbitrary-precision integers and
// little-endian 64-bit words, for the loops that walk an exponent's bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "big/big.h"

namespace quenbar::bls12381 {

// The magnitude of v as little-endian 64-bit words (none for zero).
[[nodiscard]] inline std::vector<uint64_t> ToLimbs(const big::Int& v) { return big::ToWords(v); }

// The exponents of the square roots and the residue test as words, computed
// once.
[[nodiscard]] std::span<const uint64_t> PMinus3Over4Limbs();
[[nodiscard]] std::span<const uint64_t> PPlus1Over4Limbs();
[[nodiscard]] std::span<const uint64_t> PMinus1Over2Limbs();

}  // namespace quenbar::bls12381
