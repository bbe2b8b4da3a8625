// Errors of package trie.
#pragma once

#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::trie {

inline constexpr ErrorKind ErrCommitted{"trie is already committed"};
// GetNode asked for a node that has no hash of its own (changed since the
// last hash, or embedded in its parent).
inline constexpr ErrorKind ErrNonConsensusNode{"non-consensus node"};

// Detail of the error for a node the node reader cannot supply; find it with
// err.As<MissingNodeError>(). The error wraps the reader's error, if any.
struct MissingNodeError : common::ErrorDetail {
  common::Hash Owner;
  common::Hash NodeHash;
  std::optional<common::Bytes> Path;  // nibble path; absent when the state itself is unavailable
};

// "missing trie node <hash> [(owner <owner>) ](path <path>) <cause or <nil>>".
[[nodiscard]] Error MissingNode(const common::Hash& owner, const common::Hash& hash,
                                std::optional<common::Bytes> path, std::optional<Error> cause);

}  // namespace quenbar::trie
