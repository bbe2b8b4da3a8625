#include "trie/hasher.h"

#include "common/platform/thread.h"
#include "common/workers/workers.h"
#include "trie/node_format.h"

namespace quenbar::trie {

Hasher& ThreadHasher() {
  constinit thread_local platform::ThreadOwned<Hasher> hasher;
  return hasher.Get();
}

ProofNode ProofHash(const NodeRef& n) {
  Hasher& h = ThreadHasher();
  NodeRef c = h.Hash(n, false, false, false);
  ProofNode out;
  out.blob = NodeToBytes(*c.get());
  out.hashed = !Embedded(out.blob.size());
  const common::Hash* cached = CachedHash(c.get());
  out.hash = cached != nullptr ? *cached : h.HashData(out.blob);
  return out;
}

common::Hash Hasher::HashData(common::BytesView data) noexcept {
  common::Hash h;
  sha_.Reset();
  sha_.Write(data);
  sha_.Read(h.b);
  return h;
}

void Hasher::Seal(Node& n, bool force) {
  common::BytesView enc = EncodeInto(n, tmp_);
  if (!Embedded(enc.size()) || force) {
    SetHash(&n, HashData(enc));
  } else {
    n.has_hash = false;
  }
}

NodeRef Hasher::Hash(const NodeRef& n, bool force, bool exclusive, bool parallel) {
  if (!Cacheable(n.get()) || n->has_hash) return n;  // hash, value, or hashed before
  if (n.Kind() == NodeKind::kShort) return HashShort(n, force, exclusive, parallel);
  return HashFull(n, force, exclusive, parallel);
}

NodeRef Hasher::HashShort(const NodeRef& n, bool force, bool exclusive, bool parallel) {
  auto* s = static_cast<ShortNode*>(n.get());
  NodeRef target = exclusive ? n : NewShort(s->Key(), s->val, FlagOf(s));
  auto* t = static_cast<ShortNode*>(target.get());
  NodeKind ck = t->val ? t->val.Kind() : NodeKind::kValue;
  if (ck == NodeKind::kShort || ck == NodeKind::kFull) {
    // The extension's child is hashed by this hasher, so a branch below a
    // root extension is where the workers start.
    bool child_exclusive = exclusive && t->val.Unique();
    t->val = Hash(t->val, false, child_exclusive, parallel);
  }
  Seal(*t, force);
  return target;
}

NodeRef Hasher::HashFull(const NodeRef& n, bool force, bool exclusive, bool parallel) {
  auto* f = static_cast<FullNode*>(n.get());
  NodeRef target = exclusive ? n : CopyFull(*f);
  auto* t = static_cast<FullNode*>(target.get());
  // A copy holds a second reference to every child, so nothing below a
  // shared node is changed in place.
  auto hash_slot = [t, exclusive](Hasher& h, size_t i) {
    NodeRef& c = t->children[i];
    if (!c) return;
    bool child_exclusive = exclusive && c.Unique();
    c = h.Hash(c, false, child_exclusive, false);
  };
  if (parallel) {
    // Each worker writes only its own slot; the pool's completion orders
    // those writes before the encoding below.
    workers::ParallelFor(16, [&](size_t i) { hash_slot(ThreadHasher(), i); });
  } else {
    for (size_t i = 0; i < 16; ++i) hash_slot(*this, i);
  }
  Seal(*t, force);
  return target;
}

}  // namespace quenbar::trie
