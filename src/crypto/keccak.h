// Keccak-256 as the Ethereum formats use it: the original Keccak padding byte
// 0x01, not SHA3-256's 0x06. This header is the only place Crypto++ is seen
// from; it depends on nothing else of ours so that package common can use it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace quenbar::crypto {

inline constexpr size_t kKeccak256Size = 32;
using Digest256 = std::array<uint8_t, kKeccak256Size>;

// A reusable Keccak-256 hasher. Not safe for concurrent use; each thread keeps
// its own.
class KeccakState {
 public:
  KeccakState();
  ~KeccakState();
  KeccakState(KeccakState&&) noexcept;
  KeccakState& operator=(KeccakState&&) noexcept;
  KeccakState(const KeccakState&) = delete;
  KeccakState& operator=(const KeccakState&) = delete;

  // Bytes absorbed per permutation (the rate) and bytes of a digest.
  [[nodiscard]] static constexpr size_t BlockSize() noexcept { return 136; }
  [[nodiscard]] static constexpr size_t Size() noexcept { return kKeccak256Size; }

  // Empties the state; the only way back to absorbing after a Read.
  void Reset() noexcept;
  // Absorbs `data`. Writing into a state that has been read from is a broken
  // contract and stops the process (exit 2): the bytes would be lost.
  void Write(std::span<const uint8_t> data) noexcept;
  // Squeezes `out.size()` bytes. The first Read pads what was written; later
  // Reads continue the same output stream, so two reads of 16 bytes give the
  // 32-byte digest. The first 32 bytes are the Keccak-256 digest.
  void Read(std::span<uint8_t> out) noexcept;
  // The digest of what was written so far, computed on a copy: the state
  // keeps absorbing afterwards. Not after a Read (stops the process).
  [[nodiscard]] Digest256 Sum() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] inline KeccakState NewKeccakState() { return KeccakState(); }

// One-shot digest of the concatenation of `parts`.
[[nodiscard]] Digest256 Keccak256Digest(std::span<const uint8_t> data) noexcept;

// The ways of hashing a batch of independent inputs. The scalar one hashes
// input after input; the others permute four (AVX2) or eight (AVX-512F)
// sponges at once, one input per 64-bit lane. All give the same digests.
enum class KeccakPath : uint8_t { kScalar, kAvx2, kAvx512 };

// "scalar", "avx2" or "avx512".
[[nodiscard]] const char* KeccakPathName(KeccakPath path) noexcept;
// Whether this CPU (and the operating system, which must save the wide
// registers) runs the path. The scalar path always runs.
[[nodiscard]] bool KeccakPathSupported(KeccakPath path) noexcept;
// The widest supported path, chosen once per process.
[[nodiscard]] KeccakPath SelectedKeccakPath() noexcept;

// Keccak-256 of each input into the digest of the same index; the inputs
// may have any lengths. `in` and `out` must be the same size, and the path
// supported: either broken stops the process (exit 2). Digests may not
// overlap the inputs.
void Keccak256Many(std::span<const std::span<const uint8_t>> in, std::span<Digest256> out) noexcept;
void Keccak256Many(KeccakPath path, std::span<const std::span<const uint8_t>> in,
                   std::span<Digest256> out) noexcept;

namespace detail {
// The batch hash with digest i written to the 32 bytes at out + i * stride,
// for callers whose hash type holds the digest as its only member.
void Keccak256ManyStrided(KeccakPath path, std::span<const std::span<const uint8_t>> in, uint8_t* out,
                          size_t stride, size_t out_count) noexcept;
}  // namespace detail

// Keccak-256 calls made by this process (all threads), for benchmarks that
// compare total time with the hashing cost.
[[nodiscard]] uint64_t KeccakCallCount() noexcept;

}  // namespace quenbar::crypto
