/*
 * Carries out the tree's reads and writes by walking from the root, choosing a slot with the stem
 * byte at each node's depth. Along the way it loads unloaded children through the caller's
 * resolver and checks each one against the scalar its parent recorded. A write marks every node on
 * its path as uncommitted and unsaved, so Commit and BatchSerialize later visit only those. A leaf
 * with committed halves also keeps each changed index's earlier value in priors. Inserting a stem
 * whose slot holds another stem's leaf puts a new internal node in the slot, repeating while the
 * stems agree.
 */
#include "trie/verkle/tree.h"

#include <algorithm>

#include <fmt/core.h>

#include "trie/verkle/node.h"

namespace quenbar::verkle {

namespace {

// Clearing committed makes CommitNode recompute this node; setting unsaved queues it for the next
// BatchSerialize.
void MarkChanged(Node& node) {
  node.committed = false;
  node.unsaved = true;
}

// Writes the entries into the leaf. A leaf whose halves are committed keeps
// the value each index had, to add the difference at the commit.
void SetValues(LeafNode& leaf, std::span<const Entry> entries) {
  // Each entry is found by binary search in the sorted values. An entry equal to the stored value
  // changes nothing and leaves the leaf unmarked.
  for (const Entry& e : entries) {
    auto it = std::lower_bound(leaf.values.begin(), leaf.values.end(), e.index,
                               [](const Entry& a, uint8_t i) { return a.index < i; });
    const bool present = it != leaf.values.end() && it->index == e.index;
    if (present && it->value == e.value) continue;
    // Only the first change of an index since the halves were committed records a prior, so the
    // prior keeps the value C1 or C2 still holds. For example, if index 5 goes old→A→B, its prior
    // stays old.
    if (leaf.valuesCommitted &&
        std::none_of(leaf.priors.begin(), leaf.priors.end(),
                     [&](const LeafNode::Prior& p) { return p.index == e.index; })) {
      // An index never written records present = false, since it contributed nothing to C1 or C2.
      leaf.priors.push_back({e.index, present, present ? it->value : Value{}});
    }
    if (present) {
      it->value = e.value;
    } else {
      // Inserting at the lower_bound position keeps values sorted by index.
      leaf.values.insert(it, e);
    }
    MarkChanged(leaf);
  }
}

std::unique_ptr<LeafNode> NewLeaf(const Stem& stem, size_t depth, std::span<const Entry> entries) {
  auto leaf = std::make_unique<LeafNode>();
  leaf->stem = stem;
  leaf->depth = depth;
  SetValues(*leaf, entries);
  // The leaf is marked even when entries is empty, so every new leaf is committed and saved.
  MarkChanged(*leaf);
  return leaf;
}

// Loads an unloaded child stored under `path`.
Result<void> Load(Child& child, const common::Bytes& path, size_t depth, NodeResolver resolve) {
  ASSIGN_OR_RETURN(common::Bytes blob, resolve(path));
  ASSIGN_OR_RETURN(std::unique_ptr<Node> node, ParseNode(blob, depth));
  // The loaded node's commitment must map to the scalar its parent recorded, which ties the
  // resolver's blob to the parent's commitment.
  if (node->commitment.MapToScalarField() != child.field) {
    return Unexpected(ErrCommitmentMismatch);
  }
  // A leaf's stem must begin with the path bytes that lead to it; at path {0x1a, 0x02}, its stem
  // must start 1a 02.
  if (LeafNode* leaf = node->AsLeaf(); leaf && !std::equal(path.begin(), path.end(), leaf->stem.begin())) {
    return Unexpected(common::Error::Wrap(ErrBadNode, "verkle: loaded leaf's stem is off its path"));
  }
  child.node = std::move(node);
  return {};
}

// The child in slot `index` of `node`, loaded; null when the slot is empty.
Result<Node*> ChildAt(InternalNode& node, uint8_t index, common::Bytes& path, NodeResolver resolve) {
  Child* c = node.Find(index);
  if (c == nullptr) return nullptr;
  if (!c->node) {
    // The index is added to the path only for the load and removed before the error check, so the
    // caller's path is unchanged either way.
    path.push_back(index);
    auto r = Load(*c, path, node.depth + 1, resolve);
    path.pop_back();
    RETURN_IF_ERROR(r);
  }
  return c->node.get();
}

Result<void> InsertAt(InternalNode& node, const Stem& stem, std::span<const Entry> entries, common::Bytes& path,
                      NodeResolver resolve) {
  // The stem byte at this node's depth chooses the slot; at the root (depth 0) this is stem[0].
  const uint8_t index = stem[node.depth];
  ASSIGN_OR_RETURN(Node * child, ChildAt(node, index, path, resolve));
  // The node is marked whether the write adds, updates or splits below it, so every internal node
  // on the path is recommitted.
  MarkChanged(node);
  if (child == nullptr) {
    node.Add(index).node = NewLeaf(stem, node.depth + 1, entries);
    return {};
  }
  // The path is extended and never popped here, because each step only goes deeper.
  path.push_back(index);
  if (InternalNode* inner = child->AsInternal()) return InsertAt(*inner, stem, entries, path, resolve);
  LeafNode* leaf = child->AsLeaf();
  if (leaf->stem == stem) {
    SetValues(*leaf, entries);
    return {};
  }
  // Another stem shares this path: a new internal node takes the slot and
  // both stems go below it (splitting again while they agree).
  Child* slot = node.Find(index);
  auto split = std::make_unique<InternalNode>();
  split->depth = node.depth + 1;
  std::unique_ptr<Node> moved = std::move(slot->node);
  // The old leaf now sits one level lower, under the split node.
  moved->depth = split->depth + 1;
  moved->unsaved = true;  // stored under a longer path now
  // The old leaf takes the slot chosen by its own stem byte at the split depth. The recursion then
  // places the new stem, splitting again if that byte is shared.
  split->Add(leaf->stem[split->depth]).node = std::move(moved);
  InternalNode& below = *split;
  slot->node = std::move(split);
  return InsertAt(below, stem, entries, path, resolve);
}

// Each child's name is its parent's name plus its index as two hex digits, so names follow paths,
// e.g. "n1a02".
void DotNode(Node& node, const std::string& name, std::string& out) {
  const auto c = node.commitment.Bytes();
  if (LeafNode* leaf = node.AsLeaf()) {
    out += fmt::format("{} [label=\"L: {}\\nstem: {}\"]\n", name, common::Bytes2Hex(common::Bytes(c.begin(), c.end())),
                       common::Bytes2Hex(common::Bytes(leaf->stem.begin(), leaf->stem.end())));
    return;
  }
  out += fmt::format("{} [label=\"I: {}\"]\n", name, common::Bytes2Hex(common::Bytes(c.begin(), c.end())));
  for (Child& ch : node.AsInternal()->children) {
    const std::string childName = fmt::format("{}{:02x}", name, ch.index);
    if (ch.node) {
      DotNode(*ch.node, childName, out);
    } else {
      // An unloaded child is drawn with its recorded scalar in little-endian hex, since its node
      // is not in memory.
      const auto field = ch.field.BytesLE();
      out += fmt::format("{} [label=\"unloaded: {}\"]\n", childName,
                         common::Bytes2Hex(common::Bytes(field.begin(), field.end())));
    }
    out += fmt::format("{} -> {}\n", name, childName);
  }
}

}  // namespace
const Value* StemValues::Find(uint8_t index) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                             [](const Entry& a, uint8_t i) { return a.index < i; });
  return it != entries_.end() && it->index == index ? &it->value : nullptr;
}

Child* InternalNode::Find(uint8_t index) noexcept {
  auto it = std::lower_bound(children.begin(), children.end(), index,
                             [](const Child& c, uint8_t i) { return c.index < i; });
  return it != children.end() && it->index == index ? &*it : nullptr;
}

// The index must be absent; inserting at lower_bound keeps children sorted.
Child& InternalNode::Add(uint8_t index) {
  auto it = std::lower_bound(children.begin(), children.end(), index,
                             [](const Child& c, uint8_t i) { return c.index < i; });
  // A new slot contributes nothing to a committed parent until its child
  // is committed: its recorded scalar is zero.
  return *children.insert(it, Child{index, Fr::Zero(), nullptr});
}

std::unique_ptr<Node> InternalNode::Clone() const {
  auto n = std::make_unique<InternalNode>();
  n->depth = depth;
  n->committed = committed;
  n->unsaved = unsaved;
  n->commitment = commitment;
  n->hasBase = hasBase;
  n->children.reserve(children.size());
  // Loaded children are cloned recursively; an unloaded child keeps only its index and scalar.
  for (const Child& c : children) n->children.push_back(Child{c.index, c.field, c.node ? c.node->Clone() : nullptr});
  return n;
}

std::unique_ptr<Node> LeafNode::Clone() const { return std::make_unique<LeafNode>(*this); }

Tree::Tree() : root_(std::make_unique<InternalNode>()) {}
Tree::Tree(std::unique_ptr<Node> root) : root_(std::move(root)) {}
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

Result<Tree> Tree::FromRootBlob(common::BytesView blob) {
  // The root may parse as a leaf; writes to any other stem then fail with ErrLeafRoot.
  ASSIGN_OR_RETURN(std::unique_ptr<Node> root, ParseNode(blob, 0));
  return Tree(std::move(root));
}

bool Tree::RootIsInternal() const noexcept { return root_->AsInternal() != nullptr; }

Result<std::optional<StemValues>> Tree::GetValuesAtStem(const Stem& stem, NodeResolver resolve) {
  common::Bytes path;
  Node* node = root_.get();
  // Descends while nodes are internal; an empty slot means the tree has no leaf for the stem.
  while (InternalNode* inner = node->AsInternal()) {
    const uint8_t index = stem[inner->depth];
    ASSIGN_OR_RETURN(node, ChildAt(*inner, index, path, resolve));
    if (node == nullptr) return std::nullopt;
    path.push_back(index);
  }
  LeafNode* leaf = node->AsLeaf();
  // The leaf reached may belong to another stem sharing this prefix, so the whole stem is
  // compared.
  if (leaf->stem != stem) return std::nullopt;
  return StemValues(leaf->values);
}

Result<void> Tree::InsertValuesAtStem(const Stem& stem, std::span<const Entry> values, NodeResolver resolve) {
  // A leaf root is never split here, so only its own stem can be written.
  if (LeafNode* leaf = root_->AsLeaf()) {
    if (leaf->stem != stem) return Unexpected(ErrLeafRoot);
    SetValues(*leaf, values);
    return {};
  }
  common::Bytes path;
  return InsertAt(*root_->AsInternal(), stem, values, path, resolve);
}

Result<std::optional<Value>> Tree::Get(const Key& key, NodeResolver resolve) {
  Stem stem;
  // Key bytes 0–30 are the stem and byte 31 the sub-index.
  std::copy_n(key.begin(), kStemSize, stem.begin());
  ASSIGN_OR_RETURN(auto values, GetValuesAtStem(stem, resolve));
  if (!values) return std::nullopt;
  const Value* v = values->Find(key[kStemSize]);
  if (v == nullptr) return std::nullopt;
  return *v;
}

Result<void> Tree::Insert(const Key& key, const Value& value, NodeResolver resolve) {
  Stem stem;
  std::copy_n(key.begin(), kStemSize, stem.begin());
  const std::array<Entry, 1> entry{Entry{key[kStemSize], value}};
  return InsertValuesAtStem(stem, entry, resolve);
}

Element Tree::Commit(ParallelRunner* runner) {
  CommitNode(*root_, runner);
  return root_->commitment;
}

Tree Tree::Copy() const { return Tree(root_->Clone()); }

std::string Tree::ToDot() {
  (void)Commit();
  std::string out = "digraph D {\n";
  DotNode(*root_, "n", out);
  out += "}\n";
  return out;
}

}  // namespace quenbar::verkle
