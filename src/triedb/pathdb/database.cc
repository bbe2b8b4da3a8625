/*
 * Keeps a tree of in-memory state layers above one disk layer, plus a freezer of state histories,
 * and serves them as a path-based trie database. Update adds a diff layer and caps the tree, and
 * Commit caps it to the disk layer alone. Recover reverts the disk layer one history at a time,
 * then deletes the journal and the histories above the state it reached. Disable and Enable
 * bracket a state sync. modifyAllowed gates changes on the read-only, waiting-sync and
 * histories-ahead flags.
 */
#include <chrono>

#include "core/rawdb/accessors.h"
#include "core/rawdb/resettable_freezer.h"
#include "core/types/hashes.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "trie/trienode/node.h"
#include "triedb/pathdb/layers.h"

namespace quenbar::pathdb {

// Works on a copy, so the caller's config stays as given. For example, a DirtyCacheSize above
// maxBufferSize becomes maxBufferSize and a warning is logged.
Config Config::sanitize() const {
  Config conf = *this;
  if (conf.DirtyCacheSize > maxBufferSize) {
    log::Warn("Sanitizing invalid node buffer size", "provided",
              common::StorageSize{static_cast<double>(conf.DirtyCacheSize)}, "updated",
              common::StorageSize{static_cast<double>(maxBufferSize)});
    conf.DirtyCacheSize = maxBufferSize;
  }
  // A negative size is no size: a buffer limit of 0 writes at every commit.
  if (conf.DirtyCacheSize < 0) conf.DirtyCacheSize = 0;
  return conf;
}

Database::Database(ethdb::Database& diskdb, const Config& config)
    : readOnly_(config.ReadOnly), bufferSize_(config.DirtyCacheSize), config_(config), diskdb_(diskdb) {
  // The layers load first because the bottom layer's state id decides which histories are kept.
  tree_ = std::make_unique<layerTree>(loadLayers());

  auto dir = diskdb_.AncientDatadir();
  // With no ancient directory, or when read-only, freezer_ stays null, so commits write no history
  // and Recover refuses.
  if (dir && !dir->empty() && !readOnly_) {
    auto freezer = rawdb::NewStateFreezer(*dir, false);
    if (!freezer) log::Crit("Failed to open state history freezer", "err", freezer.error());
    freezer_ = std::move(*freezer);

    uint64_t diskID = tree_->bottom()->stateID();
    // A disk layer at state id 0 has no transition behind it, so any stored history is extraneous
    // and the whole freezer is reset.
    if (diskID == 0) {
      auto items = freezer_->Ancients();
      if (!items) log::Crit("Failed to retrieve head of state history", "err", items.error());
      if (*items != 0) {
        if (auto r = freezer_->Reset(); !r) log::Crit("Failed to reset state histories", "err", r.error());
        log::Info("Truncated extraneous state history");
      }
    } else {
      // Histories numbered above diskID describe states this database does not hold and are cut
      // from the head.
      auto pruned = truncateFromHead(diskdb_, *freezer_, diskID);
      if (!pruned) log::Crit("Failed to truncate extra state histories", "err", pruned.error());
      if (*pruned != 0) log::Warn("Truncated extra state histories", "number", *pruned);
    }
  }
  // A sync flag still marked running means a state sync was under way, so changes stay refused
  // until Enable gets the synced root.
  if (rawdb::ReadSnapSyncStatusFlag(diskdb_) == rawdb::StateSyncRunning && !readOnly_) {
    if (auto r = Disable(); !r) log::Crit("Failed to disable database", "err", r.error());
  }
  log::Warn("Path-based state scheme is an experimental feature");
}

Database::~Database() = default;

std::unique_ptr<Database> New(ethdb::Database& diskdb, const Config* config) {
  Config conf = (config != nullptr ? *config : Defaults).sanitize();
  return std::make_unique<Database>(diskdb, conf);
}

// Read-only is checked first, so a closed database reports read-only even while waiting for a
// sync.
Result<void> Database::modifyAllowed() const {
  if (readOnly_) return Unexpected(errDatabaseReadOnly);
  if (waitSync_) return Unexpected(errDatabaseWaitSync);
  if (historiesAhead_) return Unexpected(errHistoriesAhead);
  return {};
}

Result<std::shared_ptr<database::Reader>> Database::Reader(const Hash& root) const {
  auto l = tree_->get(root);
  if (l == nullptr) return Unexpected(common::Errorf("state {:#x} is not available", root));
  return std::shared_ptr<database::Reader>(std::move(l));
}

// Adding and capping run under one lock, so no other change lands between them.
Result<void> Database::Update(const Hash& root, const Hash& parent, uint64_t block,
                              const trienode::MergedNodeSet& nodes, const std::shared_ptr<triestate::Set>& states) {
  std::unique_lock l(lock_);
  RETURN_IF_ERROR(modifyAllowed());
  RETURN_IF_ERROR(tree_->add(root, parent, block, nodes, states));
  return tree_->cap(root, maxDiffLayers);
}

// The boolean argument is not used.
Result<void> Database::Commit(const Hash& root, bool) {
  std::unique_lock l(lock_);
  RETURN_IF_ERROR(modifyAllowed());
  return tree_->cap(root, 0);
}

Result<void> Database::Disable() {
  std::unique_lock l(lock_);
  return disableLocked();
}

// Callers hold lock_; the constructor reaches this through Disable. A second disable while waiting
// is only logged and reported as success.
Result<void> Database::disableLocked() {
  if (readOnly_) return Unexpected(errDatabaseReadOnly);
  if (waitSync_) {
    log::Error("Reject duplicated disable operation");
    return {};
  }
  waitSync_ = true;
  // A disk layer left stale by a failed flush already refuses every read;
  // marking it again would stop the process.
  if (auto disk = tree_->bottom(); !disk->isStale()) disk->markStale();
  rawdb::WriteSnapSyncStatusFlag(diskdb_, rawdb::StateSyncRunning);
  log::Info("Disabled trie database due to state sync");
  return {};
}

// The synced root must equal the hash of the account trie node stored at the empty path.
Result<void> Database::Enable(const Hash& root) {
  std::unique_lock l(lock_);
  if (readOnly_) return Unexpected(errDatabaseReadOnly);
  Hash r = trieRootHash(root);
  Hash stored = rawdb::ReadAccountTrieNode(diskdb_, {}).hash;
  if (stored != r) return Unexpected(common::Errorf("state root mismatch: stored {:x}, synced {:x}", stored, r));
  // The journal deletion and persistent id 0 go in one batch. If it fails, nothing below runs and
  // the database stays disabled.
  auto batch = diskdb_.NewBatch();
  rawdb::DeleteTrieJournal(*batch);
  rawdb::WritePersistentStateID(*batch, 0);
  RETURN_IF_ERROR(batch->Write());
  if (freezer_ != nullptr) RETURN_IF_ERROR(freezer_->Reset());
  // No clean cache is passed, so the new disk layer builds its own when CleanCacheSize is
  // positive. The buffer starts empty at bufferSize_.
  tree_->reset(std::make_shared<diskLayer>(r, 0, this, nullptr,
                                           std::make_shared<nodebuffer>(bufferSize_, nodebuffer::NodeMap{}, 0)));
  waitSync_ = false;
  historiesAhead_ = false;  // the state freezer was wiped
  rawdb::WriteSnapSyncStatusFlag(diskdb_, rawdb::StateSyncFinished);
  log::Info("Rebuilt trie database", "root", r);
  return {};
}

namespace {

// " short of <target> (<why>)" when a rollback stopped before its target.
std::string shortOf(const Result<void>& stopped, const Hash& target) {
  return stopped ? std::string() : fmt::format(" short of {:#x} ({})", target, stopped.error().Message());
}

}  // namespace

Result<void> Database::Recover(const Hash& target, triestate::TrieLoader& loader) {
  std::unique_lock l(lock_);
  RETURN_IF_ERROR(modifyAllowed());
  if (freezer_ == nullptr) return Unexpected(common::Errorf("state rollback is non-supported"));
  Hash root = trieRootHash(target);
  if (!recoverable(root)) return Unexpected(errStateUnrecoverable);

  auto start = std::chrono::steady_clock::now();
  auto dl = tree_->bottom();
  const uint64_t from = dl->stateID();
  // A step below the persisted state writes the store and deletes the
  // journal in the same batch; steps above it only undo buffered nodes.
  const uint64_t persisted = rawdb::ReadPersistentStateID(diskdb_);
  // A step that fails changes nothing; the steps before it stand.
  Result<void> stopped;
  // Each pass undoes one history. For example, from disk id 10 to a target at id 7, histories 10,
  // 9 and 8 are applied, giving layers 9, 8 and 7.
  while (dl->rootHash() != root) {
    auto h = readHistory(*freezer_, dl->stateID());
    if (!h) {
      stopped = Unexpected(std::move(h).error());
      break;
    }
    auto parent = dl->revert(*h, loader);
    if (!parent) {
      stopped = Unexpected(std::move(parent).error());
      break;
    }
    dl = std::move(*parent);
    // Resetting after every step means a later failure leaves the tree at the last layer reached.
    tree_->reset(dl);
  }
  // If the very first step failed, nothing changed, so the journal and histories are left alone.
  if (!stopped && dl->stateID() == from) {
    return Unexpected(common::Wrapf(stopped.error(), "state not rolled back: {}", stopped.error().Message()));
  }
  // The journal goes first: it may describe the layers above the state
  // reached, whose histories go next. Until both are gone a flattening
  // would append its history out of order, so a failure of either refuses
  // changes until the database opens again (opening drops the histories
  // above the disk layer it opens at).
  auto batch = diskdb_.NewBatch();
  rawdb::DeleteTrieJournal(*batch);
  if (auto deleted = batch->Write(); !deleted) {
    historiesAhead_ = true;
    // Over a store that no step wrote, a stored journal fits as before:
    // opening without a newer one rebuilds the layers of that journal, the
    // last written, which may lie above or below the state reached and
    // knows nothing of what was buffered after it. Once a step has written
    // the store, that step's batch has deleted the journal already.
    const bool storeWritten = dl->stateID() < persisted;
    return Unexpected(common::Wrapf(
        deleted.error(),
        "state rolled back to {:#x} (state id {}){}, but deleting the journal failed ({}), so its later state "
        "histories were kept too; {}; changes are refused until the database is opened again",
        dl->rootHash(), dl->stateID(), shortOf(stopped, root), deleted.error().Message(),
        storeWritten
            ? "the rollback holds all the same, as its first write to the store deleted the journal"
            : "the rollback holds only if a journal is written before the database is closed: opened again "
              "without one, it comes back at the state of the last journal written (above or below the state "
              "reached; states buffered since that journal are lost), or at the persisted state if a write "
              "of the buffer to the store has deleted that journal since"));
  }
  if (auto truncated = truncateFromHead(diskdb_, *freezer_, dl->stateID()); !truncated) {
    historiesAhead_ = true;
    return Unexpected(common::Wrapf(
        truncated.error(),
        "state rolled back to {:#x} (state id {}){} and its journal deleted, but its later state histories were "
        "not dropped ({}); changes are refused until the database is opened again, which drops them",
        dl->rootHash(), dl->stateID(), shortOf(stopped, root), truncated.error().Message()));
  }
  // A partial rollback is consistent on disk and in memory, but it is still returned as an error
  // naming the missed target.
  if (!stopped) {
    return Unexpected(common::Wrapf(stopped.error(), "state rolled back to {:#x} (state id {}) short of {:#x}: {}",
                                    dl->rootHash(), dl->stateID(), root, stopped.error().Message()));
  }
  log::Debug("Recovered state", "root", root, "elapsed",
             common::PrettyDuration{(std::chrono::steady_clock::now() - start).count()});
  return {};
}

bool Database::Recoverable(const Hash& root) const { return recoverable(trieRootHash(root)); }

// True only if root has a recorded state id strictly below the disk layer's, a freezer exists, and
// the histories from id+1 through diskID chain from root: each parent equals the previous
// history's root, and none is incomplete. For a root at id 7 under disk id 10, histories 8, 9 and
// 10 are checked.
bool Database::recoverable(const Hash& root) const {
  auto id = rawdb::ReadStateID(diskdb_, root);
  if (!id) return false;
  uint64_t diskID = tree_->bottom()->stateID();
  if (diskID <= *id) return false;
  if (freezer_ == nullptr) return false;
  Hash running = root;
  std::function<Result<void>(const meta&)> check = [&running](const meta& m) -> Result<void> {
    if (m.parent != running) return Unexpected(errUnexpectedHistory);
    if (!m.incomplete.empty()) return Unexpected(common::Errorf("incomplete state history"));
    running = m.root;
    return {};
  };
  return checkHistories(*freezer_, *id + 1, diskID - *id, check).has_value();
}

Result<void> Database::Close() {
  std::unique_lock l(lock_);
  // Setting readOnly_ makes modifyAllowed, Disable and Enable refuse from now on.
  readOnly_ = true;
  tree_->bottom()->resetCache();
  if (freezer_ == nullptr) return {};
  return freezer_->Close();
}

// Returns diff-layer memory and disk-buffer bytes. A stale disk layer reports zero.
std::pair<common::StorageSize, common::StorageSize> Database::Size() const {
  double diffs = 0;
  double nodes = 0;
  tree_->forEach([&](const layer& l) {
    if (const auto* diff = dynamic_cast<const diffLayer*>(&l)) {
      diffs += static_cast<double>(diff->memory());
    } else if (const auto* disk = dynamic_cast<const diskLayer*>(&l)) {
      nodes += disk->size().bytes;
    }
  });
  return {common::StorageSize{diffs}, common::StorageSize{nodes}};
}

// The root argument is ignored. Any layer with a non-empty root, or any sync flag ever written,
// counts as initialized.
bool Database::Initialized(const Hash&) const {
  bool inited = false;
  tree_->forEach([&inited](const layer& l) {
    if (l.rootHash() != types::EmptyRootHash) inited = true;
  });
  if (inited) return true;
  return rawdb::ReadSnapSyncStatusFlag(diskdb_) != rawdb::StateSyncUnknown;
}

// Clamped as in sanitize. bufferSize_ is stored even if the disk layer then refuses as stale, so a
// later Enable uses the new size.
Result<void> Database::SetBufferSize(int64_t size) {
  std::unique_lock l(lock_);
  if (size > maxBufferSize) {
    log::Info("Capped node buffer size", "provided", common::StorageSize{static_cast<double>(size)}, "adjusted",
              common::StorageSize{static_cast<double>(maxBufferSize)});
    size = maxBufferSize;
  }
  if (size < 0) size = 0;
  bufferSize_ = size;
  return tree_->bottom()->setBufferSize(size);
}

}  // namespace quenbar::pathdb
