#include "trie/committer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/workers/workers.h"
#include "trie/alloc.h"
#include "trie/node_format.h"

namespace quenbar::trie {

namespace {
// Nodes let go of between two givings back of memory: a few megabytes.
// Fewer walk blocks still in the cache but give back smaller pieces; a
// trie of fewer nodes gives nothing back.
constexpr size_t kReleaseAfter = size_t{1} << 14;
// The parts of a side-by-side commit hand over what they let go of every
// this many written nodes, and may have this many batches handed over and
// not yet taken: each part's nodes lie in pages of their own, so what is
// let go of and not yet freed adds up over the parts at work.
constexpr size_t kBuryAfter = size_t{1} << 11;
constexpr size_t kPendingBatches = 8;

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

// Stored records, deletion markers included, and stored leaves a commit
// below `n` adds: exactly what CommitAt and Store will add.
void CountExact(const Tracer& tracer, std::string& path, const Node* n, size_t& nodes, size_t& leaves) {
  if (!Cacheable(n) || (n->has_hash && !n->dirty)) return;
  if (const auto* f = As<FullNode>(n)) {
    for (size_t i = 0; i < 16; ++i) {
      const NodeRef& c = f->children[i];
      if (!c || c.Kind() == NodeKind::kHash) continue;
      path.push_back(static_cast<char>(i));
      CountExact(tracer, path, c.get(), nodes, leaves);
      path.pop_back();
    }
  } else {
    const auto* s = static_cast<const ShortNode*>(n);
    if (const NodeRef& c = s->val; c && c.Kind() == NodeKind::kFull) {
      size_t at = path.size();
      path.append(common::AsText(s->Key()));
      CountExact(tracer, path, c.get(), nodes, leaves);
      path.resize(at);
    }
    leaves += n->has_hash && s->val && s->val.Kind() == NodeKind::kValue;
  }
  nodes += n->has_hash || tracer.WasRead(path);
}

}  // namespace

NodeRef Committer::Commit(const NodeRef& root) {
  const size_t firstLeaf = nodes_.LeafCount();
  size_t nodes = 0, leaves = 0;
  CountStored(root.get(), nodes, leaves);
  auto* full = const_cast<FullNode*>(As<FullNode>(root.get()));
  const bool sideBySide = full != nullptr && nodes > 0 && nodes >= sideBySideFrom_;
  if (sideBySide) {
    CommitSideBySide(full, root.Unique());
  } else {
    // Sized once up front: growing a list of a million records copies it
    // about twenty times. Most stored nodes are leaves of about a hundred
    // bytes with their paths; a small trie then fits one block.
    nodes_.ReserveEncoded(nodes, nodes * 128, collect_leaf_ ? leaves : 0);
    std::string path;
    path.reserve(64);
    CommitTree(path, root.get(), root.Unique());
  }
  // The walk met the leaves last key first (the parts of a side-by-side
  // commit put theirs in place already).
  if (!sideBySide) nodes_.ReverseLeavesFrom(firstLeaf);
  if (As<HashNode>(root) != nullptr) return root;
  const common::Hash* h = CachedHash(root.get());
  if (h == nullptr) common::Fatalf("trie: committed root is not a hash reference: {}", NodeString(root.get()));
  return NewHash(*h);
}

void Committer::CommitTree(std::string& path, Node* n, bool owned) {
  alloc::ReleaseScope scope;
  release_ = &scope;
  CommitAt(path, n, owned);
  // A large trie's last nodes too; a small one gave nothing back.
  if (released_ && dropped_ > 0) (void)scope.ReleaseFreePages();
  release_ = nullptr;
}

// The nodes the parts of a side-by-side commit let go of, on their way to
// the calling thread. Freed there, their blocks join the free lists that
// thread's giving back looks at, beside the blocks freed before the commit
// that share their pages; freed on the workers, they would stay on lists
// nothing gives back, and a huge page holding blocks from both would never
// be all free on either side.
struct Committer::Graveyard {
  std::mutex mu;
  std::condition_variable cv;       // a batch came, or the parts are written
  std::condition_variable drained;  // the batches were taken
  std::vector<std::vector<NodeRef>> batches;
  bool done = false;  // every part is written
  bool waits = true;  // the parts wait for batches to be taken
};

void Committer::Drop(NodeRef& child) {
  if (graveyard_ != nullptr) {
    dead_.push_back(std::move(child));
  } else {
    child = nullptr;
  }
}

void Committer::Dropped() {
  // Given back as it goes: the node set's blocks grow meanwhile, and the
  // memory would otherwise peak with both.
  if (graveyard_ != nullptr) {
    if (++dropped_ < kBuryAfter) return;
    dropped_ = 0;
    Bury();
    return;
  }
  if (++dropped_ < kReleaseAfter) return;
  dropped_ = 0;
  released_ = true;
  (void)release_->ReleaseFreePages();
}

void Committer::Bury() {
  if (dead_.empty()) return;
  std::vector<NodeRef> batch = std::move(dead_);
  dead_ = {};
  {
    // The parts wait for the freeing thread rather than run ahead of it:
    // what they let go of and the records they write would otherwise be
    // held together.
    std::unique_lock lock(graveyard_->mu);
    graveyard_->drained.wait(
        lock, [&] { return !graveyard_->waits || graveyard_->batches.size() < kPendingBatches; });
    graveyard_->batches.push_back(std::move(batch));
  }
  graveyard_->cv.notify_one();
}

void Committer::CommitSideBySide(FullNode* root, bool owned) {
  // Each subtree is counted exactly (its records go to a range of the set
  // set aside for it), then committed, on a worker, in the order the
  // single walk takes them: the higher slots first.
  std::array<size_t, 16> slot{};  // the slot of each part
  size_t parts = 0;
  for (size_t i = 16; i-- > 0;) {
    const NodeRef& c = root->children[i];
    if (c && c.Kind() != NodeKind::kHash) slot[parts++] = i;
  }
  std::array<size_t, 16> partNodes{}, partLeaves{};
  workers::ParallelFor(parts, [&](size_t p) {
    std::string path(1, static_cast<char>(slot[p]));
    path.reserve(64);
    CountExact(tracer_, path, root->children[slot[p]].get(), partNodes[p], partLeaves[p]);
    if (!collect_leaf_) partLeaves[p] = 0;
  });
  size_t total = 1, totalLeaves = 0;
  for (size_t p = 0; p < parts; ++p) {
    total += partNodes[p];
    totalLeaves += partLeaves[p];
  }
  nodes_.ReserveEncoded(total, 0, totalLeaves);
  std::vector<trienode::NodeSet::Part> split = nodes_.Split(std::span(partNodes.data(), parts),
                                                              std::span(partLeaves.data(), parts));
  Graveyard graveyard;
  auto commitParts = [&] {
    workers::ParallelFor(parts, [&](size_t p) {
      Committer sub(nodes_, tracer_, collect_leaf_, sideBySideFrom_);
      sub.part_ = &split[p];
      sub.part_->Expect(partNodes[p] * 128);
      sub.graveyard_ = &graveyard;
      const NodeRef& c = root->children[slot[p]];
      std::string path(1, static_cast<char>(slot[p]));
      path.reserve(64);
      sub.CommitAt(path, c.get(), owned && c.Unique());
      sub.Bury();
    });
    {
      std::lock_guard lock(graveyard.mu);
      graveyard.done = true;
    }
    graveyard.cv.notify_one();
  };
  {
    // This thread frees what the parts let go of while they are written,
    // giving memory back as a single walk would.
    alloc::ReleaseScope scope;
    std::jthread writer;
    try {
      writer = std::jthread(commitParts);
    } catch (const std::system_error&) {
      // No thread to spare: the parts are written first, then freed.
      graveyard.waits = false;
      commitParts();
    }
    for (;;) {
      std::vector<std::vector<NodeRef>> batches;
      bool done;
      {
        std::unique_lock lock(graveyard.mu);
        graveyard.cv.wait(lock, [&] { return graveyard.done || !graveyard.batches.empty(); });
        batches = std::move(graveyard.batches);
        graveyard.batches = {};
        done = graveyard.done;
      }
      graveyard.drained.notify_all();
      batches.clear();
      if (done) break;
      (void)scope.ReleaseFreePages();
    }
    if (writer.joinable()) writer.join();
    nodes_.Join(std::move(split));
    std::string path;
    Store(path, root);
    // The root's children too, before the last look: each of them could
    // keep a whole huge page from going back.
    if (owned && root->has_hash) {
      for (NodeRef& c : root->children) c = nullptr;
    }
    (void)scope.ReleaseFreePages();
  }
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
        for (NodeRef& c : f->children) {
          if (c) Drop(c);
        }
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
        Drop(s->val);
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
    if (tracer_.WasRead(path)) {
      if (part_ != nullptr) {
        (void)part_->AddEncoded(path, common::Hash{}, 0);
      } else {
        (void)nodes_.AddEncoded(path, common::Hash{}, 0);
      }
    }
    return;
  }
  // The encoding is the one the hasher hashed: children by hash or inline.
  const size_t size = EncodedSize(*n);
  uint8_t* at = part_ != nullptr ? part_->AddEncoded(path, *hash, size) : nodes_.AddEncoded(path, *hash, size);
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
      if (part_ != nullptr) {
        part_->AddLeafInPlace(*hash, common::BytesView(tail, v.size()));
      } else {
        nodes_.AddLeafInPlace(*hash, common::BytesView(tail, v.size()));
      }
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
