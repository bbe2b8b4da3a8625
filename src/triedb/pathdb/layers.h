// The layers of the path-keyed node database and what they share: the layer
// interface, diff layers, the disk layer with its node buffer, the layer
// tree, and the state history written when a diff layer is flattened.
//
// Lock order: database lock, tree lock, then layer locks from the top layer
// down. A diff layer's lock guards only its parent pointer. A lookup walks
// down hand over hand (it takes the next layer's read lock before it lets
// go of the current one), and flattening commits each layer while holding
// the write locks of that layer and of the one above it, so no lookup sees
// a half-flattened chain and no thread holds a lock per layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "rlp/encbuffer.h"
#include "trie/triestate/apply.h"
#include "trie/triestate/state.h"
#include "trie/trienode/node.h"
#include "triedb/database/database.h"
#include "triedb/pathdb/pathdb.h"

namespace quenbar::bytecache {
class Cache;
}
namespace quenbar::ethdb {
class Batch;
class KeyValueReader;
class KeyValueStore;
}  // namespace quenbar::ethdb

namespace quenbar::pathdb {

using common::Address;
using common::Hash;

// Owner (zero for the account trie) to the nodes of that trie by path. Diff
// layers share these maps with the committer that made them.
using NodeSet = triestate::FlatNodes;

class diffLayer;
class diskLayer;
struct history;

// A zero root stands for the empty trie (logged: a caller passed no root).
[[nodiscard]] Hash trieRootHash(const Hash& root);

// A path as its byte values in decimal: "[1 2 3]".
[[nodiscard]] std::string pathText(common::BytesView path);

// "unexpected node, loc: <loc>, node: (<owner> [path]), <expected>!=<got>,
// blob: 0x.. | nil", wrapping errUnexpectedNode.
[[nodiscard]] Error newUnexpectedNodeError(std::string_view loc, const Hash& expected, const Hash& got,
                                           const Hash& owner, common::BytesView path, common::BytesView blob);

// The clean-cache key: the path for the account trie, owner and path for a
// storage trie.
[[nodiscard]] common::Bytes cacheKey(const Hash& owner, common::BytesView path);

class layer : public database::Reader, public std::enable_shared_from_this<layer> {
 public:
  // Appends this layer's own record (not its parents') to the journal.
  [[nodiscard]] virtual Result<void> journal(rlp::EncoderBuffer& w) const = 0;
  // The layer below; null for the disk layer.
  [[nodiscard]] virtual std::shared_ptr<layer> parentLayer() const = 0;
  [[nodiscard]] virtual const Hash& rootHash() const noexcept = 0;
  [[nodiscard]] virtual uint64_t stateID() const noexcept = 0;
  // A new diff layer on top of this one.
  [[nodiscard]] std::shared_ptr<diffLayer> update(const Hash& root, uint64_t id, uint64_t block, NodeSet nodes,
                                                  std::shared_ptr<triestate::Set> states);
};

class diffLayer final : public layer {
 public:
  // Keeps `nodes` and `states` as given; only the parent changes later.
  diffLayer(std::shared_ptr<layer> parent, const Hash& root, uint64_t id, uint64_t block, NodeSet nodes,
            std::shared_ptr<triestate::Set> states);

  [[nodiscard]] Result<common::Bytes> Node(const Hash& owner, common::BytesView path,
                                           const Hash& hash) const override;
  [[nodiscard]] Result<void> journal(rlp::EncoderBuffer& w) const override;
  [[nodiscard]] std::shared_ptr<layer> parentLayer() const override;
  [[nodiscard]] const Hash& rootHash() const noexcept override { return root_; }
  [[nodiscard]] uint64_t stateID() const noexcept override { return id_; }

  [[nodiscard]] uint64_t block() const noexcept { return block_; }
  [[nodiscard]] const NodeSet& nodes() const noexcept { return nodes_; }
  [[nodiscard]] const std::shared_ptr<triestate::Set>& states() const noexcept { return states_; }
  [[nodiscard]] uint64_t memory() const noexcept { return memory_; }

  // How far a flattening got: the newest disk layer it made and the diff
  // layer that disk layer stands for; both null before the first commit.
  struct Reached {
    std::shared_ptr<diskLayer> disk;
    std::shared_ptr<diffLayer> layer;
  };
  // Flattens this layer and every diff layer below it into the disk layer,
  // bottom-most first; each layer above a committed one is re-pointed to the
  // new disk layer. On failure the layers above the failing one keep their
  // parents, and `reached` tells what was committed before it.
  [[nodiscard]] Result<std::shared_ptr<diskLayer>> persist(bool force, Reached& reached);
  // Swaps the parent under the write lock (a sibling of a flattened layer is
  // moved onto the disk layer that replaced it).
  void setParent(std::shared_ptr<layer> parent);

 private:
  friend class layerTree;

  Hash root_;
  uint64_t id_;
  uint64_t block_;
  NodeSet nodes_;
  std::shared_ptr<triestate::Set> states_;
  uint64_t memory_ = 0;
  std::shared_ptr<layer> parent_;
  mutable std::shared_mutex lock_;
};

// Nodes of flattened transitions not yet written to the store. No lock of
// its own: the owning disk layer's lock guards it.
class nodebuffer {
 public:
  using NodeMap = std::unordered_map<Hash, trienode::NodeMap>;

  // `limit` below 0 counts as 0.
  nodebuffer(int64_t limit, NodeMap nodes, uint64_t layers);

  // The buffered node at (owner, path): none when not buffered; the "dirty"
  // unexpected-node error when it has another hash.
  [[nodiscard]] Result<const trienode::Node*> node(const Hash& owner, common::BytesView path,
                                                   const Hash& hash) const;
  // Merges one transition's nodes (copied: the flattened layer keeps its own).
  void commit(const NodeSet& nodes);
  // Undoes the newest transition with the nodes of the parent state. Every
  // node is checked before anything changes.
  [[nodiscard]] Result<void> revert(ethdb::KeyValueReader& db, const NodeSet& nodes);
  [[nodiscard]] bool empty() const noexcept { return layers_ == 0; }
  // Sets the limit and writes the buffer out when over it.
  [[nodiscard]] Result<void> setSize(int64_t size, ethdb::KeyValueStore& db, bytecache::Cache* cleans,
                                     uint64_t id);
  // Writes the buffer and the persisted state id `id` in one batch when over
  // the limit or forced; a refused or failed write leaves it unchanged.
  [[nodiscard]] Result<void> flush(ethdb::KeyValueStore& db, bytecache::Cache* cleans, uint64_t id, bool force);
  void reset();

  [[nodiscard]] uint64_t layers() const noexcept { return layers_; }
  [[nodiscard]] uint64_t size() const noexcept { return size_; }
  [[nodiscard]] uint64_t limit() const noexcept { return limit_; }
  [[nodiscard]] const NodeMap& nodes() const noexcept { return nodes_; }

 private:
  void updateSize(int64_t delta);

  uint64_t layers_;
  uint64_t size_ = 0;
  uint64_t limit_;
  NodeMap nodes_;
};

// Writes nodes into the batch (deletion markers delete) and mirrors them in
// the clean cache; returns the number of nodes.
int writeNodes(ethdb::Batch& batch, const nodebuffer::NodeMap& nodes, bytecache::Cache* cleans);
int writeNodes(ethdb::Batch& batch, const NodeSet& nodes, bytecache::Cache* cleans);

class diskLayer final : public layer {
 public:
  // Without `cleans` a clean cache of the configured size is made (none for
  // a size of 0 or less). `db` must outlive the layer.
  diskLayer(const Hash& root, uint64_t id, Database* db, std::shared_ptr<bytecache::Cache> cleans,
            std::shared_ptr<nodebuffer> buffer);

  [[nodiscard]] Result<common::Bytes> Node(const Hash& owner, common::BytesView path,
                                           const Hash& hash) const override;
  [[nodiscard]] Result<void> journal(rlp::EncoderBuffer& w) const override;
  [[nodiscard]] std::shared_ptr<layer> parentLayer() const override { return nullptr; }
  [[nodiscard]] const Hash& rootHash() const noexcept override { return root_; }
  [[nodiscard]] uint64_t stateID() const noexcept override { return id_; }

  [[nodiscard]] bool isStale() const;
  // Stops the process when already stale.
  void markStale();
  // Commits `bottom`, whose parent is this layer, and returns the disk layer
  // of its state. A stale layer refuses with errSnapshotStale; a failed
  // history write leaves this layer live.
  [[nodiscard]] Result<std::shared_ptr<diskLayer>> commit(const diffLayer& bottom, bool force);
  // The disk layer of the state before `h`'s transition.
  [[nodiscard]] Result<std::shared_ptr<diskLayer>> revert(const history& h, triestate::TrieLoader& loader);
  [[nodiscard]] Result<void> setBufferSize(int64_t size);
  // The buffer's bytes; 0 when stale.
  [[nodiscard]] common::StorageSize size() const;
  // The number of transitions buffered (0 when stale).
  [[nodiscard]] uint64_t bufferLayers() const;
  void resetCache();

 private:
  Hash root_;
  uint64_t id_;
  Database* db_;
  std::shared_ptr<bytecache::Cache> cleans_;
  std::shared_ptr<nodebuffer> buffer_;
  bool stale_ = false;
  mutable std::shared_mutex lock_;
};

// The layers by state root. A state may return to an earlier root (a block
// that undoes its parent, a fork reaching another branch's state, a chain
// coming back to the disk layer's root), so a root may stand for several
// layers at once; they hold the same state. A lookup by root takes the
// newest of them, which is the upper one where a chain passes a root twice.
class layerTree {
 public:
  explicit layerTree(std::shared_ptr<layer> head) { reset(std::move(head)); }

  // Holds exactly the chain from `head` down.
  void reset(std::shared_ptr<layer> head);
  // The newest layer of `root`; null when none.
  [[nodiscard]] std::shared_ptr<layer> get(const Hash& root) const;
  // Calls fn under the tree's read lock; fn must not change the tree.
  void forEach(const std::function<void(const layer&)>& fn) const;
  [[nodiscard]] Result<void> add(const Hash& root, const Hash& parentRoot, uint64_t block,
                                 const trienode::MergedNodeSet& nodes, std::shared_ptr<triestate::Set> states);
  // Flattens the branch of `root` below its `layers` newest diff layers
  // (everything with 0, writing the buffer out) and drops the layers that
  // no longer stand on the new disk layer. A flattening that fails part-way
  // keeps what it committed: the tree then stands on the last disk layer
  // made, as if the flattening had been asked to stop there, so that every
  // chain still ends at one disk layer.
  [[nodiscard]] Result<void> cap(const Hash& root, int layers);
  [[nodiscard]] std::shared_ptr<diskLayer> bottom() const;
  // The number of layers (not roots).
  [[nodiscard]] size_t len() const;

 private:
  // Puts `base`, the disk layer made from `flattened`, in that layer's place,
  // moves the other children of `flattened` onto it and drops every layer
  // that does not stand on it. The caller holds the tree's lock.
  void replaceFlattened(const std::shared_ptr<diffLayer>& flattened, const std::shared_ptr<diskLayer>& base);

  mutable std::shared_mutex lock_;
  // Every layer under its root, oldest first.
  std::unordered_map<Hash, std::vector<std::shared_ptr<layer>>> layers_;
};

// --- State history ------------------------------------------------------------

struct meta {
  uint8_t version = stateHistoryVersion;
  Hash parent;
  Hash root;
  uint64_t block = 0;
  std::vector<Address> incomplete;  // ascending

  [[nodiscard]] common::Bytes encode() const;
  [[nodiscard]] Result<void> decode(common::BytesView blob);
};

struct history {
  meta m;
  triestate::Set::AccountMap accounts;
  std::vector<Address> accountList;  // ascending
  triestate::Set::StorageMap storages;
  std::unordered_map<Address, std::vector<Hash>> storageList;  // each ascending

  struct Encoded {
    common::Bytes accountData, storageData, accountIndex, storageIndex;
  };
  // Refuses a value longer than 255 bytes, which an index record cannot hold.
  [[nodiscard]] Result<Encoded> encode() const;
  [[nodiscard]] Result<void> decode(common::BytesView accountData, common::BytesView storageData,
                                    common::BytesView accountIndex, common::BytesView storageIndex);
};

inline constexpr size_t accountIndexSize = 33;
inline constexpr size_t slotIndexSize = 37;
inline constexpr size_t historyMetaSize = 73;

[[nodiscard]] history newHistory(const Hash& root, const Hash& parent, uint64_t block, const triestate::Set& states);
// Appends the history of `layer`, whose parent layer stands for
// `parentRoot`, as item id - 1; the freezer's error is returned and nothing
// is appended when encoding fails. The parent is passed in because the
// flattening that calls this holds the layer's lock.
[[nodiscard]] Result<void> writeHistory(rawdb::ResettableFreezer& freezer, const diffLayer& layer,
                                        const Hash& parentRoot);
[[nodiscard]] Result<history> readHistory(rawdb::ResettableFreezer& freezer, uint64_t id);
[[nodiscard]] Result<void> checkHistories(rawdb::ResettableFreezer& freezer, uint64_t start, uint64_t count,
                                          const std::function<Result<void>(const meta&)>& check);
// Drops the histories above `nhead` (and their state ids); the number removed.
[[nodiscard]] Result<int64_t> truncateFromHead(ethdb::KeyValueStore& db, rawdb::ResettableFreezer& freezer,
                                               uint64_t nhead);
// Drops the histories up to and including `ntail`; the number removed.
[[nodiscard]] Result<int64_t> truncateFromTail(ethdb::KeyValueStore& db, rawdb::ResettableFreezer& freezer,
                                               uint64_t ntail);

}  // namespace quenbar::pathdb
