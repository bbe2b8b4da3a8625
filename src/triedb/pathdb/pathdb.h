// The path-keyed trie node database: every node is stored under its
// position (the owning trie and its nibble path), so each position holds the
// node of the latest persisted state only.
//
// Recent transitions stay in memory as a tree of layers: one disk layer for
// the persisted state, with a buffer of nodes not yet written, and up to 128
// diff layers above it, one per block (competing blocks fork the tree).
// Beyond 128 the oldest diff layer of the updated branch is flattened into
// the disk layer. The layers can be saved into a journal ("TrieJournal"),
// from which they are rebuilt when the database opens. While a state freezer
// is open, every transition flattened into the disk layer leaves a state
// history there, so the persisted state can be rolled back (Recover).
//
// Modes: writable; waiting for sync (Disable until Enable: changes are
// refused with errDatabaseWaitSync and reads reaching the disk layer fail
// with errSnapshotStale); read only (from the configuration, after Close or
// after Journal: changes are refused with errDatabaseReadOnly); after a
// rollback that could not drop the state histories above the state it
// reached (changes are refused with errHistoriesAhead until the database
// opens again).
//
// Locking: the database lock serialises every change of the layer stack and
// the modes; under it the layer tree's lock, then the layers' own locks from
// the top layer down. Readers take no database lock. Every node handed out
// is a copy. Store writes that cannot fail in memory end the process through
// a critical log record when they do fail; a failed flush, prune or history
// write is returned and leaves the stack refusing further changes to the
// affected layers with an error rather than serving wrong nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "triedb/database/database.h"

namespace quenbar::ethdb {
class Database;
}
namespace quenbar::rlp {
class Stream;
}
namespace quenbar::rawdb {
class ResettableFreezer;
}
namespace quenbar::trienode {
class MergedNodeSet;
}
namespace quenbar::triestate {
class Set;
class TrieLoader;
}  // namespace quenbar::triestate

namespace quenbar::pathdb {

// Diff layers kept in memory above the disk layer after each Update.
inline constexpr int maxDiffLayers = 128;
// Upper bound and default of the dirty node buffer, default clean cache.
inline constexpr int64_t maxBufferSize = 256 * 1024 * 1024;
inline constexpr int64_t DefaultBufferSize = 64 * 1024 * 1024;
inline constexpr int64_t defaultCleanSize = 16 * 1024 * 1024;
inline constexpr uint64_t journalVersion = 0;
inline constexpr uint8_t stateHistoryVersion = 0;

struct Config {
  uint64_t StateHistory = 0;    // most recent state histories kept; 0 keeps all
  int64_t CleanCacheSize = 0;   // clean node cache in bytes; 0 or less: none
  int64_t DirtyCacheSize = 0;   // dirty node buffer limit in bytes; 0 or less: flush at every commit
  bool ReadOnly = false;        // no state freezer, every change refused
  // The tries are Verkle trees (set by the trie database front end). A
  // Verkle node is identified by its commitment, which the tree checks as it
  // loads the node, not by the Keccak-256 hash of its bytes: the tree asks
  // for its nodes with the zero hash, and a node read back from the store or
  // the clean cache is served by position alone.
  bool IsVerkle = false;

  // A copy with the buffer limit brought into [0, maxBufferSize] (a larger
  // one logs "Sanitizing invalid node buffer size").
  [[nodiscard]] Config sanitize() const;
};

inline constexpr Config Defaults{90000, defaultCleanSize, DefaultBufferSize, false};

inline constexpr ErrorKind errDatabaseReadOnly{"read only"};
inline constexpr ErrorKind errDatabaseWaitSync{"waiting for sync"};
inline constexpr ErrorKind errSnapshotStale{"layer stale"};
inline constexpr ErrorKind errUnexpectedHistory{"unexpected state history"};
inline constexpr ErrorKind errStateUnrecoverable{"state is unrecoverable"};
inline constexpr ErrorKind errUnexpectedNode{"unexpected node"};
inline constexpr ErrorKind errMissJournal{"journal not found"};
inline constexpr ErrorKind errMissVersion{"version not found"};
inline constexpr ErrorKind errUnexpectedVersion{"unexpected journal version"};
inline constexpr ErrorKind errMissDiskRoot{"disk layer root not found"};
inline constexpr ErrorKind errUnmatchedJournal{"unmatched journal"};
inline constexpr ErrorKind errHistoriesAhead{
    "state histories above the disk layer were not dropped, open the database again"};

class layer;
class layerTree;

class Database {
 public:
  // Use New.
  Database(ethdb::Database& diskdb, const Config& config);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The layer of the state `root` as a node reader; "state 0x... is not
  // available" when no layer stands for it.
  [[nodiscard]] Result<std::shared_ptr<database::Reader>> Reader(const common::Hash& root) const;

  // Adds a diff layer for `root` on top of `parent`'s layer, then flattens
  // the branch of `root` down to maxDiffLayers diff layers.
  Result<void> Update(const common::Hash& root, const common::Hash& parent, uint64_t block,
                      const trienode::MergedNodeSet& nodes, const std::shared_ptr<triestate::Set>& states);
  // Flattens every diff layer from `root` down and writes the buffer to the
  // store. `report` is not used.
  Result<void> Commit(const common::Hash& root, bool report);

  // Waits for a state sync: the disk layer goes stale (if a failed flush
  // has not made it so already) and changes are refused until Enable.
  // Refused when read only.
  Result<void> Disable();
  // Takes the synced store as the state `root` (id 0): the journal and the
  // state histories are dropped. Fails when the stored root node does not
  // hash to `root`.
  Result<void> Enable(const common::Hash& root);
  // Rolls the persisted state back to `target`, one history at a time,
  // then deletes the journal and drops the state histories above the state
  // reached. A step that fails changes nothing. The error says where the
  // database stands: "state not rolled back" (as before the call); "state
  // rolled back to <root> (state id <n>) short of <target>" (the steps
  // before the failure stand and the database goes on from there). When
  // the journal or those histories cannot be dropped, the error names which
  // and changes are refused (errHistoriesAhead) until the database is
  // opened again. A stored journal that a rollback staying in the node
  // buffer could not delete still fits the store: opened again without a
  // Journal written first, the database comes back at the state of the
  // last journal written (which may lie above or below the state reached),
  // and the states buffered since that journal are lost; at the persisted
  // state where a write of the buffer to the store has deleted that
  // journal since; with a Journal written first, at the state reached.
  Result<void> Recover(const common::Hash& target, triestate::TrieLoader& loader);
  // Whether Recover could reach `root`.
  [[nodiscard]] bool Recoverable(const common::Hash& root) const;
  // Writes the layer stack from `root` down into the journal and turns the
  // database read only.
  Result<void> Journal(const common::Hash& root);

  // Turns the database read only and closes the state freezer; the layers
  // stay in memory.
  Result<void> Close();
  // Memory of the diff layers and of the disk layer's buffer.
  [[nodiscard]] std::pair<common::StorageSize, common::StorageSize> Size() const;
  // Whether a state other than the empty one is held, or a sync has begun.
  [[nodiscard]] bool Initialized(const common::Hash& genesisRoot) const;
  // Changes the buffer limit (capped at maxBufferSize, negative means 0); a
  // buffer over the new limit is written at once.
  Result<void> SetBufferSize(int64_t size);
  [[nodiscard]] std::string_view Scheme() const noexcept { return "path"; }

 private:
  friend class diskLayer;
  friend class diffLayer;
  friend struct DatabaseTestPeer;

  [[nodiscard]] Result<void> modifyAllowed() const;
  Result<void> disableLocked();
  [[nodiscard]] bool recoverable(const common::Hash& root) const;

  // Journal loading: the head of the rebuilt stack, or a fresh disk layer
  // over the persisted state when the journal does not fit.
  [[nodiscard]] std::shared_ptr<layer> loadLayers();
  [[nodiscard]] Result<std::shared_ptr<layer>> loadJournal(const common::Hash& diskRoot);
  [[nodiscard]] Result<std::shared_ptr<layer>> loadDiskLayer(rlp::Stream& r);
  [[nodiscard]] Result<std::shared_ptr<layer>> loadDiffLayer(std::shared_ptr<layer> parent, rlp::Stream& r);

  bool readOnly_;
  bool waitSync_ = false;
  // A rollback could not drop the state histories above the state it
  // reached: a flattening would append out of order, so changes are refused
  // until the database opens again (which drops them) or Enable wipes them.
  bool historiesAhead_ = false;
  int64_t bufferSize_;
  Config config_;
  ethdb::Database& diskdb_;
  std::unique_ptr<layerTree> tree_;
  std::unique_ptr<rawdb::ResettableFreezer> freezer_;  // absent without an ancient directory
  mutable std::shared_mutex lock_;
};

// A database over `diskdb` (which must outlive it); an absent config means
// Defaults. Freezer failures at opening end the process through a critical
// log record.
[[nodiscard]] std::unique_ptr<Database> New(ethdb::Database& diskdb, const Config* config);

}  // namespace quenbar::pathdb
