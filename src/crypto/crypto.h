// Hashing entry points of package crypto on the common value types.
#pragma once

#include <initializer_list>

#include "common/bytes.h"
#include "common/types.h"
#include "crypto/keccak.h"

namespace quenbar::crypto {

// Keccak-256 of the concatenation of the arguments, as a new byte string.
[[nodiscard]] common::Bytes Keccak256(std::initializer_list<common::BytesView> parts);
[[nodiscard]] inline common::Bytes Keccak256(common::BytesView data) { return Keccak256({data}); }

// Keccak-256 of the concatenation of the arguments, as a hash.
[[nodiscard]] common::Hash Keccak256Hash(std::initializer_list<common::BytesView> parts) noexcept;
[[nodiscard]] inline common::Hash Keccak256Hash(common::BytesView data) noexcept {
  common::Hash h;
  h.b = Keccak256Digest(data);
  return h;
}

// Keccak-256 of each input into the hash of the same index, through the
// widest path the CPU has (see Keccak256Many in keccak.h); `out` must be as
// long as `in` (else the process stops).
void Keccak256Many(std::span<const common::BytesView> in, std::span<common::Hash> out) noexcept;

// Hashes `data` with a caller-kept hasher, avoiding a new state per call.
[[nodiscard]] inline common::Hash HashData(KeccakState& state, common::BytesView data) noexcept {
  common::Hash h;
  state.Reset();
  state.Write(data);
  state.Read(h.b);
  return h;
}

// The address of the contract that `sender` creates with account nonce
// `nonce`: the last 20 bytes of the Keccak-256 digest of the RLP list
// [sender, nonce].
[[nodiscard]] common::Address CreateAddress(const common::Address& sender, uint64_t nonce);

}  // namespace quenbar::crypto
