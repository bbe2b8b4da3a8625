// The account record the state trie stores for every account, in its full
// form (the trie's leaf value) and its slim form (the flat snapshot's value).
//
//   full = [nonce, balance, root (32 bytes), codeHash]
//   slim = [nonce, balance, root or "" when the empty trie root,
//                           codeHash or "" when the empty code hash]
//
// Integers are canonical RLP integers; an absent balance is the empty string.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "rlp/encbuffer.h"
#include "rlp/typeinfo.h"
#include "uint256/uint256.h"

namespace quenbar::types {

struct StateAccount {
  uint64_t Nonce = 0;
  std::optional<uint256::Int> Balance;
  common::Hash Root;                       // storage trie root
  std::optional<common::Bytes> CodeHash;   // 32 bytes in every account this system makes

  // The full encoding; cannot fail.
  Result<void> EncodeRLP(rlp::EncoderBuffer& w) const;
  // An independent copy (absent values stay absent).
  [[nodiscard]] StateAccount Copy() const { return *this; }

  bool operator==(const StateAccount&) const = default;

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Nonce", &StateAccount::Nonce), rlp::Field("Balance", &StateAccount::Balance),
                       rlp::Field("Root", &StateAccount::Root), rlp::Field("CodeHash", &StateAccount::CodeHash));
  }
};

struct SlimAccount {
  uint64_t Nonce = 0;
  std::optional<uint256::Int> Balance;
  common::Bytes Root;      // empty for the empty trie root
  common::Bytes CodeHash;  // empty for the empty code hash

  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Nonce", &SlimAccount::Nonce), rlp::Field("Balance", &SlimAccount::Balance),
                       rlp::Field("Root", &SlimAccount::Root), rlp::Field("CodeHash", &SlimAccount::CodeHash));
  }
};

// The four items of either form, from the account's parts: the full form
// with the 32-byte root and code hash, the slim one with them or "".
void WriteAccount(rlp::EncoderBuffer& w, uint64_t nonce, const std::optional<uint256::Int>& balance,
                  common::BytesView root, common::BytesView codeHash);

// The full encoding of an account as a new byte string.
[[nodiscard]] common::Bytes FullAccountEncoding(const StateAccount& account);
// Decodes the full encoding: one list of four items, a 32-byte root, nothing after it.
[[nodiscard]] Result<StateAccount> DecodeFullAccount(common::BytesView enc);
// The storage root of a full encoding, as DecodeFullAccount would give it
// (and with its errors), without decoding a leaf written the usual way: the
// node database reads it from every account leaf a commit links.
[[nodiscard]] Result<common::Hash> FullAccountStorageRoot(common::BytesView enc);
// The in-place part alone: the root of a leaf written the usual way ([nonce,
// balance, 32-byte root, 32-byte code hash], canonical integers of at most
// 8 and 32 bytes, nothing after it); nullopt for anything else.
[[nodiscard]] std::optional<common::Hash> StorageRootInPlace(common::BytesView enc);

// The slim encoding of an account.
[[nodiscard]] common::Bytes SlimAccountRLP(const StateAccount& account);
// A full account from a slim encoding: an empty root or code hash becomes the
// empty trie root or empty code hash; a root of another length than 32 is
// right-aligned (shorter) or cut to its last 32 bytes (longer).
[[nodiscard]] Result<StateAccount> FullAccount(common::BytesView slim);
// The full encoding of a slim encoding.
[[nodiscard]] Result<common::Bytes> FullAccountRLP(common::BytesView slim);

}  // namespace quenbar::types
