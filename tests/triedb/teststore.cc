#include "triedb/teststore.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "core/rawdb/database.h"
#include "crypto/crypto.h"

namespace quenbar::testutil {

class TestStore::FlakyBatch final : public ethdb::Batch {
 public:
  FlakyBatch(TestStore& store, std::unique_ptr<ethdb::Batch> inner) : store_(store), inner_(std::move(inner)) {}

  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner_->Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner_->Delete(key); }
  Result<void> Replay(ethdb::KeyValueWriter& w) override { return inner_->Replay(w); }
  void Reset() override { inner_->Reset(); }
  int ValueSize() const override { return inner_->ValueSize(); }
  Result<void> Write() override {
    if (store_.writes_left_ == 0) return Unexpected(ErrInjectedWrite);
    if (store_.writes_left_ > 0) --store_.writes_left_;
    ++store_.batch_writes_;
    return inner_->Write();
  }

 private:
  TestStore& store_;
  std::unique_ptr<ethdb::Batch> inner_;
};

std::unique_ptr<ethdb::Batch> TestStore::NewBatch() {
  return std::make_unique<FlakyBatch>(*this, mem_->NewBatch());
}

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

std::unique_ptr<ethdb::Database> NewTestDatabase(std::shared_ptr<TestStore>* store) {
  auto s = std::make_shared<TestStore>();
  if (store != nullptr) *store = s;
  return rawdb::NewDatabase(std::move(s));
}

void ExpectKeysAreHashes(TestStore& store) {
  for (const auto& [key, value] : store.Entries()) {
    ASSERT_EQ(key.size(), common::HashLength) << common::Bytes2Hex(key);
    EXPECT_EQ(common::BytesToHash(key), crypto::Keccak256Hash(value)) << common::Bytes2Hex(key);
  }
}

}  // namespace quenbar::testutil
