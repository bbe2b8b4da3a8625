/*
 * Adapts a plain key-value store into a full ethdb::Database. Every key-value call, including
 * batches, iterators, snapshots and Close, is forwarded to the store unchanged. Every
 * ancient-store call fails with errNotSupported. NewMemoryDatabase applies the same adapter to a
 * fresh in-memory store.
 */
#include "core/rawdb/database.h"

#include "ethdb/memorydb/memorydb.h"

namespace quenbar::rawdb {

namespace {

class nofreezedb final : public ethdb::Database {
 public:
  explicit nofreezedb(std::shared_ptr<ethdb::KeyValueStore> store) : kv_(std::move(store)) {}

  // The store is shared, so other holders of it see these writes and are affected by Close.
  Result<common::Bytes> Get(common::BytesView key) override { return kv_->Get(key); }
  Result<bool> Has(common::BytesView key) override { return kv_->Has(key); }
  Result<void> Put(common::BytesView key, common::BytesView value) override { return kv_->Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return kv_->Delete(key); }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return kv_->NewBatch(); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int size) override { return kv_->NewBatchWithSize(size); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    return kv_->NewIterator(prefix, start);
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override { return kv_->NewSnapshot(); }
  Result<std::string> Stat(std::string_view property) override { return kv_->Stat(property); }
  Result<void> Compact(common::BytesView start, common::BytesView limit) override {
    return kv_->Compact(start, limit);
  }
  Result<void> Close() override { return kv_->Close(); }

  // No call reaches an ancient store; each returns the errNotSupported error.
  Result<common::Bytes> Ancient(std::string_view, uint64_t) override { return Refuse(); }
  Result<std::string> AncientDatadir() override { return Refuse(); }
  Result<std::vector<common::Bytes>> AncientRange(std::string_view, uint64_t, uint64_t, uint64_t) override {
    return Refuse();
  }
  Result<uint64_t> AncientSize(std::string_view) override { return Refuse(); }
  Result<uint64_t> Ancients() override { return Refuse(); }
  Result<bool> HasAncient(std::string_view, uint64_t) override { return Refuse(); }
  Result<void> MigrateTable(std::string_view, const ethdb::AncientConvertFunc&) override { return Refuse(); }
  Result<int64_t> ModifyAncients(const ethdb::AncientWriteFunc&) override { return Refuse(); }
  // ReadAncients itself succeeds by running fn with this object. Any ancient reads fn then makes
  // fail with errNotSupported, while fn's own result is returned.
  Result<void> ReadAncients(const ethdb::AncientReadFunc& fn) override { return fn(*this); }
  Result<void> Sync() override { return Refuse(); }
  Result<uint64_t> Tail() override { return Refuse(); }
  Result<uint64_t> TruncateHead(uint64_t) override { return Refuse(); }
  Result<uint64_t> TruncateTail(uint64_t) override { return Refuse(); }

 private:
  // The one Unexpected value converts to each method's Result type, whatever value type that
  // Result carries.
  static Unexpected Refuse() { return Unexpected(errNotSupported); }

  std::shared_ptr<ethdb::KeyValueStore> kv_;
};

}  // namespace

std::unique_ptr<ethdb::Database> NewDatabase(std::shared_ptr<ethdb::KeyValueStore> store) {
  return std::make_unique<nofreezedb>(std::move(store));
}

std::unique_ptr<ethdb::Database> NewMemoryDatabase() { return NewDatabase(memorydb::New()); }

}  // namespace quenbar::rawdb
