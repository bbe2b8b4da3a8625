// An in-memory key-value store: a hash map under a read-write lock. Reads
// share the lock; writes, batch writes and Close hold it exclusively.
//
// The store keeps private copies of keys and values; Get hands out copies.
// Iterators are frozen sorted views that share the stored values (a later Put
// replaces the store's value, never the one an iterator holds).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ethdb/ethdb.h"

namespace quenbar::memorydb {

inline constexpr ErrorKind ErrMemorydbClosed{"database closed"};
inline constexpr ErrorKind ErrMemorydbNotFound{"not found"};
inline constexpr ErrorKind ErrSnapshotReleased{"snapshot released"};

namespace detail {
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Value = std::shared_ptr<const common::Bytes>;
using Map = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;
}  // namespace detail

class Database final : public ethdb::KeyValueStore {
 public:
  Database() : db_(std::in_place) {}

  Result<common::Bytes> Get(common::BytesView key) override;
  Result<bool> Has(common::BytesView key) override;
  Result<void> Put(common::BytesView key, common::BytesView value) override;
  Result<void> Delete(common::BytesView key) override;
  std::unique_ptr<ethdb::Batch> NewBatch() override;
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int size) override;
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override;
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override;
  // Always "unknown property".
  Result<std::string> Stat(std::string_view property) override;
  // Nothing to compact.
  Result<void> Compact(common::BytesView start, common::BytesView limit) override;
  // Drops the contents; the store stays closed and a second Close succeeds.
  Result<void> Close() override;

  // Number of keys; 0 once closed.
  [[nodiscard]] size_t Len() const;

 private:
  friend class Batch;
  mutable std::shared_mutex lock_;
  std::optional<detail::Map> db_;  // absent once closed
};

// A new, open, empty store.
[[nodiscard]] std::unique_ptr<Database> New();

}  // namespace quenbar::memorydb
