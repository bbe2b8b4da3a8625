/*
 * Builds resettable freezers and forwards each reader and writer call to the freezer currently
 * held. NewResettableFreezer removes an interrupted reset's leftover, then stores an opener
 * closure and opens the first freezer through it. Reset later calls the same opener, so the
 * reopened freezer has the same settings. Forwarders hold lock_ shared for their whole call, and
 * Reset holds it exclusively from close to reopen.
 */
#include "core/rawdb/resettable_freezer.h"

#include <mutex>

#include "core/rawdb/schema.h"
#include "log/log.h"

namespace quenbar::rawdb {

// Built on the first call and kept for the life of the process; every caller shares this one
// object by reference.
const FreezerTables& chainFreezerNoSnappy() {
  static const FreezerTables tables{
      {"headers", false}, {"hashes", true}, {"bodies", false}, {"receipts", false}, {"diffs", true}};
  return tables;
}

const FreezerTables& stateFreezerNoSnappy() {
  // Of the five state tables, only the meta table is flagged as stored without compression.
  static const FreezerTables tables{{std::string(stateHistoryMeta), true},
                                    {std::string(stateHistoryAccountIndex), false},
                                    {std::string(stateHistoryStorageIndex), false},
                                    {std::string(stateHistoryAccountData), false},
                                    {std::string(stateHistoryStorageData), false}};
  return tables;
}

// The path is cleaned first, so that "a/state/" gets the sibling "a/state.tmp"
// and not a name inside the directory itself.
std::string tmpName(std::string_view path) {
  std::string clean = platform::CleanPath(path);
  return platform::JoinPath(platform::DirName(clean), platform::BaseName(clean) + ".tmp");
}

Result<void> cleanup(std::string_view path) {
  std::string clean = platform::CleanPath(path);
  // An empty path or the root returns ErrUnsafePath before any file system call.
  if (clean.empty() || clean == "/") return Unexpected(platform::ErrUnsafePath);
  std::string parent = platform::DirName(clean);
  ASSIGN_OR_RETURN(platform::PathStatus st, platform::Lstat(parent));
  // With no parent directory there can be no leftover, which counts as success.
  if (!st.exists) return {};
  ASSIGN_OR_RETURN(auto names, platform::ListDir(parent));
  std::string leftover = platform::BaseName(clean) + ".tmp";
  // Only an entry named exactly "<base>.tmp" is removed, with everything under it, and the scan
  // stops at the first match.
  for (const std::string& name : names) {
    if (name != leftover) continue;
    log::Info("Removed leftover freezer directory", "name", name);
    return platform::RemoveAll(platform::JoinPath(parent, name));
  }
  return {};
}

Result<std::unique_ptr<ResettableFreezer>> ResettableFreezer::NewResettableFreezer(
    const std::string& datadir, std::string_view metricsNamespace, bool readonly, uint32_t maxTableSize,
    const FreezerTables& tables) {
  std::string dir = platform::CleanPath(datadir);
  RETURN_IF_ERROR(cleanup(dir));
  // The closure copies every argument, including the table set, so it stays usable after the
  // caller's values are gone and can run again on each Reset.
  Opener opener = [dir, ns = std::string(metricsNamespace), readonly, maxTableSize, tables]() {
    return Freezer::NewFreezer(dir, ns, readonly, maxTableSize, tables);
  };
  ASSIGN_OR_RETURN(auto f, opener());
  return std::unique_ptr<ResettableFreezer>(new ResettableFreezer(std::move(f), std::move(opener), dir));
}

Result<std::unique_ptr<ResettableFreezer>> NewStateFreezer(const std::string& ancientDir, bool readonly) {
  // For ancientDir "/d/ancient", the freezer lives in "/d/ancient/state" and a reset moves it
  // through "/d/ancient/state.tmp".
  return ResettableFreezer::NewResettableFreezer(platform::JoinPath(ancientDir, StateFreezerName), "eth/db/state",
                                                 readonly, stateHistoryTableSize, stateFreezerNoSnappy());
}

Result<void> ResettableFreezer::Reset() {
  // The exclusive lock waits until every forwarded call in progress has returned, and it holds off
  // new calls until the new freezer is in place.
  std::unique_lock lock(lock_);
  RETURN_IF_ERROR(freezer_->Close());
  std::string tmp = tmpName(datadir_);
  RETURN_IF_ERROR(platform::Rename(datadir_, tmp));
  // Once the rename is durable a crash leaves only the temporary directory,
  // which the next opening removes.
  RETURN_IF_ERROR(platform::SyncDir(platform::DirName(datadir_)));
  // If this removal fails, Reset returns without reopening; the next NewResettableFreezer for this
  // path removes the leftover.
  RETURN_IF_ERROR(platform::RemoveAll(tmp));
  // The directory has been moved away, so nothing of the old data is left for the new freezer to
  // open.
  ASSIGN_OR_RETURN(auto f, opener_());
  freezer_ = std::move(f);
  return {};
}

Result<void> ResettableFreezer::Close() {
  std::shared_lock lock(lock_);
  return freezer_->Close();
}

Result<bool> ResettableFreezer::HasAncient(std::string_view kind, uint64_t number) {
  std::shared_lock lock(lock_);
  return freezer_->HasAncient(kind, number);
}

Result<common::Bytes> ResettableFreezer::Ancient(std::string_view kind, uint64_t number) {
  std::shared_lock lock(lock_);
  return freezer_->Ancient(kind, number);
}

Result<std::vector<common::Bytes>> ResettableFreezer::AncientRange(std::string_view kind, uint64_t start,
                                                                   uint64_t count, uint64_t maxBytes) {
  std::shared_lock lock(lock_);
  return freezer_->AncientRange(kind, start, count, maxBytes);
}

Result<uint64_t> ResettableFreezer::Ancients() {
  std::shared_lock lock(lock_);
  return freezer_->Ancients();
}

Result<uint64_t> ResettableFreezer::Tail() {
  std::shared_lock lock(lock_);
  return freezer_->Tail();
}

Result<uint64_t> ResettableFreezer::AncientSize(std::string_view kind) {
  std::shared_lock lock(lock_);
  return freezer_->AncientSize(kind);
}

// The callback runs while the shared lock is held, so a Reset started in the meantime waits until
// it returns.
Result<void> ResettableFreezer::ReadAncients(const ethdb::AncientReadFunc& fn) {
  std::shared_lock lock(lock_);
  return freezer_->ReadAncients(fn);
}

Result<int64_t> ResettableFreezer::ModifyAncients(const ethdb::AncientWriteFunc& fn) {
  std::shared_lock lock(lock_);
  return freezer_->ModifyAncients(fn);
}

Result<uint64_t> ResettableFreezer::TruncateHead(uint64_t items) {
  std::shared_lock lock(lock_);
  return freezer_->TruncateHead(items);
}

Result<uint64_t> ResettableFreezer::TruncateTail(uint64_t tail) {
  std::shared_lock lock(lock_);
  return freezer_->TruncateTail(tail);
}

Result<void> ResettableFreezer::Sync() {
  std::shared_lock lock(lock_);
  return freezer_->Sync();
}

Result<void> ResettableFreezer::MigrateTable(std::string_view kind, const ethdb::AncientConvertFunc& convert) {
  std::shared_lock lock(lock_);
  return freezer_->MigrateTable(kind, convert);
}

}  // namespace quenbar::rawdb
