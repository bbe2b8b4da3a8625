// The stack trie: the root hash of key-value pairs that arrive in strictly
// ascending key order, computed without holding the whole trie. Once a key
// has moved past a subtree nothing can change it any more, so it is hashed at
// once and its nodes go back to the trie's pool; only the path from the root
// to the newest key stays in memory. The root equals that of an ordinary trie
// holding the same pairs.
//
// Every node that gets stored on its own (encoding of 32 bytes or more, and
// always the root) can be reported to a callback: children before their
// parent, smaller keys before larger ones, the root last. Without one, a
// completed node's hash is not made until its parent is encoded, and then
// together with its siblings' in one batch (crypto::Keccak256Many).
//
// Contract: keys are strictly ascending and no key begins with an earlier key
// (Update refuses anything else: range proofs feed keys from other parties);
// after Hash nothing is inserted before Reset, which stops the process when
// broken. One thread at a time; separate stack tries may run on separate
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/function_ref.h"
#include "common/types.h"
#include "core/types/hashes.h"
#include "crypto/keccak.h"

namespace quenbar::trie {

inline constexpr ErrorKind ErrStackTrieEmptyValue{"trying to insert empty (deletion)"};
inline constexpr ErrorKind ErrStackTrieKeyOrder{"non-ascending key order"};
inline constexpr ErrorKind ErrStackTrieKeyPrefix{"Trying to insert into existing key"};

// (nibble path from the root, hash, encoding). Path and encoding are the
// trie's own buffers, valid only during the call.
using OnTrieNode = std::function<void(common::BytesView path, const common::Hash& hash, common::BytesView blob)>;

// A key and its value.
using KeyValue = std::pair<common::BytesView, common::BytesView>;

class StackTrie final : public types::TrieHasher {
 public:
  explicit StackTrie(OnTrieNode onTrieNode = nullptr);
  ~StackTrie() override;
  StackTrie(const StackTrie&) = delete;
  StackTrie& operator=(const StackTrie&) = delete;

  // Refuses an empty value, a key not greater than the previous one and a
  // key that begins with the previous one; a refused call changes nothing.
  // The value is copied.
  Result<void> Update(common::BytesView key, common::BytesView value) override;
  // Hashes what is still unhashed; a second call returns the same hash.
  common::Hash Hash() override;
  // Empty again for a new sequence; the callback stays.
  void Reset() override;

 private:
  struct Node;
  using NodePtr = std::unique_ptr<Node>;

  friend Result<common::Hash> HashSorted(size_t, common::FunctionRef<KeyValue(size_t)>, size_t);
  friend Result<common::Hash> HashSortedIn(StackTrie&, size_t, common::FunctionRef<KeyValue(size_t)>);
  friend Result<common::BytesView> HashSortedBelow(StackTrie&, size_t, size_t,
                                                   common::FunctionRef<KeyValue(size_t)>,
                                                   common::FunctionRef<void(size_t, size_t)>);
  friend Result<common::BytesView> HashSortedTop(StackTrie&, size_t, common::FunctionRef<KeyValue(size_t)>);
  friend Result<void> HashSortedTops(StackTrie&, std::span<const size_t>, common::FunctionRef<KeyValue(size_t)>,
                                     common::FunctionRef<void(size_t, common::BytesView)>);
  friend class LeafFeed;

  // A stack trie of the subtree under one first nibble: its keys keep that
  // nibble, and its top is embedded in the parent when short.
  struct Subtree {};
  StackTrie(Subtree, uint8_t nibble);
  // Hashes what is still unhashed and returns the top as its parent refers
  // to it: the 32-byte hash, or for a short subtree top its encoding.
  common::BytesView HashRef();

  NodePtr NewNode();
  NodePtr NewLeaf(common::BytesView key, common::BytesView value);
  NodePtr NewExt(common::BytesView key, NodePtr child);
  void Release(NodePtr n);

  void Insert(Node& n, common::BytesView key, common::BytesView value, size_t depth);
  // Hashes a completed subtree whose path is last_[0, depth) followed by `tail`.
  void HashAt(Node& n, size_t depth, common::BytesView tail);
  // Hashes n, whose path is path_[0, plen).
  void HashNode(Node& n, size_t plen);
  // Keeps n's reference (its encoding `enc` or hash) and reports a hashed
  // node; below the top and without a callback the hash waits (see
  // FlushDeferred).
  void SealNode(Node& n, size_t plen, common::BytesView enc);
  // Hashes the nodes whose hashes were deferred, in one batch: all that
  // wait anywhere, once a node to encode has a child among them.
  void FlushDeferred();
  [[nodiscard]] static bool Waits(const Node& n) noexcept;

  // The branches and extensions above leaves made ahead (LeafFeed).
  class RefStack;
  // Starts taking leaf references: the nibbles every key shares are the
  // subtree's and the skipped ones. With `keepRoot`, the root node's
  // encoding is kept unhashed (HashSortedTop).
  void StartRefs(bool keepRoot = false);

  NodePtr root_;
  std::unique_ptr<RefStack> refs_;
  std::vector<uint8_t> last_;  // nibbles of the last key; empty before the first
  std::vector<uint8_t> path_;  // path of the node being hashed
  std::vector<uint8_t> enc_;   // encoding scratch
  std::vector<NodePtr> pool_;
  crypto::KeccakState sha_;
  OnTrieNode onTrieNode_;
  std::optional<uint8_t> subtree_;  // the first nibble of every key of a subtree trie
  size_t skip_ = 0;                 // nibbles every key shares, left out of its nodes (HashSortedBelow)
  // Fed leaf references made ahead (LeafFeed), which refs_ takes.
  bool leafRefs_ = false;
  // Sealed nodes whose hashes are still to be made, and their encodings.
  struct Deferred {
    Node* node;
    size_t offset, size;  // in deferredEnc_
  };
  std::vector<Deferred> deferred_;
  std::vector<uint8_t> deferredEnc_;
  std::vector<common::BytesView> deferredIn_;
  std::vector<common::Hash> deferredHashes_;
};

// A fresh stack trie with the callback (or none).
[[nodiscard]] std::unique_ptr<StackTrie> NewStackTrie(OnTrieNode onTrieNode = nullptr);

// The root hash of the n pairs at(0) … at(n-1), which follow the stack trie's
// key contract: the hash a stack trie fed with them returns, and the same
// errors. From `parallelFrom` pairs on, and when the keys start with more
// than one nibble, the subtrees under the root's slots are hashed side by
// side on the pool's workers; `at` must then be safe to call from several
// threads. Knowing every key up front, it also knows each leaf's depth
// (one below the longer of the nibble prefixes a key shares with its two
// neighbours), so the leaf nodes are encoded and hashed in batches
// (crypto::Keccak256Many) before the stack trie closes the branches.
[[nodiscard]] Result<common::Hash> HashSorted(size_t n, common::FunctionRef<KeyValue(size_t)> at,
                                              size_t parallelFrom = 4096);

// HashSorted without the workers, in a caller-kept stack trie that is reset
// first (so one serves many small tries on a thread: the storage roots of
// many accounts). Afterwards, whatever it returned, `st` takes nothing but
// Reset: it holds the hashed root, or a refused sequence fed as leaf
// references.
[[nodiscard]] Result<common::Hash> HashSortedIn(StackTrie& st, size_t n, common::FunctionRef<KeyValue(size_t)> at);

// HashSortedIn without its last hash: the encoding of the root node, for a
// caller that hashes many roots in one batch. Needs n >= 1; the view is
// valid until `st` is reset.
[[nodiscard]] Result<common::BytesView> HashSortedTop(StackTrie& st, size_t n,
                                                      common::FunctionRef<KeyValue(size_t)> at);

// HashSortedTop of many small tries at once, whose leaves are hashed
// together in batches: a storage trie of a few slots alone would fill the
// lanes of a batch only partly. Trie t holds pairs ends[t-1] … ends[t]-1
// (from 0 for t = 0), at least one; top(t, encoding) is called with each
// trie's root node, in order, the view valid until the next call. Errors
// as HashSortedTop's for the first trie that has one (the tries before it
// are reported).
[[nodiscard]] Result<void> HashSortedTops(StackTrie& st, std::span<const size_t> ends,
                                          common::FunctionRef<KeyValue(size_t)> at,
                                          common::FunctionRef<void(size_t, common::BytesView)> top);

// The reference of the node at depth `skip` that holds the n pairs, whose
// keys share their first `skip` nibbles (unchecked): its encoding when
// under 32 bytes below the root (`skip` > 0), otherwise its hash. A part of a trie
// hashed apart, which the caller puts under the nodes above it. Needs n >= 1;
// keys, contract and errors as HashSortedIn, in `st`; the view is valid
// until `st` is reset. The pairs are taken in slices of kBelowSlice:
// `prepare(lo, hi)` is called before each, and from then on only the
// values of pairs lo … hi-1 are read (of others only keys), so a caller can
// make values a slice at a time.
inline constexpr size_t kBelowSlice = 4096;
[[nodiscard]] Result<common::BytesView> HashSortedBelow(
    StackTrie& st, size_t skip, size_t n, common::FunctionRef<KeyValue(size_t)> at,
    common::FunctionRef<void(size_t lo, size_t hi)> prepare = [](size_t, size_t) {});

}  // namespace quenbar::trie
