// Walking a trie node by node, and key by key.
//
// NodeIterator visits every node of a trie depth first, a node before its
// children: branch, extension, leaf, embedded node and value. A branch's
// children come in slot order 0..15 and its own value (slot 16) after them,
// so paths arrive in strictly ascending byte order: values come in ascending
// key order, except that a key comes after the longer keys it begins
// (0x1234 before 0x12). A value's path is its key in nibbles followed by the
// terminator 16.
//
// The iterator holds the trie's root as it was when the iterator was made
// (the trie is hashed first, so every stored node carries its hash) and a
// copy of the trie's node reader; later changes to the trie do not reach
// it. Nodes the trie holds only by hash are loaded through an optional
// resolver first, then through the node reader, and are never linked into
// the trie, so walking a large trie does not grow it.
//
// Failures: a node the reader cannot supply makes Next return false with the
// reader's missing-node error; the position is kept, so once the node is
// available another Next continues where the walk stopped. A stored blob
// that does not decode is reported the same way ("node <hash>: <error>").
// A failure while moving to the start key is retried by the next Next.
// LeafKey, LeafBlob and LeafProof called anywhere but at a value stop the
// process ("not at leaf"). One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "trie/node.h"
#include "trie/trie.h"

namespace quenbar::trie {

// A source of stored node encodings consulted before the node reader; an
// empty answer means it does not know the node.
using NodeResolver =
    std::function<common::Bytes(const common::Hash& owner, common::BytesView path, const common::Hash& hash)>;

class NodeIterator {
 public:
  // The walk over `root` (whose hash is `root_hash`), reading through
  // `reader`, positioned before the first node at or after `start` (key
  // bytes). Use Trie::NodeIterator.
  NodeIterator(NodeRef root, const common::Hash& root_hash, TrieReader reader, common::BytesView start);

  // Moves to the next node; with descend false the current node's children
  // are skipped. False at the end and on failure (see Error).
  bool Next(bool descend);
  // The failure that stopped the walk; success at a normal end.
  [[nodiscard]] Result<void> Error() const;

  // The current node's hash; zero for an embedded node, a value, and
  // before the first Next.
  [[nodiscard]] common::Hash Hash() const;
  // The hash of the nearest ancestor that has one; zero for the root.
  [[nodiscard]] common::Hash Parent() const;
  // The current node's nibble path; changed by the next Next.
  [[nodiscard]] common::BytesView Path() const noexcept { return path_; }
  // The stored encoding of the current node; absent for a node without a
  // hash of its own, and on a read failure (kept as the error until the
  // next step).
  [[nodiscard]] std::optional<common::Bytes> NodeBlob();

  // Whether the current node is a value.
  [[nodiscard]] bool Leaf() const noexcept;
  // The current value's key in key bytes.
  [[nodiscard]] common::Bytes LeafKey() const;
  // The current value; valid while the iterator stays on it.
  [[nodiscard]] common::BytesView LeafBlob() const;
  // The encodings of the stored nodes above the current value, root first:
  // the root always, the others when they have a hash of their own.
  [[nodiscard]] std::vector<common::Bytes> LeafProof() const;

  // Sets or replaces the resolver.
  void AddResolver(NodeResolver resolver) { resolver_ = std::move(resolver); }

 private:
  struct State {
    common::Hash hash;  // zero for a node without its own hash
    NodeRef node;       // a hash node until resolved
    common::Hash parent;
    int index = -1;  // child slot entered last
    size_t pathlen = 0;
  };
  enum class Status : uint8_t { kOk, kEnd, kSeek, kFailed };
  struct Step {
    State state;
    int parent = -1;  // stack position of the parent whose index the push raises
    common::Bytes path;
    std::optional<quenbar::Error> err;  // absent, or a failure; end is `end`
    bool end = false;
  };
  struct Child {
    State state;
    common::Bytes path;
    int slot;
  };

  std::optional<quenbar::Error> Resolve(State& st, common::BytesView path) const;
  Result<NodeRef> ResolveHash(const common::Hash& hash, common::BytesView path) const;
  Result<common::Bytes> ResolveBlob(const common::Hash& hash, common::BytesView path) const;
  std::optional<Child> FindChild(const FullNode& n, int first, const common::Hash& ancestor) const;
  std::optional<Child> NextChild(State& parent, const common::Hash& ancestor) const;
  std::optional<Child> NextChildAt(State& parent, const common::Hash& ancestor, common::BytesView key) const;
  Step Init() const;
  Step Peek(bool descend);
  Step PeekSeek(common::BytesView key);
  Step Advance(const std::function<std::optional<Child>(State&, const common::Hash&)>& next_child);
  void Push(State st, int parent, common::Bytes path);
  void Pop();
  void Seek(common::BytesView start);
  void SetFailed(quenbar::Error err);

  NodeRef root_;
  common::Hash root_hash_;
  TrieReader reader_;
  NodeResolver resolver_;
  std::vector<State> stack_;
  common::Bytes path_;
  Status status_ = Status::kOk;
  std::optional<quenbar::Error> err_;  // with kSeek and kFailed
  common::Bytes seek_key_;             // with kSeek
};

// Stops only at values: Key and Value hold the current entry after Next
// returned true; after it returned false both are empty and Err holds the
// node iterator's Error.
class Iterator {
 public:
  explicit Iterator(NodeIterator it) : nodeIt_(std::move(it)) {}

  bool Next();

  common::Bytes Key;
  common::Bytes Value;
  Result<void> Err;

 private:
  NodeIterator nodeIt_;
};

[[nodiscard]] inline Iterator NewIterator(NodeIterator it) { return Iterator(std::move(it)); }

}  // namespace quenbar::trie
