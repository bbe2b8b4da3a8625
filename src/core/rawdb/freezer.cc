#include "core/rawdb/freezer.h"

#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/ranges.h>

#include "common/display.h"
#include "log/log.h"

namespace quenbar::rawdb {

// --- Batch ---------------------------------------------------------------------

Result<void> freezerBatch::Append(std::string_view kind, uint64_t number,
                                  const std::function<Result<void>(rlp::EncoderBuffer&)>& item) {
  auto it = tables_.find(kind);
  if (it == tables_.end()) return Unexpected(errUnknownTable);
  return it->second->Append(number, item);
}

Result<void> freezerBatch::AppendRaw(std::string_view kind, uint64_t number, common::BytesView item) {
  auto it = tables_.find(kind);
  if (it == tables_.end()) return Unexpected(errUnknownTable);
  return it->second->AppendRaw(number, item);
}

void freezerBatch::reset() {
  for (auto& [kind, tb] : tables_) tb->reset();
}

Result<freezerBatch::Committed> freezerBatch::commit() {
  std::optional<uint64_t> item;
  for (auto& [kind, tb] : tables_) {
    if (!item) {
      item = tb->curItem();
    } else if (tb->curItem() != *item) {
      return Unexpected(common::Errorf("table {} is at item {}, want {}", kind, tb->curItem(), *item));
    }
  }
  int64_t bytes = 0;
  for (auto& [kind, tb] : tables_) {
    RETURN_IF_ERROR(tb->commit());
    bytes += tb->totalBytes();
  }
  return Committed{item.value_or(0), bytes};
}

// --- Opening -------------------------------------------------------------------

namespace {
// What killed writers leave in the directory and no later call would touch:
//  - the temporary file of an index rewrite killed before its own clean-up,
//    as large as the index;
//  - the data files below a table's tail file that a tail truncation killed
//    after putting its new index in place had still to delete. An open
//    takes only the files from the tail file on, and truncations delete
//    only files they hold open, so without this they would pile up for good.
// Called by a writable open with the directory lock held exclusively (no
// writer of this directory is running), after every table has synced the
// index that names its tail file and then the directory, so that no crash
// can bring back an index naming a file removed here. Only regular files
// go: anything else in the directory is not the freezer's to judge.
Result<void> removeLeftovers(const std::string& dir,
                             const std::map<std::string, std::unique_ptr<freezerTable>, std::less<>>& tables) {
  ASSIGN_OR_RETURN(auto names, platform::ListDir(dir));
  bool removed = false;
  for (const std::string& name : names) {
    const freezerTable* below = nullptr;
    for (const auto& [kind, t] : tables) {
      if (auto num = t->dataFileNumber(name); num && *num < t->tailId()) below = t.get();
    }
    if (below == nullptr && !platform::IsTempName(name)) continue;
    std::string path = platform::JoinPath(dir, name);
    ASSIGN_OR_RETURN(platform::PathStatus st, platform::Lstat(path));
    if (!st.isRegular) continue;
    RETURN_IF_ERROR(platform::Remove(path));
    if (below != nullptr) {
      log::Info("Removed leftover data file below the tail", "database", dir, "table", below->name(), "name", name,
                "tailId", below->tailId());
    } else {
      log::Info("Removed leftover temporary file", "database", dir, "name", name);
    }
    removed = true;
  }
  if (removed) return platform::SyncDir(dir);
  return {};
}
}  // namespace

Result<std::unique_ptr<Freezer>> Freezer::NewFreezer(const std::string& datadir, std::string_view metricsNamespace,
                                                     bool readonly, uint32_t maxTableSize,
                                                     const FreezerTables& tables) {
  auto readMeter = metrics::NewRegisteredMeter(fmt::format("{}ancient/read", metricsNamespace), nullptr);
  auto writeMeter = metrics::NewRegisteredMeter(fmt::format("{}ancient/write", metricsNamespace), nullptr);
  auto sizeGauge = metrics::NewRegisteredGauge(fmt::format("{}ancient/size", metricsNamespace), nullptr);

  ASSIGN_OR_RETURN(platform::PathStatus st, platform::Lstat(datadir));
  if (st.exists && st.isSymlink) {
    log::Warn("Symbolic link ancient database is not supported", "path", datadir);
    return Unexpected(errSymlinkDatadir);
  }
  RETURN_IF_ERROR(platform::MakeDirs(datadir));
  // A new freezer directory is an entry of its parent, durable only once the
  // parent is synced.
  if (!st.exists && !readonly) RETURN_IF_ERROR(platform::SyncDir(platform::DirName(datadir)));
  std::unique_ptr<Freezer> f(new Freezer());
  f->readonly_ = readonly;
  ASSIGN_OR_RETURN(f->instanceLock_, platform::Lock(platform::JoinPath(datadir, "FLOCK"), readonly ? platform::LockMode::kShared : platform::LockMode::kExclusive));

  for (const auto& [kind, noCompression] : tables) {
    auto t = freezerTable::newTable(datadir, kind, readMeter, writeMeter, sizeGauge, maxTableSize, noCompression,
                                    readonly);
    if (!t) {
      (void)f->closeTables();
      f->instanceLock_.Unlock();
      return Unexpected(t.error());
    }
    f->tables_.emplace(kind, std::move(*t));
  }
  auto checked = readonly ? f->validate() : f->repair();
  if (checked && !readonly) checked = removeLeftovers(datadir, f->tables_);
  if (!checked) {
    (void)f->closeTables();
    f->instanceLock_.Unlock();
    return Unexpected(checked.error());
  }
  for (auto& [kind, t] : f->tables_) f->writeBatch_.tables_.emplace(kind, t->newBatch());
  log::Info("Opened ancient database", "database", datadir, "readonly", readonly);
  return f;
}

Freezer::~Freezer() { (void)Close(); }

Result<void> Freezer::validate() {
  if (tables_.empty()) return {};
  const auto& [refKind, ref] = *tables_.begin();
  uint64_t head = ref->items(), tail = ref->itemHidden();
  for (const auto& [kind, t] : tables_) {
    if (t->items() != head) {
      return Unexpected(common::Errorf("freezer tables {} and {} have differing head: {} != {}", kind, refKind, t->items(),
                               head));
    }
    if (t->itemHidden() != tail) {
      return Unexpected(common::Errorf("freezer tables {} and {} have differing tail: {} != {}", kind, refKind,
                               t->itemHidden(), tail));
    }
  }
  frozen_.store(head);
  tail_.store(tail);
  return {};
}

Result<void> Freezer::repair() {
  uint64_t head = std::numeric_limits<uint64_t>::max(), tail = 0;
  for (const auto& [kind, t] : tables_) {
    head = std::min(head, t->items());
    tail = std::max(tail, t->itemHidden());
  }
  for (const auto& [kind, t] : tables_) {
    RETURN_IF_ERROR(t->truncateHead(head));
    RETURN_IF_ERROR(t->truncateTail(tail));
  }
  frozen_.store(tables_.empty() ? 0 : head);
  tail_.store(tail);
  return {};
}

freezerTable* Freezer::table(std::string_view kind) const {
  auto it = tables_.find(kind);
  return it == tables_.end() ? nullptr : it->second.get();
}

// --- Reading -------------------------------------------------------------------

Result<bool> Freezer::HasAncient(std::string_view kind, uint64_t number) {
  freezerTable* t = table(kind);
  return t != nullptr && t->has(number);
}

Result<common::Bytes> Freezer::Ancient(std::string_view kind, uint64_t number) {
  freezerTable* t = table(kind);
  if (t == nullptr) return Unexpected(errUnknownTable);
  return t->Retrieve(number);
}

Result<std::vector<common::Bytes>> Freezer::AncientRange(std::string_view kind, uint64_t start, uint64_t count,
                                                         uint64_t maxBytes) {
  freezerTable* t = table(kind);
  if (t == nullptr) return Unexpected(errUnknownTable);
  return t->RetrieveItems(start, count, maxBytes);
}

Result<uint64_t> Freezer::AncientSize(std::string_view kind) {
  std::shared_lock lock(writeLock_);
  freezerTable* t = table(kind);
  if (t == nullptr) return Unexpected(errUnknownTable);
  return t->size();
}

Result<void> Freezer::ReadAncients(const ethdb::AncientReadFunc& fn) {
  std::shared_lock lock(writeLock_);
  return fn(*this);
}

// --- Writing -------------------------------------------------------------------

Result<int64_t> Freezer::ModifyAncients(const ethdb::AncientWriteFunc& fn) {
  if (readonly_) return Unexpected(errReadOnly);
  std::unique_lock lock(writeLock_);
  uint64_t prev = frozen_.load();
  auto rollback = [&](Error err) -> Result<int64_t> {
    for (const auto& [kind, t] : tables_) {
      if (auto r = t->truncateHead(prev); !r) {
        log::Error("Freezer table roll-back failed", "table", kind, "index", prev, "err", r.error());
      }
    }
    return Unexpected(std::move(err));
  };
  writeBatch_.reset();
  if (auto r = fn(writeBatch_); !r) return rollback(r.error());
  auto committed = writeBatch_.commit();
  if (!committed) return rollback(committed.error());
  frozen_.store(committed->items, std::memory_order_release);
  return committed->bytes;
}

Result<uint64_t> Freezer::TruncateHead(uint64_t items) {
  if (readonly_) return Unexpected(errReadOnly);
  std::unique_lock lock(writeLock_);
  uint64_t old = frozen_.load();
  if (old <= items) return old;
  for (const auto& [kind, t] : tables_) RETURN_IF_ERROR(t->truncateHead(items));
  frozen_.store(items, std::memory_order_release);
  return old;
}

Result<uint64_t> Freezer::TruncateTail(uint64_t tail) {
  if (readonly_) return Unexpected(errReadOnly);
  std::unique_lock lock(writeLock_);
  uint64_t old = tail_.load();
  if (old >= tail) return old;
  for (const auto& [kind, t] : tables_) RETURN_IF_ERROR(t->truncateTail(tail));
  tail_.store(tail, std::memory_order_release);
  return old;
}

namespace {
// One error over every failure of a call made on all tables, as the list's
// "%v" text: the messages in square brackets, separated by spaces.
Result<void> eachTable(const std::map<std::string, std::unique_ptr<freezerTable>, std::less<>>& tables,
                       Result<void> (freezerTable::*op)()) {
  std::vector<std::string> errs;
  for (const auto& [kind, t] : tables) {
    if (auto r = ((*t).*op)(); !r) errs.push_back(r.error().Message());
  }
  if (errs.empty()) return {};
  return Unexpected(common::Errorf("[{}]", fmt::join(errs, " ")));
}
}  // namespace

Result<void> Freezer::Sync() {
  return eachTable(tables_, &freezerTable::Sync);
}

Result<void> Freezer::closeTables() {
  return eachTable(tables_, &freezerTable::Close);
}

Result<void> Freezer::Close() {
  std::unique_lock lock(writeLock_);
  if (closed_) return {};
  closed_ = true;
  auto r = closeTables();
  instanceLock_.Unlock();
  return r;
}

// --- Migration -----------------------------------------------------------------
//
// The migrated table is built in the subdirectory "migration" and its files
// are then moved over the old ones. The subdirectory is shared by every
// table, so whatever an earlier attempt left there (another table's files,
// or this table's items converted from rows that may have changed since) is
// removed before a migration starts, and only the migrated table's own files
// are moved in.

Result<void> Freezer::MigrateTable(std::string_view kind, const ethdb::AncientConvertFunc& convert) {
  if (readonly_) return Unexpected(errReadOnly);
  std::unique_lock lock(writeLock_);
  freezerTable* t = table(kind);
  if (t == nullptr) return Unexpected(errUnknownTable);
  if (t->itemOffset() > 0 || t->itemHidden() > 0) return Unexpected(errNotSupportedMigration);

  std::string migrationPath = platform::JoinPath(t->path(), "migration");
  ASSIGN_OR_RETURN(platform::PathStatus leftover, platform::Lstat(migrationPath));
  if (leftover.exists) {
    log::Info("Removing leftovers of an earlier migration attempt", "path", migrationPath);
    RETURN_IF_ERROR(platform::RemoveAll(migrationPath));
    RETURN_IF_ERROR(platform::SyncDir(t->path()));
  }
  ASSIGN_OR_RETURN(auto newTable, newFreezerTable(migrationPath, t->name(), t->noCompression(), false));
  auto batch = newTable->newBatch();

  auto start = std::chrono::steady_clock::now();
  auto logged = start;
  uint64_t total = t->items();
  for (uint64_t i = 0; i < total;) {
    ASSIGN_OR_RETURN(auto items, t->RetrieveItems(i, std::min<uint64_t>(1024, total - i), 1 << 20));
    for (const common::Bytes& item : items) {
      auto now = std::chrono::steady_clock::now();
      if (i % 10000 == 0 && now - logged > std::chrono::seconds(16)) {
        log::Info("Processing legacy elements", "count", i, "elapsed", common::PrettyDuration{std::chrono::nanoseconds(now - start).count()});
        logged = now;
      }
      ASSIGN_OR_RETURN(common::Bytes converted, convert(item));
      RETURN_IF_ERROR(batch->AppendRaw(i, converted));
      ++i;
    }
  }
  RETURN_IF_ERROR(batch->commit());
  log::Info("Replacing old table files with migrated ones", "elapsed",
            common::PrettyDuration{std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count()});

  // The old files stay in place until the migrated ones have replaced them
  // durably; only then go the old data files that nothing replaced.
  uint32_t oldHead = t->headId(), newHead = newTable->headId();
  std::vector<std::string> moved{platform::BaseName(newTable->indexName()),
                                 platform::BaseName(newTable->metaName())};
  for (uint32_t n = 0; n <= newHead; ++n) moved.push_back(platform::BaseName(newTable->fileName(n)));
  {
    std::unique_lock tl(t->lock_);
    (void)t->releaseFilesAfter(0, false);
  }
  batch.reset();
  RETURN_IF_ERROR(newTable->Close());
  for (const std::string& name : moved) {
    RETURN_IF_ERROR(platform::Rename(platform::JoinPath(migrationPath, name), platform::JoinPath(t->path(), name)));
  }
  RETURN_IF_ERROR(platform::SyncDir(t->path()));
  for (uint32_t n = newHead + 1; n <= oldHead; ++n) (void)platform::Remove(t->fileName(n));
  RETURN_IF_ERROR(platform::RemoveAll(migrationPath));
  return platform::SyncDir(t->path());
}

}  // namespace quenbar::rawdb
