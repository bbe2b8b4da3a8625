#include "trie/stacktrie.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ranges>

#include "crypto/crypto.h"
#include "common/workers/workers.h"
#include "trie/encoding.h"
#include "trie/node_format.h"

namespace quenbar::trie {

namespace {

enum class Kind : uint8_t { kEmpty, kBranch, kExt, kLeaf, kHashed };

}  // namespace

// A node on the path to the newest key. A leaf holds the rest of its key and
// a copy of its value; an extension its (non-empty) shared segment and its
// branch in slot 0; a hashed node in `val` its embedded encoding (under 32
// bytes, never the root) or its 32-byte hash.
struct StackTrie::Node {
  Kind kind = Kind::kEmpty;
  std::vector<uint8_t> key;
  std::vector<uint8_t> val;
  std::array<NodePtr, 16> children;

  void reset() noexcept {
    kind = Kind::kEmpty;
    key.clear();
    val.clear();
    for (auto& c : children) c.reset();
  }
};

namespace {

// Nibble i of a byte key.
[[nodiscard]] inline uint8_t NibbleAt(common::BytesView key, size_t i) noexcept {
  const uint8_t b = key[i >> 1];
  return (i & 1) != 0 ? b & 0x0f : b >> 4;
}

// Nibbles two byte keys share, counted from nibble `from` on (the ones
// before it taken as shared). Eight bytes at a time: hashed keys part
// within the first few.
[[nodiscard]] size_t SharedFrom(common::BytesView a, common::BytesView b, size_t from) noexcept {
  const size_t n = 2 * std::min(a.size(), b.size());
  size_t i = from;
  if (i >= n) return n;
  if ((i & 1) != 0) {
    if (NibbleAt(a, i) != NibbleAt(b, i)) return i;
    ++i;
  }
  size_t byte = i / 2;
  const size_t bytes = n / 2;
  for (; byte + 8 <= bytes; byte += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + byte, 8);
    std::memcpy(&y, b.data() + byte, 8);
    // The first differing byte is the lowest in memory: the highest once
    // swapped, and its leading zero bits count the equal nibbles.
    if (x != y) return 2 * byte + static_cast<size_t>(__builtin_clzll(__builtin_bswap64(x ^ y))) / 4;
  }
  while (byte < bytes && a[byte] == b[byte]) ++byte;
  if (byte == bytes) return n;
  return 2 * byte + ((a[byte] >> 4) == (b[byte] >> 4) ? 1 : 0);
}

}  // namespace

// With every leaf made ahead and given in key order, what is left of the
// trie is the branches and extensions above the leaves, and the keys fix
// them: two neighbouring keys that share m nibbles meet in a branch at
// depth m. The open branches on the path to the newest key are a stack of
// fixed slots, deepest on top; the subtree completed last (`cur_`) goes
// into the slot of the branch it hangs from once the next key tells how
// far up it ends, closing every branch deeper than where the two keys
// part. Nothing is allocated per node, and references are 32 bytes at
// most, kept in the slots themselves.
//
// A closed node below the top waits for its hash with its encoding kept
// aside; all that wait are hashed in one batch once a node to encode has a
// waiting child (a branch's children and what closed meanwhile), as the
// stack trie's own nodes do.
class StackTrie::RefStack {
 public:
  explicit RefStack(crypto::KeccakState& sha) : sha_(sha) {}

  void Reset(size_t base, bool keepRoot) {
    base_ = base;
    keepRoot_ = keepRoot;
    kept_ = false;
    levels_ = 0;
    pending_.clear();
    pendingEnc_.clear();
    last_.clear();
    started_ = false;
    done_ = false;
  }

  // `key` is the whole byte key, `ref` its leaf's reference, `depth` the
  // leaf's depth in the key's nibbles. Refuses as StackTrie::Update does;
  // a refused call changes nothing.
  // `shared` is what the key shares with the one before, when the caller
  // knows it (SIZE_MAX when not).
  Result<void> Add(common::BytesView key, common::BytesView ref, size_t depth, std::optional<uint8_t> subtree,
                   size_t skip, size_t shared) {
    if (ref.empty()) return Unexpected(ErrStackTrieEmptyValue);
    const size_t nibbles = 2 * key.size();
    if (subtree && (nibbles == 0 || NibbleAt(key, 0) != *subtree)) {
      common::Fatal("stack trie: key outside its subtree");
    }
    if (skip != 0 && nibbles <= base_) common::Fatal("stack trie: key no longer than the nibbles it skips");
    if (!started_) {
      if (nibbles <= base_) return Unexpected(ErrStackTrieKeyOrder);  // empty: not above the start
    } else {
      // Nibbles before base_ are taken as shared, whatever the keys hold.
      if (shared == SIZE_MAX || shared < base_) shared = SharedFrom(last_, key, base_);
      if (shared == nibbles) return Unexpected(ErrStackTrieKeyOrder);  // a prefix of the last key, or it
      if (shared == 2 * last_.size()) return Unexpected(ErrStackTrieKeyPrefix);
      if (NibbleAt(key, shared) < NibbleAt(last_, shared)) return Unexpected(ErrStackTrieKeyOrder);
      Fold(shared);
    }
    started_ = true;
    last_.assign(key.begin(), key.end());
    cur_.top = depth;
    cur_.Set(ref);
    return {};
  }

  // The top's reference: its hash at depth 0 (the root, whatever its
  // size), otherwise its encoding when short. Valid until Reset.
  common::BytesView Finish() {
    if (done_) return result_;
    done_ = true;
    if (!started_) {
      result_ = types::EmptyRootHash.View();
      return result_;
    }
    while (levels_ > 0) {
      Attach(levels_ - 1);
      Close(levels_ - 1);
      --levels_;
    }
    if (cur_.top > base_) Extend(base_);
    if (kept_) {
      result_ = rootEnc_;
      return result_;
    }
    if (cur_.waiting) Flush();
    std::memcpy(top_.data(), cur_.ref.data(), cur_.len);
    result_ = common::BytesView(top_.data(), cur_.len);
    return result_;
  }

 private:
  static constexpr int kCur = -1;

  // A reference: a hash, an embedded encoding, or a hash to come.
  struct Ref {
    std::array<uint8_t, common::HashLength> ref;
    uint8_t len = 0;
    bool waiting = false;
    void Set(common::BytesView r) noexcept {
      std::memcpy(ref.data(), r.data(), r.size());
      len = static_cast<uint8_t>(r.size());
      waiting = false;
    }
  };
  struct Part : Ref {
    size_t top = 0;      // depth of its top node
    size_t pending = 0;  // its place in pending_ while it waits
  };
  struct Level {
    size_t depth;
    unsigned waiting;  // slots whose hashes are still to be made
    std::array<Ref, 16> slots;
  };
  struct Pending {
    size_t offset, size;  // in pendingEnc_
    int level;            // where the hash goes: a level's slot, or cur_
    uint8_t slot;
  };

  // Puts cur_ into its slot of level l, under an extension if it ends
  // deeper than the level's children.
  void Attach(size_t l) {
    Level& lv = levels_data_[l];
    if (cur_.top > lv.depth + 1) Extend(lv.depth + 1);
    const uint8_t slot = NibbleAt(last_, lv.depth);
    lv.slots[slot] = cur_;
    if (cur_.waiting) {
      ++lv.waiting;
      pending_[cur_.pending].level = static_cast<int>(l);
      pending_[cur_.pending].slot = slot;
    }
  }

  // Hangs what the next key shares `shared` nibbles of, cur_ included,
  // under the branch at that depth, closing the deeper ones.
  void Fold(size_t shared) {
    for (;;) {
      if (levels_ == 0 || shared > levels_data_[levels_ - 1].depth) {
        if (levels_ == levels_data_.size()) levels_data_.emplace_back();
        Level& lv = levels_data_[levels_];
        lv.depth = shared;
        lv.waiting = 0;
        for (Ref& r : lv.slots) r.len = 0;
        ++levels_;
        Attach(levels_ - 1);
        return;
      }
      const size_t l = levels_ - 1;
      Attach(l);
      if (levels_data_[l].depth == shared) return;
      Close(l);
      --levels_;
    }
  }

  // cur_ becomes the branch of level l.
  void Close(size_t l) {
    Level& lv = levels_data_[l];
    if (lv.waiting != 0) Flush();
    std::array<common::BytesView, 16> refs;
    for (size_t i = 0; i < 16; ++i) refs[i] = common::BytesView(lv.slots[i].ref.data(), lv.slots[i].len);
    Seal(EncodeBranch(refs, enc_), lv.depth);
  }

  // cur_ becomes the extension above it whose top is at depth `from`.
  void Extend(size_t from) {
    if (cur_.waiting) Flush();
    hex_.clear();
    for (size_t i = from; i < cur_.top; ++i) hex_.push_back(NibbleAt(last_, i));
    Seal(EncodeExtension(hex_, common::BytesView(cur_.ref.data(), cur_.len), enc_), from);
  }

  // cur_ becomes the node encoded as `enc` with its top at `depth`.
  void Seal(common::BytesView enc, size_t depth) {
    cur_.top = depth;
    if (depth == 0 && keepRoot_) {
      rootEnc_.assign(enc.begin(), enc.end());
      kept_ = true;
      return;
    }
    if (depth == 0) {  // the root is hashed whatever its size
      cur_.Set(crypto::HashData(sha_, enc).View());
      return;
    }
    if (Embedded(enc.size())) {
      cur_.Set(enc);
      return;
    }
    cur_.len = common::HashLength;
    cur_.waiting = true;
    cur_.pending = pending_.size();
    pending_.push_back(Pending{pendingEnc_.size(), enc.size(), kCur, 0});
    pendingEnc_.insert(pendingEnc_.end(), enc.begin(), enc.end());
  }

  void Flush() {
    in_.clear();
    for (const Pending& p : pending_) in_.emplace_back(pendingEnc_.data() + p.offset, p.size);
    hashes_.resize(in_.size());
    crypto::Keccak256Many(in_, hashes_);
    for (size_t i = 0; i < pending_.size(); ++i) {
      const Pending& p = pending_[i];
      Ref& r = p.level == kCur ? static_cast<Ref&>(cur_) : levels_data_[static_cast<size_t>(p.level)].slots[p.slot];
      r.Set(hashes_[i].View());
      if (p.level != kCur) --levels_data_[static_cast<size_t>(p.level)].waiting;
    }
    pending_.clear();
    pendingEnc_.clear();
  }

  crypto::KeccakState& sha_;
  size_t base_ = 0;
  bool started_ = false, done_ = false;
  bool keepRoot_ = false, kept_ = false;  // the root's encoding is kept in rootEnc_
  std::vector<uint8_t> rootEnc_;
  std::vector<uint8_t> last_;  // the newest key
  Part cur_;  // the subtree completed last, not yet in a slot
  std::vector<Level> levels_data_;
  size_t levels_ = 0;  // open levels, levels_data_[0, levels_)
  std::vector<Pending> pending_;
  std::vector<uint8_t> pendingEnc_;
  std::vector<common::BytesView> in_;
  std::vector<common::Hash> hashes_;
  std::vector<uint8_t> enc_, hex_;
  std::array<uint8_t, common::HashLength> top_;
  common::BytesView result_;
};

StackTrie::StackTrie(OnTrieNode onTrieNode) : onTrieNode_(std::move(onTrieNode)) {
  root_ = NewNode();
  path_.reserve(2 * common::HashLength + 1);
  enc_.reserve(kMaxListHead + kFullSlotsBound + 1);
}

StackTrie::StackTrie(Subtree, uint8_t nibble) : StackTrie() { subtree_ = nibble; }

StackTrie::~StackTrie() = default;

void StackTrie::StartRefs(bool keepRoot) {
  if (!refs_) refs_ = std::make_unique<RefStack>(sha_);
  refs_->Reset((subtree_ ? 1 : 0) + skip_, keepRoot);
  leafRefs_ = true;
}

common::BytesView StackTrie::HashRef() {
  if (leafRefs_) return refs_->Finish();
  path_.clear();
  HashNode(*root_, 0);
  return root_->val;
}

std::unique_ptr<StackTrie> NewStackTrie(OnTrieNode onTrieNode) {
  return std::make_unique<StackTrie>(std::move(onTrieNode));
}

StackTrie::NodePtr StackTrie::NewNode() {
  if (pool_.empty()) return std::make_unique<Node>();
  NodePtr n = std::move(pool_.back());
  pool_.pop_back();
  return n;
}

StackTrie::NodePtr StackTrie::NewLeaf(common::BytesView key, common::BytesView value) {
  NodePtr n = NewNode();
  n->kind = Kind::kLeaf;
  n->key.assign(key.begin(), key.end());
  n->val.assign(value.begin(), value.end());
  return n;
}

StackTrie::NodePtr StackTrie::NewExt(common::BytesView key, NodePtr child) {
  NodePtr n = NewNode();
  n->kind = Kind::kExt;
  n->key.assign(key.begin(), key.end());
  n->children[0] = std::move(child);
  return n;
}

void StackTrie::Release(NodePtr n) {
  for (auto& c : n->children) {
    if (c) Release(std::move(c));
  }
  n->reset();
  pool_.push_back(std::move(n));
}

Result<void> StackTrie::Update(common::BytesView key, common::BytesView value) {
  if (value.empty()) return Unexpected(ErrStackTrieEmptyValue);
  // Nibbles without the terminator, compared with the previous key before
  // anything changes.
  uint8_t nibbles[2 * 255];
  std::vector<uint8_t> wide;
  uint8_t* k = nibbles;
  if (2 * key.size() > sizeof(nibbles)) {
    wide.resize(2 * key.size());
    k = wide.data();
  }
  for (size_t i = 0; i < key.size(); ++i) {
    k[2 * i] = key[i] >> 4;
    k[2 * i + 1] = key[i] & 0x0f;
  }
  common::BytesView hex(k, 2 * key.size());
  if (subtree_) {
    if (hex.empty() || hex[0] != *subtree_) common::Fatal("stack trie: key outside its subtree");
    hex = hex.subspan(1);
  }
  if (skip_ != 0) {
    if (hex.size() <= skip_) common::Fatal("stack trie: key no longer than the nibbles it skips");
    hex = hex.subspan(skip_);
  }
  if (!std::ranges::lexicographical_compare(last_, hex)) return Unexpected(ErrStackTrieKeyOrder);
  // A key that begins with the previous one would have to go below its leaf.
  if (!last_.empty() && hex.size() > last_.size() && std::equal(last_.begin(), last_.end(), hex.begin())) {
    return Unexpected(ErrStackTrieKeyPrefix);
  }
  last_.assign(hex.begin(), hex.end());
  Insert(*root_, last_, value, 0);
  return {};
}

// `key` is the rest of last_ after `depth` nibbles.
void StackTrie::Insert(Node& n, common::BytesView key, common::BytesView value, size_t depth) {
  switch (n.kind) {
    case Kind::kEmpty:
      n.kind = Kind::kLeaf;
      n.key.assign(key.begin(), key.end());
      n.val.assign(value.begin(), value.end());
      return;

    case Kind::kBranch: {
      uint8_t idx = key[0];
      // The nearest occupied slot to the left is complete now: every key to
      // come is greater. Slots further left were hashed when it opened.
      for (int i = idx - 1; i >= 0; --i) {
        if (Node* sib = n.children[static_cast<size_t>(i)].get()) {
          if (sib->kind != Kind::kHashed) {
            uint8_t nib = static_cast<uint8_t>(i);
            HashAt(*sib, depth, common::BytesView(&nib, 1));
          }
          break;
        }
      }
      if (!n.children[idx]) {
        n.children[idx] = NewLeaf(key.subspan(1), value);
      } else {
        Insert(*n.children[idx], key.subspan(1), value, depth + 1);
      }
      return;
    }

    case Kind::kExt: {
      size_t d = PrefixLen(n.key, key);  // where the keys part
      if (d == n.key.size()) {
        Insert(*n.children[0], key.subspan(d), value, depth + d);
        return;
      }
      // The extension splits at d; what stays on its left is complete.
      NodePtr left;
      if (d < n.key.size() - 1) {
        left = NewExt(common::BytesView(n.key).subspan(d + 1), std::move(n.children[0]));
        HashAt(*left, depth, common::BytesView(n.key).first(d + 1));
      } else {
        left = std::move(n.children[0]);
        HashAt(*left, depth, n.key);
      }
      Node* branch = &n;
      if (d == 0) {
        n.kind = Kind::kBranch;
      } else {
        n.children[0] = NewNode();
        branch = n.children[0].get();
        branch->kind = Kind::kBranch;
      }
      uint8_t leftIdx = n.key[d];
      branch->children[leftIdx] = std::move(left);
      branch->children[key[d]] = NewLeaf(key.subspan(d + 1), value);
      n.key.resize(d);
      return;
    }

    case Kind::kLeaf: {
      size_t d = PrefixLen(n.key, key);  // where the keys part
      if (d >= n.key.size()) common::Fatal("Trying to insert into existing key");
      NodePtr old = NewLeaf(common::BytesView(n.key).subspan(d + 1), n.val);
      HashAt(*old, depth, common::BytesView(n.key).first(d + 1));
      uint8_t oldIdx = n.key[d];
      Node* branch = &n;
      if (d == 0) {
        n.kind = Kind::kBranch;
      } else {
        n.kind = Kind::kExt;
        n.children[0] = NewNode();
        branch = n.children[0].get();
        branch->kind = Kind::kBranch;
      }
      branch->children[oldIdx] = std::move(old);
      branch->children[key[d]] = NewLeaf(key.subspan(d + 1), value);
      n.key.resize(d);
      n.val.clear();
      return;
    }

    case Kind::kHashed:
      common::Fatal("trying to insert into hash");
  }
  common::Fatal("invalid type");
}

void StackTrie::HashAt(Node& n, size_t depth, common::BytesView tail) {
  path_.assign(last_.begin(), last_.begin() + static_cast<ptrdiff_t>(depth));
  path_.insert(path_.end(), tail.begin(), tail.end());
  HashNode(n, path_.size());
}

void StackTrie::HashNode(Node& n, size_t plen) {
  switch (n.kind) {
    case Kind::kHashed:
      return;

    case Kind::kEmpty:
      n.val.assign(types::EmptyRootHash.data(), types::EmptyRootHash.data() + common::HashLength);
      n.key.clear();
      n.kind = Kind::kHashed;
      return;

    case Kind::kBranch: {
      for (size_t i = 0; i < 16; ++i) {
        Node* c = n.children[i].get();
        if (c == nullptr) continue;
        path_.resize(plen);
        path_.push_back(static_cast<uint8_t>(i));
        HashNode(*c, plen + 1);
      }
      if (std::ranges::any_of(n.children, [](const NodePtr& c) { return c && Waits(*c); })) FlushDeferred();
      std::array<common::BytesView, 16> refs;
      for (size_t i = 0; i < 16; ++i) {
        if (Node* c = n.children[i].get()) refs[i] = c->val;
      }
      common::BytesView enc = EncodeBranch(refs, enc_);
      for (auto& c : n.children) {
        if (c) Release(std::move(c));
      }
      SealNode(n, plen, enc);
      return;
    }

    case Kind::kExt: {
      Node& child = *n.children[0];
      path_.resize(plen);
      path_.insert(path_.end(), n.key.begin(), n.key.end());
      HashNode(child, plen + n.key.size());
      if (Waits(child)) FlushDeferred();
      common::BytesView enc = EncodeExtension(n.key, child.val, enc_);
      Release(std::move(n.children[0]));
      SealNode(n, plen, enc);
      return;
    }

    case Kind::kLeaf: {
      n.key.push_back(kTerminator);
      SealNode(n, plen, EncodeLeaf(n.key, n.val, enc_));
      return;
    }
  }
  common::Fatal("invalid node type");
}

void StackTrie::SealNode(Node& n, size_t plen, common::BytesView enc) {
  n.kind = Kind::kHashed;
  n.key.clear();
  // A short node is embedded in its parent and never stored on its own;
  // the root is always hashed.
  if (Embedded(enc.size()) && (plen != 0 || subtree_ || skip_ != 0)) {
    n.val.assign(enc.begin(), enc.end());
    return;
  }
  // Below the top, and with nobody to report the node to in order, its
  // hash is not needed before its parent is encoded: until then it waits
  // with its siblings' to be made in one batch.
  if (plen != 0 && !onTrieNode_) {
    deferred_.push_back(Deferred{&n, deferredEnc_.size(), enc.size()});
    deferredEnc_.insert(deferredEnc_.end(), enc.begin(), enc.end());
    n.val.clear();  // marks it waiting; a leaf's value is in the encoding
    return;
  }
  common::Hash h = crypto::HashData(sha_, enc);
  n.val.assign(h.data(), h.data() + common::HashLength);
  if (onTrieNode_) onTrieNode_(common::BytesView(path_.data(), plen), h, enc);
}

bool StackTrie::Waits(const Node& n) noexcept {
  // Every other hashed node holds its reference, never empty.
  return n.kind == Kind::kHashed && n.val.empty();
}

void StackTrie::FlushDeferred() {
  if (deferred_.empty()) return;
  std::vector<common::BytesView>& in = deferredIn_;
  in.clear();
  for (const Deferred& d : deferred_) in.emplace_back(deferredEnc_.data() + d.offset, d.size);
  deferredHashes_.resize(in.size());
  crypto::Keccak256Many(in, deferredHashes_);
  for (size_t i = 0; i < deferred_.size(); ++i) {
    const common::Hash& h = deferredHashes_[i];
    deferred_[i].node->val.assign(h.data(), h.data() + common::HashLength);
  }
  deferred_.clear();
  deferredEnc_.clear();
}

common::Hash StackTrie::Hash() {
  common::BytesView root = HashRef();  // the root is always hashed
  common::Hash h;
  std::memcpy(h.data(), root.data(), common::HashLength);
  return h;
}

void StackTrie::Reset() {
  // Deferred nodes are all in the tree about to go back to the pool.
  deferred_.clear();
  deferredEnc_.clear();
  Release(std::move(root_));
  root_ = NewNode();
  last_.clear();
  leafRefs_ = false;
  skip_ = 0;
}

namespace {


}  // namespace

// Feeds pairs to a stack trie in leaf-reference mode: the leaves of a window
// of pairs are encoded at their depths and hashed together, then each key
// goes in with its leaf's reference as the value. A pair the stack trie
// would refuse makes a reference that is never hashed into anything: the
// stack trie refuses that pair (or an earlier one) first.
class LeafFeed {
 public:
  // Leaves sit at least `floor` nibbles deep: a lone pair below the nibbles
  // its part of a trie skips.
  LeafFeed(size_t n, common::FunctionRef<KeyValue(size_t)> at, size_t floor = 0) : n_(n), floor_(floor), at_(at) {}

  Result<void> Feed(StackTrie& st, size_t lo, size_t hi) {
    if (!st.leafRefs_) st.StartRefs();
    // What each key shares with the one before is what that one shares
    // with the next: made once a pair of neighbours.
    size_t left = lo > 0 && lo < hi ? SharedFrom(at_(lo - 1).first, at_(lo).first, 0) : 0;
    for (size_t b = lo; b < hi; b += kWindow) {
      const size_t e = std::min(b + kWindow, hi);
      const size_t count = e - b;
      for (size_t j = 0; j < count; ++j) pairs_[j] = at_(b + j);
      const common::BytesView next = e < n_ ? at_(e).first : common::BytesView();
      size_t total = 0;
      for (size_t j = 0; j < count; ++j) {
        const common::BytesView key = pairs_[j].first;
        const common::BytesView after = j + 1 < count ? pairs_[j + 1].first : next;
        const size_t right = b + j + 1 < n_ ? SharedFrom(key, after, 0) : 0;
        size_t depth = floor_;
        // Past the key's end only for pairs the stack trie refuses.
        if (n_ > 1) depth = std::max(floor_, std::min(1 + std::max(left, right), 2 * key.size()));
        depths_[j] = depth;
        shared_[j] = b + j > 0 ? left : SIZE_MAX;
        left = right;
        total += LeafAt(key, depth, pairs_[j].second).Size();
      }
      buf_.resize(total);
      uint8_t* out = buf_.data();
      size_t hashed = 0;
      for (size_t j = 0; j < count; ++j) {
        const auto [key, value] = pairs_[j];
        uint8_t* end = LeafAt(key, depths_[j], value).Put(value, out);
        refs_[j] = common::BytesView(out, end);
        // A short leaf is embedded in its parent, unless it is the root.
        if (!Embedded(refs_[j].size()) || depths_[j] == 0) {
          inputs_[hashed] = refs_[j];
          slots_[hashed++] = j;
        }
        out = end;
      }
      crypto::Keccak256Many(std::span(inputs_).first(hashed), std::span(hashes_).first(hashed));
      for (size_t h = 0; h < hashed; ++h) refs_[slots_[h]] = hashes_[h].View();
      for (size_t j = 0; j < count; ++j) {
        // An empty value is refused as such, not as an empty reference.
        const auto [key, value] = pairs_[j];
        RETURN_IF_ERROR(
            st.refs_->Add(key, value.empty() ? value : refs_[j], depths_[j], st.subtree_, st.skip_, shared_[j]));
      }
    }
    return {};
  }

 private:
  // Enough inputs to fill the lanes many times over, few enough to stay in
  // the cache.
  static constexpr size_t kWindow = 64;
  size_t n_;
  size_t floor_;
  common::FunctionRef<KeyValue(size_t)> at_;
  std::array<KeyValue, kWindow> pairs_;
  std::array<size_t, kWindow> depths_;
  std::array<size_t, kWindow> shared_;  // nibbles each key shares with the one before
  std::vector<uint8_t> buf_;  // the window's leaf encodings
  std::array<common::BytesView, kWindow> refs_;
  std::array<common::BytesView, kWindow> inputs_;
  std::array<size_t, kWindow> slots_;
  std::array<common::Hash, kWindow> hashes_;
};

Result<common::Hash> HashSortedIn(StackTrie& st, size_t n, common::FunctionRef<KeyValue(size_t)> at) {
  st.Reset();
  LeafFeed feed(n, at);
  RETURN_IF_ERROR(feed.Feed(st, 0, n));
  return st.Hash();
}

Result<common::BytesView> HashSortedTop(StackTrie& st, size_t n, common::FunctionRef<KeyValue(size_t)> at) {
  if (n == 0) common::Fatal("stack trie: a root of no pairs to encode");
  st.Reset();
  if (n == 1) {
    // A lone leaf is the root, at depth 0; its errors are Update's.
    const auto [key, value] = at(0);
    if (value.empty()) return Unexpected(ErrStackTrieEmptyValue);
    if (key.empty()) return Unexpected(ErrStackTrieKeyOrder);
    const LeafAt leaf(key, 0, value);
    uint8_t* out = Room(st.enc_, leaf.Size());
    return common::BytesView(out, leaf.Put(value, out));
  }
  st.StartRefs(/*keepRoot=*/true);
  LeafFeed feed(n, at);
  RETURN_IF_ERROR(feed.Feed(st, 0, n));
  return st.HashRef();
}

Result<void> HashSortedTops(StackTrie& st, std::span<const size_t> ends, common::FunctionRef<KeyValue(size_t)> at,
                            common::FunctionRef<void(size_t, common::BytesView)> top) {
  // The tries are taken in groups of about a window of pairs: the leaves
  // of a group are encoded at their depths and hashed in one batch, then
  // each trie of it is closed on its own from its leaves' references. A
  // trie of more pairs than a window is HashSortedTop's.
  constexpr size_t kGroup = 64;
  struct Leaf {
    size_t depth, shared, offset, size;
  };
  std::vector<Leaf> leaves;
  std::vector<uint8_t> buf;
  std::vector<common::BytesView> inputs;
  std::vector<size_t> hashedLeaf;  // the leaf of each input
  std::vector<common::Hash> hashes;
  std::vector<common::BytesView> refs;
  size_t t = 0;
  while (t < ends.size()) {
    const size_t from = t == 0 ? 0 : ends[t - 1];
    if (ends[t] - from > kGroup) {
      ASSIGN_OR_RETURN(common::BytesView enc,
                       HashSortedTop(st, ends[t] - from, [&](size_t i) { return at(from + i); }));
      top(t, enc);
      ++t;
      continue;
    }
    // The group: tries t … u-1, pairs from … to-1.
    size_t u = t;
    while (u < ends.size() && ends[u] - from <= kGroup) ++u;
    const size_t to = ends[u - 1];
    leaves.assign(to - from, Leaf{});
    size_t total = 0;
    for (size_t g = t; g < u; ++g) {
      const size_t lo = g == 0 ? 0 : ends[g - 1], hi = ends[g];
      if (hi == lo) common::Fatal("stack trie: a root of no pairs to encode");
      size_t left = 0;
      for (size_t i = lo; i < hi; ++i) {
        const auto [key, value] = at(i);
        const size_t right = i + 1 < hi ? SharedFrom(key, at(i + 1).first, 0) : 0;
        // A lone leaf is the root, at depth 0; otherwise one below where
        // it parts from its neighbours (past the key's end only for pairs
        // the stack trie refuses).
        const size_t depth = hi - lo == 1 ? 0 : std::min(1 + std::max(left, right), 2 * key.size());
        Leaf& leaf = leaves[i - from];
        leaf.depth = depth;
        leaf.shared = i > lo ? left : SIZE_MAX;
        leaf.offset = total;
        leaf.size = LeafAt(key, depth, value).Size();
        total += leaf.size;
        left = right;
      }
    }
    buf.resize(total);
    refs.resize(to - from);
    inputs.clear();
    hashedLeaf.clear();
    for (size_t i = from; i < to; ++i) {
      const auto [key, value] = at(i);
      Leaf& leaf = leaves[i - from];
      uint8_t* out = buf.data() + leaf.offset;
      LeafAt(key, leaf.depth, value).Put(value, out);
      refs[i - from] = common::BytesView(out, leaf.size);
      // A short leaf is embedded in its parent; a lone one is the root,
      // kept unhashed.
      if (!Embedded(leaf.size) && leaf.depth != 0) {
        inputs.push_back(refs[i - from]);
        hashedLeaf.push_back(i - from);
      }
    }
    hashes.resize(inputs.size());
    crypto::Keccak256Many(inputs, hashes);
    for (size_t h = 0; h < hashes.size(); ++h) refs[hashedLeaf[h]] = hashes[h].View();
    for (size_t g = t; g < u; ++g) {
      const size_t lo = g == 0 ? 0 : ends[g - 1], hi = ends[g];
      if (hi - lo == 1) {
        // The lone leaf's errors are Update's.
        const auto [key, value] = at(lo);
        if (value.empty()) return Unexpected(ErrStackTrieEmptyValue);
        if (key.empty()) return Unexpected(ErrStackTrieKeyOrder);
        top(g, refs[lo - from]);
        continue;
      }
      st.Reset();
      st.StartRefs(/*keepRoot=*/true);
      for (size_t i = lo; i < hi; ++i) {
        const auto [key, value] = at(i);
        const Leaf& leaf = leaves[i - from];
        // An empty value is refused as such, not as an empty reference.
        RETURN_IF_ERROR(st.refs_->Add(key, value.empty() ? value : refs[i - from], leaf.depth, st.subtree_,
                                      st.skip_, leaf.shared));
      }
      top(g, st.HashRef());
    }
    t = u;
  }
  return {};
}

Result<common::BytesView> HashSortedBelow(StackTrie& st, size_t skip, size_t n,
                                          common::FunctionRef<KeyValue(size_t)> at,
                                          common::FunctionRef<void(size_t lo, size_t hi)> prepare) {
  if (n == 0) common::Fatal("stack trie: a part of a trie without pairs");
  st.Reset();
  st.skip_ = skip;
  LeafFeed feed(n, at, skip);
  // A feed reads the values of its own range only; of the pairs around it,
  // the keys.
  for (size_t lo = 0; lo < n; lo += kBelowSlice) {
    const size_t hi = std::min(n, lo + kBelowSlice);
    prepare(lo, hi);
    RETURN_IF_ERROR(feed.Feed(st, lo, hi));
  }
  // The top of a part always has a parent: a short one is embedded in it.
  return st.HashRef();
}

Result<common::Hash> HashSorted(size_t n, common::FunctionRef<KeyValue(size_t)> at, size_t parallelFrom) {
  auto sequential = [&]() -> Result<common::Hash> {
    StackTrie st;
    return HashSortedIn(st, n, at);
  };
  if (n < parallelFrom) return sequential();
  // Where the keys of each first nibble start. Keys that cannot be split
  // that way are out of order or empty: the sequential road reports them.
  std::array<size_t, 17> start{};
  int prev = -1;
  for (size_t i = 0; i < n; ++i) {
    common::BytesView key = at(i).first;
    if (key.empty()) return sequential();
    int nibble = key[0] >> 4;
    if (nibble < prev) return sequential();
    for (int b = prev + 1; b <= nibble; ++b) start[static_cast<size_t>(b)] = i;
    prev = nibble;
  }
  for (size_t b = static_cast<size_t>(prev) + 1; b <= 16; ++b) start[b] = n;
  // All under one slot: the root is not a branch of them.
  if (std::ranges::count_if(std::views::iota(0, 16), [&](int b) { return start[b + 1] > start[b]; }) < 2) {
    return sequential();
  }

  std::array<std::unique_ptr<StackTrie>, 16> subtrees;
  std::array<std::optional<Error>, 16> errors;
  workers::ParallelFor(16, [&](size_t b) {
    if (start[b + 1] == start[b]) return;
    std::unique_ptr<StackTrie> st(new StackTrie(StackTrie::Subtree{}, static_cast<uint8_t>(b)));
    LeafFeed feed(n, at);
    if (auto r = feed.Feed(*st, start[b], start[b + 1]); !r) {
      errors[b] = std::move(r).error();
      return;
    }
    (void)st->HashRef();
    subtrees[b] = std::move(st);
  });
  // The first error in key order, as the sequential road would return it.
  for (auto& e : errors) {
    if (e) return Unexpected(std::move(*e));
  }
  std::array<common::BytesView, 16> refs;
  for (size_t b = 0; b < 16; ++b) {
    if (subtrees[b]) refs[b] = subtrees[b]->HashRef();
  }
  std::vector<uint8_t> buf;
  return crypto::Keccak256Hash(EncodeBranch(refs, buf));
}

}  // namespace quenbar::trie
