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

  Stem stem{};
  std::vector<Entry> values;  // sorted by index
  Element c1, c2;
  // C1 and C2 are up to date; C is recomputed from them when `committed`
  // is false.
  bool valuesCommitted = false;
};

inline InternalNode* Node::AsInternal() noexcept {
  return kind_ == Kind::kInternal ? static_cast<InternalNode*>(this) : nullptr;
}
inline LeafNode* Node::AsLeaf() noexcept { return kind_ == Kind::kLeaf ? static_cast<LeafNode*>(this) : nullptr; }

// Adds to the committed half of a leaf the change of value `index` from
// `old` (null when it was never written) to `now`.
void AddValueDifference(LeafNode& leaf, uint8_t index, const Value* old, const Value& now);
// Computes the node's pending commitments (its changed descendants first);
// with a runner, a node's changed subtrees side by side when there are many.
void CommitNode(Node& node, ParallelRunner* runner);
// Computes the leaves' pending commitments: C1 and C2 from their values
// unless they are up to date, then C (one field inversion for all).
void CommitLeaves(std::span<LeafNode* const> leaves);
void CommitLeaf(LeafNode& leaf);

// A serialised node as the node at `depth`; an internal node's children stay
// unloaded.
[[nodiscard]] Result<std::unique_ptr<Node>> ParseNode(common::BytesView blob, size_t depth);
// The serialised form of a committed node; `points` holds its points'
// serialised forms (C, then for a leaf C1 and C2).
void SerializeNode(Node& node, std::span<const std::array<uint8_t, 32>> points, common::Bytes& out);

}  // namespace quenbar::verkle
