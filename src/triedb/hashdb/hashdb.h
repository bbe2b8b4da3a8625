// The hash-keyed trie node database: every node is stored under its own
// 32-byte Keccak-256 hash, with no path or owner in the key, so identical
// nodes of different tries share one entry.
//
// Freshly committed nodes wait in a dirty cache in memory. Each entry counts
// the live references to it (from dirty parent nodes, from account leaves
// whose storage root it is, and from outside through the meta root, the
// zero hash), and all entries form a flush list in insertion order. Nodes
// reach the store either when a root is committed (Commit: every node
// reachable from it, children before parents) or when the cache is capped
// (Cap: oldest first); Dereference drops a root and every node only it kept
// alive, writing nothing. Nodes read back from the store may be kept in a
// clean cache with a fixed byte budget.
//
// Locking: one read-write lock guards the dirty side. Commit and Cap hold it
// while they write batches into the store, so the order is this database
// first, then the store; the clean cache locks itself. Every node handed out
// is a copy, never a view into the cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "trie/alloc.h"
#include "triedb/database/database.h"

namespace quenbar::bytecache {
class Cache;
}
namespace quenbar::ethdb {
class Batch;
class Database;
}  // namespace quenbar::ethdb
namespace quenbar::trienode {
class MergedNodeSet;
}
namespace quenbar::triestate {
class Set;
}

namespace quenbar::hashdb {

// A node that is neither cached nor stored (or the zero hash).
inline constexpr ErrorKind ErrNotFound{"not found"};

struct Config {
  // Byte budget of the clean cache; 0 or less: no clean cache.
  int64_t CleanCacheSize = 0;
};

inline constexpr Config Defaults{};

// Names the children of an encoded node that are referenced by hash; the
// Merkle trie's resolver (trie::MerkleResolver) implements it.
class ChildResolver {
 public:
  virtual ~ChildResolver() = default;
  virtual void ForEach(common::BytesView node, const std::function<void(const common::Hash&)>& onChild) const = 0;
};

class Database {
 public:
  // `diskdb` must outlive the database; an absent config means Defaults.
  Database(ethdb::Database& diskdb, const Config* config, std::shared_ptr<const ChildResolver> resolver);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A reader of the state with this root; fails with
  // "state 0x<root> is not available, <why>" when the root node is unknown.
  [[nodiscard]] Result<std::shared_ptr<database::Reader>> Reader(const common::Hash& root);

  // Inserts the nodes of every set, storage tries before the account trie
  // and children before parents, and links every account leaf to its
  // storage root. Deletion markers are skipped: hash-keyed nodes are never
  // deleted. Fails only when an account leaf does not decode (nodes already
  // inserted stay). The root, block number and state changes are not used.
  Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                      const trienode::MergedNodeSet& nodes, const std::shared_ptr<triestate::Set>& states);
  // The same for a merged set the caller gives up: the blocks holding the
  // encodings of each set that nothing else holds become the cache's (the
  // entries point into them; a block is freed with its last entry), and
  // such sets are left without node records.
  Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                      trienode::MergedNodeSet&& nodes, const std::shared_ptr<triestate::Set>& states);

  // Writes every dirty node reachable from `root` into the store and moves
  // it from the dirty cache into the clean cache. `report` logs at info
  // instead of debug level.
  Result<void> Commit(const common::Hash& root, bool report);

  // Writes the oldest dirty nodes into the store until the dirty cache's
  // memory is at most `limit`.
  Result<void> Cap(common::StorageSize limit);

  // Counts one reference from `parent` (the zero hash: from outside) to
  // `child`. A dirty parent links a child once however often it is asked.
  void Reference(const common::Hash& child, const common::Hash& parent);

  // Drops one outside reference to `root`, and with it every dirty node
  // that nothing else references. The zero hash is refused (logged).
  void Dereference(const common::Hash& root);

  // 0 (no diff layers) and the dirty cache's memory: node bytes, 32 bytes
  // per key and per link, and the bookkeeping of each entry.
  [[nodiscard]] std::pair<common::StorageSize, common::StorageSize> Size() const;

  // Whether the store holds a node under this hash (the dirty cache is not
  // consulted).
  [[nodiscard]] bool Initialized(const common::Hash& genesisRoot) const;

  [[nodiscard]] std::string_view Scheme() const noexcept;

  // Drops the clean cache; the dirty cache stays. Must not run concurrently
  // with other operations. Never fails.
  Result<void> Close();

 private:
  // The nodes an entry links by reference: absent (one null pointer) until
  // the first link, as only account nodes holding storage roots have any,
  // and a genesis caches millions of entries.
  class links {
   public:
    [[nodiscard]] size_t size() const noexcept { return v_ ? v_->size() : 0; }
    [[nodiscard]] const common::Hash* begin() const noexcept { return v_ ? v_->data() : nullptr; }
    [[nodiscard]] const common::Hash* end() const noexcept { return v_ ? v_->data() + v_->size() : nullptr; }
    void push_back(const common::Hash& h) {
      if (!v_) v_ = std::make_unique<std::vector<common::Hash>>();
      v_->push_back(h);
    }

   private:
    std::unique_ptr<std::vector<common::Hash>> v_;
  };
  // An encoding held in one of the database's blocks.
  // (Constructors rather than member initializers in these records: the
  // dirty map's allocator needs them complete within this class.)
  struct blob {
    blob() noexcept : data(nullptr), size(0), block(0) {}
    blob(const uint8_t* d, uint32_t s, uint32_t b) noexcept : data(d), size(s), block(b) {}
    const uint8_t* data;
    uint32_t size;
    uint32_t block;

    [[nodiscard]] common::BytesView view() const noexcept { return {data, size}; }
  };
  // A block of encodings: the database's own, into which it copies nodes,
  // or one taken over from a committed node set. Freed when its last entry
  // leaves the cache.
  struct block {
    uint8_t* data = nullptr;  // new[]; null while the slot is unused
    size_t size = 0;
    size_t live = 0;  // dirty entries whose encoding is here
  };
  struct cachedNode;
  using dirtyEntry = std::pair<const common::Hash, cachedNode>;
  // A link of the flush list: the neighbouring entry itself (entries of the
  // dirty map stay where they are until erased), which reads as that
  // entry's hash, the zero hash for none. A hash would cost 32 bytes and a
  // map lookup per step.
  class flushLink {
   public:
    flushLink() noexcept : e_(nullptr) {}
    flushLink(dirtyEntry* e) noexcept : e_(e) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] dirtyEntry* get() const noexcept { return e_; }
    [[nodiscard]] bool IsZero() const noexcept { return e_ == nullptr; }
    operator common::Hash() const noexcept;  // NOLINT(google-explicit-constructor)
    friend bool operator==(const flushLink& a, const flushLink& b) noexcept { return a.e_ == b.e_; }

   private:
    dirtyEntry* e_;
  };
  // One entry of the dirty cache.
  struct cachedNode {
    cachedNode() noexcept : parents(0), queuedRound(0) {}
    blob node;             // the encoding as stored
    uint32_t parents;      // live references to this node
    uint32_t queuedRound;  // the Commit whose pending batch holds this node
    links external;            // nodes linked by reference rather than by the encoding
    flushLink flushPrev;       // not read while this entry heads the flush list
    flushLink flushNext;       // none at the tail
  };
  // The dirty cache. Its entries take the trie's node blocks: a state
  // commit frees the committed tries' nodes just before their encodings
  // arrive here, so the entries reuse that memory rather than adding to it.
  using dirtyMap = std::unordered_map<common::Hash, cachedNode, std::hash<common::Hash>, std::equal_to<common::Hash>,
                                      trie::alloc::Allocator<dirtyEntry>>;
  class cleaner;
  // Work of an operation or a series of them: time, entries and bytes.
  struct Totals {
    std::chrono::nanoseconds time{0};
    uint64_t nodes = 0;
    double size = 0;
  };
  // The dirty cache's state when an operation starts.
  struct Mark {
    size_t nodes;
    double size;
    std::chrono::steady_clock::time_point start;
  };
  class reader;
  friend struct DatabaseTestPeer;

  // The encoding of the node with this hash, from the clean cache, the dirty
  // cache or the store (a copy).
  [[nodiscard]] Result<common::Bytes> node(const common::Hash& hash) const;

  // Adds a node unless cached, copying its encoding into a block of the
  // database's own.
  void insert(const common::Hash& hash, common::BytesView encoding);
  // Adds a node unless cached, its encoding at `at` in taken-over block
  // `index`.
  void insertInBlock(const common::Hash& hash, common::BytesView at, uint32_t index);
  // Links a new entry's children and appends it to the flush list.
  void added(dirtyEntry& entry);
  // Takes over a block; its index.
  uint32_t adoptBlock(uint8_t* data, size_t size);
  // Drops an entry's hold on its block, freeing the block with the last.
  void releaseBlob(const blob& b) noexcept;
  void freeBlock(uint32_t index) noexcept;
  Result<void> update(const common::Hash& parent, const trienode::MergedNodeSet& nodes, bool take);
  void reference(const common::Hash& child, const common::Hash& parent);
  void dereference(const common::Hash& hash);
  Result<void> commit(const common::Hash& hash, ethdb::Batch& batch, cleaner& c);
  // Unlinks the entry from the flush list, erases it and takes its memory off
  // the counters.
  void removeDirty(dirtyMap::iterator it);
  void unlinkFlushList(dirtyEntry& e);
  template <class F>
  void forChildren(const cachedNode& n, F&& fn) const;
  [[nodiscard]] double dirtyTotal() const noexcept;
  [[nodiscard]] Mark markNow() const;
  [[nodiscard]] Totals dropSince(const Mark& mark) const;
  // Adds the drop since `mark` to `totals`, logs both and returns the drop.
  Totals finish(const Mark& mark, Totals& totals, std::string_view msg, std::string_view nodesKey,
              std::string_view sizeKey, std::string_view timeKey);
  // The bookkeeping of one dirty entry, counted on top of its bytes.
  [[nodiscard]] static double cachedNodeSize() noexcept;

  ethdb::Database& diskdb_;
  std::shared_ptr<const ChildResolver> resolver_;
  std::unique_ptr<bytecache::Cache> cleans_;  // absent without a clean cache

  mutable std::shared_mutex lock_;
  dirtyMap dirties_;
  flushLink oldest_;  // none when the flush list is empty
  flushLink newest_;

  Totals gc_;     // dropped by Dereference since the last Commit
  Totals flush_;  // written by Cap since the last Commit
  double dirtiesSize_ = 0;   // 32 + encoding length per dirty entry
  double childrenSize_ = 0;  // 32 per external link
  uint32_t commitRound_ = 0;

  std::vector<block> blocks_;
  std::vector<uint32_t> unusedBlocks_;  // slots of freed blocks
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  uint32_t own_ = kNoBlock;  // the block copies go into
  size_t ownUsed_ = 0;
};

// A database over `diskdb`; an absent config means Defaults.
[[nodiscard]] std::unique_ptr<Database> New(ethdb::Database& diskdb, const Config* config,
                                            std::shared_ptr<const ChildResolver> resolver);

}  // namespace quenbar::hashdb
