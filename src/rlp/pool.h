// Per-thread pools of encoding buffers and streams: they keep their
// capacity between uses, and a nested use (an encoder method that encodes
// something on the side) simply takes a second object.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quenbar::rlp::internal {

// An object from this thread's pool of T; recycle(obj) empties it when it
// goes back.
template <class T, void (*kRecycle)(T&)>
class Pooled {
 public:
  Pooled() {
    auto& pool = Pool();
    if (pool.empty()) {
      obj_ = new T();
    } else {
      obj_ = pool.back().release();
      pool.pop_back();
    }
  }
  ~Pooled() {
    kRecycle(*obj_);
    auto& pool = Pool();
    if (pool.size() < kMaxPooled) {
      pool.emplace_back(obj_);
    } else {
      delete obj_;
    }
  }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  T& operator*() const noexcept { return *obj_; }
  T* operator->() const noexcept { return obj_; }

 private:
  static constexpr size_t kMaxPooled = 8;
  static std::vector<std::unique_ptr<T>>& Pool() {
    thread_local std::vector<std::unique_ptr<T>> pool;
    return pool;
  }

  T* obj_;
};

}  // namespace quenbar::rlp::internal
