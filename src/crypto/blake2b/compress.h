// The compression routines behind blake2b::f, one per processor feature
// set, and the flags that choose among them. Exposed for tests and
// benchmarks, which compare each routine the machine can run with the
// portable one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenbar::blake2b {

// Set once at start-up from the processor's reported features.
extern const bool useAVX2;
extern const bool useAVX;
extern const bool useSSE4;

// RFC 7693's initial values (those of SHA-512).
inline constexpr std::array<uint64_t, 8> iv = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// RFC 7693's message permutations sigma[0..9], each row rearranged into the
// order the mixing steps consume it: first words of the four column steps,
// their second words, then the same for the four diagonal steps. The
// vector routines load four (or two) words of a step group at once.
inline constexpr std::array<std::array<uint8_t, 16>, 10> precomputed = [] {
  constexpr uint8_t sigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
      {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
      {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
      {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
      {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
  };
  std::array<std::array<uint8_t, 16>, 10> rows{};
  for (size_t r = 0; r < 10; ++r) {
    for (size_t j = 0; j < 4; ++j) {
      rows[r][j] = sigma[r][2 * j];
      rows[r][4 + j] = sigma[r][2 * j + 1];
      rows[r][8 + j] = sigma[r][8 + 2 * j];
      rows[r][12 + j] = sigma[r][8 + 2 * j + 1];
    }
  }
  return rows;
}();

using CompressFn = void (*)(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0,
                            uint64_t c1, uint64_t flag, uint64_t rounds) noexcept;

void fGeneric(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1,
              uint64_t flag, uint64_t rounds) noexcept;
// Only on x86-64; call each only when its flag is set.
void fSSE4(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1,
           uint64_t flag, uint64_t rounds) noexcept;
void fAVX(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1, uint64_t flag,
          uint64_t rounds) noexcept;
void fAVX2(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1,
           uint64_t flag, uint64_t rounds) noexcept;

}  // namespace quenbar::blake2b
