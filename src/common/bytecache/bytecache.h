// A thread-safe in-memory byte cache with a fixed byte budget.
//
// Keys and values are byte strings. The budget is split between a power-of-two
// number of shards, each with its own lock, so concurrent readers and writers
// of different keys rarely meet. A shard keeps its entries in one ring buffer
// of its share of the budget; a write appends and, once the ring is full,
// overwrites the oldest entries, so eviction is oldest-written first and
// costs nothing at write time. Reads never reorder anything.
//
// Limits, chosen for trie nodes and snapshot values (a few hundred bytes):
//   * an entry (8 bytes of header + key + value) larger than one shard's
//     share of the budget is not stored; a later Get simply misses;
//   * the budget bounds the ring buffers; each shard's index (16 bytes per
//     slot, at most half full) comes on top of it.
// Memory is taken per shard on its first write and given back by Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.h"

namespace quenbar::bytecache {

class Cache {
 public:
  // A cache holding at most `max_bytes` bytes of entries; 0 stores nothing.
  explicit Cache(size_t max_bytes);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores a copy of the value under the key, replacing an earlier one.
  void Set(common::BytesView key, common::BytesView value);

  // A copy of the value under the key; absent when the key is not held (an
  // empty value that was stored is present and empty).
  [[nodiscard]] std::optional<common::Bytes> Get(common::BytesView key) const;

  // Like Get, reusing `out`'s storage: on a hit `out` holds the value and the
  // result is true; on a miss `out` is left as it was.
  bool GetInto(common::BytesView key, common::Bytes& out) const;

  [[nodiscard]] bool Has(common::BytesView key) const;

  // Forgets the key; its bytes are reclaimed when the ring passes over them.
  void Del(common::BytesView key);

  // Forgets everything and releases the memory.
  void Reset();

  struct Stats {
    uint64_t entries = 0;     // keys that a Get would find
    uint64_t bytes_used = 0;  // ring bytes written and not yet given back
    uint64_t max_bytes = 0;   // the budget
    uint64_t shards = 0;
  };
  [[nodiscard]] Stats GetStats() const;

 private:
  class Shard;

  [[nodiscard]] Shard& ShardFor(uint64_t hash) const;

  std::unique_ptr<Shard[]> shards_;
  unsigned shard_bits_ = 0;
  size_t max_bytes_ = 0;
};

}  // namespace quenbar::bytecache
