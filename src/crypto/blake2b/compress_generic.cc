/*
 * The portable compression, which the tests compare the vector routines against. The 16-word
 * working vector v is set up from h, the initial values, the counter and the flag. It is mixed for
 * `rounds` rounds of four column steps and four diagonal G steps, then folded back into h.
 */
#include <bit>

#include "crypto/blake2b/compress.h"

namespace quenbar::blake2b {

namespace {

// RFC 7693's mixing function G, rotations 32, 24, 16 and 63.
inline void G(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d, uint64_t x, uint64_t y) noexcept {
  a += b + x;
  d = std::rotr(d ^ a, 32);
  c += d;
  b = std::rotr(b ^ c, 24);
  a += b + y;
  d = std::rotr(d ^ a, 16);
  c += d;
  b = std::rotr(b ^ c, 63);
}

}  // namespace

void fGeneric(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1,
              uint64_t flag, uint64_t rounds) noexcept {
  uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint64_t v8 = iv[0], v9 = iv[1], v10 = iv[2], v11 = iv[3];
  // The counter words enter v12 and v13 and the flag enters v14; v15 stays the plain initial
  // value.
  uint64_t v12 = iv[4] ^ c0, v13 = iv[5] ^ c1, v14 = iv[6] ^ flag, v15 = iv[7];
  for (uint64_t i = 0, r = 0; i < rounds; ++i) {
    const auto& s = precomputed[r];
    // r cycles 0..9 without a modulo, so round 10 uses sigma[0] again, and round 11 sigma[1].
    r = r == 9 ? 0 : r + 1;
    G(v0, v4, v8, v12, m[s[0]], m[s[4]]);
    G(v1, v5, v9, v13, m[s[1]], m[s[5]]);
    G(v2, v6, v10, v14, m[s[2]], m[s[6]]);
    G(v3, v7, v11, v15, m[s[3]], m[s[7]]);
    // The diagonal steps read the second half of the rearranged row: s[8..11] hold their first
    // words and s[12..15] their second.
    G(v0, v5, v10, v15, m[s[8]], m[s[12]]);
    G(v1, v6, v11, v12, m[s[9]], m[s[13]]);
    G(v2, v7, v8, v13, m[s[10]], m[s[14]]);
    G(v3, v4, v9, v14, m[s[11]], m[s[15]]);
  }
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

}  // namespace quenbar::blake2b
