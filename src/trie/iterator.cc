/*
 * Implements the depth-first node walk and the key-value iterator built on it. The walk keeps a
 * stack of States, one per node from the root down to the current node, and path_ holds the
 * current nibble path. Each state's index records the child slot last entered. Next asks Peek (or
 * PeekSeek while seeking) for the following step without changing the stack, and loads hash nodes
 * through Resolve. Only a successful step is pushed, so a failed load leaves the position intact
 * for a retry.
 */
#include "trie/iterator.h"

#include <algorithm>

#include "core/types/hashes.h"
#include "log/log.h"
#include "trie/decode.h"
#include "trie/encoding.h"
#include "trie/hasher.h"

namespace quenbar::trie {

namespace {

// a >= b in lexicographic byte order; a prefix sorts first, so {1,2} is not at or after {1,2,3}.
bool AtOrAfter(common::BytesView a, common::BytesView b) { return !std::ranges::lexicographical_compare(a, b); }

// Zero when the child carries no cached hash, which the walk treats as having no hash of its own.
common::Hash HashOf(const NodeRef& n) {
  const common::Hash* h = CachedHash(n.get());
  return h != nullptr ? *h : common::Hash{};
}

}  // namespace

NodeIterator::NodeIterator(NodeRef root, const common::Hash& root_hash, TrieReader reader, common::BytesView start)
    : root_(std::move(root)), root_hash_(root_hash), reader_(std::move(reader)) {
  // An empty trie has nothing to visit, so the iterator starts at the end without touching the
  // reader.
  if (root_hash_ == types::EmptyRootHash) {
    status_ = Status::kEnd;
    return;
  }
  Seek(start);
}

void NodeIterator::SetFailed(quenbar::Error err) {
  status_ = Status::kFailed;
  err_ = std::move(err);
}

// ---- Loading ----

Result<NodeRef> NodeIterator::ResolveHash(const common::Hash& hash, common::BytesView path) const {
  // The resolver is asked first; an empty blob means it does not know the node.
  if (resolver_) {
    common::Bytes blob = resolver_(reader_.Owner(), path, hash);
    if (!blob.empty()) {
      // A resolver blob that does not decode is passed over for the reader.
      if (auto n = DecodeNode(&hash, blob)) return std::move(*n);
    }
  }
  // The reader's blob goes through DecodeStoredNode, and a decode failure there is returned as the
  // error, unlike a bad resolver blob.
  ASSIGN_OR_RETURN(common::Bytes blob, reader_.Node(path, hash));
  return DecodeStoredNode(hash, blob);
}

Result<common::Bytes> NodeIterator::ResolveBlob(const common::Hash& hash, common::BytesView path) const {
  if (resolver_) {
    common::Bytes blob = resolver_(reader_.Owner(), path, hash);
    if (!blob.empty()) return blob;
  }
  return reader_.Node(path, hash);
}

// Only hash nodes are loaded: the decoded node replaces the hash node in the state, and its hash
// becomes the state's hash. Other nodes are left as they are, and the result is absent on success.
std::optional<quenbar::Error> NodeIterator::Resolve(State& st, common::BytesView path) const {
  if (const auto* h = As<HashNode>(st.node)) {
    common::Hash hash = h->hash;
    auto n = ResolveHash(hash, path);
    if (!n) return std::move(n).error();
    st.node = std::move(*n);
    st.hash = hash;
  }
  return std::nullopt;
}

// ---- Stepping ----

std::optional<NodeIterator::Child> NodeIterator::FindChild(const FullNode& n, int first,
                                                           const common::Hash& ancestor) const {
  // Returns the first non-empty slot from first up to 16, with the value slot last. The child's
  // path is the parent's path plus the slot nibble, e.g. path {3} and slot 16 give {3,16}; pathlen
  // keeps the parent's length for Pop.
  for (int slot = first; slot < 17; ++slot) {
    const NodeRef& c = n.children[static_cast<size_t>(slot)];
    if (!c) continue;
    Child out{State{HashOf(c), c, ancestor, -1, path_.size()}, path_, slot};
    out.path.push_back(static_cast<uint8_t>(slot));
    return out;
  }
  return std::nullopt;
}

std::optional<NodeIterator::Child> NodeIterator::NextChild(State& parent, const common::Hash& ancestor) const {
  if (const auto* f = As<FullNode>(parent.node)) {
    auto c = FindChild(*f, parent.index + 1, ancestor);
    // index stores slot - 1 because Push raises it by one only once the step succeeds. A failed
    // load leaves it untouched, so the same slot is tried again.
    if (c) parent.index = c->slot - 1;
    return c;
  }
  // A short node has one child, entered while index is -1. The Push raises index to 0, so the next
  // call finds nothing and the node is popped.
  if (const auto* s = As<ShortNode>(parent.node); s != nullptr && parent.index < 0) {
    if (!s->val) return std::nullopt;
    Child out{State{HashOf(s->val), s->val, ancestor, -1, path_.size()}, path_, 0};
    common::BytesView key = s->Key();
    out.path.insert(out.path.end(), key.begin(), key.end());
    return out;
  }
  return std::nullopt;
}

// The child to descend into on the way to `key`: the first one at or after
// it, or the last one before it. Siblings passed over are not loaded.
std::optional<NodeIterator::Child> NodeIterator::NextChildAt(State& parent, const common::Hash& ancestor,
                                                             common::BytesView key) const {
  const auto* f = As<FullNode>(parent.node);
  if (f == nullptr) return NextChild(parent, ancestor);
  auto c = FindChild(*f, parent.index + 1, ancestor);
  if (!c) return std::nullopt;
  // Moves to the next sibling only while that sibling is still before key. E.g. key {5,2} with
  // children 3, 5 and 9: {3} and {5} are both before key, {9} is not, so slot 5, which may contain
  // key, is entered.
  while (!AtOrAfter(c->path, key)) {
    auto next = FindChild(*f, c->slot + 1, ancestor);
    if (!next || AtOrAfter(next->path, key)) break;
    c = std::move(next);
  }
  parent.index = c->slot - 1;
  return c;
}

NodeIterator::Step NodeIterator::Init() const {
  Step s;
  s.state.node = root_;
  if (root_hash_ != types::EmptyRootHash) s.state.hash = root_hash_;
  s.err = Resolve(s.state, {});
  return s;
}

NodeIterator::Step NodeIterator::Advance(
    const std::function<std::optional<Child>(State&, const common::Hash&)>& next_child) {
  while (!stack_.empty()) {
    State& parent = stack_.back();
    // Children record the nearest hashed ancestor: the parent's own hash, or, when it has none,
    // the parent's recorded ancestor.
    common::Hash ancestor = parent.hash.IsZero() ? parent.parent : parent.hash;
    if (auto c = next_child(parent, ancestor)) {
      Step s;
      s.parent = static_cast<int>(stack_.size()) - 1;
      // The child is resolved before being returned; its error travels in the step rather than
      // ending the loop.
      s.err = Resolve(c->state, c->path);
      s.state = std::move(c->state);
      s.path = std::move(c->path);
      return s;
    }
    // A parent with no more children is popped, which restores path_ to its length, and the search
    // continues one level up.
    Pop();
  }
  Step s;
  s.end = true;
  return s;
}

NodeIterator::Step NodeIterator::Peek(bool descend) {
  // The first step visits the root.
  if (stack_.empty()) return Init();
  // Popping the current node first makes Advance look for its next sibling, so its children are
  // skipped.
  if (!descend) Pop();
  return Advance([this](State& p, const common::Hash& a) { return NextChild(p, a); });
}

NodeIterator::Step NodeIterator::PeekSeek(common::BytesView key) {
  if (stack_.empty()) return Init();
  // When the current path is not a prefix of key, the target is not below this node, so its
  // subtree is left.
  if (!HasPrefix(key, path_)) Pop();
  return Advance([this, key](State& p, const common::Hash& a) { return NextChildAt(p, a, key); });
}

void NodeIterator::Push(State st, int parent, common::Bytes path) {
  path_ = std::move(path);
  stack_.push_back(std::move(st));
  // Raising the parent's index commits the slot that NextChild stored as slot - 1.
  if (parent >= 0) stack_[static_cast<size_t>(parent)].index++;
}

void NodeIterator::Pop() {
  path_.resize(stack_.back().pathlen);
  stack_.pop_back();
}

// Leaves the ancestors of the first node at or after `start` on the stack
// without pushing that node, so that the next Next visits it.
void NodeIterator::Seek(common::BytesView start) {
  // The terminator is dropped so key is a nibble position; e.g. start {0x12} becomes {1,2}, and a
  // value path {1,2,16} is at or after it.
  common::Bytes key = KeybytesToHex(start);
  key.pop_back();  // a position, not a complete key
  for (;;) {
    Step s = PeekSeek(key);
    if (s.end) {
      status_ = Status::kEnd;
      err_.reset();
      return;
    }
    // A load failure keeps the stack as far as it got and saves start, so the next Next restarts
    // the seek from it.
    if (s.err) {
      status_ = Status::kSeek;
      err_ = std::move(s.err);
      seek_key_.assign(start.begin(), start.end());
      return;
    }
    // NextChildAt left the parent's index just before this child, so the following Peek finds the
    // same child again.
    if (AtOrAfter(s.path, key)) {
      status_ = Status::kOk;
      err_.reset();
      return;
    }
    Push(std::move(s.state), s.parent, std::move(s.path));
  }
}

bool NodeIterator::Next(bool descend) {
  if (status_ == Status::kEnd) return false;
  // A failed seek is retried from its saved key; if it does not reach kOk again, Next returns
  // false.
  if (status_ == Status::kSeek) {
    common::Bytes key = std::move(seek_key_);
    Seek(key);
    if (status_ != Status::kOk) return false;
  }
  Step s = Peek(descend);
  if (s.end) {
    status_ = Status::kEnd;
    err_.reset();
    return false;
  }
  if (s.err) {
    // The position is kept: the next call tries the same child again.
    SetFailed(std::move(*s.err));
    return false;
  }
  status_ = Status::kOk;
  err_.reset();
  Push(std::move(s.state), s.parent, std::move(s.path));
  return true;
}

Result<void> NodeIterator::Error() const {
  // The error is reported only in the seek and failed states; at the end it is success.
  if (err_ && (status_ == Status::kSeek || status_ == Status::kFailed)) return Unexpected(*err_);
  return {};
}

// ---- The current node ----

common::Hash NodeIterator::Hash() const { return stack_.empty() ? common::Hash{} : stack_.back().hash; }

common::Hash NodeIterator::Parent() const { return stack_.empty() ? common::Hash{} : stack_.back().parent; }

std::optional<common::Bytes> NodeIterator::NodeBlob() {
  common::Hash h = Hash();
  // A node without its own hash has no stored blob to read.
  if (h.IsZero()) return std::nullopt;
  auto blob = ResolveBlob(h, path_);
  if (!blob) {
    SetFailed(std::move(blob).error());
    return std::nullopt;
  }
  return std::move(*blob);
}

bool NodeIterator::Leaf() const noexcept { return HasTerm(path_); }

common::Bytes NodeIterator::LeafKey() const {
  if (stack_.empty() || As<ValueNode>(stack_.back().node) == nullptr) common::Fatal("not at leaf");
  // path_ ends with the terminator here, which HexToKeybytes drops; e.g. {1,2,16} gives the single
  // byte 0x12.
  return HexToKeybytes(path_);
}

common::BytesView NodeIterator::LeafBlob() const {
  const ValueNode* v = stack_.empty() ? nullptr : As<ValueNode>(stack_.back().node);
  if (v == nullptr) common::Fatal("not at leaf");
  return v->Bytes();
}

std::vector<common::Bytes> NodeIterator::LeafProof() const {
  if (stack_.empty() || As<ValueNode>(stack_.back().node) == nullptr) common::Fatal("not at leaf");
  std::vector<common::Bytes> proof;
  proof.reserve(stack_.size());
  // The last state, the value itself, is left out of the proof.
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    // Nodes below the root without a hash sit inside their parent's encoding.
    ProofNode p = ProofHash(stack_[i].node);
    if (p.hashed || i == 0) proof.push_back(std::move(p.blob));
  }
  return proof;
}

// ---- Key-value iteration ----

bool Iterator::Next() {
  // Descends everywhere and stops only where the path ends with the terminator.
  while (nodeIt_.Next(true)) {
    if (nodeIt_.Leaf()) {
      Key = nodeIt_.LeafKey();
      common::BytesView v = nodeIt_.LeafBlob();
      Value.assign(v.begin(), v.end());
      return true;
    }
  }
  Key.clear();
  Value.clear();
  // At the end or on failure both fields are cleared, and the node iterator's error is copied.
  Err = nodeIt_.Error();
  return false;
}

// ---- Trie ----

Result<NodeIterator> Trie::NodeIterator(common::BytesView start) {
  // A committed trie cannot be walked.
  if (committed_) return Unexpected(ErrCommitted);
  // Hashing first makes every stored node carry its hash before the root is shared with the
  // iterator.
  common::Hash root = Hash();
  return trie::NodeIterator(root_, root, reader_, start);
}

// The error is logged, and the caller sees only an absent iterator.
std::optional<NodeIterator> Trie::MustNodeIterator(common::BytesView start) {
  auto it = NodeIterator(start);
  if (!it) {
    log::Error("Unhandled trie error in Trie.NodeIterator", "err", it.error());
    return std::nullopt;
  }
  return std::move(*it);
}

}  // namespace quenbar::trie
