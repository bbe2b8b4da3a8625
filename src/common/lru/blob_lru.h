// SizeConstrainedCache: an LRU cache bounded by the total byte length of its
// values rather than by an entry count (the contract-code cache).
//
// Keys are taken to name their content: re-adding a present key evicts
// nothing and keeps the byte count as it was, whatever the new value's
// length. A value longer than the whole budget empties the cache and is then
// stored anyway; the count then exceeds the budget until later additions
// evict it. A cache whose values add up to exactly the budget evicts nothing.
//
// Values are byte strings or texts, or shared pointers to them when lookups
// should not copy (then the pointee's length counts). Do not change a value
// after adding it. Every operation holds the cache's mutex.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "common/lru/basiclru.h"

namespace quenbar::lru {

namespace detail {
template <class V>
uint64_t ByteLen(const V& v) {
  return v.size();
}
template <class T>
uint64_t ByteLen(const std::shared_ptr<T>& v) {
  return v == nullptr ? 0 : v->size();
}
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>>
class SizeConstrainedCache {
 public:
  explicit SizeConstrainedCache(uint64_t max_size)
      : max_size_(max_size), lru_(std::numeric_limits<long>::max()) {}

  // Adds the entry and makes it the most recently used; true when the byte
  // budget forced evictions.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    bool evicted = false;
    if (!lru_.Contains(key)) {
      uint64_t target = size_ + detail::ByteLen(value);
      while (target > max_size_) {
        evicted = true;
        auto oldest = lru_.RemoveOldest();
        if (!oldest) break;
        target -= detail::ByteLen(oldest->second);
      }
      size_ = target;
    }
    lru_.Add(key, std::move(value));
    return evicted;
  }

  // The value under `key`, which becomes the most recently used.
  [[nodiscard]] std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    return lru_.Get(key);
  }

  // The byte length accounted for.
  [[nodiscard]] uint64_t Size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  uint64_t size_ = 0;
  uint64_t max_size_;
  BasicLRU<K, V, Hash> lru_;
  mutable std::mutex mu_;
};

}  // namespace quenbar::lru
