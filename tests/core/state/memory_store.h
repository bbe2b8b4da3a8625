// An in-memory key-value store whose operations a test or benchmark store
// overrides one by one (counting, logging or delaying them); everything it
// does not override goes to `inner` as it is.
#pragma once

#include <memory>
#include <string>

#include "ethdb/ethdb.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::statetest {

class MemoryStore : public ethdb::KeyValueStore {
 public:
  memorydb::Database inner;

  Result<common::Bytes> Get(common::BytesView key) override { return inner.Get(key); }
  Result<bool> Has(common::BytesView key) override { return inner.Has(key); }
  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner.Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner.Delete(key); }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return inner.NewBatch(); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int size) override { return inner.NewBatchWithSize(size); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    return inner.NewIterator(prefix, start);
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override { return inner.NewSnapshot(); }
  Result<std::string> Stat(std::string_view property) override { return inner.Stat(property); }
  Result<void> Compact(common::BytesView start, common::BytesView limit) override {
    return inner.Compact(start, limit);
  }
  Result<void> Close() override { return inner.Close(); }
};

}  // namespace quenbar::statetest
