#include "trie/committer.h"

#include <array>

#include "common/error.h"
#include "rlp/raw.h"
#include "trie/decode.h"

namespace quenbar::trie {

namespace {
// Counts what a commit below `n` will record: stored nodes and stored leaves.
void CountStored(const Node* n, size_t& nodes, size_t& leaves) {
  if (n == nullptr || !Cacheable(n) || (n->has_hash && !n->dirty)) return;
  if (const auto* f = As<FullNode>(n)) {
    nodes += n->has_hash;
    for (size_t i = 0; i < 16; ++i) CountStored(f->children[i].get(), nodes, leaves);
    return;
  }
  const Node* child = static_cast<const ShortNode*>(n)->val.get();
  nodes += n->has_hash;
  leaves += n->has_hash && child != nullptr && child->Kind() == NodeKind::kValue;
  CountStored(child, nodes, leaves);
}
}  // namespace

NodeRef Committer::Commit(const NodeRef& root) {
  // Sized once up front: growing a map of a million records rehashes it
  // about twenty times.
  size_t nodes = 0, leaves = 0;
  CountStored(root.get(), nodes, leaves);
  nodes_.Nodes.reserve(nodes_.Nodes.size() + nodes);
  if (collect_leaf_) nodes_.Leaves.reserve(nodes_.Leaves.size() + leaves);
  std::string path;
  path.reserve(64);
  CommitAt(path, root.get());
  if (As<HashNode>(root) != nullptr) return root;
  const common::Hash* h = CachedHash(root.get());
  if (h == nullptr) common::Fatalf("trie: committed root is not a hash reference: {}", NodeString(root.get()));
  return NewHash(*h);
}

void Committer::CommitAt(std::string& path, const Node* n) {
  switch (n->Kind()) {
    case NodeKind::kHash:
      return;
    case NodeKind::kFull: {
      const auto* f = static_cast<const FullNode*>(n);
      if (f->has_hash && !f->dirty) return;  // clean: neither walked nor stored
      for (size_t i = 0; i < 16; ++i) {
        const Node* c = f->children[i].get();
        if (c == nullptr || c->Kind() == NodeKind::kHash) continue;
        path.push_back(static_cast<char>(i));
        CommitAt(path, c);
        path.pop_back();
      }
      Store(path, n);
      return;
    }
    case NodeKind::kShort: {
      const auto* s = static_cast<const ShortNode*>(n);
      if (s->has_hash && !s->dirty) return;
      if (const Node* c = s->val.get(); c != nullptr && c->Kind() == NodeKind::kFull) {
        size_t at = path.size();
        path.append(common::AsText(s->Key()));
        CommitAt(path, c);
        path.resize(at);
      }
      Store(path, n);
      return;
    }
    case NodeKind::kValue:
      break;
  }
  common::Fatalf("{}: invalid node: {}", KindName(n), NodeString(n));
}

void Committer::Store(const std::string& path, const Node* n) {
  const common::Hash* hash = CachedHash(n);
  if (hash == nullptr) {
    // Embedded in its parent; a node loaded from this path exists in the
    // database and is now gone.
    if (tracer_.AccessList().contains(path)) nodes_.AddNode(path, trienode::NewDeleted());
    return;
  }
  // The encoding is the one the hasher hashed: children by hash or inline.
  nodes_.AddNode(path, trienode::New(*hash, NodeToBytes(*n)));
  if (collect_leaf_) {
    if (const auto* s = As<ShortNode>(n); s != nullptr && s->val && s->val.Kind() == NodeKind::kValue) {
      common::BytesView v = static_cast<const ValueNode*>(s->val.get())->Bytes();
      nodes_.AddLeaf(*hash, common::Bytes(v.begin(), v.end()));
    }
  }
}

namespace {
void GatherChildren(const Node* n, const std::function<void(const common::Hash&)>& fn) {
  if (n == nullptr) return;
  switch (n->Kind()) {
    case NodeKind::kShort:
      GatherChildren(static_cast<const ShortNode*>(n)->val.get(), fn);
      return;
    case NodeKind::kFull: {
      const auto* f = static_cast<const FullNode*>(n);
      for (size_t i = 0; i < 16; ++i) GatherChildren(f->children[i].get(), fn);
      return;
    }
    case NodeKind::kHash:
      fn(static_cast<const HashNode*>(n)->hash);
      return;
    case NodeKind::kValue:
      return;
  }
}
}  // namespace

namespace {

// The hash references of an encoded node, found by reading the encoding in
// place: no node is built. A node holds at most 16 (an embedded node is
// under 32 bytes and so holds none).
struct Refs {
  std::array<const uint8_t*, 16> at;
  size_t n = 0;
};

bool ScanNode(common::BytesView blob, Refs& refs);

// A child slot or an extension's child: nothing, a hash or an embedded node.
bool ScanRef(common::BytesView buf, common::BytesView& rest, Refs& refs) {
  auto it = rlp::Split(buf);
  if (!it) return false;
  if (it->kind == rlp::Kind::List) {
    size_t size = buf.size() - it->rest.size();
    if (size >= common::HashLength || !ScanNode(buf.first(size), refs)) return false;
  } else if (it->kind == rlp::Kind::String && it->content.size() == common::HashLength) {
    if (refs.n == refs.at.size()) return false;
    refs.at[refs.n++] = it->content.data();
  } else if (it->kind != rlp::Kind::String || !it->content.empty()) {
    return false;
  }
  rest = it->rest;
  return true;
}

// Accepts exactly what the node decoder accepts.
bool ScanNode(common::BytesView blob, Refs& refs) {
  if (blob.empty()) return false;
  auto list = rlp::SplitList(blob);
  if (!list) return false;
  rlp::ValueCount count = rlp::CountValues(list->content);
  if (count.err) return false;
  common::BytesView elems = list->content;
  if (count.count == 2) {
    auto key = rlp::SplitString(elems);
    if (!key) return false;
    // A compact key whose flag nibble is 2 or 3 ends in a value: no child.
    if (!key->content.empty() && (key->content[0] >> 4) >= 2) return rlp::SplitString(key->rest).has_value();
    return ScanRef(key->rest, elems, refs);
  }
  if (count.count != 17) return false;
  for (size_t i = 0; i < 16; ++i) {
    if (!ScanRef(elems, elems, refs)) return false;
  }
  return rlp::SplitString(elems).has_value();
}

}  // namespace

void MerkleResolver::ForEach(common::BytesView blob, const std::function<void(const common::Hash&)>& fn) const {
  Refs refs;
  if (!ScanNode(blob, refs)) {
    // Decoding in full reports why the blob is not a node.
    NodeRef n = MustDecodeNode(nullptr, blob);
    GatherChildren(n.get(), fn);
    return;
  }
  for (size_t i = 0; i < refs.n; ++i) fn(common::BytesToHash(common::BytesView(refs.at[i], common::HashLength)));
}

}  // namespace quenbar::trie
