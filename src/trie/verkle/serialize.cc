// The stored form of Verkle tree nodes; the grammar is at the top of tree.h.
#include <algorithm>
#include <bit>

#include <fmt/core.h>

#include "crypto/banderwagon/commit.h"
#include "trie/verkle/node.h"

namespace quenbar::verkle {

namespace {

// The bitmap has one bit per child slot or value index, so 256 / 8 = 32 bytes.
constexpr size_t kBitmapSize = kNodeWidth / 8;
constexpr size_t kPointSize = 32;

// Bits run from the most significant end of each byte: index 0 is 0x80 of byte 0, and index 9 is
// 0x40 of byte 1.
bool BitSet(common::BytesView bitmap, size_t i) { return (bitmap[i / 8] >> (7 - i % 8)) & 1; }
void SetBit(common::Bytes& out, size_t bitmapAt, size_t i) { out[bitmapAt + i / 8] |= uint8_t(0x80 >> (i % 8)); }

// The count of set bits is the number of 32-byte entries that must follow the fixed head, so the
// total size can be checked before any entry is read.
size_t PopCount(common::BytesView bitmap) {
  size_t n = 0;
  for (uint8_t b : bitmap) n += static_cast<size_t>(std::popcount(b));
  return n;
}

// The caller must already have checked that the blob holds 32 bytes at `at`; a decoding failure is
// wrapped with its message.
Result<Element> ReadPoint(common::BytesView blob, size_t at) {
  std::array<uint8_t, kPointSize> p;
  std::copy_n(blob.begin() + static_cast<ptrdiff_t>(at), kPointSize, p.begin());
  auto e = Element::FromBytes(p);
  if (!e) return Unexpected(common::Error::Wrap(e.error(), fmt::format("verkle: bad commitment: {}", e.error().Message())));
  return *e;
}

Result<void> SizeIs(common::BytesView blob, size_t want) {
  if (blob.size() == want) return {};
  return Unexpected(common::Error::Wrap(
      ErrBadNode, fmt::format("{}: {} bytes, want {}", ErrBadNode.Message(), blob.size(), want)));
}

// Layout: kind byte, C at offset 1, bitmap at 33, scalars from 65. For example, a bitmap with 3
// bits set needs exactly 65 + 3·32 = 161 bytes, else ErrBadNode. Each child is left unloaded with
// only its recorded scalar.
Result<std::unique_ptr<Node>> ParseInternal(common::BytesView blob, size_t depth) {
  constexpr size_t head = 1 + kPointSize + kBitmapSize;
  if (blob.size() < head) return Unexpected(ErrBadNode);
  const common::BytesView bitmap = blob.subspan(1 + kPointSize, kBitmapSize);
  RETURN_IF_ERROR(SizeIs(blob, head + PopCount(bitmap) * kPointSize));
  auto node = std::make_unique<InternalNode>();
  node->depth = depth;
  ASSIGN_OR_RETURN(node->commitment, ReadPoint(blob, 1));
  size_t at = head;
  for (size_t i = 0; i < kNodeWidth; ++i) {
    if (!BitSet(bitmap, i)) continue;
    banderwagon::U256 v{};
    // Builds four 64-bit limbs from the 32 little-endian bytes, least significant limb first: byte
    // b goes to limb b / 8 at bit 8·(b % 8).
    for (size_t b = 0; b < 32; ++b) v[b / 8] |= static_cast<uint64_t>(blob[at + b]) << (8 * (b % 8));
    // A scalar at or above the group order is rejected rather than reduced, so each scalar has one
    // stored form.
    auto field = Fr::FromCanonical(v);
    if (!field) return Unexpected(common::Error::Wrap(ErrBadNode, "verkle: child scalar is not below the group order"));
    node->children.push_back(Child{static_cast<uint8_t>(i), *field, nullptr});
    at += kPointSize;
  }
  // The parsed commitment already sums the recorded child scalars, so later child changes can be
  // added as differences.
  node->hasBase = true;
  return node;
}

Result<std::unique_ptr<Node>> ParseLeaf(common::BytesView blob, size_t depth) {
  // The head is kind byte, 31-byte stem, 32-byte bitmap, then C, C1 and C2: 1 + 31 + 32 + 96 = 160
  // bytes, with 32 bytes per value after it.
  constexpr size_t head = 1 + kStemSize + kBitmapSize + 3 * kPointSize;
  if (blob.size() < head) return Unexpected(ErrBadNode);
  const common::BytesView bitmap = blob.subspan(1 + kStemSize, kBitmapSize);
  RETURN_IF_ERROR(SizeIs(blob, head + PopCount(bitmap) * kValueSize));
  auto leaf = std::make_unique<LeafNode>();
  leaf->depth = depth;
  std::copy_n(blob.begin() + 1, kStemSize, leaf->stem.begin());
  const size_t points = 1 + kStemSize + kBitmapSize;
  ASSIGN_OR_RETURN(leaf->commitment, ReadPoint(blob, points));
  ASSIGN_OR_RETURN(leaf->c1, ReadPoint(blob, points + kPointSize));
  ASSIGN_OR_RETURN(leaf->c2, ReadPoint(blob, points + 2 * kPointSize));
  size_t at = head;
  for (size_t i = 0; i < kNodeWidth; ++i) {
    if (!BitSet(bitmap, i)) continue;
    Entry e{static_cast<uint8_t>(i), {}};
    std::copy_n(blob.begin() + static_cast<ptrdiff_t>(at), kValueSize, e.value.begin());
    leaf->values.push_back(e);
    at += kValueSize;
  }
  // The stored C must be the extension commitment of the stored halves.
  leaf->valuesCommitted = true;
  // These flags say that C1, C2 and C already describe the parsed values, with no priors pending.
  leaf->committed = true;
  // C is recomputed from the stored halves and compared with the stored C, so a blob whose three
  // points disagree is refused.
  if (!(LeafCommitment(*leaf) == leaf->commitment)) {
    return Unexpected(common::Error::Wrap(ErrBadNode, "verkle: leaf commitment does not match its halves"));
  }
  return leaf;
}

// The nodes of the subtree at `path` that changed since they were last
// serialised, parents first.
void Collect(Node& node, common::Bytes& path, std::vector<std::pair<common::Bytes, Node*>>& out) {
  // Each node is pushed before its descendants, so parents come first. `path` is one shared
  // buffer, extended and restored around each recursion; each pushed entry copies it.
  if (node.unsaved) out.emplace_back(path, &node);
  if (InternalNode* inner = node.AsInternal()) {
    for (Child& c : inner->children) {
      // An unloaded child has no node in memory to serialise.
      if (!c.node) continue;
      path.push_back(c.index);
      Collect(*c.node, path, out);
      path.pop_back();
    }
  }
}

// Serialises the collected nodes with one inversion for all their points.
void SerializeCollected(std::vector<std::pair<common::Bytes, Node*>>& nodes, std::vector<SerializedNode>& out) {
  // Points are gathered in node order: one for an internal node, three for a leaf (C, C1, C2).
  // This matches the slices handed to SerializeNode below.
  std::vector<Element> points;
  for (auto& [path, node] : nodes) {
    points.push_back(node->commitment);
    if (LeafNode* leaf = node->AsLeaf()) {
      points.push_back(leaf->c1);
      points.push_back(leaf->c2);
    }
  }
  std::vector<std::array<uint8_t, 32>> bytes(points.size());
  // All points are serialised in one batch call, which shares one inversion among them.
  banderwagon::SerializeBatch(points, bytes);
  size_t at = 0;
  for (auto& [path, node] : nodes) {
    // The offset `at` walks the same one-or-three layout used while gathering. For internal, leaf,
    // internal, the slices start at 0, 1 and 4.
    const size_t n = node->AsLeaf() ? 3 : 1;
    // The path is moved out of `nodes`, which holds empty paths afterwards.
    SerializedNode s{std::move(path), {}};
    SerializeNode(*node, std::span(bytes).subspan(at, n), s.Blob);
    at += n;
    // With unsaved cleared, the next BatchSerialize skips this node unless it changes again.
    node->unsaved = false;
    out.push_back(std::move(s));
  }
}

}  // namespace

Result<std::unique_ptr<Node>> ParseNode(common::BytesView blob, size_t depth) {
  // The first byte selects the kind, using the numbering of Node::Kind.
  if (blob.empty()) return Unexpected(ErrBadNode);
  std::unique_ptr<Node> node;
  switch (blob[0]) {
    case static_cast<uint8_t>(Node::Kind::kInternal): {
      ASSIGN_OR_RETURN(node, ParseInternal(blob, depth));
      break;
    }
    case static_cast<uint8_t>(Node::Kind::kLeaf): {
      ASSIGN_OR_RETURN(node, ParseLeaf(blob, depth));
      break;
    }
    default:
      return Unexpected(common::Error::Wrap(ErrBadNode, fmt::format("verkle: unknown node kind {}", blob[0])));
  }
  // A parsed node matches its stored form, so it needs neither a commit nor a new save.
  node->committed = true;
  node->unsaved = false;
  return node;
}

// `points` must hold C, then C1 and C2 for a leaf. The node must be committed so that its points
// and child scalars describe it.
void SerializeNode(Node& node, std::span<const std::array<uint8_t, 32>> points, common::Bytes& out) {
  out.clear();
  if (InternalNode* inner = node.AsInternal()) {
    out.reserve(1 + kPointSize + kBitmapSize + inner->children.size() * kPointSize);
    out.push_back(static_cast<uint8_t>(Node::Kind::kInternal));
    out.insert(out.end(), points[0].begin(), points[0].end());
    const size_t bitmapAt = out.size();
    out.resize(out.size() + kBitmapSize, 0);
    for (const Child& c : inner->children) {
      // Children are kept sorted by index, so scalars come out in slot order, matching the
      // parser's bit-by-bit walk.
      SetBit(out, bitmapAt, c.index);
      const auto le = c.field.BytesLE();
      out.insert(out.end(), le.begin(), le.end());
    }
    return;
  }
  LeafNode& leaf = *node.AsLeaf();
  out.reserve(1 + kStemSize + kBitmapSize + 3 * kPointSize + leaf.values.size() * kValueSize);
  out.push_back(static_cast<uint8_t>(Node::Kind::kLeaf));
  out.insert(out.end(), leaf.stem.begin(), leaf.stem.end());
  const size_t bitmapAt = out.size();
  out.resize(out.size() + kBitmapSize, 0);
  for (const Entry& e : leaf.values) SetBit(out, bitmapAt, e.index);
  // C, C1 and C2 precede the values, matching the offsets ParseLeaf reads.
  for (size_t i = 0; i < 3; ++i) out.insert(out.end(), points[i].begin(), points[i].end());
  for (const Entry& e : leaf.values) out.insert(out.end(), e.value.begin(), e.value.end());
}

std::vector<SerializedNode> Tree::BatchSerialize(ParallelRunner* runner) {
  (void)Commit(runner);
  std::vector<SerializedNode> out;
  common::Bytes path;
  InternalNode* root = root_->AsInternal();
  // Serialises on the calling thread when there is no runner, when the root is a leaf, or when the
  // root has fewer than 16 children.
  if (runner == nullptr || root == nullptr || root->children.size() < 16) {
    std::vector<std::pair<common::Bytes, Node*>> nodes;
    Collect(*root_, path, nodes);
    SerializeCollected(nodes, out);
    return out;
  }
  // The root's changed subtrees side by side (a parent of a changed node
  // is changed too), then joined in slot order behind the root itself.
  std::vector<Child*> changed;
  for (Child& c : root->children) {
    // A subtree whose top node is saved is skipped whole; this relies on a changed node's parents
    // being changed too.
    if (c.node && c.node->unsaved) changed.push_back(&c);
  }
  std::vector<std::vector<SerializedNode>> parts(changed.size());
  (*runner)(parts.size(), [&](size_t i) {
    Child& c = *changed[i];
    // Each task starts its path at the slot index and writes only its own entry of `parts`, so
    // tasks share no output.
    common::Bytes p{c.index};
    std::vector<std::pair<common::Bytes, Node*>> nodes;
    Collect(*c.node, p, nodes);
    SerializeCollected(nodes, parts[i]);
  });
  // The root goes into `out` before any part, keeping parents before children.
  if (root->unsaved) {
    std::vector<std::pair<common::Bytes, Node*>> self{{common::Bytes{}, root}};
    SerializeCollected(self, out);
  }
  // Parts are appended in slot order, because `changed` followed the sorted children.
  for (auto& part : parts) {
    for (auto& s : part) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quenbar::verkle
