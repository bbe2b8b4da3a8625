// Internal to target keccak: the pieces the batch hash shares with the
// single-input hasher and the wide permutations it drives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenbar::crypto {

// Prints "crypto: <what>" and exits with status 2: a broken contract of a
// caller. Package common's Fatal sits above this target.
[[noreturn]] void KeccakFatal(const char* what) noexcept;

// Adds `n` to this thread's count of Keccak-256 calls.
void CountKeccakCalls(uint64_t n) noexcept;

// One sponge step on `Lanes` interleaved states (word w of lane l is
// st[w * Lanes + l], `st` aligned to 64 bytes): clears the lanes whose bit
// is set in `fresh`, XORs into lane l the 136-byte block at blocks[l] (every
// lane needs one; an idle lane is given zeros), then applies
// Keccak-f[1600]. Each runs only on a CPU with the instruction set it is
// named after.
inline constexpr size_t kStateWords = 25;
void AbsorbPermuteAvx2(uint64_t* st, const uint8_t* const* blocks, unsigned fresh) noexcept;    // 4 lanes
void AbsorbPermuteAvx512(uint64_t* st, const uint8_t* const* blocks, unsigned fresh) noexcept;  // 8 lanes

}  // namespace quenbar::crypto
