/*
 * Implements a Merkle Patricia trie over nibble keys whose stored nodes are loaded lazily, by path
 * and hash, from a TrieReader. Get and GetNode walk down and resolve hash references; when a node
 * is loaded, they rebuild the path above it with copies, so later calls find it in memory. Update
 * and Delete go through UpdateHex into Insert and Remove. These change a node in place only when
 * the trie holds it exclusively, and they report creations and removals to the tracer. Hash caches
 * node hashes, and Commit turns the changed nodes into a node set together with the tracer's
 * deleted paths. After Commit, reads and writes fail until Reset.
 */
#include "trie/trie.h"

#include <algorithm>
#include <cstring>

#include "core/types/hashes.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "trie/committer.h"
#include "trie/decode.h"
#include "trie/encoding.h"
#include "trie/hasher.h"

namespace quenbar::trie {

namespace {

// The trie synchroniser's gauges, registered when the program starts; this
// program has no synchroniser, so they stay at zero (and inert unless
// collection is on).
const std::shared_ptr<metrics::Gauge> deletionGauge = metrics::NewRegisteredGauge("trie/sync/delete", nullptr);
const std::shared_ptr<metrics::Gauge> lookupGauge = metrics::NewRegisteredGauge("trie/sync/lookup", nullptr);
const std::shared_ptr<metrics::Gauge> accountNodeSyncedGauge =
    metrics::NewRegisteredGauge("trie/sync/nodes/account", nullptr);
const std::shared_ptr<metrics::Gauge> storageNodeSyncedGauge =
    metrics::NewRegisteredGauge("trie/sync/nodes/storage", nullptr);
const std::shared_ptr<metrics::Gauge> codeSyncedGauge = metrics::NewRegisteredGauge("trie/sync/codes", nullptr);

// Sequential hashing below this many pending changes; at or above it the 16
// children of the first branch are hashed on the worker pool.
constexpr int kParallelThreshold = 100;

// The first `len` nibbles of a nibble path, as the text key that the tracer and the reader use.
std::string_view PathOf(common::BytesView hex, size_t len) {
  return common::AsText(hex.first(len));
}

std::string Join(common::BytesView a, common::BytesView b) {
  std::string s(common::AsText(a));
  s.append(common::AsText(b));
  return s;
}

// The nibble form of a key, in a buffer on the caller's stack for keys of
// up to 32 bytes (all hashed keys).
class HexKey {
 public:
  // A key of n bytes takes 2n+1 nibbles: the high nibble first, then the low one, then the
  // terminator. A 32-byte key needs 65 and fits inline_ exactly; a 33-byte key needs 67 and goes
  // to heap_. Copying is deleted because view_ may point into this object's own inline_ buffer.
  explicit HexKey(common::BytesView key) {
    size_t n = key.size() * 2 + 1;
    uint8_t* out = inline_;
    if (n > sizeof inline_) {
      heap_.resize(n);
      out = heap_.data();
    }
    for (size_t i = 0; i < key.size(); ++i) {
      out[2 * i] = key[i] >> 4;
      out[2 * i + 1] = key[i] & 0x0f;
    }
    out[n - 1] = kTerminator;
    view_ = {out, n};
  }
  HexKey(const HexKey&) = delete;
  HexKey& operator=(const HexKey&) = delete;
  [[nodiscard]] common::BytesView View() const noexcept { return view_; }

 private:
  uint8_t inline_[2 * common::HashLength + 1];
  common::Bytes heap_;
  common::BytesView view_;
};

// A zero hash counts as empty as well as the empty-trie root.
bool IsEmptyRoot(const common::Hash& h) { return h.IsZero() || h == types::EmptyRootHash; }

// Copies of a node with one child replaced (reads keep loaded nodes).
NodeRef WithChild(const FullNode& f, uint8_t slot, NodeRef child) {
  NodeRef c = CopyFull(f);
  static_cast<FullNode*>(c.get())->children[slot] = std::move(child);
  return c;
}
// Keeps the node's flag, because swapping a reference for the node it names does not change the
// content or its hash.
NodeRef WithChild(const ShortNode& s, NodeRef child) { return NewShort(s.Key(), std::move(child), FlagOf(&s)); }

// A changed node: `n` with slot `k` (or a short node's child) replaced, in
// place when the trie owns it exclusively, else as a copy; flags fresh.
NodeRef ChangeSlot(const NodeRef& n, bool exclusive, uint8_t k, NodeRef child) {
  // A node shared with another holder, such as a Copy of the trie, is copied so that the holder
  // keeps seeing the old children.
  NodeRef target = exclusive ? n : CopyFull(*static_cast<const FullNode*>(n.get()));
  static_cast<FullNode*>(target.get())->children[k] = std::move(child);
  target->MarkChanged();
  return target;
}
NodeRef ChangeVal(const NodeRef& n, bool exclusive, NodeRef child) {
  auto* s = static_cast<ShortNode*>(n.get());
  if (!exclusive) return NewShort(s->Key(), std::move(child), FreshFlag());
  s->val = std::move(child);
  s->MarkChanged();
  return n;
}

[[noreturn]] void InvalidNode(const Node* n) {
  common::Fatalf("{}: invalid node: {}", KindName(n), NodeString(n));
}

}  // namespace

// No reader, a reader error and an empty blob are all reported as MissingNode with the owner, hash
// and path. Only a reader error is carried along as the cause.
Result<common::Bytes> TrieReader::Node(common::BytesView path, const common::Hash& hash) const {
  auto missing = [&](std::optional<Error> cause) {
    return Unexpected(MissingNode(owner_, hash, common::Bytes(path.begin(), path.end()), std::move(cause)));
  };
  if (!reader_) return missing(std::nullopt);
  auto blob = reader_->Node(owner_, path, hash);
  if (!blob) return missing(std::move(blob).error());
  if (blob->empty()) return missing(std::nullopt);
  return std::move(*blob);
}

Result<TrieReader> NewTrieReader(const common::Hash& state_root, const common::Hash& owner,
                                 database::Database* db) {
  // An empty root gets a reader with no backing store, so any later load fails with MissingNode. A
  // zero root is accepted but logged.
  if (IsEmptyRoot(state_root)) {
    if (state_root.IsZero()) log::Error("Zero state root hash!");
    return TrieReader(owner, nullptr);
  }
  if (db == nullptr) {
    return Unexpected(MissingNode(owner, state_root, std::nullopt, Error::New("no node database")));
  }
  auto reader = db->Reader(state_root);
  if (!reader) return Unexpected(MissingNode(owner, state_root, std::nullopt, std::move(reader).error()));
  return TrieReader(owner, std::move(*reader));
}

Result<Trie> Trie::New(const ID& id, database::Database* db) {
  ASSIGN_OR_RETURN(TrieReader reader, NewTrieReader(id.StateRoot, id.Owner, db));
  Trie t(id.Owner, std::move(reader));
  // The root is loaded at the empty path, so the tracer records it, and from then on creations and
  // removals are tracked.
  if (!IsEmptyRoot(id.Root)) {
    ASSIGN_OR_RETURN(t.root_, t.ResolveAndTrack(id.Root, ""));
  }
  return t;
}

Trie Trie::NewEmpty(database::Database* db) {
  // Opening at the empty root looks nothing up and cannot fail.
  return std::move(*New(TrieID(types::EmptyRootHash), db));
}

Trie Trie::NewFromNodes(NodeRef root) {
  // A zero owner and a reader with no store: a hash reference anywhere in `root` fails to resolve
  // with MissingNode.
  Trie t(common::Hash{}, TrieReader());
  t.root_ = std::move(root);
  return t;
}

Result<NodeRef> Trie::ResolveAndTrack(const common::Hash& hash, std::string_view path) {
  ASSIGN_OR_RETURN(common::Bytes blob, reader_.Node(common::AsBytes(path), hash));
  // A node the reader serves under its hash that does not decode means a
  // damaged store: reported to the caller rather than stopping the process.
  ASSIGN_OR_RETURN(NodeRef n, DecodeNode(&hash, blob));
  // The read is recorded only after decoding succeeds, so a damaged blob leaves the tracer as it
  // was.
  tracer_.OnRead(path, std::move(blob));
  return n;
}

Result<NodeRef> Trie::Resolve(const NodeRef& n, std::string_view path) {
  if (const auto* h = As<HashNode>(n)) return ResolveAndTrack(h->hash, path);
  return n;
}

// ---- Reads ----

Result<std::optional<common::Bytes>> Trie::Get(common::BytesView key) {
  if (committed_) return Unexpected(ErrCommitted);
  HexKey hex(key);
  ASSIGN_OR_RETURN(Found f, GetAt(root_, hex.View(), 0));
  // If anything was loaded on the way, f.node is a rebuilt root that holds the loaded nodes, kept
  // so the next lookup does not load them again.
  if (f.resolved) root_ = std::move(f.node);
  return std::move(f.value);
}

Result<Trie::Found> Trie::GetAt(const NodeRef& n, common::BytesView hex, size_t pos) {
  if (!n) return Found{std::nullopt, nullptr, false};
  switch (n.Kind()) {
    case NodeKind::kValue: {
      common::BytesView v = static_cast<const ValueNode*>(n.get())->Bytes();
      return Found{common::Bytes(v.begin(), v.end()), n, false};
    }
    case NodeKind::kShort: {
      const auto* s = static_cast<const ShortNode*>(n.get());
      common::BytesView key = hex.subspan(pos);
      common::BytesView skey = s->Key();
      // A key that runs out inside the short node's key, or that diverges from it, is absent; the
      // node comes back unchanged.
      if (key.size() < skey.size() || !std::equal(skey.begin(), skey.end(), key.begin())) {
        return Found{std::nullopt, n, false};
      }
      ASSIGN_OR_RETURN(Found f, GetAt(s->val, hex, pos + skey.size()));
      f.node = f.resolved ? WithChild(*s, std::move(f.node)) : n;
      return f;
    }
    case NodeKind::kFull: {
      const auto* full = static_cast<const FullNode*>(n.get());
      // The key always ends with the terminator nibble, so a key that ends at a branch looks in
      // its value slot 16.
      uint8_t k = hex[pos];
      ASSIGN_OR_RETURN(Found f, GetAt(full->children[k], hex, pos + 1));
      f.node = f.resolved ? WithChild(*full, k, std::move(f.node)) : n;
      return f;
    }
    case NodeKind::kHash: {
      ASSIGN_OR_RETURN(NodeRef child, ResolveAndTrack(static_cast<const HashNode*>(n.get())->hash,
                                                      PathOf(hex, pos)));
      ASSIGN_OR_RETURN(Found f, GetAt(child, hex, pos));
      // Marks the result as resolved so that every ancestor rebuilds itself around the loaded node
      // instead of returning the original.
      f.resolved = true;
      return f;
    }
  }
  InvalidNode(n.get());
}

Result<NodeLookup> Trie::GetNode(common::BytesView compact_path) {
  if (committed_) return Unexpected(ErrCommitted);
  common::Bytes path = CompactToHex(compact_path);
  ASSIGN_OR_RETURN(FoundNode f, GetNodeAt(root_, path, 0));
  // f.resolved counts the loads on the path. Any load means f.node is a rebuilt root worth
  // keeping.
  if (f.resolved > 0) root_ = std::move(f.node);
  return NodeLookup{std::move(f.blob), f.resolved};
}

Result<Trie::FoundNode> Trie::GetNodeAt(const NodeRef& n, common::BytesView path, size_t pos) {
  if (!n) return FoundNode{std::nullopt, nullptr, 0};
  // The compact path is used up, so this node is the one requested.
  if (pos >= path.size()) {
    // The requested node: always read from the node reader, never from memory.
    common::Hash hash;
    if (const auto* h = As<HashNode>(n)) {
      hash = h->hash;
    } else if (const common::Hash* h = CachedHash(n.get())) {
      hash = *h;
    } else {
      // A node with no hash of its own, neither a reference nor a cached hash, cannot be fetched
      // from the reader by hash.
      return Unexpected(ErrNonConsensusNode);
    }
    ASSIGN_OR_RETURN(common::Bytes blob, reader_.Node(path, hash));
    // The fetched blob counts as one resolve, which makes the ancestors rebuild around `n`.
    return FoundNode{std::move(blob), n, 1};
  }
  switch (n.Kind()) {
    case NodeKind::kValue:
      return FoundNode{std::nullopt, nullptr, 0};
    case NodeKind::kShort: {
      const auto* s = static_cast<const ShortNode*>(n.get());
      common::BytesView rest = path.subspan(pos);
      common::BytesView skey = s->Key();
      // The path may end inside the key only at the key's end.
      if (rest.size() < skey.size() || !std::equal(skey.begin(), skey.end(), rest.begin())) {
        return FoundNode{std::nullopt, n, 0};
      }
      ASSIGN_OR_RETURN(FoundNode f, GetNodeAt(s->val, path, pos + skey.size()));
      f.node = f.resolved > 0 ? WithChild(*s, std::move(f.node)) : n;
      return f;
    }
    case NodeKind::kFull: {
      const auto* full = static_cast<const FullNode*>(n.get());
      uint8_t k = path[pos];
      // Only nibbles 0 to 16 name a branch slot; any larger one finds nothing.
      if (k > 16) return FoundNode{std::nullopt, n, 0};
      ASSIGN_OR_RETURN(FoundNode f, GetNodeAt(full->children[k], path, pos + 1));
      f.node = f.resolved > 0 ? WithChild(*full, k, std::move(f.node)) : n;
      return f;
    }
    case NodeKind::kHash: {
      ASSIGN_OR_RETURN(NodeRef child, ResolveAndTrack(static_cast<const HashNode*>(n.get())->hash,
                                                      PathOf(path, pos)));
      ASSIGN_OR_RETURN(FoundNode f, GetNodeAt(child, path, pos));
      // One more per hash reference loaded along the path.
      f.resolved += 1;
      return f;
    }
  }
  InvalidNode(n.get());
}

// ---- Writes ----

Result<void> Trie::Update(common::BytesView key, common::BytesView value) {
  if (committed_) return Unexpected(ErrCommitted);
  HexKey hex(key);
  return UpdateHex(hex.View(), value);
}

Result<void> Trie::Delete(common::BytesView key) {
  if (committed_) return Unexpected(ErrCommitted);
  HexKey hex(key);
  // Deleting is an update with an empty value: UpdateHex sends an empty value to Remove.
  return UpdateHex(hex.View(), {});
}

Result<void> Trie::UpdateHex(common::BytesView hex, common::BytesView value) {
  // Counts the changes since the last Hash, to decide whether Hash runs in parallel.
  ++unhashed_;
  // Ownership is passed down and combined with each child's own uniqueness. A node therefore
  // changes in place only when it and every node above it are held by this trie alone, so a Copy
  // sharing the tree never sees the change.
  bool exclusive = root_.Unique();
  if (!value.empty()) {
    ASSIGN_OR_RETURN(Change c, Insert(root_, exclusive, hex, 0, NewValue(value)));
    root_ = std::move(c.node);
  } else {
    ASSIGN_OR_RETURN(Change c, Remove(root_, exclusive, hex, 0));
    root_ = std::move(c.node);
  }
  return {};
}

NodeRef Trie::InsertAbsent(std::string_view path, common::BytesView key, const NodeRef& value) {
  // An empty remaining key places the value itself in the slot. Only a new short node is a stored
  // node worth tracing.
  if (key.empty()) return value;
  TraceInsert(path);
  return NewShort(key, value, FreshFlag());
}

// Changes happen on the way back up, after every load below has succeeded,
// so a failed insertion leaves even exclusively owned nodes as they were.
Result<Trie::Change> Trie::Insert(const NodeRef& n, bool exclusive, common::BytesView hex, size_t pos,
                                  const NodeRef& value) {
  common::BytesView key = hex.subspan(pos);
  // The key is used up, so the value goes here. It counts as a change only if the bytes differ, so
  // rewriting the same value keeps the cached hashes.
  if (key.empty()) {
    if (const auto* v = As<ValueNode>(n)) {
      common::BytesView old = v->Bytes();
      common::BytesView now = static_cast<const ValueNode*>(value.get())->Bytes();
      return Change{!std::ranges::equal(old, now), value};
    }
    return Change{true, value};
  }
  if (!n) return Change{true, InsertAbsent(PathOf(hex, pos), key, value)};
  switch (n.Kind()) {
    case NodeKind::kShort: {
      auto* s = static_cast<ShortNode*>(n.get());
      common::BytesView skey = s->Key();
      size_t m = PrefixLen(key, skey);
      // The key runs through the whole short key, so the insertion goes below it.
      if (m == skey.size()) {
        ASSIGN_OR_RETURN(Change c, Insert(s->val, exclusive && s->val.Unique(), hex, pos + m, value));
        // The original node is returned when nothing changed, which keeps its cached hash and
        // drops any node loaded below it.
        if (!c.dirty) return Change{false, n};
        return Change{true, ChangeVal(n, exclusive, std::move(c.node))};
      }
      // Split: a branch at the first differing nibble.
      NodeRef branch = NewFull(FreshFlag());
      auto* b = static_cast<FullNode*>(branch.get());
      // Where the old node's rest now sits. For example, with pos 2, a short key [3,4,5] and a key
      // [3,7,...], m is 1. The branch is at path hex[:3], the old rest [5] sits at hex[:2]+[3,4],
      // and the new leaf sits at hex[:4].
      std::string old_path = Join(hex.first(pos), skey.first(m + 1));
      b->children[skey[m]] = InsertAbsent(old_path, skey.subspan(m + 1), s->val);
      b->children[key[m]] = InsertAbsent(PathOf(hex, pos + m + 1), key.subspan(m + 1), value);
      // With no shared prefix, the branch takes the short node's place at the same path, so no
      // creation is traced there. Otherwise the branch at pos+m is new, and the short node above
      // it keeps the prefix.
      if (m == 0) return Change{true, std::move(branch)};
      TraceInsert(PathOf(hex, pos + m));
      return Change{true, NewShort(key.first(m), std::move(branch), FreshFlag())};
    }
    case NodeKind::kFull: {
      auto* f = static_cast<FullNode*>(n.get());
      uint8_t k = key[0];
      const NodeRef& child = f->children[k];
      ASSIGN_OR_RETURN(Change c, Insert(child, exclusive && child.Unique(), hex, pos + 1, value));
      if (!c.dirty) return Change{false, n};
      return Change{true, ChangeSlot(n, exclusive, k, std::move(c.node))};
    }
    case NodeKind::kHash: {
      ASSIGN_OR_RETURN(NodeRef loaded,
                       ResolveAndTrack(static_cast<const HashNode*>(n.get())->hash, PathOf(hex, pos)));
      // A freshly loaded node is referenced from here alone.
      ASSIGN_OR_RETURN(Change c, Insert(loaded, true, hex, pos, value));
      // A clean result is ignored by a parent, so in practice this only replaces a hash root with
      // the node that was loaded.
      if (!c.dirty) return Change{false, std::move(loaded)};
      return c;
    }
    case NodeKind::kValue:
      break;
  }
  InvalidNode(n.get());
}

// As with Insert, nothing is changed before every load it needs succeeded: a
// branch reduces only after its child vanished, and a child vanishes only by
// being dropped whole, never after a change in place below it.
Result<Trie::Change> Trie::Remove(const NodeRef& n, bool exclusive, common::BytesView hex, size_t pos) {
  common::BytesView key = hex.subspan(pos);
  // A missing node means the key is absent, and nothing changes.
  if (!n) return Change{false, nullptr};
  switch (n.Kind()) {
    case NodeKind::kShort: {
      auto* s = static_cast<ShortNode*>(n.get());
      common::BytesView skey = s->Key();
      size_t m = PrefixLen(key, skey);
      if (m < skey.size()) return Change{false, n};  // the key is not in the trie
      // The key ends exactly at the end of this short key, so the whole leaf goes and its path is
      // reported removed.
      if (m == key.size()) {
        TraceDelete(PathOf(hex, pos));
        return Change{true, nullptr};
      }
      ASSIGN_OR_RETURN(Change c, Remove(s->val, exclusive && s->val.Unique(), hex, pos + skey.size()));
      if (!c.dirty) return Change{false, n};
      // The child was reduced to a short node, and two short nodes in a row are joined into one.
      // The child's own path then holds no node.
      if (const auto* cs = As<ShortNode>(c.node)) {
        // Merge the child into this node: its path loses its node.
        TraceDelete(PathOf(hex, pos + skey.size()));
        return Change{true, NewShort(skey, cs->Key(), cs->val, FreshFlag())};
      }
      return Change{true, ChangeVal(n, exclusive, std::move(c.node))};
    }
    case NodeKind::kFull: {
      auto* f = static_cast<FullNode*>(n.get());
      uint8_t k = key[0];
      const NodeRef& child = f->children[k];
      ASSIGN_OR_RETURN(Change c, Remove(child, exclusive && child.Unique(), hex, pos + 1));
      if (!c.dirty) return Change{false, n};
      if (c.node) return Change{true, ChangeSlot(n, exclusive, k, std::move(c.node))};
      // The slot is now empty: find the others, stopping at the second.
      int first = -1;
      bool several = false;
      for (int i = 0; i < 17; ++i) {
        if (i == k || !f->children[i]) continue;
        if (first >= 0) {
          several = true;
          break;
        }
        first = i;
      }
      // A branch holds at least two children, so removing one must leave another.
      if (first < 0) common::Fatal("trie: branch node left without children");
      if (!several) {
        auto p = static_cast<uint8_t>(first);
        // Slot 16 holds a value, which cannot be merged, so it is wrapped as it is by the short
        // node made below.
        if (p != 16) {
          // A short child is merged into the new short node: load it first.
          std::string child_path = Join(hex.first(pos), common::BytesView(&p, 1));
          // The merge needs the child's key, so the child is loaded here. A failed load returns
          // before anything has changed.
          ASSIGN_OR_RETURN(NodeRef cnode, Resolve(f->children[p], child_path));
          if (const auto* cs = As<ShortNode>(cnode)) {
            TraceDelete(child_path);
            // For example, a branch at P whose only child is in slot 5, a short node with key
            // [7,16], becomes a short node at P with key [5,7,16], and P+[5] is reported removed.
            return Change{true, NewShort(common::BytesView(&p, 1), cs->Key(), cs->val, FreshFlag())};
          }
        }
        // The one child stays as it was (a hash reference stays a reference).
        return Change{true, NewShort(common::BytesView(&p, 1), f->children[p], FreshFlag())};
      }
      // Two or more children remain, so only the slot is cleared.
      return Change{true, ChangeSlot(n, exclusive, k, nullptr)};
    }
    case NodeKind::kValue:
      // A value reached where the key ends is removed whole.
      return Change{true, nullptr};
    case NodeKind::kHash: {
      ASSIGN_OR_RETURN(NodeRef loaded,
                       ResolveAndTrack(static_cast<const HashNode*>(n.get())->hash, PathOf(hex, pos)));
      ASSIGN_OR_RETURN(Change c, Remove(loaded, true, hex, pos));
      if (!c.dirty) return Change{false, std::move(loaded)};
      return c;
    }
  }
  common::Fatalf("{}: invalid node: {} ({})", KindName(n.get()), NodeString(n.get()), common::Bytes2Hex(key));
}

// ---- Must forms ----

std::optional<common::Bytes> Trie::MustGet(common::BytesView key) {
  // The Must forms log any error and return an empty result instead of passing the error on.
  auto r = Get(key);
  if (!r) {
    log::Error("Unhandled trie error in Trie.Get", "err", r.error());
    return std::nullopt;
  }
  return std::move(*r);
}

NodeLookup Trie::MustGetNode(common::BytesView compact_path) {
  auto r = GetNode(compact_path);
  if (!r) {
    log::Error("Unhandled trie error in Trie.GetNode", "err", r.error());
    return {};
  }
  return std::move(*r);
}

void Trie::MustUpdate(common::BytesView key, common::BytesView value) {
  if (auto r = Update(key, value); !r) log::Error("Unhandled trie error in Trie.Update", "err", r.error());
}

void Trie::MustDelete(common::BytesView key) {
  if (auto r = Delete(key); !r) log::Error("Unhandled trie error in Trie.Delete", "err", r.error());
}

// ---- Hash, commit, copy ----

common::Hash Trie::Hash() {
  if (!root_) return types::EmptyRootHash;
  // For example, 150 changes since the last Hash put the first branch's children on the worker
  // pool.
  bool parallel = unhashed_ >= kParallelThreshold;
  // The hashed root replaces root_, so the hashes stay cached for the next call, and the change
  // count starts again.
  root_ = ThreadHasher().Hash(root_, true, root_.Unique(), parallel);
  unhashed_ = 0;
  if (const auto* h = As<HashNode>(root_)) return h->hash;
  return *CachedHash(root_.get());
}

Result<CommitResult> Trie::Commit(bool collect_leaf) {
  // Runs on every return from Commit: the trie is marked committed, so Get and the writes fail
  // with ErrCommitted until Reset, and the tracer is cleared.
  struct Finish {
    Trie* t;
    ~Finish() {
      t->committed_ = true;
      t->tracer_.Reset();
    }
  } finish{this};

  if (!root_) {
    // An emptied trie has no nodes to write, only removals. With none, no node set is returned.
    std::vector<std::string> deleted = tracer_.DeletedNodes();
    if (deleted.empty()) return CommitResult{types::EmptyRootHash, nullptr};
    auto set = trienode::NewNodeSet(owner_);
    for (const std::string& path : deleted) set->AddNode(path, trienode::NewDeleted());
    return CommitResult{types::EmptyRootHash, std::move(set)};
  }
  common::Hash root = Hash();
  // The root is unchanged since it was loaded, so there is nothing to write. Turning it back into
  // a reference releases the loaded nodes.
  if (Cacheable(root_.get()) && !root_->dirty) {
    // Unchanged since loaded: drop the loaded nodes, keep the reference.
    root_ = NewHash(root);
    return CommitResult{root, nullptr};
  }
  auto set = trienode::NewNodeSet(owner_);
  // The deleted paths go into the set before the committer adds the changed nodes.
  for (const std::string& path : tracer_.DeletedNodes()) set->AddNode(path, trienode::NewDeleted());
  Committer committer(*set, tracer_, collect_leaf);
  root_ = committer.Commit(root_);
  return CommitResult{root, std::move(set)};
}

Trie Trie::Copy() const {
  Trie t(owner_, reader_);
  // Both tries now hold the same root, so neither root is unique and the first write on either
  // side copies nodes instead of changing them in place.
  t.root_ = root_;
  t.committed_ = committed_;
  t.unhashed_ = unhashed_;
  t.tracer_ = tracer_.Copy();
  return t;
}

// Leaves an empty, uncommitted trie that keeps its reader, so it can be used again after Commit.
void Trie::Reset() {
  root_ = nullptr;
  owner_ = common::Hash{};
  unhashed_ = 0;
  tracer_.Reset();
  committed_ = false;
}

}  // namespace quenbar::trie
