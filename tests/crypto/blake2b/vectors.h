// The EIP-152 compression vectors, decoded from their precompile inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quenbar::blake2b::testing {

struct FVector {
  int number;
  uint64_t rounds;
  std::array<uint64_t, 8> h;
  std::array<uint64_t, 16> m;
  uint64_t c0, c1, flag;
  std::string output;  // 64 bytes as hex: h after the compression, little-endian
};

// Vectors 4 to 8 (those with an output); the input layout is rounds (4 bytes
// big-endian), h, m, t0, t1 (little-endian words) and the final-block byte.
std::vector<FVector> EIP152Vectors();

std::string LittleEndianHex(const std::array<uint64_t, 8>& h);

}  // namespace quenbar::blake2b::testing
