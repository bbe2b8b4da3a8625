/*
 * Wraps an in-memory key-value store so tests can count reads and make reads or batch writes fail
 * on demand. Each batch from `NewBatch` passes every call through to a batch of the inner store,
 * except `Write`, which checks the store's shared atomic counters first. `NewTestDatabase` and
 * `NewTestDatabaseWithAncientDir` turn such a store into a full database for the code under test.
 * `ExpectKeysAreHashes` checks a finished store from the outside.
 */
#include "triedb/teststore.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "core/rawdb/database.h"
#include "crypto/crypto.h"

namespace quenbar::testutil {

// Only `Write` is intercepted, so puts and deletes always buffer normally and an injected failure
// drops the whole batch at once.
class TestStore::FlakyBatch final : public ethdb::Batch {
 public:
  FlakyBatch(TestStore& store, std::unique_ptr<ethdb::Batch> inner) : store_(store), inner_(std::move(inner)) {}

  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner_->Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner_->Delete(key); }
  Result<void> Replay(ethdb::KeyValueWriter& w) override { return inner_->Replay(w); }
  void Reset() override { inner_->Reset(); }
  int ValueSize() const override { return inner_->ValueSize(); }
  // The permanent cut-off is checked first and never consumes `fail_one_`. A refused write is not
  // counted in `batch_writes_`. `fetch_sub` returns the old value: after `FailOneBatchWrite(2)`,
  // writes see 2 and 1 and pass, the third sees 0 and fails, and the counter then sits at -1, so
  // no later write fails.
  Result<void> Write() override {
    if (store_.writes_left_ == 0) return Unexpected(ErrInjectedWrite);
    if (store_.fail_one_ >= 0 && store_.fail_one_.fetch_sub(1) == 0) return Unexpected(ErrInjectedWrite);
    // A negative `writes_left_` means unlimited, so it is decremented only while positive. Once it
    // reaches 0, the check above fails every write from then on.
    if (store_.writes_left_ > 0) --store_.writes_left_;
    // Counted before the inner write runs, so a write the inner batch rejects still counts as
    // having reached the store.
    ++store_.batch_writes_;
    return inner_->Write();
  }

 private:
  TestStore& store_;
  std::unique_ptr<ethdb::Batch> inner_;
};

// Each batch holds a reference to this store, so the store must outlive every batch it hands out.
std::unique_ptr<ethdb::Batch> TestStore::NewBatch() {
  return std::make_unique<FlakyBatch>(*this, mem_->NewBatch());
}

// The empty prefix and start cover every key. Each key and value is copied into owned bytes before
// the iterator moves on.
std::vector<std::pair<common::Bytes, common::Bytes>> TestStore::Entries() {
  std::vector<std::pair<common::Bytes, common::Bytes>> out;
  auto it = mem_->NewIterator({}, {});
  while (it->Next()) {
    auto k = *it->Key();
    auto v = *it->Value();
    out.emplace_back(common::Bytes(k.begin(), k.end()), common::Bytes(v.begin(), v.end()));
  }
  it->Release();
  return out;
}

// `store` may be null when the caller needs no handle. Otherwise the caller and the database share
// ownership of the same wrapper.
std::unique_ptr<ethdb::Database> NewTestDatabase(std::shared_ptr<TestStore>* store) {
  auto s = std::make_shared<TestStore>();
  if (store != nullptr) *store = s;
  return rawdb::NewDatabase(std::move(s));
}

namespace {

// Forwards every call to a database built over the store, except `AncientDatadir`, which reports
// `dir_`.
class AncientDirDatabase final : public ethdb::Database {
 public:
  // `store_` is declared before `inner_`, so it is already set when `inner_` is built from it.
  // Reordering the fields would build the database from an empty pointer.
  AncientDirDatabase(std::shared_ptr<ethdb::KeyValueStore> store, std::string dir)
      : store_(std::move(store)), inner_(rawdb::NewDatabase(store_)), dir_(std::move(dir)) {}

  Result<common::Bytes> Get(common::BytesView key) override { return inner_->Get(key); }
  Result<bool> Has(common::BytesView key) override { return inner_->Has(key); }
  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner_->Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner_->Delete(key); }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return inner_->NewBatch(); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int size) override { return inner_->NewBatchWithSize(size); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    return inner_->NewIterator(prefix, start);
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override { return inner_->NewSnapshot(); }
  Result<std::string> Stat(std::string_view property) override { return inner_->Stat(property); }
  Result<void> Compact(common::BytesView start, common::BytesView limit) override {
    return inner_->Compact(start, limit);
  }
  Result<void> Close() override { return inner_->Close(); }
  Result<common::Bytes> Ancient(std::string_view kind, uint64_t n) override { return inner_->Ancient(kind, n); }
  // Answers `dir_` without asking the inner database, so a node database can find a directory for
  // its own state freezer.
  Result<std::string> AncientDatadir() override { return dir_; }
  Result<std::vector<common::Bytes>> AncientRange(std::string_view kind, uint64_t start, uint64_t count,
                                                  uint64_t maxBytes) override {
    return inner_->AncientRange(kind, start, count, maxBytes);
  }
  Result<uint64_t> AncientSize(std::string_view kind) override { return inner_->AncientSize(kind); }
  Result<uint64_t> Ancients() override { return inner_->Ancients(); }
  Result<bool> HasAncient(std::string_view kind, uint64_t n) override { return inner_->HasAncient(kind, n); }
  Result<void> MigrateTable(std::string_view kind, const ethdb::AncientConvertFunc& f) override {
    return inner_->MigrateTable(kind, f);
  }
  Result<int64_t> ModifyAncients(const ethdb::AncientWriteFunc& fn) override { return inner_->ModifyAncients(fn); }
  Result<void> ReadAncients(const ethdb::AncientReadFunc& fn) override { return inner_->ReadAncients(fn); }
  Result<void> Sync() override { return inner_->Sync(); }
  Result<uint64_t> Tail() override { return inner_->Tail(); }
  Result<uint64_t> TruncateHead(uint64_t n) override { return inner_->TruncateHead(n); }
  Result<uint64_t> TruncateTail(uint64_t n) override { return inner_->TruncateTail(n); }

 private:
  std::shared_ptr<ethdb::KeyValueStore> store_;
  std::unique_ptr<ethdb::Database> inner_;
  std::string dir_;
};

}  // namespace

std::unique_ptr<ethdb::Database> NewTestDatabaseWithAncientDir(std::shared_ptr<ethdb::KeyValueStore> store,
                                                              std::string dir) {
  return std::make_unique<AncientDirDatabase>(std::move(store), std::move(dir));
}

// `ASSERT_EQ` returns from this function at the first key that is not hash-sized, so keys after it
// go unchecked. A hash mismatch only records a failure and the loop goes on.
void ExpectKeysAreHashes(TestStore& store) {
  for (const auto& [key, value] : store.Entries()) {
    ASSERT_EQ(key.size(), common::HashLength) << common::Bytes2Hex(key);
    EXPECT_EQ(common::BytesToHash(key), crypto::Keccak256Hash(value)) << common::Bytes2Hex(key);
  }
}

}  // namespace quenbar::testutil
