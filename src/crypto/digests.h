// SHA-256 (FIPS 180-4) and RIPEMD-160, the digests of the precompiled
// contracts at addresses 2 and 3. Crypto++ stays behind this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace quenbar::crypto {

[[nodiscard]] std::array<uint8_t, 32> Sha256(common::BytesView data) noexcept;
[[nodiscard]] std::array<uint8_t, 20> Ripemd160(common::BytesView data) noexcept;

// A reusable SHA-256 hasher, for callers that hash many inputs (the
// versioned hashes of blob commitments); one thread at a time.
class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  [[nodiscard]] static constexpr size_t Size() noexcept { return 32; }
  void Reset() noexcept;
  void Write(common::BytesView data) noexcept;
  // Writes the digest of what was written into `out` (32 bytes) and resets.
  void Read(uint8_t* out) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenbar::crypto
