// BLAKE2b (RFC 7693): sequential mode, digests of 1 to 64 bytes, optional
// key of up to 64 bytes, as a streaming digest whose state can be exported
// and imported. The compression function takes its round count as a
// parameter (EIP-152's F); the digest always runs the standard's 12.
//
// Exported state (213 bytes, integers big-endian; the key is not part of it,
// so a keyed digest cannot be exported):
//   state  = magic h c0 c1 size block offset
//   magic  = "b2b"
//   h      = 8 x uint64        chaining value
//   c0, c1 = uint64, uint64    bytes compressed so far, low word first
//   size   = 1 byte            digest length, 1..64
//   block  = 128 bytes         pending input
//   offset = 1 byte            pending byte count, 0..128
//
// At start-up the package registers 32-, 48- and 64-byte unkeyed digests as
// BLAKE2b-256, -384 and -512 in the process-wide hash registry.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/hash_registry.h"

namespace quenbar::blake2b {

inline constexpr int BlockSize = 128;
inline constexpr int Size = 64;
inline constexpr int Size256 = 32;
inline constexpr int Size384 = 48;
inline constexpr size_t marshaledSize = 213;

inline constexpr ErrorKind errHashSize{"blake2b: invalid hash size"};
inline constexpr ErrorKind errKeySize{"blake2b: invalid key size"};

// One compression of the message words m into h: counter words c0 and c1,
// finalization flag word `flag` (all ones for the last block), `rounds`
// rounds, round i using the message permutation sigma[i mod 10]. Uses the
// fastest routine the processor offers; all give the same result.
void f(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1, uint64_t flag,
       uint64_t rounds) noexcept;

// Compresses blocks.size() / 128 whole blocks into h with 12 rounds each,
// adding 128 to the 128-bit counter c before each.
void hashBlocks(std::array<uint64_t, 8>& h, std::array<uint64_t, 2>& c, uint64_t flag,
                common::BytesView blocks) noexcept;

class digest final : public crypto::Hasher {
 public:
  // Absorbs p; never fails. The last block is always kept pending, so that
  // the final compression can carry the finalization flag.
  size_t Write(common::BytesView p) noexcept override;
  // prefix followed by the first Size() bytes of the digest of everything
  // written; the digest itself is unchanged and can keep absorbing.
  [[nodiscard]] common::Bytes Sum(common::BytesView prefix) const override;
  // Back to the state after creation, keeping size and key.
  void Reset() noexcept override;
  [[nodiscard]] int Size() const noexcept override { return size_; }
  [[nodiscard]] int BlockSize() const noexcept override { return blake2b::BlockSize; }

  // The 213-byte state; "crypto/blake2b: cannot marshal MACs" when keyed.
  [[nodiscard]] Result<common::Bytes> MarshalBinary() const;
  // Restores an exported state; the key stays the receiver's. Fails with
  // "crypto/blake2b: invalid hash state identifier" without the magic and
  // "crypto/blake2b: invalid hash state size" for another length, a size
  // byte outside 1..64 or an offset byte above 128; a failure changes
  // nothing.
  [[nodiscard]] Result<void> UnmarshalBinary(common::BytesView b);

 private:
  friend Result<std::unique_ptr<digest>> newDigest(int hashSize, common::BytesView key);
  digest() = default;

  std::array<uint64_t, 8> h_{};
  std::array<uint64_t, 2> c_{};
  int size_ = 0;
  std::array<uint8_t, 128> block_{};
  int offset_ = 0;
  std::array<uint8_t, 128> key_{};
  int keyLen_ = 0;
};

// A digest of hashSize bytes (1..64, else errHashSize, checked first) keyed
// with key (up to 64 bytes, else errKeySize; may be empty).
[[nodiscard]] Result<std::unique_ptr<digest>> newDigest(int hashSize, common::BytesView key);

}  // namespace quenbar::blake2b
