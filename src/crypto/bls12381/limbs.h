// The exponents of the square roots and the residue test as little-endian
// 64-bit words (big::ToWords), computed once, for the loops that walk an
// exponent's bits.
#pragma once

#include <cstdint>
#include <span>

namespace quenbar::bls12381 {

[[nodiscard]] std::span<const uint64_t> PMinus3Over4Limbs();
[[nodiscard]] std::span<const uint64_t> PPlus1Over4Limbs();
[[nodiscard]] std::span<const uint64_t> PMinus1Over2Limbs();

}  // namespace quenbar::bls12381
