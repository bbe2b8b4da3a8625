#include "trie/committer.h"

#include <algorithm>
#include <array>

#include "common/error.h"
#include "trie/alloc.h"
#include "trie/node_format.h"

namespace quenbar::trie {

namespace {
// Nodes let go of between two givings back of memory: a few megabytes.
// Fewer walk blocks still in the cache but give back smaller pieces; a
// trie of fewer nodes gives nothing back.
constexpr size_t kReleaseAfter = size_t{1} << 14;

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
  alloc::ReleaseScope scope;
  release_ = &scope;
  NodeRef ref = commit(root);
  // A large trie's last nodes too; a small one gave nothing back.
  if (released_ && dropped_ > 0) (void)scope.ReleaseFreePages();
  release_ = nullptr;
  return ref;
}

void Committer::Dropped() {
  // Given back as it goes: the node set's blocks grow meanwhile, and the
  // memory would otherwise peak with both.
  if (++dropped_ < kReleaseAfter) return;
  dropped_ = 0;
  released_ = true;
  (void)release_->ReleaseFreePages();
}

NodeRef Committer::commit(const NodeRef& root) {
  // Sized once up front: growing a list of a million records copies it
  // about twenty times. Most stored nodes are leaves of about a hundred
  // bytes with their paths; a small trie then fits one block.
  size_t nodes = 0, leaves = 0;
  CountStored(root.get(), nodes, leaves);
  nodes_.ReserveEncoded(nodes, nodes * 128, collect_leaf_ ? leaves : 0);
  const size_t firstLeaf = nodes_.LeafCount();
  std::string path;
  path.reserve(64);
  CommitAt(path, root.get(), root.Unique());
  // The walk met the leaves last key first.
  nodes_.ReverseLeavesFrom(firstLeaf);
  if (As<HashNode>(root) != nullptr) return root;
  const common::Hash* h = CachedHash(root.get());
  if (h == nullptr) common::Fatalf("trie: committed root is not a hash reference: {}", NodeString(root.get()));
  return NewHash(*h);
}

// `owned`: every reference from the root down to `n` is the only one, so
// no other trie or thread can see `n` and it may be changed.
void Committer::CommitAt(std::string& path, Node* n, bool owned) {
  switch (n->Kind()) {
    case NodeKind::kHash:
      return;
    case NodeKind::kFull: {
      auto* f = static_cast<FullNode*>(n);
      if (f->has_hash && !f->dirty) return;  // clean: neither walked nor stored
      // The higher slots first: the records then arrive in descending path
      // order, children before parents, which is the order the node
      // database takes them in, so they need no sorting.
      for (size_t i = 16; i-- > 0;) {
        const NodeRef& c = f->children[i];
        if (!c || c.Kind() == NodeKind::kHash) continue;
        path.push_back(static_cast<char>(i));
        CommitAt(path, c.get(), owned && c.Unique());
        path.pop_back();
      }
      Store(path, n);
      // A node referred to by hash is written: its children are no longer
      // needed. An embedded one is written again inside its parent.
      if (owned && n->has_hash) {
        for (NodeRef& c : f->children) c = nullptr;
        Dropped();
      }
      return;
    }
    case NodeKind::kShort: {
      auto* s = static_cast<ShortNode*>(n);
      if (s->has_hash && !s->dirty) return;
      if (const NodeRef& c = s->val; c && c.Kind() == NodeKind::kFull) {
        size_t at = path.size();
        path.append(common::AsText(s->Key()));
        CommitAt(path, c.get(), owned && c.Unique());
        path.resize(at);
      }
      Store(path, n);
      if (owned && n->has_hash) {
        s->val = nullptr;
        Dropped();
      }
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
    if (tracer_.WasRead(path)) nodes_.AddEncoded(path, common::Hash{}, 0);
    return;
  }
  // The encoding is the one the hasher hashed: children by hash or inline.
  const size_t size = EncodedSize(*n);
  uint8_t* at = nodes_.AddEncoded(path, *hash, size);
  WriteEncoding(*n, at);
  if (collect_leaf_) {
    if (const auto* s = As<ShortNode>(n); s != nullptr && s->val && s->val.Kind() == NodeKind::kValue) {
      common::BytesView v = static_cast<const ValueNode*>(s->val.get())->Bytes();
      // A leaf's encoding ends with its value's bytes (the value is its last
      // item, and a string's bytes follow its header), so the leaf refers to
      // them there.
      const uint8_t* tail = at + size - std::min(size, v.size());
      if (v.size() > size || !std::equal(v.begin(), v.end(), tail)) {
        common::Fatalf("trie: leaf encoding does not end with its value: {}", NodeString(n));
      }
      nodes_.AddLeafInPlace(*hash, common::BytesView(tail, v.size()));
    }
  }
}

namespace {

// The hash references of a node's own slots, kept until the whole node has
// been checked.
struct HashRefs {
  std::array<const uint8_t*, 16> at;
  size_t n = 0;

  void Add(common::BytesView ref) {
    if (ref.size() == common::HashLength) at[n++] = ref.data();
  }
  void Leaf(common::BytesView, common::BytesView) {}
  void Extension(common::BytesView, common::BytesView ref) { Add(ref); }
  void Full() {}
  void Slot(size_t, common::BytesView ref) { Add(ref); }
  void Value(common::BytesView) {}
};

}  // namespace

void MerkleResolver::ForEach(common::BytesView blob, const std::function<void(const common::Hash&)>& fn) const {
  HashRefs refs;
  if (auto r = ScanNode(blob, refs); !r) common::Fatalf("node : {}", r.error().Message());
  for (size_t i = 0; i < refs.n; ++i) fn(common::BytesToHash(common::BytesView(refs.at[i], common::HashLength)));
}

}  // namespace quenbar::trie
