// Shared fixtures of the snapshot tests: hashes with a chosen order, a store
// whose reads and batch writes can be made to fail, and a tree builder.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/rawdb/accessors.h"
#include "core/state/snapshot/iterator.h"
#include "core/state/snapshot/layers.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::snapshot::snaptest {

// A hash whose first byte is `first` and last byte `last`: tests choose
// the iteration order by the first byte.
inline common::Hash H(uint8_t first, uint8_t last = 0) {
  common::Hash h;
  h[0] = first;
  h[31] = last;
  return h;
}

inline common::Bytes V(std::string s) { return common::Bytes(s.begin(), s.end()); }

inline constexpr ErrorKind errInjected{"injected failure"};

// A memory store whose reads of present keys, and whose batch writes, fail
// while the flags are set.
class FaultyStore final : public ethdb::KeyValueStore {
 public:
  memorydb::Database inner;
  std::atomic<bool> failReads{false};
  std::atomic<bool> failBatches{false};

  Result<common::Bytes> Get(common::BytesView key) override {
    if (failReads) return Unexpected(errInjected);
    return inner.Get(key);
  }
  Result<bool> Has(common::BytesView key) override { return inner.Has(key); }
  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner.Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner.Delete(key); }
  std::unique_ptr<ethdb::Batch> NewBatch() override;
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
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

class FaultyBatch final : public ethdb::Batch {
 public:
  FaultyBatch(FaultyStore& store, std::unique_ptr<ethdb::Batch> inner) : store_(store), inner_(std::move(inner)) {}
  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner_->Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner_->Delete(key); }
  Result<void> Replay(ethdb::KeyValueWriter& w) override { return inner_->Replay(w); }
  void Reset() override { inner_->Reset(); }
  int ValueSize() const override { return inner_->ValueSize(); }
  Result<void> Write() override {
    if (store_.failBatches) return Unexpected(errInjected);
    return inner_->Write();
  }

 private:
  FaultyStore& store_;
  std::unique_ptr<ethdb::Batch> inner_;
};

inline std::unique_ptr<ethdb::Batch> FaultyStore::NewBatch() {
  return std::make_unique<FaultyBatch>(*this, inner.NewBatch());
}

// A disk layer at `root` over `db`, with a clean cache and an optional marker.
inline std::shared_ptr<diskLayer> Disk(ethdb::KeyValueStore& db, const common::Hash& root,
                                       std::optional<common::Bytes> marker = std::nullopt) {
  return std::make_shared<diskLayer>(db, nullptr, std::make_shared<bytecache::Cache>(1 << 20), root,
                                     std::move(marker));
}

// The hashes an iterator yields, with their values.
template <class It, class Get>
std::vector<std::pair<common::Hash, common::Bytes>> Drain(It& it, Get get) {
  std::vector<std::pair<common::Hash, common::Bytes>> out;
  while (it.Next()) {
    common::BytesView v = get(it);
    out.emplace_back(it.Hash(), common::Bytes(v.begin(), v.end()));
  }
  return out;
}

}  // namespace quenbar::snapshot::snaptest
