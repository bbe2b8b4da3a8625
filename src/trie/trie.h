// The Merkle Patricia trie of one owner, opened at a root.
//
// A Trie keeps the nodes it has loaded or changed in memory, loads missing
// ones on demand through a node reader bound to one state root and owner,
// records which stored nodes it read, created and removed, hashes itself and
// commits its changed nodes into a trienode::NodeSet. Once committed it
// refuses reads and writes (ErrCommitted) until Reset.
//
// Copies share their node trees: nodes reachable from more than one trie are
// never changed, and changes build new nodes along the changed path, so a
// Copy costs one reference and a copy of the tracer's created and removed
// sets (the record of nodes read is shared, see tracer.h). A trie is used by
// one thread at a time, Copy included; copies may live on different threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "trie/errors.h"
#include "trie/node.h"
#include "trie/tracer.h"
#include "trie/trienode/node.h"
#include "triedb/database/database.h"

namespace quenbar::ethdb {
class KeyValueWriter;
}  // namespace quenbar::ethdb

namespace quenbar::trie {

class NodeIterator;

// The identity of a trie: the state it belongs to (selects the node
// reader), its owner (zero for the account trie, the hashed address for a
// storage trie) and its own root.
struct ID {
  common::Hash StateRoot;
  common::Hash Owner;
  common::Hash Root;
};

[[nodiscard]] inline ID TrieID(const common::Hash& root) { return ID{root, {}, root}; }
[[nodiscard]] inline ID StateTrieID(const common::Hash& root) { return ID{root, {}, root}; }
[[nodiscard]] inline ID StorageTrieID(const common::Hash& state_root, const common::Hash& owner,
                                      const common::Hash& root) {
  return ID{state_root, owner, root};
}

// The node reader of one trie: owner plus the database's reader for the
// state (absent for an empty state, which answers every lookup with a
// missing-node error).
class TrieReader {
 public:
  TrieReader() = default;
  TrieReader(const common::Hash& owner, std::shared_ptr<database::Reader> reader)
      : owner_(owner), reader_(std::move(reader)) {}

  // The encoding of the node with `hash` at `path`; an empty answer is a
  // missing node.
  [[nodiscard]] Result<common::Bytes> Node(common::BytesView path, const common::Hash& hash) const;
  [[nodiscard]] const common::Hash& Owner() const noexcept { return owner_; }

 private:
  common::Hash owner_;
  std::shared_ptr<database::Reader> reader_;
};

// A reader for the state with `state_root`; the zero and empty roots need
// none. An unavailable state is a missing-node error naming the root.
[[nodiscard]] Result<TrieReader> NewTrieReader(const common::Hash& state_root, const common::Hash& owner,
                                               database::Database* db);

struct CommitResult {
  common::Hash root;
  std::shared_ptr<trienode::NodeSet> nodes;  // null when nothing was changed
};

// The stored encoding of a node found by path, and how many nodes were
// loaded on the way.
struct NodeLookup {
  std::optional<common::Bytes> blob;
  int resolved = 0;
};

class Trie {
 public:
  // Opens the trie; `db` must outlive it. Fails when the state or the root
  // node is not available.
  [[nodiscard]] static Result<Trie> New(const ID& id, database::Database* db);
  // An empty trie over db (opening at the empty root looks nothing up).
  [[nodiscard]] static Trie NewEmpty(database::Database* db);
  // A trie over the given nodes without a node reader (any load fails):
  // the working trie of a proof verification, which owns the nodes.
  [[nodiscard]] static Trie NewFromNodes(NodeRef root);

  Trie(Trie&&) noexcept = default;
  Trie& operator=(Trie&&) noexcept = default;
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // The value stored under key, absent when there is none.
  [[nodiscard]] Result<std::optional<common::Bytes>> Get(common::BytesView key);
  // The stored encoding of the node at a compact (hex-prefix) path.
  [[nodiscard]] Result<NodeLookup> GetNode(common::BytesView compact_path);
  // Stores value under key; an empty value deletes the key.
  [[nodiscard]] Result<void> Update(common::BytesView key, common::BytesView value);
  [[nodiscard]] Result<void> Delete(common::BytesView key);

  // The same, logging a failure at error level instead of returning it.
  [[nodiscard]] std::optional<common::Bytes> MustGet(common::BytesView key);
  [[nodiscard]] NodeLookup MustGetNode(common::BytesView compact_path);
  void MustUpdate(common::BytesView key, common::BytesView value);
  void MustDelete(common::BytesView key);

  // A node iterator (iterator.h) positioned before the first node at or
  // after `start`; it walks the trie as it is now (hashed first).
  [[nodiscard]] Result<trie::NodeIterator> NodeIterator(common::BytesView start);
  // The same, logging a failure at error level and returning nothing.
  [[nodiscard]] std::optional<trie::NodeIterator> MustNodeIterator(common::BytesView start);
  // Writes the Merkle proof of `key` (present or absent) into `proof`: the
  // encoding of every stored node on the key's path under its Keccak-256,
  // the root's always (proof.h). Nodes loaded on the way are not kept.
  [[nodiscard]] Result<void> Prove(common::BytesView key, ethdb::KeyValueWriter& proof);

  // The root hash; caches every computed hash in the tree.
  [[nodiscard]] common::Hash Hash();
  // Hashes the trie and collects every changed node (with deletion markers
  // for removed stored nodes) into a node set; with collect_leaf also the
  // value of every stored leaf. The trie is committed afterwards.
  // collect_leaf is for the account trie: the hash-keyed node database takes
  // the leaves of a set with the zero owner as accounts, to link their
  // storage roots, and its Update fails on any other value ("rlp: expected
  // input list for types::StateAccount"). Other tries commit without it.
  [[nodiscard]] Result<CommitResult> Commit(bool collect_leaf);

  // An independent trie sharing this one's nodes and reader.
  [[nodiscard]] Trie Copy() const;
  // Back to an empty, usable trie with zero owner over the same reader.
  void Reset();

  [[nodiscard]] const common::Hash& Owner() const noexcept { return owner_; }

  // For tests and package code: the tracer and the pending change count.
  [[nodiscard]] const Tracer& GetTracer() const noexcept { return tracer_; }
  [[nodiscard]] int Unhashed() const noexcept { return unhashed_; }
  [[nodiscard]] const NodeRef& Root() const noexcept { return root_; }

 private:
  Trie(const common::Hash& owner, TrieReader reader) : owner_(owner), reader_(std::move(reader)) {}

  struct Change {
    bool dirty;
    NodeRef node;
  };
  struct Found {
    std::optional<common::Bytes> value;
    NodeRef node;
    bool resolved;
  };
  struct FoundNode {
    std::optional<common::Bytes> blob;
    NodeRef node;
    int resolved;
  };

  Result<Found> GetAt(const NodeRef& n, common::BytesView hex, size_t pos);
  Result<FoundNode> GetNodeAt(const NodeRef& n, common::BytesView path, size_t pos);
  Result<Change> Insert(const NodeRef& n, bool exclusive, common::BytesView hex, size_t pos, const NodeRef& value);
  NodeRef InsertAbsent(std::string_view path, common::BytesView key, const NodeRef& value);
  Result<Change> Remove(const NodeRef& n, bool exclusive, common::BytesView hex, size_t pos);
  Result<NodeRef> Resolve(const NodeRef& n, std::string_view path);
  Result<NodeRef> ResolveAndTrack(const common::Hash& hash, std::string_view path);
  Result<void> UpdateHex(common::BytesView hex, common::BytesView value);
  void TraceInsert(std::string_view path) {
    if (tracer_.Tracking()) tracer_.OnInsert(path);
  }
  void TraceDelete(std::string_view path) {
    if (tracer_.Tracking()) tracer_.OnDelete(path);
  }

  NodeRef root_;
  common::Hash owner_;
  bool committed_ = false;
  int unhashed_ = 0;  // Update and Delete calls since the last hash
  TrieReader reader_;
  Tracer tracer_;
};

}  // namespace quenbar::trie
