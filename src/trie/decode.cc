/*
 * Decodes a blob by running the scanner over it with a Builder, which makes a node for each item
 * the scanner reports: a leaf or extension becomes a short node, a full node gets its slots filled
 * one by one. Only the top node carries the given hash, as a clean cached hash; embedded children
 * are decoded with none. The three entry points differ only in how a decode error reaches the
 * caller.
 */
#include "trie/decode.h"

#include "trie/encoding.h"

namespace quenbar::trie {

namespace {

NodeFlag CleanFlag(const common::Hash* hash) {
  NodeFlag f;
  if (hash != nullptr) {
    f.hash = *hash;
    f.has_hash = true;
  }
  return f;
}

Result<NodeRef> Decode(const common::Hash* hash, common::BytesView blob);

NodeRef DecodeEmbedded(common::BytesView ref) {
  // The scanner checked embedded nodes in full along with their parent.
  auto n = Decode(nullptr, ref);
  if (!n) common::Fatalf("trie: embedded node failed a second scan: {}", n.error().Message());
  return std::move(*n);
}

// A child from its reference in bytes.
inline NodeRef Child(common::BytesView ref) {
  if (ref.empty()) return nullptr;
  // A reference of embedded size holds the child's encoding inline; any other is the child's hash.
  if (!Embedded(ref.size())) return NewHash(common::BytesToHash(ref));
  return DecodeEmbedded(ref);
}

// Builds the node the scanner reports.
struct Builder {
  const common::Hash* hash;
  NodeRef node;

  void Leaf(common::BytesView key, common::BytesView value) {
    node = NewShort(CompactToHex(key), NewValue(value), CleanFlag(hash));
  }
  void Extension(common::BytesView key, common::BytesView ref) {
    node = NewShort(CompactToHex(key), Child(ref), CleanFlag(hash));
  }
  void Full() { node = NewFull(CleanFlag(hash)); }
  // The scanner reports Full before any Slot, so `node` is already a full node here.
  void Slot(size_t i, common::BytesView ref) { static_cast<FullNode*>(node.get())->children[i] = Child(ref); }
  void Value(common::BytesView value) {
    // An empty value leaves slot 16 null.
    if (!value.empty()) static_cast<FullNode*>(node.get())->children[16] = NewValue(value);
  }
};

Result<NodeRef> Decode(const common::Hash* hash, common::BytesView blob) {
  Builder b{hash, nullptr};
  RETURN_IF_ERROR(ScanNode(blob, b));
  return std::move(b.node);
}

}  // namespace

Result<NodeRef> DecodeNode(const common::Hash* hash, common::BytesView blob) { return Decode(hash, blob); }

Result<NodeRef> DecodeStoredNode(const common::Hash& hash, common::BytesView blob) {
  auto n = Decode(&hash, blob);
  // Wrapping keeps the decode error's identity while the message gains the hash.
  if (!n) return Unexpected(common::Wrapf(n.error(), "node {}: {}", common::Bytes2Hex(hash.View()), n.error().Message()));
  return n;
}

NodeRef MustDecodeNode(const common::Hash* hash, common::BytesView blob) {
  auto n = Decode(hash, blob);
  if (!n) {
    common::Fatalf("node {}: {}", hash != nullptr ? common::Bytes2Hex(hash->View()) : "", n.error().Message());
  }
  return std::move(*n);
}

}  // namespace quenbar::trie
