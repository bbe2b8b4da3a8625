/*
 * Loads the EIP-152 compression vectors from a JSON file by decoding each precompile input into an
 * FVector, and prints state words as little-endian hex so they compare with the expected outputs.
 */
#include "vectors.h"

#include "common/bytes.h"
#include "testutil/testutil.h"

namespace quenbar::blake2b::testing {

namespace {

// Walks from p[7] down to p[0], so the first byte is the least significant: bytes 01 00 00 00 00
// 00 00 00 give 1.
uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::vector<FVector> EIP152Vectors() {
  std::vector<FVector> out;
  for (auto& c : testutil::JSONCases(testutil::TestData("blake2b/eip152-f-vectors.json"), "vectors")) {
    if (!c.contains("output")) continue;  // input-decoding cases of the precompile only
    common::Bytes in = testutil::Hex(c["input"]);
    FVector v{};
    v.number = std::stoi(c["vector"]);
    // The round count is the first 4 bytes, big-endian. After it come h at offsets 4..67, m at
    // 68..195, the two counter words at 196 and 204, and the flag byte at 212; only a flag byte of
    // 1 gives all ones, and any other value gives 0.
    v.rounds = uint64_t{in[0]} << 24 | uint64_t{in[1]} << 16 | uint64_t{in[2]} << 8 | in[3];
    for (size_t i = 0; i < 8; ++i) v.h[i] = LE64(&in[4 + 8 * i]);
    for (size_t i = 0; i < 16; ++i) v.m[i] = LE64(&in[68 + 8 * i]);
    v.c0 = LE64(&in[196]);
    v.c1 = LE64(&in[204]);
    v.flag = in[212] == 1 ? ~uint64_t{0} : 0;
    v.output = c["output"];
    out.push_back(v);
  }
  return out;
}

// Words are printed in order, each with its low byte first, giving 64 bytes as 128 hex digits.
std::string LittleEndianHex(const std::array<uint64_t, 8>& h) {
  common::Bytes b;
  for (uint64_t w : h) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return common::Bytes2Hex(b);
}

}  // namespace quenbar::blake2b::testing
