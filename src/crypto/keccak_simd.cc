// Keccak-f[1600] (FIPS 202, section 3) on several independent states at once,
// one state per 64-bit lane of a vector register. The round is the textbook
// one: theta's column parities, rho's rotations fused with pi's move, chi,
// then iota's constant in word 0.
//
// The round is written once on the compiler's generic vectors of four or
// eight words; it is inlined into functions that carry their instruction
// set as a target attribute, where the compiler turns it into that set's
// instructions (with AVX-512F, chi and theta's parities become vpternlogq
// and the rotations vprolq; with AVX2 the rotations by 8 and 56 are one
// byte shuffle each). The rest of the program builds for the
// baseline CPU, and a caller selects these functions only after asking the
// CPU. Loading and absorbing use the intrinsics of each set.
#include <immintrin.h>

#include <array>
#include <utility>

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

// Rotates every word of `v` left by N into `out` (an out-parameter: a
// function returning a wide vector is an ABI warning outside a target
// function, and this one is always inlined into one). Where a word is a byte shuffle away (N = 8
// or 56) and the vector is the AVX2 width, one shuffle replaces the two
// shifts and the OR: shifts have only two of the four vector pipes.
template <int N, class V>
[[gnu::always_inline]] inline void Rotl(V& out, const V& v) noexcept {
  if constexpr (N == 0) {
    out = v;
  } else if constexpr (N % 8 == 0 && sizeof(V) == 32) {
    using Bytes = uint8_t __attribute__((vector_size(32)));
    const Bytes b = Bytes(v);
    // Byte i of a word takes the byte N / 8 places below it, cyclically.
    [&]<int... I>(std::integer_sequence<int, I...>) {
      out = V(__builtin_shufflevector(b, b, ((I & ~7) | ((I - N / 8) & 7))...));
    }(std::make_integer_sequence<int, 32>{});
  } else {
    out = (v << N) | (v >> (64 - N));
  }
}

// Rho's rotations fused with pi's move and then chi, for plane Y: each
// plane's five moved words are consumed by chi at once, so fewer registers
// are live. Folds over the words keep every rotation count a constant.
template <int Y, class V, int... X>
[[gnu::always_inline]] inline void RhoPiChiPlane(const V (&a)[25], const V (&d)[5], V (&e)[25], V (&c)[5],
                                                 std::integer_sequence<int, X...>) noexcept {
  V b[5];
  (Rotl<kRho[kPiFrom[Y + X]]>(b[X], a[kPiFrom[Y + X]] ^ d[kPiFrom[Y + X] % 5]), ...);
  ((e[Y + X] = b[X] ^ (~b[(X + 1) % 5] & b[(X + 2) % 5])), ...);
  if constexpr (Y == 0) {
    ((c[X] = e[X]), ...);
  } else {
    ((c[X] ^= e[Y + X]), ...);
  }
}

template <class V, int... P>
[[gnu::always_inline]] inline void RhoPiChi(const V (&a)[25], const V (&d)[5], V (&e)[25], V (&c)[5],
                                            std::integer_sequence<int, P...>) noexcept {
  (RhoPiChiPlane<5 * P>(a, d, e, c, std::make_integer_sequence<int, 5>{}), ...);
}

// The 24 rounds on the states in `a` (word w of every lane in a[w]). The
// next round's column parities are summed as chi makes each plane, so the
// next theta can start while the last planes are still being made.
template <class V>
[[gnu::always_inline]] inline void Rounds(V (&a)[25]) noexcept {
  V c[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  for (int round = 0; round < 24; ++round) {
    V d[5], e[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      Rotl<1>(d[x], c[(x + 1) % 5]);
      d[x] ^= c[(x + 4) % 5];
    }
    RhoPiChi(a, d, e, c, std::make_integer_sequence<int, 5>{});
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) a[i] = e[i];
    a[0] ^= kRoundConstants[round];
    c[0] ^= kRoundConstants[round];
  }
}

}  // namespace

[[gnu::target("avx2")]] void AbsorbPermuteAvx2(uint64_t* st, const uint8_t* const* blocks,
                                                unsigned fresh) noexcept {
  // Lane l is cleared where bit l of `fresh` is set.
  const __m256i keep = _mm256_cmpeq_epi64(
      _mm256_and_si256(_mm256_set1_epi64x(fresh), _mm256_setr_epi64x(1, 2, 4, 8)), _mm256_setzero_si256());
  Words4 a[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; ++i)
    a[i] = Words4(_mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(st + 4 * i)), keep));
  // The blocks' words are transposed into the lanes four at a time, by
  // loads and shuffles: a gather of four words is many micro-operations on
  // this processor class, seventeen of them a step's most costly part
  // after the rounds.
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[0] + 32 * g));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[1] + 32 * g));
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[2] + 32 * g));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[3] + 32 * g));
    const __m256i t0 = _mm256_unpacklo_epi64(r0, r1), t1 = _mm256_unpackhi_epi64(r0, r1);
    const __m256i t2 = _mm256_unpacklo_epi64(r2, r3), t3 = _mm256_unpackhi_epi64(r2, r3);
    a[4 * g + 0] ^= Words4(_mm256_permute2x128_si256(t0, t2, 0x20));
    a[4 * g + 1] ^= Words4(_mm256_permute2x128_si256(t1, t3, 0x20));
    a[4 * g + 2] ^= Words4(_mm256_permute2x128_si256(t0, t2, 0x31));
    a[4 * g + 3] ^= Words4(_mm256_permute2x128_si256(t1, t3, 0x31));
  }
  uint64_t last[4];
  for (int l = 0; l < 4; ++l) __builtin_memcpy(&last[l], blocks[l] + 8 * (kRateWords - 1), 8);
  a[kRateWords - 1] ^= Words4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)));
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
