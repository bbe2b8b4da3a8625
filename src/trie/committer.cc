#include "trie/committer.h"

#include "common/error.h"
#include "trie/decode.h"

namespace quenbar::trie {

NodeRef Committer::Commit(const NodeRef& root) {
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

void MerkleResolver::ForEach(common::BytesView blob, const std::function<void(const common::Hash&)>& fn) const {
  NodeRef n = MustDecodeNode(nullptr, blob);
  GatherChildren(n.get(), fn);
}

}  // namespace quenbar::trie
