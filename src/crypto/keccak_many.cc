// Keccak-256 of a batch of independent inputs. The wide paths keep one sponge
// per vector lane: each step absorbs the next 136-byte block of every busy
// lane (or its padded last block), permutes all lanes together, and hands a
// lane whose input is done the next input of the batch. Lanes so finish at
// different blocks without waiting for each other, and a batch of inputs of
// mixed lengths keeps the lanes full until its last few inputs.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/keccak_lanes.h"

namespace quenbar::crypto {

namespace {

constexpr size_t kRate = KeccakState::BlockSize();

// Copies n < kRate bytes in pieces of fixed sizes, the last piece of a size
// overlapping the one before: nearly every input of a trie ends in a block
// of its own (an address, a leaf, a branch's tail), and a call into the C
// library for each cost more than the copy.
// Clears a block by eight 16-byte stores and one of 8: the compiler made
// a memset of it a string instruction, whose start-up cost that much again
// as the stores.
inline void ClearBlock(uint8_t* p) noexcept {
  static_assert(kRate == 8 * 16 + 8);
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * i), zero);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 128), zero);
}

inline void CopyShort(uint8_t* dst, const uint8_t* src, size_t n) noexcept {
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

template <size_t Lanes, void (*Step)(uint64_t*, const uint8_t* const*, unsigned) noexcept>
void HashLanes(std::span<const std::span<const uint8_t>> in, uint8_t* out, size_t stride) {
  static constexpr uint8_t kZeros[kRate] = {};
  struct Lane {
    size_t input = 0;
    size_t offset = 0;  // bytes absorbed
    bool busy = false;
    bool last = false;  // the padded block is in the state
  };
  alignas(64) uint64_t st[kStateWords * Lanes];
  alignas(64) uint8_t padded[Lanes][kRate];
  const uint8_t* blocks[Lanes];
  Lane lanes[Lanes];
  size_t next = 0;
  unsigned fresh = (1u << Lanes) - 1;  // the state starts unset
  for (size_t l = 0; l < Lanes && next < in.size(); ++l) lanes[l] = Lane{.input = next++, .busy = true};
  size_t busy = std::min(Lanes, in.size());
  while (busy > 0) {
    for (size_t l = 0; l < Lanes; ++l) {
      Lane& lane = lanes[l];
      blocks[l] = kZeros;
      if (!lane.busy) continue;
      std::span<const uint8_t> rest = in[lane.input].subspan(lane.offset);
      if (rest.size() >= kRate) {
        blocks[l] = rest.data();
        lane.offset += kRate;
        continue;
      }
      // Keccak's padding, not SHA-3's: 0x01 after the message and the top
      // bit of the block's last byte (one byte 0x81 when they meet).
      uint8_t* p = padded[l];
      ClearBlock(p);
      CopyShort(p, rest.data(), rest.size());
      p[rest.size()] ^= 0x01;
      p[kRate - 1] ^= 0x80;
      blocks[l] = p;
      lane.last = true;
    }
    Step(st, blocks, fresh);
    fresh = 0;
    for (size_t l = 0; l < Lanes; ++l) {
      Lane& lane = lanes[l];
      if (!lane.busy || !lane.last) continue;
      // The digest is the first four words, little-endian (x86 only here).
      uint8_t* digest = out + lane.input * stride;
      for (size_t w = 0; w < 4; ++w) std::memcpy(digest + 8 * w, &st[w * Lanes + l], 8);
      if (next < in.size()) {
        lane = Lane{.input = next++, .busy = true};
        fresh |= 1u << l;
      } else {
        lane.busy = false;
        --busy;
      }
    }
  }
}

void HashScalar(std::span<const std::span<const uint8_t>> in, uint8_t* out, size_t stride) {
  for (size_t i = 0; i < in.size(); ++i) {
    Digest256 d = Keccak256Digest(in[i]);
    std::memcpy(out + i * stride, d.data(), d.size());
  }
}

}  // namespace

const char* KeccakPathName(KeccakPath path) noexcept {
  switch (path) {
    case KeccakPath::kScalar: return "scalar";
    case KeccakPath::kAvx2: return "avx2";
    case KeccakPath::kAvx512: return "avx512";
  }
  return "unknown";
}

bool KeccakPathSupported(KeccakPath path) noexcept {
  // libgcc's answer also covers the operating system saving the registers.
  // Its table is filled by a constructor; asking it to fill it now keeps the
  // answer right for a caller in another static initialiser.
  __builtin_cpu_init();
  switch (path) {
    case KeccakPath::kScalar: return true;
    case KeccakPath::kAvx2: return __builtin_cpu_supports("avx2");
    case KeccakPath::kAvx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

KeccakPath SelectedKeccakPath() noexcept {
  static const KeccakPath selected = [] {
    for (KeccakPath p : {KeccakPath::kAvx512, KeccakPath::kAvx2})
      if (KeccakPathSupported(p)) return p;
    return KeccakPath::kScalar;
  }();
  return selected;
}

namespace detail {
void Keccak256ManyStrided(KeccakPath path, std::span<const std::span<const uint8_t>> in, uint8_t* out,
                          size_t stride, size_t out_count) noexcept {
  if (in.size() != out_count) KeccakFatal("Keccak256Many: as many digests as inputs are needed");
  if (!KeccakPathSupported(path)) KeccakFatal("Keccak256Many: the CPU lacks the requested path");
  if (in.empty()) return;
  // A lone input would leave the other lanes idle, which costs more than
  // one scalar hash.
  if (in.size() == 1) path = KeccakPath::kScalar;
  switch (path) {
    case KeccakPath::kScalar: return HashScalar(in, out, stride);
    case KeccakPath::kAvx2: HashLanes<4, AbsorbPermuteAvx2>(in, out, stride); break;
    case KeccakPath::kAvx512: HashLanes<8, AbsorbPermuteAvx512>(in, out, stride); break;
  }
  CountKeccakCalls(in.size());
}
}  // namespace detail

void Keccak256Many(KeccakPath path, std::span<const std::span<const uint8_t>> in,
                   std::span<Digest256> out) noexcept {
  static_assert(sizeof(Digest256) == kKeccak256Size);
  detail::Keccak256ManyStrided(path, in, out.empty() ? nullptr : out.front().data(), sizeof(Digest256),
                               out.size());
}

void Keccak256Many(std::span<const std::span<const uint8_t>> in, std::span<Digest256> out) noexcept {
  Keccak256Many(SelectedKeccakPath(), in, out);
}

}  // namespace quenbar::crypto
