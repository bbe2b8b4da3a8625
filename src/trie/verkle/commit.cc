// Commitments of the Verkle tree's nodes; the formulas are at the top of
// tree.h.
#include <vector>

#include "crypto/banderwagon/commit.h"
#include "trie/verkle/node.h"

namespace quenbar::verkle {

namespace {

using banderwagon::Term;

// The "present" marker added to the lower half of every written value.
const Fr kMarker = Fr::FromReduced(banderwagon::U256{0, 0, 1, 0});

// A value's two scalars: its lower 16 bytes plus the marker, its upper 16.
std::pair<Fr, Fr> ValueScalars(const Value& v) {
  return {Fr::FromLEBytes(std::span(v).subspan(0, 16)) + kMarker, Fr::FromLEBytes(std::span(v).subspan(16))};
}

Element CommitHalf(const std::vector<Entry>& values, bool upper) {
  std::vector<Term> terms;
  for (const Entry& e : values) {
    if ((e.index >= 128) != upper) continue;
    auto [lo, hi] = ValueScalars(e.value);
    const size_t pos = 2 * (e.index % 128);
    terms.push_back({pos, lo});
    terms.push_back({pos + 1, hi});
  }
  return banderwagon::CommitSparse(terms);
}

void CommitInternal(InternalNode& node, ParallelRunner* runner) {
  // A node never committed sums every child; a committed one adds the
  // difference of each changed child.
  const bool full = !node.hasBase;
  std::vector<Child*> changed;
  for (Child& c : node.children) {
    if (c.node && (full || !c.node->committed)) changed.push_back(&c);
  }
  // Only the root fans out: its subtrees share nothing.
  if (runner != nullptr && changed.size() >= 16) {
    (*runner)(changed.size(), [&](size_t i) { CommitNode(*changed[i]->node, nullptr); });
  } else {
    std::vector<LeafNode*> leaves;
    for (Child* c : changed) {
      if (LeafNode* leaf = c->node->AsLeaf(); leaf && !leaf->committed) leaves.push_back(leaf);
    }
    CommitLeaves(leaves);
    for (Child* c : changed) CommitNode(*c->node, nullptr);
  }
  std::vector<Element> points(changed.size());
  for (size_t i = 0; i < changed.size(); ++i) points[i] = changed[i]->node->commitment;
  std::vector<Fr> fields(changed.size());
  banderwagon::MapToScalarField(points, fields);
  if (full) {
    for (size_t i = 0; i < changed.size(); ++i) changed[i]->field = fields[i];
    std::vector<Term> terms;
    terms.reserve(node.children.size());
    for (const Child& c : node.children) terms.push_back({c.index, c.field});
    node.commitment = banderwagon::CommitSparse(terms);
  } else {
    for (size_t i = 0; i < changed.size(); ++i) {
      banderwagon::AddBasisMultiple(node.commitment, changed[i]->index, fields[i] - changed[i]->field);
      changed[i]->field = fields[i];
    }
  }
  node.hasBase = true;
  node.committed = true;
}

}  // namespace

void AddValueDifference(LeafNode& leaf, uint8_t index, const Value* old, const Value& now) {
  auto [lo, hi] = ValueScalars(now);
  if (old != nullptr) {
    auto [oldLo, oldHi] = ValueScalars(*old);
    lo -= oldLo;
    hi -= oldHi;
  }
  Element& half = index < 128 ? leaf.c1 : leaf.c2;
  const size_t pos = 2 * (index % 128);
  banderwagon::AddBasisMultiple(half, pos, lo);
  banderwagon::AddBasisMultiple(half, pos + 1, hi);
}

void CommitNode(Node& node, ParallelRunner* runner) {
  if (node.committed) return;
  if (LeafNode* leaf = node.AsLeaf()) {
    CommitLeaf(*leaf);
  } else {
    CommitInternal(*node.AsInternal(), runner);
  }
}

void CommitLeaves(std::span<LeafNode* const> leaves) {
  // The halves of every leaf first, then one inversion maps them all.
  std::vector<Element> halves;
  halves.reserve(2 * leaves.size());
  for (LeafNode* leaf : leaves) {
    if (!leaf->valuesCommitted) {
      leaf->c1 = CommitHalf(leaf->values, false);
      leaf->c2 = CommitHalf(leaf->values, true);
      leaf->valuesCommitted = true;
    }
    halves.push_back(leaf->c1);
    halves.push_back(leaf->c2);
  }
  std::vector<Fr> fields(halves.size());
  banderwagon::MapToScalarField(halves, fields);
  for (size_t i = 0; i < leaves.size(); ++i) {
    LeafNode& leaf = *leaves[i];
    const std::array<Term, 4> terms{Term{0, Fr::One()}, Term{1, Fr::FromLEBytes(leaf.stem)},
                                    Term{2, fields[2 * i]}, Term{3, fields[2 * i + 1]}};
    leaf.commitment = banderwagon::CommitSparse(terms);
    leaf.committed = true;
  }
}

void CommitLeaf(LeafNode& leaf) {
  LeafNode* one = &leaf;
  CommitLeaves(std::span(&one, 1));
}

}  // namespace quenbar::verkle
