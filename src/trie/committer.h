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
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "trie/alloc.h"
#include "trie/node.h"
#include "trie/tracer.h"
#include "trie/trienode/node.h"

namespace quenbar::trie {

class Committer {
 public:
  // A trie that stores at least this many nodes below a root branch is
  // committed by subtrees side by side, on the workers; below it the
  // hand-over and the walk that sizes each subtree cost more than they save.
  static constexpr size_t kSideBySide = size_t{1} << 16;

  // `nodes` and `tracer` must outlive the committer. `side_by_side_from`
  // moves the size above which subtrees are committed side by side (the
  // records are the same either way).
  Committer(trienode::NodeSet& nodes, const Tracer& tracer, bool collect_leaf,
            size_t side_by_side_from = kSideBySide)
      : nodes_(nodes), tracer_(tracer), collect_leaf_(collect_leaf), sideBySideFrom_(side_by_side_from) {}

  // Commits the trie below `root` (hashed with force) and returns the root's
  // hash reference, which replaces the tree: nodes that only this tree
  // holds let go of their children once their own encoding is written, so
  // that a large trie's memory is freed (and given back to the system)
  // while its node set grows, rather than both being held at the end.
  // `root` keeps its hash; the rest of the tree must not be used again.
  // Nodes shared with another trie stay whole.
  [[nodiscard]] NodeRef Commit(const NodeRef& root);

 private:
  // Commits the tree below `n`, at `path`, giving memory back as it goes.
  void CommitTree(std::string& path, Node* n, bool owned);
  // Commits a large trie's root branch and its subtrees, those side by
  // side on the workers.
  void CommitSideBySide(FullNode* root, bool owned);
  void CommitAt(std::string& path, Node* n, bool owned);
  // Lets go of a written node's child.
  void Drop(NodeRef& child);
  // Counts a node whose children were let go.
  void Dropped();
  // Hands the nodes let go of so far to the thread that frees them.
  void Bury();
  void Store(const std::string& path, const Node* n);

  trienode::NodeSet& nodes_;
  trienode::NodeSet::Part* part_ = nullptr;  // where records go, when committing one subtree of several
  const Tracer& tracer_;
  bool collect_leaf_;
  size_t sideBySideFrom_;
  alloc::ReleaseScope* release_ = nullptr;  // during Commit
  bool released_ = false;                   // memory was given back during this commit
  size_t dropped_ = 0;  // nodes whose children were let go since memory was last given back
  // When committing one subtree of several: the nodes let go of are freed
  // by the thread that called Commit, not here.
  struct Graveyard;
  Graveyard* graveyard_ = nullptr;
  std::vector<NodeRef> dead_;  // let go of, not yet handed over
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
