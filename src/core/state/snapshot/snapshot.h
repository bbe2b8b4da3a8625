// The flat state snapshot: every account and storage slot of a state in the
// key-value store, keyed by hashes, so that a read is one lookup instead of a
// trie walk, with one in-memory layer per later state root on top holding
// only what its block changed.
//
// Layers form a tree keyed by state root: one disk layer (the persisted
// snapshot, answering from the store through a clean cache) and diff layers,
// each on a parent. `Tree` holds them, adds one per block, caps their number
// by folding the oldest into an accumulator that is written to disk once it
// is large, journals the diff layers, and offers merged iterators that walk
// every layer of a root at once in hashed-key order.
//
// Lock order: the tree's lock, then the diff layers' locks from the top down,
// then the disk layer's lock. Readers that hold a layer across a Cap see
// ErrSnapshotStale from it (or from a layer below) once it was superseded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/types/state_account.h"
#include "ethdb/ethdb.h"

namespace quenbar::triedb {
class Database;
}

namespace quenbar::snapshot {

// The layer was flattened into another one or replaced on disk.
inline constexpr ErrorKind ErrSnapshotStale{"snapshot stale"};
// The disk layer is being generated and the key lies beyond its marker.
inline constexpr ErrorKind ErrNotCoveredYet{"not covered yet"};
// Iteration needs a complete disk layer.
inline constexpr ErrorKind ErrNotConstructed{"snapshot is not constructed"};
// A layer added on top of itself.
inline constexpr ErrorKind errSnapshotCycle{"snapshot cycle"};

// One layer: the state with root Root(). Reads are safe from any thread.
class Snapshot {
 public:
  virtual ~Snapshot() = default;

  [[nodiscard]] virtual common::Hash Root() const = 0;
  // The account under its hashed address; absent when the layer knows that
  // the account does not exist.
  [[nodiscard]] virtual Result<std::optional<types::SlimAccount>> Account(const common::Hash& hash) = 0;
  // The slim encoding of the account; empty when it does not exist.
  [[nodiscard]] virtual Result<common::Bytes> AccountRLP(const common::Hash& hash) = 0;
  // The stored slot (an RLP string) under hashed account and slot keys; empty
  // when the slot does not exist.
  [[nodiscard]] virtual Result<common::Bytes> Storage(const common::Hash& accountHash,
                                                      const common::Hash& storageHash) = 0;
};

// Ordered iteration by hashed key. One thread at a time. Hash and the value
// are meaningful only after Next returned true; after Next returned false the
// caller checks Error and stops; Release must be called when done.
class Iterator {
 public:
  virtual ~Iterator() = default;

  virtual bool Next() = 0;
  [[nodiscard]] virtual Result<void> Error() const = 0;
  [[nodiscard]] virtual common::Hash Hash() const = 0;
  virtual void Release() = 0;
};

class AccountIterator : public Iterator {
 public:
  // The current account in slim encoding.
  [[nodiscard]] virtual common::BytesView Account() const = 0;
};

class StorageIterator : public Iterator {
 public:
  // The current stored slot.
  [[nodiscard]] virtual common::BytesView Slot() const = 0;
};

// Hashed accounts destructed in a block.
using DestructSet = std::unordered_set<common::Hash>;
// Hashed account to slim encoding; an empty value is a deleted account.
using AccountData = std::unordered_map<common::Hash, common::Bytes>;
// Hashed account to hashed slot to stored value; an empty value is a deleted slot.
using StorageData = std::unordered_map<common::Hash, std::unordered_map<common::Hash, common::Bytes>>;

struct Config {
  int CacheSize = 0;  // clean cache of a rebuilt disk layer, MiB
  bool Recovery = false;
  bool NoBuild = false;
  bool AsyncBuild = false;
};

class snapshot;
class diskLayer;
class diffLayer;

class Tree {
 public:
  // A tree whose only layer is a disk layer at `root` over a complete flat
  // snapshot in `diskdb`, with a clean cache of `cacheBytes`. `diskdb` and
  // `triedb` (may be null while nothing generates) must outlive the tree.
  [[nodiscard]] static std::shared_ptr<Tree> New(const Config& config, ethdb::KeyValueStore& diskdb,
                                                 triedb::Database* triedb, const common::Hash& root,
                                                 size_t cacheBytes);
  // The snapshot persisted in `diskdb`: the disk layer at the stored root
  // with the stored generation marker, and on it the diff layers of the
  // stored journal, each registered under its root as Update registers it
  // (a root that comes back names its latest layer). A journal of another
  // version or disk root, or a damaged one, is discarded (the disk layer
  // alone is then the tree). A disk layer whose generation had not completed
  // resumes it from the stored marker on its own worker when `triedb` is
  // given. Fails with "missing or corrupted snapshot" without a stored root.
  [[nodiscard]] static Result<std::shared_ptr<Tree>> Load(const Config& config, ethdb::KeyValueStore& diskdb,
                                                          triedb::Database* triedb, size_t cacheBytes);
  // A tree over an existing disk layer (tests and generation make those).
  Tree(const Config& config, ethdb::KeyValueStore& diskdb, triedb::Database* triedb,
       std::shared_ptr<diskLayer> base);
  // Interrupts and joins the disk layer's generator when one runs.
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The layer of the state with this root, or null.
  [[nodiscard]] std::shared_ptr<quenbar::snapshot::Snapshot> Snapshot(const common::Hash& root);
  // The layers from root's downwards: at most `limits` of them (a negative
  // count walks the whole chain, 0 gives none), without the disk layer when
  // `nodisk` is set.
  [[nodiscard]] std::vector<std::shared_ptr<quenbar::snapshot::Snapshot>> Snapshots(const common::Hash& root,
                                                                                     int limits, bool nodisk);

  // Adds the layer `root` on top of `parent` with the destructed accounts
  // and the written accounts and slots of one block; the layer takes the
  // maps over. Fails with errSnapshotCycle or "parent [%#x] snapshot missing".
  Result<void> Update(const common::Hash& root, const common::Hash& parent, DestructSet destructs,
                      AccountData accounts, StorageData storage);
  // Keeps root's layer and the `layers` - 1 diff layers below it, merging the
  // ones below into one accumulator, which is written into the disk layer
  // once it holds 4 MiB or while generation runs (then at most 8 layers are
  // kept). 0 writes everything down to root into the disk layer.
  Result<void> Cap(const common::Hash& root, int layers);
  // Stores the journal of the chain of layers below root (see journal.cc);
  // returns the disk layer's root. Stops a running generator, which stays
  // stopped until a flush restarts it on the new disk layer or a reload
  // resumes it, either from its marker and counts.
  Result<common::Hash> Journal(const common::Hash& root);
  // Empties the disk layer's clean cache.
  void Release();
  // Drops every layer and marks the snapshot disabled in the store.
  void Disable();
  // Drops every layer and starts generating the flat snapshot of `root`
  // from the trie database afresh.
  void Rebuild(const common::Hash& root);
  // Recomputes the state root, and every storage root, from the flat data
  // of `root`: "state root hash mismatch: got %x, want %x" or the first
  // failure met.
  Result<void> Verify(const common::Hash& root);

  // Merged iterators over every layer of root; ErrNotConstructed while the
  // disk layer is generated, "disk layer is missing" without layers,
  // "unknown snapshot: %x" for a root without a layer.
  [[nodiscard]] Result<std::unique_ptr<quenbar::snapshot::AccountIterator>> AccountIterator(const common::Hash& root,
                                                                                            const common::Hash& seek);
  [[nodiscard]] Result<std::unique_ptr<quenbar::snapshot::StorageIterator>> StorageIterator(
      const common::Hash& root, const common::Hash& account, const common::Hash& seek);

  // The disk layer's root; zero without one.
  [[nodiscard]] common::Hash DiskRoot();
  // The memory of the diff layers and of the write buffer (always 0).
  [[nodiscard]] std::pair<double, double> Size();

  // Called each time Cap merged diff layers.
  void SetOnFlatten(std::function<void()> fn) { onFlatten_ = std::move(fn); }

 private:
  friend class fastIterator;
  friend class JournalTestPeer;

  std::shared_ptr<diskLayer> disklayer();
  // Stops generation, marks every layer stale (a complete disk layer too
  // unless `keepComplete`) and forgets them all. Tree lock held.
  void dropLayers(bool keepComplete);
  Result<bool> generating();
  // The diff layers one merge folded into its accumulator (the merged
  // layer and those below it), kept alive while the tree is mended.
  using mergedLayers = std::unordered_set<std::shared_ptr<snapshot>>;
  Result<std::shared_ptr<diskLayer>> cap(const std::shared_ptr<diffLayer>& diff, int layers, mergedLayers& merged);

  Config config_;
  ethdb::KeyValueStore* diskdb_;
  triedb::Database* triedb_;
  std::unordered_map<common::Hash, std::shared_ptr<snapshot>> layers_;
  std::shared_mutex lock_;
  std::function<void()> onFlatten_;
};

}  // namespace quenbar::snapshot
