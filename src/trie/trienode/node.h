// The result of committing tries: the changed nodes of one trie keyed by
// path (NodeSet) and the sets of many tries of one state transition keyed by
// owner (MergedNodeSet).
//
// A path names a node's position in its trie; the Merkle Patricia trie uses
// the nibble path from the root (one byte per nibble, the root's path empty).
// Sets treat paths as opaque byte strings ordered bytewise.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::trienode {

// One stored trie node: its encoding and the Keccak-256 of it. An empty blob
// marks a deleted node; a deletion marker carries the zero hash.
struct Node {
  common::Hash Hash;
  common::Bytes Blob;

  // Blob length plus the 32 hash bytes: the memory the node accounts for.
  [[nodiscard]] size_t Size() const noexcept { return Blob.size() + common::HashLength; }
  [[nodiscard]] bool IsDeleted() const noexcept { return Blob.empty(); }
};

// A node record holding `blob` (moved in, not copied).
[[nodiscard]] inline Node New(const common::Hash& hash, common::Bytes blob) {
  return Node{hash, std::move(blob)};
}
// A deletion marker: zero hash, empty blob.
[[nodiscard]] inline Node NewDeleted() { return Node{}; }

// A leaf value collected during commit, with the hash of the stored node
// that holds it.
struct Leaf {
  common::Bytes Blob;
  common::Hash Parent;
};

// Path to node record.
using NodeMap = std::unordered_map<std::string, Node>;

// The changed and deleted nodes of one trie.
class NodeSet {
 public:
  explicit NodeSet(const common::Hash& owner) : Owner(owner) {}

  common::Hash Owner;         // zero for the account trie, the hashed address for a storage trie
  std::vector<Leaf> Leaves;   // in the order added; empty unless leaves were collected
  NodeMap Nodes;

  // Counts the node (a deletion or an update) and stores it under `path`,
  // replacing any earlier record there. A replaced record stays counted;
  // only Merge corrects the counters.
  void AddNode(std::string path, Node node);
  void AddLeaf(const common::Hash& parent, common::Bytes blob);

  // Adds the nodes of the same owner, replacing records at equal paths and
  // taking back their counts. Leaves are not touched. Fails, changing
  // nothing, when `owner` is not this set's owner.
  Result<void> Merge(const common::Hash& owner, const NodeMap& nodes);

  // Calls `fn` for every node in descending path order: every node before
  // the node at any prefix of its path, so children before parents and the
  // root last.
  void ForEachWithOrder(const std::function<void(const std::string& path, const Node& node)>& fn) const;
  // ForEachWithOrder for a consumer that keeps the nodes: `fn` may move
  // each node away, and the set holds no node records afterwards (its
  // counters and leaves stay).
  void TakeWithOrder(const std::function<void(const std::string& path, Node&& node)>& fn);

  // (updated nodes, deletion markers) added.
  [[nodiscard]] std::pair<int, int> Size() const noexcept { return {updates_, deletes_}; }
  // The hash of every record, deletion markers' zero hashes included.
  [[nodiscard]] std::vector<common::Hash> Hashes() const;
  // A diagnostic listing of the set.
  [[nodiscard]] std::string Summary() const;

 private:
  int updates_ = 0;
  int deletes_ = 0;
};

[[nodiscard]] inline std::shared_ptr<NodeSet> NewNodeSet(const common::Hash& owner) {
  return std::make_shared<NodeSet>(owner);
}

// The node sets of many tries keyed by owner; holds the sets themselves.
class MergedNodeSet {
 public:
  std::unordered_map<common::Hash, std::shared_ptr<NodeSet>> Sets;

  // Stores `set` under its owner; when the owner already has a set, merges
  // the nodes into that one instead (its own leaves stay, the incoming
  // leaves and counters are not carried over).
  Result<void> Merge(std::shared_ptr<NodeSet> set);

  // Owner to that owner's node map. The maps are shared with the sets, not
  // copied, and keep their sets alive.
  [[nodiscard]] std::unordered_map<common::Hash, std::shared_ptr<NodeMap>> Flatten() const;
};

[[nodiscard]] inline MergedNodeSet NewMergedNodeSet() { return MergedNodeSet{}; }
// A merged set holding the one given set.
[[nodiscard]] MergedNodeSet NewWithNodeSet(std::shared_ptr<NodeSet> set);

}  // namespace quenbar::trienode
