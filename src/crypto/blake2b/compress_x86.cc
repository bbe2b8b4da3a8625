// The vector forms of the compression, for x86-64. Each routine carries its
// instruction set as a function attribute rather than the file a compiler
// flag: inline library code instantiated here then stays plain, and the
// linker cannot pick a vector copy of it for callers on older processors.
//
// Layout: the 4x4 matrix v is held by rows (a = v0..v3, b = v4..v7,
// c = v8..v11, d = v12..v15). A column step mixes the four columns at once;
// rotating rows b, c and d left by one, two and three lanes lines the
// diagonals up as columns for the diagonal step, and the inverse rotation
// restores the rows.
#include "crypto/blake2b/compress.h"

#if defined(__x86_64__)

#include <immintrin.h>

namespace quenbar::blake2b {

namespace {

#define QUENBAR_SSE41 __attribute__((always_inline, target("sse4.1"))) inline

// Two lanes per register: each row is a low half (lanes 0, 1) and a high
// half (lanes 2, 3).
struct Rows128 {
  __m128i a0, a1, b0, b1, c0, c1, d0, d1;
};

QUENBAR_SSE41 __m128i Rotr32(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
QUENBAR_SSE41 __m128i Rotr24(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10));
}
QUENBAR_SSE41 __m128i Rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9));
}
QUENBAR_SSE41 __m128i Rotr63(__m128i x) { return _mm_xor_si128(_mm_srli_epi64(x, 63), _mm_add_epi64(x, x)); }

// Half of G on all four lanes: a += b + x; d = rotr(d ^ a, r1); c += d;
// b = rotr(b ^ c, r2). `first` picks the rotations 32/24, else 16/63.
template <bool first>
QUENBAR_SSE41 void HalfG(Rows128& v, __m128i x0, __m128i x1) {
  v.a0 = _mm_add_epi64(_mm_add_epi64(v.a0, v.b0), x0);
  v.a1 = _mm_add_epi64(_mm_add_epi64(v.a1, v.b1), x1);
  v.d0 = _mm_xor_si128(v.d0, v.a0);
  v.d1 = _mm_xor_si128(v.d1, v.a1);
  v.d0 = first ? Rotr32(v.d0) : Rotr16(v.d0);
  v.d1 = first ? Rotr32(v.d1) : Rotr16(v.d1);
  v.c0 = _mm_add_epi64(v.c0, v.d0);
  v.c1 = _mm_add_epi64(v.c1, v.d1);
  v.b0 = _mm_xor_si128(v.b0, v.c0);
  v.b1 = _mm_xor_si128(v.b1, v.c1);
  v.b0 = first ? Rotr24(v.b0) : Rotr63(v.b0);
  v.b1 = first ? Rotr24(v.b1) : Rotr63(v.b1);
}

// Message words s[i], s[i + 1] of the round's row as one register.
QUENBAR_SSE41 __m128i Load2(const std::array<uint64_t, 16>& m, const std::array<uint8_t, 16>& s, size_t i) {
  return _mm_set_epi64x(static_cast<long long>(m[s[i + 1]]), static_cast<long long>(m[s[i]]));
}

QUENBAR_SSE41 void Diagonalize(Rows128& v) {
  // b left by one lane, c by two (swap halves), d by three (right by one).
  __m128i b0 = _mm_alignr_epi8(v.b1, v.b0, 8), b1 = _mm_alignr_epi8(v.b0, v.b1, 8);
  __m128i d0 = _mm_alignr_epi8(v.d0, v.d1, 8), d1 = _mm_alignr_epi8(v.d1, v.d0, 8);
  v.b0 = b0, v.b1 = b1, v.d0 = d0, v.d1 = d1;
  __m128i c = v.c0;
  v.c0 = v.c1, v.c1 = c;
}

QUENBAR_SSE41 void Undiagonalize(Rows128& v) {
  __m128i b0 = _mm_alignr_epi8(v.b0, v.b1, 8), b1 = _mm_alignr_epi8(v.b1, v.b0, 8);
  __m128i d0 = _mm_alignr_epi8(v.d1, v.d0, 8), d1 = _mm_alignr_epi8(v.d0, v.d1, 8);
  v.b0 = b0, v.b1 = b1, v.d0 = d0, v.d1 = d1;
  __m128i c = v.c0;
  v.c0 = v.c1, v.c1 = c;
}

QUENBAR_SSE41 __m128i Load128(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// h[j], h[j + 1] ^= x ^ y.
QUENBAR_SSE41 void Fold128(uint64_t* h, __m128i x, __m128i y) {
  __m128i* p = reinterpret_cast<__m128i*>(h);
  _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), _mm_xor_si128(x, y)));
}

QUENBAR_SSE41 void Compress128(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0,
                               uint64_t c1, uint64_t flag, uint64_t rounds) {
  Rows128 v{Load128(&h[0]),
            Load128(&h[2]),
            Load128(&h[4]),
            Load128(&h[6]),
            Load128(&iv[0]),
            Load128(&iv[2]),
            _mm_xor_si128(Load128(&iv[4]), _mm_set_epi64x(static_cast<long long>(c1), static_cast<long long>(c0))),
            _mm_xor_si128(Load128(&iv[6]), _mm_set_epi64x(0, static_cast<long long>(flag)))};
  for (uint64_t i = 0, r = 0; i < rounds; ++i) {
    const auto& s = precomputed[r];
    r = r == 9 ? 0 : r + 1;
    HalfG<true>(v, Load2(m, s, 0), Load2(m, s, 2));
    HalfG<false>(v, Load2(m, s, 4), Load2(m, s, 6));
    Diagonalize(v);
    HalfG<true>(v, Load2(m, s, 8), Load2(m, s, 10));
    HalfG<false>(v, Load2(m, s, 12), Load2(m, s, 14));
    Undiagonalize(v);
  }
  Fold128(&h[0], v.a0, v.c0);
  Fold128(&h[2], v.a1, v.c1);
  Fold128(&h[4], v.b0, v.d0);
  Fold128(&h[6], v.b1, v.d1);
}

#define QUENBAR_AVX2 __attribute__((always_inline, target("avx2"))) inline

struct Rows256 {
  __m256i a, b, c, d;
};

template <bool first>
QUENBAR_AVX2 void HalfG(Rows256& v, __m256i x) {
  const __m256i r24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                       11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i r16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                       10, 11, 12, 13, 14, 15, 8, 9);
  v.a = _mm256_add_epi64(_mm256_add_epi64(v.a, v.b), x);
  v.d = _mm256_xor_si256(v.d, v.a);
  v.d = first ? _mm256_shuffle_epi32(v.d, _MM_SHUFFLE(2, 3, 0, 1)) : _mm256_shuffle_epi8(v.d, r16);
  v.c = _mm256_add_epi64(v.c, v.d);
  v.b = _mm256_xor_si256(v.b, v.c);
  v.b = first ? _mm256_shuffle_epi8(v.b, r24)
              : _mm256_xor_si256(_mm256_srli_epi64(v.b, 63), _mm256_add_epi64(v.b, v.b));
}

QUENBAR_AVX2 __m256i Load4(const std::array<uint64_t, 16>& m, const std::array<uint8_t, 16>& s, size_t i) {
  return _mm256_set_epi64x(static_cast<long long>(m[s[i + 3]]), static_cast<long long>(m[s[i + 2]]),
                           static_cast<long long>(m[s[i + 1]]), static_cast<long long>(m[s[i]]));
}

QUENBAR_AVX2 __m256i Load256(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

QUENBAR_AVX2 void Compress256(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0,
                              uint64_t c1, uint64_t flag, uint64_t rounds) {
  Rows256 v{Load256(&h[0]), Load256(&h[4]), Load256(&iv[0]),
            _mm256_xor_si256(Load256(&iv[4]), _mm256_set_epi64x(0, static_cast<long long>(flag),
                                                             static_cast<long long>(c1), static_cast<long long>(c0)))};
  for (uint64_t i = 0, r = 0; i < rounds; ++i) {
    const auto& s = precomputed[r];
    r = r == 9 ? 0 : r + 1;
    HalfG<true>(v, Load4(m, s, 0));
    HalfG<false>(v, Load4(m, s, 4));
    v.b = _mm256_permute4x64_epi64(v.b, _MM_SHUFFLE(0, 3, 2, 1));
    v.c = _mm256_permute4x64_epi64(v.c, _MM_SHUFFLE(1, 0, 3, 2));
    v.d = _mm256_permute4x64_epi64(v.d, _MM_SHUFFLE(2, 1, 0, 3));
    HalfG<true>(v, Load4(m, s, 8));
    HalfG<false>(v, Load4(m, s, 12));
    v.b = _mm256_permute4x64_epi64(v.b, _MM_SHUFFLE(2, 1, 0, 3));
    v.c = _mm256_permute4x64_epi64(v.c, _MM_SHUFFLE(1, 0, 3, 2));
    v.d = _mm256_permute4x64_epi64(v.d, _MM_SHUFFLE(0, 3, 2, 1));
  }
  __m256i* lo = reinterpret_cast<__m256i*>(&h[0]);
  __m256i* hi = reinterpret_cast<__m256i*>(&h[4]);
  _mm256_storeu_si256(lo, _mm256_xor_si256(_mm256_loadu_si256(lo), _mm256_xor_si256(v.a, v.c)));
  _mm256_storeu_si256(hi, _mm256_xor_si256(_mm256_loadu_si256(hi), _mm256_xor_si256(v.b, v.d)));
}

}  // namespace

__attribute__((target("sse4.1"))) void fSSE4(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m,
                                              uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) noexcept {
  Compress128(h, m, c0, c1, flag, rounds);
}

// The same steps as the SSE4.1 form, in the AVX encoding (three operands,
// no copies between registers).
__attribute__((target("avx"))) void fAVX(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0,
                                         uint64_t c1, uint64_t flag, uint64_t rounds) noexcept {
  Compress128(h, m, c0, c1, flag, rounds);
}

__attribute__((target("avx2"))) void fAVX2(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m,
                                           uint64_t c0, uint64_t c1, uint64_t flag, uint64_t rounds) noexcept {
  Compress256(h, m, c0, c1, flag, rounds);
}

}  // namespace quenbar::blake2b

#endif  // __x86_64__
