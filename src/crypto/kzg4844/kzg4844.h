// The values that blob-carrying transactions (EIP-4844) refer to: the blob,
// its KZG commitment and proof, and the version-1 versioned hash that names a
// blob. Nothing here computes or verifies a commitment or a proof.
//
// Text form of each: "0x" and two lower-case hex digits per byte (262146
// characters for a blob, 98 for a commitment or proof).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/types.h"

namespace quenbar::kzg4844 {

inline constexpr size_t BlobSize = 131072;  // 4096 field elements of 32 bytes
inline constexpr size_t CommitmentSize = 48;
inline constexpr size_t ProofSize = 48;

// The first byte of a version-1 versioned hash.
inline constexpr uint8_t VersionedHashVersionKZG = 0x01;

namespace detail {
std::string MarshalText(common::BytesView b);
}

struct Blob : common::FixedBytes<BlobSize> {
  [[nodiscard]] std::string MarshalText() const { return detail::MarshalText(View()); }
  // A JSON string of "0x" and exactly 262144 hex digits; unchanged on failure.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
};

struct Commitment : common::FixedBytes<CommitmentSize> {
  [[nodiscard]] std::string MarshalText() const { return detail::MarshalText(View()); }
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
};

struct Proof : common::FixedBytes<ProofSize> {
  [[nodiscard]] std::string MarshalText() const { return detail::MarshalText(View()); }
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view raw);
};

// A hasher CalcBlobHashV1 can use (crypto::SHA256 is the one in use).
template <class H>
concept BlobHasher = requires(H& h, common::BytesView in, uint8_t* out) {
  { h.Size() } -> std::convertible_to<size_t>;
  h.Reset();
  h.Write(in);
  h.Read(out);
};

[[noreturn]] void wrongHashSize() noexcept;

// The versioned hash of a commitment: the hasher's digest of the 48 bytes
// with its first byte replaced by the version byte 0x01.
template <BlobHasher H>
[[nodiscard]] common::Hash CalcBlobHashV1(H& hasher, const Commitment& commit) {
  if (hasher.Size() != common::HashLength) wrongHashSize();
  common::Hash h;
  hasher.Reset();
  hasher.Write(commit.View());
  hasher.Read(h.data());
  h.b[0] = VersionedHashVersionKZG;
  return h;
}

}  // namespace quenbar::kzg4844
