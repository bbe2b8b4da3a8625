// The result of committing tries: the changed nodes of one trie keyed by
// path (NodeSet) and the sets of many tries of one state transition keyed by
// owner (MergedNodeSet).
//
// A path names a node's position in its trie; the Merkle Patricia trie uses
// the nibble path from the root (one byte per nibble, the root's path empty).
// Sets treat paths as opaque byte strings ordered bytewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/platform/memory.h"
#include "common/types.h"

namespace quenbar::trienode {

// The allocator of the compact record lists. A list of a million records
// (tens of megabytes) sits on huge pages of its own, so that a consumer
// reading it front to back can give back each page it has read past
// while it builds its own copy of the records; smaller lists
// come from the general allocator.
template <class T>
struct RecordAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  RecordAllocator() noexcept = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  [[nodiscard]] static bool OnHugePages(size_t n) noexcept { return n * sizeof(T) >= platform::kHugePage; }
  [[nodiscard]] T* allocate(size_t n) {
    if (!OnHugePages(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
    for (;;) {
      if (platform::HugeBlock b = platform::AllocateHuge(n * sizeof(T)); b.data != nullptr) {
        return static_cast<T*>(b.data);
      }
      platform::AllocationFailed();
    }
  }
  void deallocate(T* p, size_t n) noexcept {
    if (OnHugePages(n)) {
      std::free(p);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  friend bool operator==(const RecordAllocator&, const RecordAllocator<U>&) noexcept {
    return true;
  }
};
template <class T>
using RecordList = std::vector<T, RecordAllocator<T>>;

// One stored trie node: its encoding and the Keccak-256 of it. An empty blob
// marks a deleted node; a deletion marker carries the zero hash.
struct Node {
  common::Hash Hash;
  common::Bytes Blob;

  // Blob length plus the 32 hash bytes: the memory the node accounts for.
  [[nodiscard]] size_t Size() const noexcept { return Blob.size() + common::HashLength; }
  [[nodiscard]] bool IsDeleted() const noexcept { return Blob.empty(); }
};

// A node record holding `blob` (moved in, not copied).
[[nodiscard]] inline Node New(const common::Hash& hash, common::Bytes blob) {
  return Node{hash, std::move(blob)};
}
// A deletion marker: zero hash, empty blob.
[[nodiscard]] inline Node NewDeleted() { return Node{}; }

// A leaf value collected during commit, with the hash of the stored node
// that holds it.
struct Leaf {
  common::Bytes Blob;
  common::Hash Parent;
};

// Path to node record.
using NodeMap = std::unordered_map<std::string, Node>;

// The node records of one set: a NodeMap, and before that, for the records
// a commit writes (a million for the account trie of a genesis), a compact
// list whose paths and encodings sit in a few large blocks. A map entry and
// an encoding allocation per node cost about twice the memory of the node
// itself and most of a commit's time; a consumer that walks the records in
// order (the hash-keyed database) reads the compact list as it is.
//
// Every map operation called on the records turns the compact list into map
// entries first (later records replacing earlier ones at equal paths), so
// what a user of the map sees is the same either way. The blocks stay with
// the records until they go (compact leaves may point into them). Passing the records
// as a plain NodeMap reference skips that step: a holder of the set calls
// NodeSet::Settled first.
class NodeRecords : public NodeMap {
 public:
  NodeRecords() = default;
  NodeRecords(const NodeRecords& o);
  NodeRecords(NodeRecords&&) noexcept = default;
  NodeRecords& operator=(const NodeRecords& o);
  NodeRecords& operator=(NodeRecords&&) noexcept = default;
  ~NodeRecords();

  // The map's operations, on the settled records.
  [[nodiscard]] size_type size() const { return Settled().size(); }
  [[nodiscard]] bool empty() const { return Settled().empty(); }
  iterator begin() { return Settled().begin(); }
  iterator end() { return Settled().end(); }
  const_iterator begin() const { return Settled().begin(); }
  const_iterator end() const { return Settled().end(); }
  const_iterator cbegin() const { return Settled().cbegin(); }
  const_iterator cend() const { return Settled().cend(); }
  template <class K>
  iterator find(const K& k) {
    return Settled().find(k);
  }
  template <class K>
  const_iterator find(const K& k) const {
    return Settled().find(k);
  }
  template <class K>
  [[nodiscard]] bool contains(const K& k) const {
    return Settled().contains(k);
  }
  template <class K>
  [[nodiscard]] size_type count(const K& k) const {
    return Settled().count(k);
  }
  Node& at(const std::string& k) { return Settled().at(k); }
  const Node& at(const std::string& k) const { return Settled().at(k); }
  Node& operator[](const std::string& k) { return Settled()[k]; }
  Node& operator[](std::string&& k) { return Settled()[std::move(k)]; }
  template <class... A>
  auto insert(A&&... a) {
    return Settled().insert(std::forward<A>(a)...);
  }
  template <class... A>
  auto emplace(A&&... a) {
    return Settled().emplace(std::forward<A>(a)...);
  }
  template <class... A>
  auto insert_or_assign(A&&... a) {
    return Settled().insert_or_assign(std::forward<A>(a)...);
  }
  template <class... A>
  auto try_emplace(A&&... a) {
    return Settled().try_emplace(std::forward<A>(a)...);
  }
  template <class A>
  auto erase(A&& a) {
    return Settled().erase(std::forward<A>(a));
  }
  void clear() noexcept;

  // The map holding every record, compact ones moved in first.
  NodeMap& Settled() const;

  // One compact record: its path and, right after it, its encoding, in one
  // of the blocks.
  struct Compact {
    uint64_t prefix;  // the first eight path bytes, big-endian: decides most comparisons
    uint32_t block;
    uint32_t offset;
    uint32_t pathLen;
    uint32_t blobLen;  // 0 for a deletion marker
    common::Hash hash;
  };
  // The blocks holding compact paths and encodings, released together.
  class Blocks {
   public:
    Blocks() = default;
    Blocks(Blocks&& o) noexcept : blocks_(std::exchange(o.blocks_, {})), used_(std::exchange(o.used_, 0)) {}
    Blocks& operator=(Blocks&& o) noexcept;
    ~Blocks();
    // `n` bytes that stay where they are until the blocks are released, and
    // where they are: (block, offset).
    std::pair<uint32_t, uint32_t> Take(size_t n);
    // The size of the next block, when it is the first, from an estimate
    // of the bytes to come.
    void Expect(size_t bytes) noexcept { expect_ = bytes; }
    [[nodiscard]] uint8_t* At(uint32_t block, uint32_t offset) const noexcept { return blocks_[block].first + offset; }
    // The blocks themselves, each a new[] array with its size; these blocks
    // are left empty.
    std::vector<std::pair<uint8_t*, size_t>> Release() noexcept;

   private:
    std::vector<std::pair<uint8_t*, size_t>> blocks_;
    size_t used_ = 0;  // of the last block
    size_t expect_ = 0;
  };
  [[nodiscard]] std::string_view PathOf(const Compact& c) const noexcept {
    return {reinterpret_cast<const char*>(blocks_.At(c.block, c.offset)), c.pathLen};
  }
  [[nodiscard]] common::BytesView BlobOf(const Compact& c) const noexcept {
    return {blocks_.At(c.block, c.offset + c.pathLen), c.blobLen};
  }

 private:
  friend class NodeSet;
  mutable RecordList<Compact> compact_;
  Blocks blocks_;
};

// The leaves of one set: a vector of Leaf records, and before that, for the
// leaves a commit collects, a compact list whose values are views into the
// encodings of the set's compact records (a leaf's value ends its node's
// encoding), so collecting a million account leaves copies nothing. As with
// NodeRecords, every vector operation called on the leaves turns the
// compact list into Leaf records first, in order.
class LeafRecords : public std::vector<Leaf> {
 public:
  LeafRecords() = default;
  LeafRecords(const LeafRecords& o) : std::vector<Leaf>(o.Settled()) {}
  LeafRecords(LeafRecords&&) noexcept = default;
  LeafRecords& operator=(const LeafRecords& o);
  LeafRecords& operator=(LeafRecords&&) noexcept = default;
  ~LeafRecords() = default;

  // The vector's operations, on the settled leaves.
  [[nodiscard]] size_type size() const { return Settled().size(); }
  [[nodiscard]] bool empty() const { return Settled().empty(); }
  iterator begin() { return Settled().begin(); }
  iterator end() { return Settled().end(); }
  const_iterator begin() const { return Settled().begin(); }
  const_iterator end() const { return Settled().end(); }
  Leaf& operator[](size_type i) { return Settled()[i]; }
  const Leaf& operator[](size_type i) const { return Settled()[i]; }
  Leaf& at(size_type i) { return Settled().at(i); }
  const Leaf& at(size_type i) const { return Settled().at(i); }
  Leaf& front() { return Settled().front(); }
  const Leaf& front() const { return Settled().front(); }
  Leaf& back() { return Settled().back(); }
  const Leaf& back() const { return Settled().back(); }
  template <class... A>
  void push_back(A&&... a) {
    Settled().push_back(std::forward<A>(a)...);
  }
  template <class... A>
  Leaf& emplace_back(A&&... a) {
    return Settled().emplace_back(std::forward<A>(a)...);
  }
  void clear() noexcept {
    std::vector<Leaf>::clear();
    compact_.clear();
  }

  // The vector holding every leaf, compact ones appended first.
  std::vector<Leaf>& Settled() const;

  // A compact leaf: its value, in a block of the set's node records.
  struct Compact {
    const uint8_t* value;
    size_t len;
    common::Hash parent;
  };

 private:
  friend class NodeSet;
  mutable RecordList<Compact> compact_;
};

// The changed and deleted nodes of one trie.
class NodeSet {
 public:
  explicit NodeSet(const common::Hash& owner) : Owner(owner) {}

  common::Hash Owner;         // zero for the account trie, the hashed address for a storage trie
  LeafRecords Leaves;         // in the order added; empty unless leaves were collected
  NodeRecords Nodes;

  // Counts the node (a deletion or an update) and stores it under `path`,
  // replacing any earlier record there. A replaced record stays counted;
  // only Merge corrects the counters.
  void AddNode(std::string path, Node node);
  void AddLeaf(const common::Hash& parent, common::Bytes blob);
  // AddNode for a record kept compact until the map is used: returns the
  // `size` bytes where the caller writes the encoding at once. Size 0 (with
  // the zero hash) adds a deletion marker.
  uint8_t* AddEncoded(std::string_view path, const common::Hash& hash, size_t size);
  // AddLeaf for a value that lies in an encoding added with AddEncoded
  // (where a leaf node's encoding ends with its value): the leaf refers to
  // those bytes rather than copying them.
  void AddLeafInPlace(const common::Hash& parent, common::BytesView value);
  // The number of leaves, without settling them.
  [[nodiscard]] size_t LeafCount() const noexcept {
    return Leaves.std::vector<Leaf>::size() + Leaves.compact_.size();
  }
  // Reverses the order of the leaves from the `from`-th on, which were all
  // added in place (by a walk that meets them last key first).
  void ReverseLeavesFrom(size_t from);
  // Room for `nodes` more records added with AddEncoded, of about `bytes`
  // path and encoding bytes in all, and `leaves` more added in place.
  void ReserveEncoded(size_t nodes, size_t bytes, size_t leaves);
  // The number of records held, without settling them (a record replaced at
  // an equal path may still be counted twice).
  [[nodiscard]] size_t NodeCount() const noexcept { return Nodes.NodeMap::size() + Nodes.compact_.size(); }

  // Adds the nodes of the same owner, replacing records at equal paths and
  // taking back their counts. Leaves are not touched. Fails, changing
  // nothing, when `owner` is not this set's owner.
  Result<void> Merge(const common::Hash& owner, const NodeMap& nodes);
  // The same for another set's records, compact ones included.
  Result<void> Merge(const common::Hash& owner, const NodeRecords& nodes) {
    return Merge(owner, nodes.Settled());
  }

  // Calls `fn` for every node in descending path order: every node before
  // the node at any prefix of its path, so children before parents and the
  // root last.
  void ForEachWithOrder(const std::function<void(const std::string& path, const Node& node)>& fn) const;
  // ForEachWithOrder for a consumer that keeps the nodes: `fn` may move
  // each node away, and the set holds no node records afterwards (its
  // counters and leaves stay).
  void TakeWithOrder(const std::function<void(const std::string& path, Node&& node)>& fn);

  // The records of ForEachWithOrder as views into the set, for a consumer
  // that copies what it keeps: compact records are read where they are.
  void ForEachViewWithOrder(
      const std::function<void(std::string_view path, const common::Hash& hash, common::BytesView blob)>& fn) const;

  // Calls `fn` for every leaf in order, compact ones read where they are.
  void ForEachLeafView(const std::function<void(const common::Hash& parent, common::BytesView value)>& fn) const;

  // A record's block among those handed over by TakeViewsWithOrder, or this
  // when the record is in none of them (its bytes must be copied).
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  // ForEachViewWithOrder and then ForEachLeafView for a consumer that keeps
  // the encodings. First `keep` is handed the blocks holding the compact
  // records (each a new[] array with its size, the consumer's to delete[];
  // none when the records are in the map), then `fn` sees every record with
  // the index of its block in that list, or kNoBlock, then `leaf` sees
  // every leaf; the views stay valid while the consumer keeps the blocks.
  // The set holds no node records and no leaves afterwards (its counters
  // stay).
  void TakeViewsWithOrder(
      const std::function<void(std::vector<std::pair<uint8_t*, size_t>>&& blocks)>& keep,
      const std::function<void(std::string_view path, const common::Hash& hash, common::BytesView blob,
                               uint32_t block)>& fn,
      const std::function<void(const common::Hash& parent, common::BytesView value)>& leaf);

  // (updated nodes, deletion markers) added.
  [[nodiscard]] std::pair<int, int> Size() const noexcept { return {updates_, deletes_}; }
  // The hash of every record, deletion markers' zero hashes included.
  [[nodiscard]] std::vector<common::Hash> Hashes() const;
  // A diagnostic listing of the set.
  [[nodiscard]] std::string Summary() const;

 private:
  int updates_ = 0;
  int deletes_ = 0;
};

[[nodiscard]] inline std::shared_ptr<NodeSet> NewNodeSet(const common::Hash& owner) {
  return std::make_shared<NodeSet>(owner);
}

// The node sets of many tries keyed by owner; holds the sets themselves.
class MergedNodeSet {
 public:
  std::unordered_map<common::Hash, std::shared_ptr<NodeSet>> Sets;

  // Stores `set` under its owner; when the owner already has a set, merges
  // the nodes into that one instead (its own leaves stay, the incoming
  // leaves and counters are not carried over).
  Result<void> Merge(std::shared_ptr<NodeSet> set);

  // Owner to that owner's node map. The maps are shared with the sets, not
  // copied, and keep their sets alive.
  [[nodiscard]] std::unordered_map<common::Hash, std::shared_ptr<NodeMap>> Flatten() const;
};

[[nodiscard]] inline MergedNodeSet NewMergedNodeSet() { return MergedNodeSet{}; }
// A merged set holding the one given set.
[[nodiscard]] MergedNodeSet NewWithNodeSet(std::shared_ptr<NodeSet> set);

}  // namespace quenbar::trienode
