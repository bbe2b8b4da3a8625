// Keccak-f[1600] (FIPS 202, section 3) on several independent states at once,
// one state per 64-bit lane of a vector register. The round is the textbook
// one: theta's column parities, rho's rotations fused with pi's move, chi,
// then iota's constant in word 0.
//
// The round is written once on the compiler's generic vectors of four or
// eight words; it is inlined into functions that carry their instruction
// set as a target attribute, where the compiler turns it into that set's
// instructions (with AVX-512F, chi and theta's parities become vpternlogq
// and the rotations vprolq). The rest of the program builds for the
// baseline CPU, and a caller selects these functions only after asking the
// CPU. Loading and absorbing use the intrinsics of each set.
#include <immintrin.h>

#include <array>

#include "crypto/keccak_lanes.h"

namespace quenbar::crypto {

namespace {

constexpr int kRateWords = 136 / 8;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation of word x + 5y.
constexpr int kRho[25] = {
    0,  1,  62, 28, 27,  // y = 0
    36, 44, 6,  55, 20,  // y = 1
    3,  10, 43, 25, 39,  // y = 2
    41, 45, 15, 21, 8,   // y = 3
    18, 2,  61, 56, 14,  // y = 4
};

// Where pi moves word x + 5y: to (y, 2x + 3y).
constexpr std::array<int, 25> kPi = [] {
  std::array<int, 25> pi{};
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) pi[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return pi;
}();

// The word pi moves to position j comes from kPiFrom[j].
constexpr std::array<int, 25> kPiFrom = [] {
  std::array<int, 25> from{};
  for (int i = 0; i < 25; ++i) from[kPi[i]] = i;
  return from;
}();

using Words4 = uint64_t __attribute__((vector_size(32)));
using Words8 = uint64_t __attribute__((vector_size(64)));

// The 24 rounds on the states in `a` (word w of every lane in a[w]).
// Rotation counts are constants once the loops are unrolled; a zero count
// is no shift at all (a shift by the full width is undefined).
template <class V>
[[gnu::always_inline]] inline void Rounds(V (&a)[25]) noexcept {
  for (int round = 0; round < 24; ++round) {
    V c[5], d[5], b[5], e[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const V& r = c[(x + 1) % 5];
      d[x] = c[(x + 4) % 5] ^ ((r << 1) | (r >> 63));
    }
    // Plane by plane, so each plane's five moved words are consumed by chi
    // at once and fewer registers are live.
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        const int from = kPiFrom[y + x];
        const int n = kRho[from];
        const V v = a[from] ^ d[from % 5];
        b[x] = n == 0 ? v : (v << n) | (v >> (64 - n));
      }
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) e[y + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) a[i] = e[i];
    a[0] ^= kRoundConstants[round];
  }
}

}  // namespace

[[gnu::target("avx2")]] void AbsorbPermuteAvx2(uint64_t* st, const uint8_t* const* blocks,
                                                unsigned fresh) noexcept {
  // Lane l is cleared where bit l of `fresh` is set; each lane's block is
  // then gathered word by word from its own address.
  const __m256i keep = _mm256_cmpeq_epi64(
      _mm256_and_si256(_mm256_set1_epi64x(fresh), _mm256_setr_epi64x(1, 2, 4, 8)), _mm256_setzero_si256());
  const __m256i addr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks));
  Words4 a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i)
    a[i] = Words4(_mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(st + 4 * i)), keep));
#pragma GCC unroll 17
  for (int i = 0; i < kRateWords; ++i)
    a[i] ^= Words4(_mm256_i64gather_epi64(nullptr, _mm256_add_epi64(addr, _mm256_set1_epi64x(8 * i)), 1));
  Rounds(a);
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(st + 4 * i), __m256i(a[i]));
}

[[gnu::target("avx512f")]] void AbsorbPermuteAvx512(uint64_t* st, const uint8_t* const* blocks,
                                                     unsigned fresh) noexcept {
  const auto keep = static_cast<__mmask8>(~fresh);
  const __m512i addr = _mm512_loadu_si512(blocks);
  Words8 a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) a[i] = Words8(_mm512_maskz_load_epi64(keep, st + 8 * i));
  // The masked gather: the plain one's undefined pass-through register
  // trips g++ 12's uninitialised-use warning; with a full mask both are the
  // same instruction.
#pragma GCC unroll 17
  for (int i = 0; i < kRateWords; ++i)
    a[i] ^= Words8(_mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xFF,
                                               _mm512_add_epi64(addr, _mm512_set1_epi64(8 * i)), nullptr, 1));
  Rounds(a);
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i) _mm512_store_si512(st + 8 * i, __m512i(a[i]));
}

}  // namespace quenbar::crypto
