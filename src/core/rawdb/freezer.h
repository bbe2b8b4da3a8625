// The freezer: the ancient store. One directory holds the lock file "FLOCK"
// and one freezer table (freezer_table.h) per kind of item; the tables move
// in lockstep, so item n exists in every table or in none. `frozen` is the
// common item count, `tail` the common hidden count.
//
// Writers append whole rows inside ModifyAncients: one item per table per
// number, numbers ascending from Ancients(), kinds in any interleaving. The
// call is durable when it returns; on any failure every table is truncated
// back to the count before the call.
//
// Opening writable removes what a killed tail truncation left in the
// directory: its temporary index file (platform::IsTempName) and the data
// files below a table's tail file; a read-only open removes nothing.
//
// Locks, always in this order: the freezer's write lock (exclusive for
// ModifyAncients, TruncateHead, TruncateTail, MigrateTable and Close, shared
// for AncientSize and ReadAncients), then a table's lock. HasAncient,
// Ancient, AncientRange, Ancients, Tail and Sync take no freezer lock. A
// flock on "FLOCK" keeps other processes out: one writer, or any number of
// readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/platform/file.h"
#include "core/rawdb/freezer_batch.h"
#include "core/rawdb/freezer_table.h"
#include "ethdb/ethdb.h"

namespace quenbar::rawdb {

inline constexpr ErrorKind errReadOnly{"read only"};
inline constexpr ErrorKind errUnknownTable{"unknown table"};
inline constexpr ErrorKind errSymlinkDatadir{"symbolic link datadir is not supported"};
inline constexpr ErrorKind errNotSupportedMigration{"migration not supported for tail-deleted freezers"};

// Table kind -> stored without compression.
using FreezerTables = std::map<std::string, bool, std::less<>>;

class Freezer;

// The write side handed to a ModifyAncients function: one table batch per
// table.
class freezerBatch final : public ethdb::AncientWriteOp {
 public:
  Result<void> Append(std::string_view kind, uint64_t number,
                      const std::function<Result<void>(rlp::EncoderBuffer&)>& item) override;
  Result<void> AppendRaw(std::string_view kind, uint64_t number, common::BytesView item) override;

  void reset();
  struct Committed {
    uint64_t items;
    int64_t bytes;
  };
  Result<Committed> commit();

 private:
  friend class Freezer;
  std::map<std::string, std::unique_ptr<freezerTableBatch>, std::less<>> tables_;
};

class Freezer final : public ethdb::AncientReader, public ethdb::AncientWriter {
 public:
  // Opens (creating when missing) the freezer in `datadir`. Metrics are
  // named namespace + "ancient/read", "ancient/write", "ancient/size".
  [[nodiscard]] static Result<std::unique_ptr<Freezer>> NewFreezer(const std::string& datadir,
                                                                   std::string_view metricsNamespace, bool readonly,
                                                                   uint32_t maxTableSize,
                                                                   const FreezerTables& tables);
  ~Freezer() override;

  Result<bool> HasAncient(std::string_view kind, uint64_t number) override;
  Result<common::Bytes> Ancient(std::string_view kind, uint64_t number) override;
  Result<std::vector<common::Bytes>> AncientRange(std::string_view kind, uint64_t start, uint64_t count,
                                                  uint64_t maxBytes) override;
  Result<uint64_t> Ancients() override { return frozen_.load(std::memory_order_acquire); }
  Result<uint64_t> Tail() override { return tail_.load(std::memory_order_acquire); }
  Result<uint64_t> AncientSize(std::string_view kind) override;
  Result<void> ReadAncients(const ethdb::AncientReadFunc& fn) override;

  Result<int64_t> ModifyAncients(const ethdb::AncientWriteFunc& fn) override;
  // Results are the previous counts.
  Result<uint64_t> TruncateHead(uint64_t items) override;
  Result<uint64_t> TruncateTail(uint64_t tail) override;
  Result<void> Sync() override;
  // Rewrites every item of one table through `convert`; the migrated files
  // take effect when the freezer is next opened. Each call starts afresh:
  // what a failed attempt left in the "migration" subdirectory is removed
  // first, and a failure before the migrated files are moved in leaves the
  // table as it was.
  Result<void> MigrateTable(std::string_view kind, const ethdb::AncientConvertFunc& convert) override;
  // Closes every table and releases the directory lock; later calls succeed
  // and do nothing.
  Result<void> Close();

 private:
  Freezer() = default;
  Result<void> validate();
  Result<void> repair();
  [[nodiscard]] freezerTable* table(std::string_view kind) const;
  Result<void> closeTables();

  std::atomic<uint64_t> frozen_{0};
  std::atomic<uint64_t> tail_{0};
  std::shared_mutex writeLock_;
  freezerBatch writeBatch_;
  bool readonly_ = false;
  std::map<std::string, std::unique_ptr<freezerTable>, std::less<>> tables_;
  platform::FileLock instanceLock_;
  bool closed_ = false;  // guarded by writeLock_
};

}  // namespace quenbar::rawdb
