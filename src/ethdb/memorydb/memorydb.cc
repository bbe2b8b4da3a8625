/*
 * An in-memory key-value store behind the ethdb interfaces: one map from string keys to shared,
 * immutable byte values, guarded by a reader-writer lock. Reads take the lock shared, while writes
 * and Close take it exclusively. After Close, reads and writes report ErrMemorydbClosed, and new
 * iterators and snapshots come back empty. Batches record writes privately and apply them under
 * one exclusive lock. Iterators take the matching keys and value pointers when made, and snapshots
 * deep-copy the whole map, so neither sees later writes.
 */
#include "ethdb/memorydb/memorydb.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quenbar::memorydb {

namespace {

// Keys are held as std::string; this views key bytes as text to look them up or build them.
std::string_view Text(common::BytesView b) { return common::AsText(b); }

// Each stored value is its own heap copy behind a pointer to const, so the map, batches and
// iterators can share it without any of them changing it.
detail::Value NewValue(common::BytesView v) { return std::make_shared<const common::Bytes>(v.begin(), v.end()); }

// One recorded write of a batch.
struct KeyValue {
  std::string key;
  detail::Value value;  // null for a delete
  bool del;
};

}  // namespace

// Keeps its writes, in order, in writes_ and touches the database only in Write, so a batch filled
// while the database is closed fails only when written.
class Batch final : public ethdb::Batch {
 public:
  explicit Batch(Database* db) : db_(db) {}

  Result<void> Put(common::BytesView key, common::BytesView value) override {
    writes_.push_back({std::string(Text(key)), NewValue(value), false});
    // Example: a Put of a 2-byte key and a 3-byte value adds 5; a later Delete of that key adds 2,
    // giving 7.
    size_ += static_cast<int>(key.size() + value.size());
    return {};
  }
  Result<void> Delete(common::BytesView key) override {
    writes_.push_back({std::string(Text(key)), nullptr, true});
    size_ += static_cast<int>(key.size());
    return {};
  }
  int ValueSize() const override { return size_; }

  Result<void> Write() override {
    // All recorded writes go in under one exclusive lock, so readers see none or all of them, and
    // a later record for the same key wins; a closed database gets none of them.
    std::unique_lock guard(db_->lock_);
    if (!db_->db_) return Unexpected(ErrMemorydbClosed);
    auto& m = *db_->db_;
    for (const auto& kv : writes_) {
      if (kv.del) {
        m.erase(kv.key);
      } else {
        m.insert_or_assign(kv.key, kv.value);  // shared: the record's copy is immutable
      }
    }
    return {};
  }

  void Reset() override {
    writes_.clear();
    size_ = 0;
  }

  // Stops at the first error of w; the writes before it stay applied to w.
  Result<void> Replay(ethdb::KeyValueWriter& w) override {
    for (const auto& kv : writes_) {
      if (kv.del) {
        RETURN_IF_ERROR(w.Delete(common::AsBytes(kv.key)));
      } else {
        RETURN_IF_ERROR(w.Put(common::AsBytes(kv.key), *kv.value));
      }
    }
    return {};
  }

 private:
  Database* db_;  // must outlive the batch
  std::vector<KeyValue> writes_;
  int size_ = 0;
};

namespace {

// Owns the keys and shared pointers to the values, so it stays usable after later writes or Close
// and shows the store as it was when made.
class Iterator final : public ethdb::Iterator {
 public:
  Iterator() = default;
  Iterator(std::vector<std::string> keys, std::vector<detail::Value> values)
      : keys_(std::move(keys)), values_(std::move(values)) {}

  // index_ starts at -1, before the first entry. With two keys, Next gives true (0), true (1),
  // then false (2), and false from then on. After Release it moves to 0 of 0 keys and returns
  // false.
  bool Next() override {
    if (index_ >= static_cast<ptrdiff_t>(keys_.size())) return false;
    ++index_;
    return index_ < static_cast<ptrdiff_t>(keys_.size());
  }
  std::optional<common::BytesView> Key() const override {
    if (!On()) return std::nullopt;
    return common::AsBytes(keys_[static_cast<size_t>(index_)]);
  }
  std::optional<common::BytesView> Value() const override {
    if (!On()) return std::nullopt;
    return common::BytesView(*values_[static_cast<size_t>(index_)]);
  }
  Result<void> Error() const override { return {}; }
  void Release() override {
    index_ = -1;
    keys_.clear();
    values_.clear();
  }

 private:
  // Makes Key and Value absent before the first Next and once index_ reaches the size.
  bool On() const { return index_ >= 0 && index_ < static_cast<ptrdiff_t>(keys_.size()); }

  ptrdiff_t index_ = -1;
  std::vector<std::string> keys_;
  std::vector<detail::Value> values_;
};

// Holds its own deep copy of the map. The lock lets Release run while other threads read;
// afterwards Get and Has report ErrSnapshotReleased.
class Snapshot final : public ethdb::Snapshot {
 public:
  explicit Snapshot(std::unordered_map<std::string, common::Bytes, detail::KeyHash, std::equal_to<>> db)
      : db_(std::move(db)) {}

  Result<common::Bytes> Get(common::BytesView key) override {
    std::shared_lock guard(lock_);
    if (!db_) return Unexpected(ErrSnapshotReleased);
    auto it = db_->find(Text(key));
    if (it == db_->end()) return Unexpected(ErrMemorydbNotFound);
    return it->second;
  }
  Result<bool> Has(common::BytesView key) override {
    std::shared_lock guard(lock_);
    if (!db_) return Unexpected(ErrSnapshotReleased);
    return db_->contains(Text(key));
  }
  void Release() override {
    std::unique_lock guard(lock_);
    db_.reset();
  }

 private:
  std::shared_mutex lock_;
  std::optional<std::unordered_map<std::string, common::Bytes, detail::KeyHash, std::equal_to<>>> db_;
};

}  // namespace

std::unique_ptr<Database> New() { return std::make_unique<Database>(); }

Result<common::Bytes> Database::Get(common::BytesView key) {
  std::shared_lock guard(lock_);
  if (!db_) return Unexpected(ErrMemorydbClosed);
  auto it = db_->find(Text(key));
  if (it == db_->end()) return Unexpected(ErrMemorydbNotFound);
  return *it->second;
}

Result<bool> Database::Has(common::BytesView key) {
  std::shared_lock guard(lock_);
  if (!db_) return Unexpected(ErrMemorydbClosed);
  return db_->contains(Text(key));
}

Result<void> Database::Put(common::BytesView key, common::BytesView value) {
  detail::Value v = NewValue(value);  // copied before the lock is taken
  std::unique_lock guard(lock_);
  if (!db_) return Unexpected(ErrMemorydbClosed);
  // Looking up first lets an existing key keep its stored string; only a new key builds one.
  auto it = db_->find(Text(key));
  if (it != db_->end()) {
    it->second = std::move(v);
  } else {
    db_->emplace(std::string(Text(key)), std::move(v));
  }
  return {};
}

Result<void> Database::Delete(common::BytesView key) {
  std::unique_lock guard(lock_);
  if (!db_) return Unexpected(ErrMemorydbClosed);
  auto it = db_->find(Text(key));
  // Deleting a missing key is not an error.
  if (it != db_->end()) db_->erase(it);
  return {};
}

std::unique_ptr<ethdb::Batch> Database::NewBatch() { return std::make_unique<Batch>(this); }

// The size hint is ignored; the batch's vector grows as needed.
std::unique_ptr<ethdb::Batch> Database::NewBatchWithSize(int) { return NewBatch(); }

std::unique_ptr<ethdb::Iterator> Database::NewIterator(common::BytesView prefix, common::BytesView start) {
  std::shared_lock guard(lock_);
  // A closed database gives an iterator with no entries rather than an error.
  if (!db_) return std::make_unique<Iterator>();
  std::string_view pre = Text(prefix);
  // Example: prefix "a" and start "b" give from "ab"; of keys "a", "ab", "ac" and "b", only "ab"
  // and "ac" are kept, since "a" sorts before "ab" and "b" lacks the prefix.
  std::string from = std::string(pre) + std::string(Text(start));

  std::vector<const detail::Map::value_type*> kept;
  kept.reserve(db_->size());
  for (const auto& entry : *db_) {
    const std::string& k = entry.first;
    if (!k.starts_with(pre)) continue;
    // Bytewise order: std::string compares as unsigned char.
    if (k >= from) kept.push_back(&entry);
  }
  // Entries are gathered in the map's own iteration order, then sorted here by key; the whole map
  // is scanned under the shared lock for each new iterator.
  std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<std::string> keys;
  std::vector<detail::Value> values;
  keys.reserve(kept.size());
  values.reserve(kept.size());
  for (auto* e : kept) {
    keys.push_back(e->first);
    // The pointer is shared, not the bytes: a later Put replaces the map's pointer and leaves this
    // value as it was.
    values.push_back(e->second);
  }
  return std::make_unique<Iterator>(std::move(keys), std::move(values));
}

Result<std::unique_ptr<ethdb::Snapshot>> Database::NewSnapshot() {
  std::unordered_map<std::string, common::Bytes, detail::KeyHash, std::equal_to<>> copy;
  {
    std::shared_lock guard(lock_);
    // A closed database yields an empty snapshot, not an error or a released one.
    if (db_) {
      copy.reserve(db_->size());
      // Values are deep-copied, unlike the iterator's shared pointers, so the cost grows with the
      // size of the whole store.
      for (const auto& [k, v] : *db_) copy.emplace(k, *v);
    }
  }
  return std::unique_ptr<ethdb::Snapshot>(std::make_unique<Snapshot>(std::move(copy)));
}

// No property is known; every name gets this error.
Result<std::string> Database::Stat(std::string_view) { return Unexpected(Error::New("unknown property")); }

// Nothing is compacted in memory; it always succeeds.
Result<void> Database::Compact(common::BytesView, common::BytesView) { return {}; }

Result<void> Database::Close() {
  std::unique_lock guard(lock_);
  // Values still held by an iterator survive this; closing twice succeeds.
  db_.reset();
  return {};
}

size_t Database::Len() const {
  std::shared_lock guard(lock_);
  // A closed database counts as empty.
  return db_ ? db_->size() : 0;
}

}  // namespace quenbar::memorydb
