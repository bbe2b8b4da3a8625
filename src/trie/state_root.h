// The leaves of the state trie and the root of a set of accounts, computed
// without building a trie or a store: for a caller that knows every account
// and slot up front (a genesis allocation) and keeps nothing but the root.
//
// The leaves, as every state trie holds them:
//   account leaf:  key   Keccak-256(address)
//                  value [nonce, balance, storage root, code hash], the
//                        root and code hash as 32-byte strings
//   slot leaf:     key   Keccak-256(slot key)
//                  value the RLP string of the slot's value without its
//                        leading zeros; a zero slot has no leaf
//
// Keys are hashed by the caller, so it can hash them as it likes (on its own
// threads, several at a time). The leaf types hold their bytes inline: a
// large allocation makes no allocation per account or slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "trie/stacktrie.h"
#include "uint256/uint256.h"

namespace quenbar::trie {

// A slot value as the trie stores it: a string of at most 32 bytes and its
// one-byte RLP prefix.
struct SlotValue {
  uint8_t size = 0;
  std::array<uint8_t, 1 + common::HashLength> bytes;
  [[nodiscard]] common::BytesView View() const noexcept { return {bytes.data(), size}; }
};

// The RLP string of `value`, which the caller has trimmed of its leading
// zeros (the trie stores what it is given). A value longer than 32 bytes is
// no slot value and stops the process.
[[nodiscard]] SlotValue EncodeSlotValue(common::BytesView value);

// A slot of a storage trie: its hashed key and its encoded value.
struct SlotLeaf {
  common::Hash key;
  SlotValue value;
};

// The root of the storage trie holding `slots`, whose keys are distinct and
// whose values are non-empty (a broken contract stops the process). The
// slots are sorted in place; `st` is scratch, reset here, so one stack trie
// serves every account a thread prepares. No slots: the empty root.
[[nodiscard]] common::Hash StorageRoot(std::span<SlotLeaf> slots, StackTrie& st);

// The storage roots of many accounts with their last hashes made in one
// batch (crypto::Keccak256Many): each root is StorageRoot's, whose top
// node alone would be a hash of its own per account. One per thread.
class StorageRoots {
 public:
  // Queues the root of the storage trie holding `slots` (StorageRoot's
  // contract; the slots are sorted in place, and must stay in place until
  // Hash) and returns its index.
  size_t Add(std::span<SlotLeaf> slots);
  // Makes the roots queued since the last Clear, and the hash of each of
  // `more` into `moreOut` (as many) in the roots' batch: a caller's hashes
  // that wait for nothing fill the lanes the few roots leave idle.
  void Hash(std::span<const common::BytesView> more = {}, std::span<common::Hash> moreOut = {});
  // Root i, after Hash.
  [[nodiscard]] const common::Hash& Root(size_t i) const noexcept { return roots_[i]; }
  void Clear();

 private:
  struct Queued {
    size_t index;  // in at_
    std::span<SlotLeaf> slots;
  };
  StackTrie st_;
  std::vector<Queued> queued_;   // the roots with slots, to be made by Hash
  std::vector<KeyValue> pairs_;  // their slots, one trie after another
  std::vector<size_t> ends_;     // where each trie's end
  std::vector<uint8_t> enc_;     // the root nodes' encodings, back to back
  std::vector<std::pair<size_t, size_t>> at_;  // each root's in enc_; size 0: no slots
  std::vector<common::BytesView> in_;
  std::vector<size_t> hashed_;  // the roots hashed, in the order of in_
  std::vector<common::Hash> hashes_, roots_;
};

// An account of the state trie: its hashed key and its full encoding, at
// most 2 + 9 + 33 + 33 + 33 bytes. Left uninitialised when made, so the
// pages of a large allocation's leaves are first touched by the threads
// that fill them, not zeroed by one thread beforehand.
struct AccountLeaf {
  common::Hash key;
  uint8_t size;
  std::array<uint8_t, 110> encoding;
  [[nodiscard]] common::BytesView Encoding() const noexcept { return {encoding.data(), size}; }
};

// Writes the full encoding of the account into `leaf` (its key is left as
// it is): the bytes types::WriteAccount makes, without its buffer.
void EncodeAccount(AccountLeaf& leaf, uint64_t nonce, const uint256::Int& balance, const common::Hash& root,
                   const common::Hash& codeHash);

// The root of the state trie holding the accounts of every part, which a
// caller fills side by side (one part per thread) in any order. The leaves
// are put in key order on the process's workers and hashed by HashSorted,
// its subtrees side by side too; two leaves with one key give the stack
// trie's error. No accounts: the empty root. The parts must not change
// during the call.
[[nodiscard]] Result<common::Hash> AccountsRoot(std::span<const std::vector<AccountLeaf>> parts);

// The root of the state trie holding `leaves`, in any order, of which
// several may share a key: of those, only the latest in `leaves` is in the
// trie (an allocation whose later member names an address again).
[[nodiscard]] Result<common::Hash> AccountsRootLatestWins(std::span<const AccountLeaf> leaves);

}  // namespace quenbar::trie
