// The node hasher: computes the Keccak-256 of every node whose encoding is
// 32 bytes or longer (and of the root, whatever its size), leaving shorter
// nodes to be embedded in their parents.
//
// Hash returns the cached form of the given node: the node itself when it
// was hashed before, else a node equal to it whose flags carry the new hash
// and whose children are their cached forms. A node owned exclusively by the
// caller (see node.h) is updated in place and returned; a shared one is
// copied, so no other holder ever sees a change. The encoding the parent
// writes for a node follows from the cached form (by hash when it has one,
// else inline), so no separate collapsed copy is built.
#pragma once

#include <vector>

#include "common/types.h"
#include "crypto/keccak.h"
#include "trie/node.h"

namespace quenbar::trie {

class Hasher {
 public:
  Hasher() { tmp_.reserve(550); }

  // `force` demands a hash even for an encoding under 32 bytes (the root);
  // `exclusive` says the caller owns `n` exclusively; `parallel` hashes the
  // 16 children of the first branch met on the pool's workers.
  [[nodiscard]] NodeRef Hash(const NodeRef& n, bool force, bool exclusive, bool parallel);

  // Keccak-256 of data.
  [[nodiscard]] common::Hash HashData(common::BytesView data) noexcept;

  // The Keccak state, for users that hash other data (keys).
  [[nodiscard]] crypto::KeccakState& Sha() noexcept { return sha_; }

 private:
  NodeRef HashShort(const NodeRef& n, bool force, bool exclusive, bool parallel);
  NodeRef HashFull(const NodeRef& n, bool force, bool exclusive, bool parallel);
  // Encodes n and stores its hash in it when long enough or forced.
  void Seal(Node& n, bool force);

  crypto::KeccakState sha_;
  std::vector<uint8_t> tmp_;  // encoding scratch, grown as needed
};

// A full or short node as a proof carries it: its stored encoding (children
// by hash or embedded, as in its parent's trie) and whether a parent refers
// to it by hash. The trie is not changed: unhashed nodes are hashed as
// copies, which are dropped.
struct ProofNode {
  common::Bytes blob;
  common::Hash hash;  // Keccak-256 of blob
  bool hashed;        // blob has 32 bytes or more
};
[[nodiscard]] ProofNode ProofHash(const NodeRef& n);

// The calling thread's hasher.
[[nodiscard]] Hasher& ThreadHasher();

}  // namespace quenbar::trie
