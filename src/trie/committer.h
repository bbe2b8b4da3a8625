// The committer: walks a freshly hashed trie and records every changed node
// that has a hash into a node set under its path, with its encoding; a path
// that held a loaded node and now holds an embedded one gets a deletion
// marker; optionally the value of every stored leaf is collected.
//
// Records arrive depth first, children before parents, the higher slots
// first: in descending path order. Collected leaves are put in ascending key
// order.
#pragma once

#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/types.h"
#include "trie/alloc.h"
#include "trie/node.h"
#include "trie/tracer.h"
#include "trie/trienode/node.h"

namespace quenbar::trie {

class Committer {
 public:
  // `nodes` and `tracer` must outlive the committer.
  Committer(trienode::NodeSet& nodes, const Tracer& tracer, bool collect_leaf)
      : nodes_(nodes), tracer_(tracer), collect_leaf_(collect_leaf) {}

  // Commits the trie below `root` (hashed with force) and returns the root's
  // hash reference, which replaces the tree: nodes that only this tree
  // holds let go of their children once their own encoding is written, so
  // that a large trie's memory is freed (and given back to the system)
  // while its node set grows, rather than both being held at the end.
  // `root` keeps its hash; the rest of the tree must not be used again.
  // Nodes shared with another trie stay whole.
  [[nodiscard]] NodeRef Commit(const NodeRef& root);

 private:
  NodeRef commit(const NodeRef& root);
  void CommitAt(std::string& path, Node* n, bool owned);
  // Counts a node whose children were let go.
  void Dropped();
  void Store(const std::string& path, const Node* n);

  trienode::NodeSet& nodes_;
  const Tracer& tracer_;
  bool collect_leaf_;
  alloc::ReleaseScope* release_ = nullptr;  // during Commit
  bool released_ = false;                   // memory was given back during this commit
  size_t dropped_ = 0;  // nodes whose children were let go since memory was last given back
};

// The child resolver of the hash-keyed node database: calls `fn` with every
// hash reference in an encoded node, embedded nodes included, depth first by
// slot; values are not children. A blob that does not decode is a broken
// invariant (the database only holds blobs this package produced).
class MerkleResolver {
 public:
  void ForEach(common::BytesView blob, const std::function<void(const common::Hash&)>& fn) const;
};

}  // namespace quenbar::trie
