// Least-recently-used caches keyed by any hashable key.
//
// BasicLRU keeps its entries in a hash map for constant-time lookup and
// threads them on an intrusive circular recency list with a sentinel: the
// element after the sentinel is the most recently used entry, the one before
// it the least recently used. The list links live inside the map's nodes, so
// an entry is one allocation; when a full cache evicts, the evicted node is
// extracted from the map, given the new key and value, and put back, so a
// full cache allocates nothing at all.
//
// BasicLRU does no locking: even Get reorders the list, so a caller that
// shares one must hold an exclusive lock for every operation (or use Cache).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quenbar::lru {

template <class K, class V, class Hash = std::hash<K>>
class BasicLRU {
 public:
  // `capacity` is the most entries kept; it must be at least 1.
  explicit BasicLRU(long capacity) : sentinel_(std::make_unique<Link>()), capacity_(capacity) {
    if (capacity < 1) common::Fatalf("lru: capacity {} is below 1", capacity);
    sentinel_->prev = sentinel_->next = sentinel_.get();
  }
  BasicLRU(BasicLRU&&) noexcept = default;
  BasicLRU& operator=(BasicLRU&&) noexcept = default;
  BasicLRU(const BasicLRU&) = delete;
  BasicLRU& operator=(const BasicLRU&) = delete;

  // Adds or replaces the entry and makes it the most recently used; true when
  // the least recently used entry was evicted to make room.
  bool Add(const K& key, V value) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second.value = std::move(value);
      MoveToFront(&it->second);
      return false;
    }
    bool evicted = false;
    typename Map::iterator it;
    if (static_cast<long>(map_.size()) >= capacity_) {
      Entry* oldest = static_cast<Entry*>(sentinel_->prev);
      Unlink(oldest);
      auto node = map_.extract(*oldest->key);
      node.key() = key;
      node.mapped().value = std::move(value);
      it = map_.insert(std::move(node)).position;
      evicted = true;
    } else {
      it = map_.emplace(key, Entry{{}, std::move(value), nullptr}).first;
    }
    it->second.key = &it->first;
    LinkFront(&it->second);
    return evicted;
  }

  // The value under `key`, which becomes the most recently used.
  [[nodiscard]] std::optional<V> Get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    MoveToFront(&it->second);
    return it->second.value;
  }

  // The value under `key`; the order is unchanged.
  [[nodiscard]] std::optional<V> Peek(const K& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }

  [[nodiscard]] bool Contains(const K& key) const { return map_.contains(key); }

  // The least recently used entry; the order is unchanged.
  [[nodiscard]] std::optional<std::pair<K, V>> GetOldest() const {
    if (map_.empty()) return std::nullopt;
    const Entry* oldest = static_cast<const Entry*>(sentinel_->prev);
    return std::pair<K, V>(*oldest->key, oldest->value);
  }

  // Removes and returns the least recently used entry.
  std::optional<std::pair<K, V>> RemoveOldest() {
    if (map_.empty()) return std::nullopt;
    Entry* oldest = static_cast<Entry*>(sentinel_->prev);
    Unlink(oldest);
    auto node = map_.extract(*oldest->key);
    return std::pair<K, V>(std::move(node.key()), std::move(node.mapped().value));
  }

  // True when the key was present and is now removed.
  bool Remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    Unlink(&it->second);
    map_.erase(it);
    return true;
  }

  [[nodiscard]] size_t Len() const noexcept { return map_.size(); }

  // Every key, from the least recently used to the most recently used.
  [[nodiscard]] std::vector<K> Keys() const {
    std::vector<K> keys;
    keys.reserve(map_.size());
    for (const Link* l = sentinel_->prev; l != sentinel_.get(); l = l->prev) {
      keys.push_back(*static_cast<const Entry*>(l)->key);
    }
    return keys;
  }

  void Purge() noexcept {
    sentinel_->prev = sentinel_->next = sentinel_.get();
    map_.clear();
  }

 private:
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
  };
  struct Entry : Link {
    V value;
    const K* key;  // the map node's own key
  };
  using Map = std::unordered_map<K, Entry, Hash>;

  void LinkFront(Link* l) noexcept {
    l->prev = sentinel_.get();
    l->next = sentinel_->next;
    sentinel_->next->prev = l;
    sentinel_->next = l;
  }
  static void Unlink(Link* l) noexcept {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->prev = l->next = nullptr;
  }
  void MoveToFront(Link* l) noexcept {
    Unlink(l);
    LinkFront(l);
  }

  std::unique_ptr<Link> sentinel_;  // on the heap, so that moving the cache keeps the links valid
  Map map_;
  long capacity_;
};

}  // namespace quenbar::lru
