// A store for the node database and snapshot tests: the in-memory store
// behind a wrapper that counts reads and can make reads and batch writes
// fail on demand.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "ethdb/ethdb.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::testutil {

inline constexpr ErrorKind ErrInjectedWrite{"injected write failure"};
inline constexpr ErrorKind ErrInjectedRead{"injected read failure"};

class TestStore final : public ethdb::KeyValueStore {
 public:
  TestStore() : mem_(memorydb::New()) {}

  // The next `n` batch writes succeed and every one after them fails; a
  // negative `n` never fails.
  void FailBatchWritesAfter(int n) { writes_left_ = n; }
  // Only the batch write `n` from now (counted from 0) fails; -1 for none.
  void FailOneBatchWrite(int n) { fail_one_ = n; }
  // While set, every Get fails (Has keeps answering).
  void FailGets(bool fail) { fail_gets_ = fail; }
  // Gets and Has calls so far.
  [[nodiscard]] int Reads() const { return reads_; }
  // Batch writes that reached the store so far.
  [[nodiscard]] int BatchWrites() const { return batch_writes_; }
  // Every key and value, in key order.
  [[nodiscard]] std::vector<std::pair<common::Bytes, common::Bytes>> Entries();
  [[nodiscard]] size_t Len() const { return mem_->Len(); }

  Result<common::Bytes> Get(common::BytesView key) override {
    ++reads_;
    if (fail_gets_) return Unexpected(ErrInjectedRead);
    return mem_->Get(key);
  }
  Result<bool> Has(common::BytesView key) override {
    ++reads_;
    return mem_->Has(key);
  }
  Result<void> Put(common::BytesView key, common::BytesView value) override { return mem_->Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return mem_->Delete(key); }
  std::unique_ptr<ethdb::Batch> NewBatch() override;
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    return mem_->NewIterator(prefix, start);
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override { return mem_->NewSnapshot(); }
  Result<std::string> Stat(std::string_view property) override { return mem_->Stat(property); }
  Result<void> Compact(common::BytesView start, common::BytesView limit) override {
    return mem_->Compact(start, limit);
  }
  Result<void> Close() override { return mem_->Close(); }

 private:
  class FlakyBatch;

  std::unique_ptr<memorydb::Database> mem_;
  std::atomic<int> writes_left_{-1};
  std::atomic<int> fail_one_{-1};
  std::atomic<int> reads_{0};
  std::atomic<int> batch_writes_{0};
  std::atomic<bool> fail_gets_{false};
};

// A full database (ancient operations refused) over a new TestStore; `store`
// receives the wrapper for inspection.
[[nodiscard]] std::unique_ptr<ethdb::Database> NewTestDatabase(std::shared_ptr<TestStore>* store);

// A full database over `store` whose ancient directory is `dir` (where a
// node database opens its own state freezer); its other ancient operations
// are refused.
[[nodiscard]] std::unique_ptr<ethdb::Database> NewTestDatabaseWithAncientDir(std::shared_ptr<ethdb::KeyValueStore> store,
                                                                            std::string dir);

// Fails the test unless every entry's key is the Keccak-256 of its value.
void ExpectKeysAreHashes(TestStore& store);

}  // namespace quenbar::testutil
