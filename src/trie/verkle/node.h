// The nodes of the Verkle tree (private to the package).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "crypto/banderwagon/element.h"
#include "trie/verkle/tree.h"

namespace quenbar::verkle {

using banderwagon::Element;
using banderwagon::Fr;

class InternalNode;
class LeafNode;

class Node {
 public:
  enum class Kind : uint8_t { kInternal = 1, kLeaf = 2 };

  virtual ~Node() = default;
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] InternalNode* AsInternal() noexcept;
  [[nodiscard]] LeafNode* AsLeaf() noexcept;
  [[nodiscard]] virtual std::unique_ptr<Node> Clone() const = 0;

  size_t depth = 0;
  // The commitment is up to date (false while a change is pending).
  bool committed = false;
  // Changed since the last BatchSerialize.
  bool unsaved = true;
  Element commitment;

 protected:
  explicit Node(Kind k) : kind_(k) {}

 private:
  Kind kind_;
};

struct Child {
  uint8_t index = 0;
  // f(child commitment) as the parent's commitment holds it; meaningful
  // only while the parent is committed or the child is unloaded.
  Fr field;
  std::unique_ptr<Node> node;  // null while unloaded
};

class InternalNode final : public Node {
 public:
  InternalNode() : Node(Kind::kInternal) {}
  [[nodiscard]] std::unique_ptr<Node> Clone() const override;

  // The child in slot `index`, or null.
  [[nodiscard]] Child* Find(uint8_t index) noexcept;
  // A new empty slot `index` (which must not exist), kept in slot order.
  Child& Add(uint8_t index);

  std::vector<Child> children;  // sorted by index
  // The commitment holds each child's recorded scalar, so changes can be
  // added as differences (false until the first commit).
  bool hasBase = false;
};

class LeafNode final : public Node {
 public:
  LeafNode() : Node(Kind::kLeaf) {}
  [[nodiscard]] std::unique_ptr<Node> Clone() const override;

  // A value as C1 or C2 last held it, for an index changed since.
  struct Prior {
    uint8_t index;
    bool present;  // false: never written, so it held nothing
    Value value;
  };

  Stem stem{};
  std::vector<Entry> values;  // sorted by index
  Element c1, c2;
  // C1 and C2 held the values once; with `priors` empty they hold them now.
  // C is recomputed from them when `committed` is false.
  bool valuesCommitted = false;
  // The earlier value of each index changed since C1 and C2 were last
  // brought up to date, one per index: the differences are added at the
  // commit, where changed leaves are committed side by side, rather than
  // one by one as they are written.
  std::vector<Prior> priors;
  // C was computed for the pending commit, side by side with other leaves;
  // the leaf is marked committed when its parent takes it.
  bool ready = false;
};

inline InternalNode* Node::AsInternal() noexcept {
  return kind_ == Kind::kInternal ? static_cast<InternalNode*>(this) : nullptr;
}
inline LeafNode* Node::AsLeaf() noexcept { return kind_ == Kind::kLeaf ? static_cast<LeafNode*>(this) : nullptr; }

// Computes the node's pending commitments (its changed descendants first);
// with a runner, the changed leaves side by side first, then the root's
// changed subtrees, where more than a few changed.
void CommitNode(Node& node, ParallelRunner* runner);
// Computes the leaves' pending commitments: C1 and C2 from their values,
// or the differences of their priors, then C (one field inversion for all).
void CommitLeaves(std::span<LeafNode* const> leaves);
// The same, leaving the leaves `ready` for their parents to take.
void PrepareLeaves(std::span<LeafNode* const> leaves);
void CommitLeaf(LeafNode& leaf);
// C of a leaf from its halves as they are.
[[nodiscard]] Element LeafCommitment(const LeafNode& leaf);

// A serialised node as the node at `depth`; an internal node's children stay
// unloaded.
[[nodiscard]] Result<std::unique_ptr<Node>> ParseNode(common::BytesView blob, size_t depth);
// The serialised form of a committed node; `points` holds its points'
// serialised forms (C, then for a leaf C1 and C2).
void SerializeNode(Node& node, std::span<const std::array<uint8_t, 32>> points, common::Bytes& out);

}  // namespace quenbar::verkle
