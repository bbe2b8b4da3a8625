// The in-memory nodes of the Merkle Patricia trie (package-internal).
//
// Kinds:
//   FullNode   a branch: 17 slots; 0..15 chosen by the next key nibble hold
//              nothing, a HashNode or an embedded Full/Short node; slot 16
//              holds the value stored at the branch's own path.
//   ShortNode  an extension (nibble key without terminator over a HashNode or
//              FullNode) or a leaf (key ending with 16 over a ValueNode).
//   HashNode   the 32-byte hash of a node stored on its own.
//   ValueNode  a stored value.
//
// Ownership: nodes are reference counted (NodeRef, an intrusive pointer with
// an atomic count) and shared between a trie, its copies and hashing
// results. A node that can be reached by more than one reference is never
// changed. A node whose every reference on the path from a trie's root is
// the only one (the trie owns it exclusively) may be changed in place: no
// other trie or thread can observe it. The trie and the hasher use that to
// avoid copying the path on every change.
//
// Stored encoding: the grammar of node_format.h, written from the tree. A
// node is referred to by hash exactly when it has one in its flags, which
// the hasher sets for every encoding of 32 bytes or more (and for the root).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"

namespace quenbar::trie {

enum class NodeKind : uint8_t { kFull, kShort, kHash, kValue };

// Cached hash and dirty mark of a full or short node.
struct NodeFlag {
  common::Hash hash;      // meaningful when has_hash
  bool has_hash = false;  // absent while unhashed and for embedded nodes
  bool dirty = false;     // created or changed since loaded or committed
};

// Flags of a node created by a change: no hash, dirty.
[[nodiscard]] inline NodeFlag FreshFlag() noexcept { return NodeFlag{{}, false, true}; }

class NodeRef;

// The first 8 bytes of every node: reference count, kind and, for full and
// short nodes, the cache state. Keeping the state here means a change that
// walks down a path touches each node's first cache line and the line of the
// child it follows, not the line holding the hash.
class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  [[nodiscard]] NodeKind Kind() const noexcept { return kind_; }

 private:
  friend class NodeRef;
  mutable std::atomic<uint32_t> refs_{0};
  NodeKind kind_;

 public:
  bool has_hash = false;  // full and short nodes: the hash member is valid
  bool dirty = false;     // full and short nodes: changed since loaded or committed

  // Fresh flags: no hash, dirty.
  void MarkChanged() noexcept {
    has_hash = false;
    dirty = true;
  }

 protected:
  Node(NodeKind kind, const NodeFlag& f) noexcept : kind_(kind), has_hash(f.has_hash), dirty(f.dirty) {}
  explicit Node(NodeKind kind) noexcept : kind_(kind) {}
  ~Node() = default;
};

// Intrusive shared reference to a node; null for an absent node.
class NodeRef {
 public:
  NodeRef() noexcept = default;
  NodeRef(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // Takes the first reference to a newly made node.
  [[nodiscard]] static NodeRef Adopt(Node* n) noexcept {
    n->refs_.store(1, std::memory_order_relaxed);
    return NodeRef(n);
  }
  NodeRef(const NodeRef& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  NodeRef(NodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  NodeRef& operator=(NodeRef o) noexcept {  // by value: self-assignment safe
    std::swap(p_, o.p_);
    return *this;
  }
  ~NodeRef() {
    if (p_ != nullptr && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy(p_);
  }

  [[nodiscard]] Node* get() const noexcept { return p_; }
  [[nodiscard]] Node* operator->() const noexcept { return p_; }
  [[nodiscard]] explicit operator bool() const noexcept { return p_ != nullptr; }
  [[nodiscard]] NodeKind Kind() const noexcept { return p_->Kind(); }
  // True when this is the only reference to the node.
  [[nodiscard]] bool Unique() const noexcept {
    return p_ != nullptr && p_->refs_.load(std::memory_order_acquire) == 1;
  }
  friend bool operator==(const NodeRef& a, const NodeRef& b) noexcept { return a.p_ == b.p_; }

 private:
  explicit NodeRef(Node* n) noexcept : p_(n) {}
  static void Destroy(Node* n) noexcept;

  Node* p_ = nullptr;
};

class FullNode final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kFull;
  explicit FullNode(const NodeFlag& f) noexcept : Node(kKind, f), hash(f.hash) {}
  ~FullNode() = default;

  std::array<NodeRef, 17> children;
  common::Hash hash;  // valid when has_hash
};

class ShortNode final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kShort;
  ~ShortNode() = default;

  // The key in nibble form; fixed for the node's life.
  [[nodiscard]] common::BytesView Key() const noexcept {
    return {reinterpret_cast<const uint8_t*>(this + 1), key_len_};
  }

  NodeRef val;

 private:
  uint32_t key_len_;

 public:
  common::Hash hash;  // valid when has_hash

 private:
  friend NodeRef NewShort(common::BytesView, common::BytesView, NodeRef, const NodeFlag&);
  ShortNode(uint32_t key_len, NodeRef v, const NodeFlag& f) noexcept
      : Node(kKind, f), val(std::move(v)), key_len_(key_len), hash(f.hash) {}
  // The key bytes follow the object.
};

class HashNode final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kHash;
  explicit HashNode(const common::Hash& h) noexcept : Node(kKind), hash(h) {}
  ~HashNode() = default;
  common::Hash hash;
};

class ValueNode final : public Node {
 public:
  static constexpr NodeKind kKind = NodeKind::kValue;
  ~ValueNode() = default;
  [[nodiscard]] common::BytesView Bytes() const noexcept {
    return {reinterpret_cast<const uint8_t*>(this + 1), len_};
  }

 private:
  friend NodeRef NewValue(common::BytesView);
  explicit ValueNode(uint32_t len) noexcept : Node(kKind), len_(len) {}
  uint32_t len_;
  // The value bytes follow the object.
};

// The node as T, or nullptr when it is of another kind (or absent).
template <class T>
[[nodiscard]] T* As(const NodeRef& r) noexcept {
  return r && r.Kind() == T::kKind ? static_cast<T*>(r.get()) : nullptr;
}
template <class T>
[[nodiscard]] const T* As(const Node* n) noexcept {
  return n != nullptr && n->Kind() == T::kKind ? static_cast<const T*>(n) : nullptr;
}

[[nodiscard]] NodeRef NewFull(const NodeFlag& flags);
// A shallow copy: children shared, flags copied.
[[nodiscard]] NodeRef CopyFull(const FullNode& n);
// A short node whose key is `key` followed by `key2`.
[[nodiscard]] NodeRef NewShort(common::BytesView key, common::BytesView key2, NodeRef val, const NodeFlag& flags);
[[nodiscard]] inline NodeRef NewShort(common::BytesView key, NodeRef val, const NodeFlag& flags) {
  return NewShort(key, {}, std::move(val), flags);
}
[[nodiscard]] NodeRef NewHash(const common::Hash& hash);
[[nodiscard]] NodeRef NewValue(common::BytesView value);

// True for a full or short node (the kinds with a cache state).
[[nodiscard]] inline bool Cacheable(const Node* n) noexcept {
  return n->Kind() == NodeKind::kFull || n->Kind() == NodeKind::kShort;
}
// The cached hash of a full or short node, nullptr when it has none; hash
// and value nodes have none.
[[nodiscard]] inline const common::Hash* CachedHash(const Node* n) noexcept {
  if (!n->has_hash) return nullptr;
  switch (n->Kind()) {
    case NodeKind::kFull:
      return &static_cast<const FullNode*>(n)->hash;
    case NodeKind::kShort:
      return &static_cast<const ShortNode*>(n)->hash;
    default:
      return nullptr;
  }
}
// Stores the hash of a full or short node.
inline void SetHash(Node* n, const common::Hash& h) noexcept {
  if (n->Kind() == NodeKind::kFull) {
    static_cast<FullNode*>(n)->hash = h;
  } else {
    static_cast<ShortNode*>(n)->hash = h;
  }
  n->has_hash = true;
}
// The cache state of a full or short node as a value.
[[nodiscard]] inline NodeFlag FlagOf(const Node* n) noexcept {
  const common::Hash* h = CachedHash(n);
  return NodeFlag{h != nullptr ? *h : common::Hash{}, h != nullptr, n->dirty};
}

// Encoding (node_format.h). Children of a node are written by hash when
// they have one, else inline; keys are written in compact form.
[[nodiscard]] size_t EncodedSize(const Node& n) noexcept;
// Writes EncodedSize(n) bytes; returns the end.
uint8_t* WriteEncoding(const Node& n, uint8_t* out) noexcept;
// The encoding, written into `buf` (grown as needed, capacity kept); the
// view points into buf.
[[nodiscard]] common::BytesView EncodeInto(const Node& n, std::vector<uint8_t>& buf);
[[nodiscard]] common::Bytes NodeToBytes(const Node& n);

// Debug text of a node (absent prints as "<nil> ").
[[nodiscard]] std::string NodeString(const Node* n, const std::string& indent = "");

// Type name of a node kind for broken-invariant messages ("trie.fullNode").
[[nodiscard]] const char* KindName(const Node* n) noexcept;

}  // namespace quenbar::trie
