// Cache: a BasicLRU behind a mutex, for sharing between threads. Every
// operation holds the mutex from start to end and calls nothing outside the
// cache while holding it.
#pragma once

#include <mutex>

#include "common/lru/basiclru.h"

namespace quenbar::lru {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  // `capacity` is the most entries kept; it must be at least 1.
  explicit Cache(long capacity) : lru_(capacity) {}

  // Adds or replaces the entry; true when an entry was evicted.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    return lru_.Add(key, std::move(value));
  }
  [[nodiscard]] bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return lru_.Contains(key);
  }
  [[nodiscard]] std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    return lru_.Get(key);
  }
  [[nodiscard]] std::vector<K> Keys() const {
    std::lock_guard lock(mu_);
    return lru_.Keys();
  }
  [[nodiscard]] size_t Len() const {
    std::lock_guard lock(mu_);
    return lru_.Len();
  }
  [[nodiscard]] std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    return lru_.Peek(key);
  }
  void Purge() {
    std::lock_guard lock(mu_);
    lru_.Purge();
  }
  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    return lru_.Remove(key);
  }

 private:
  BasicLRU<K, V, Hash> lru_;
  mutable std::mutex mu_;
};

}  // namespace quenbar::lru
