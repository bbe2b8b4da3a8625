// A durable key-value store for the crash tests: an in-memory store whose
// every write (a put, a delete or a whole batch) is first appended to a log
// file as one record and synced, so what a write reported survives a
// SIGKILL. Opening replays the log and cuts a torn last record.
//
//   log    = record*
//   record = length(4, big-endian) check(4) ops      ; check: first 4 bytes of Keccak-256(ops)
//   ops    = op*
//   op     = 'P' keylen(4) key vallen(4) value | 'D' keylen(4) key
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/platform/file.h"
#include "ethdb/ethdb.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::pathdb::testing {

class LogStore final : public ethdb::KeyValueStore {
 public:
  // Opens (or creates) the log at `path`.
  [[nodiscard]] static Result<std::shared_ptr<LogStore>> Open(const std::string& path);

  Result<common::Bytes> Get(common::BytesView key) override { return mem_->Get(key); }
  Result<bool> Has(common::BytesView key) override { return mem_->Has(key); }
  Result<void> Put(common::BytesView key, common::BytesView value) override;
  Result<void> Delete(common::BytesView key) override;
  std::unique_ptr<ethdb::Batch> NewBatch() override;
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    return mem_->NewIterator(prefix, start);
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override { return mem_->NewSnapshot(); }
  Result<std::string> Stat(std::string_view property) override { return mem_->Stat(property); }
  Result<void> Compact(common::BytesView, common::BytesView) override { return {}; }
  Result<void> Close() override { return file_.Close(); }

  // Appends the encoded ops, syncs, then applies them in memory.
  Result<void> commit(const common::Bytes& ops);

 private:
  class LogBatch;

  std::unique_ptr<memorydb::Database> mem_ = memorydb::New();
  platform::File file_;
  std::mutex lock_;
};

}  // namespace quenbar::pathdb::testing
