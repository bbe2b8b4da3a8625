// Merkle proofs of trie keys and the verification of key ranges.
//
// Proof store format: one entry per stored node on a key's path,
//   key   = Keccak-256 of the node's encoding (32 bytes)
//   value = the node's encoding (node.h)
// from the root (always present for a non-empty trie, even when its encoding
// is under 32 bytes) down to the node that holds the key's value or shows
// its absence (a branch with an empty slot, a short node whose key leaves
// the path). Nodes under 32 bytes below the root sit inside their parent's
// encoding and have no entry of their own. Trie::Prove writes such proofs.
//
// VerifyRangeProof checks a run of consecutive pairs against a root hash,
// with the proofs of its two edge keys, and tells whether the trie holds
// more entries after the run. Proofs and ranges come from other parties:
// every malformed input is an error value, never a stop, each proof node is
// checked against its hash and read within its bytes, and the nodes built
// from a proof advance at least one nibble per level, so the work is bounded
// by the keys' length.
#pragma once

#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "ethdb/ethdb.h"

namespace quenbar::trie {

inline constexpr ErrorKind ErrProofNotContained{"the node is not contained in trie"};
inline constexpr ErrorKind ErrRangeNotMonotonic{"range is not monotonically increasing"};
inline constexpr ErrorKind ErrRangeDeletion{"range contains deletion"};
inline constexpr ErrorKind ErrMoreEntries{"more entries available"};
inline constexpr ErrorKind ErrInvalidData{"correct proof but invalid data"};
inline constexpr ErrorKind ErrInvalidEdgeKeys{"invalid edge keys"};
inline constexpr ErrorKind ErrInconsistentEdgeKeys{"inconsistent edge keys"};
inline constexpr ErrorKind ErrEmptyRange{"empty range"};
// A key before the first edge lies outside what the edge proof covers, so a
// forged entry there would pass the root check unnoticed.
inline constexpr ErrorKind ErrKeyBeforeFirstKey{"range starts before its first key"};
// Refusals of proofs no trie produces; reported inside "bad proof node ...".
inline constexpr ErrorKind ErrProofNodeHash{"node does not hash to its key"};
inline constexpr ErrorKind ErrProofNodeShape{"node of an impossible shape"};

// Verifies that keys/values (strictly ascending keys, non-empty values) are
// exactly the trie's entries from `first_key` (at or before keys.front(),
// possibly absent from the trie) to keys.back(), against `root`. With no
// proof the range must be the whole trie. With no keys the proof shows that
// nothing is stored at or after `first_key`. Returns whether entries follow
// the last key. A proved range whose first key lies before `first_key` is
// refused (ErrKeyBeforeFirstKey): the proof says nothing about it.
[[nodiscard]] Result<bool> VerifyRangeProof(const common::Hash& root, common::BytesView first_key,
                                            std::span<const common::Bytes> keys,
                                            std::span<const common::Bytes> values, ethdb::KeyValueReader* proof);

}  // namespace quenbar::trie
