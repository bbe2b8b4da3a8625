// Per-thread free lists of reusable objects (Keccak states, encoder buffers,
// byte buffers). Each thread takes from and gives back to its own list, so no
// lock is needed and nested users (an encoder that hashes) each get their own
// object. An object given back on another thread joins that thread's list.
#pragma once

#include <memory>
#include <vector>

namespace quenbar::types::detail {

template <class T>
class ThreadPool {
 public:
  // A new object when the list is empty.
  static T* Take() {
    auto& list = Free();
    if (list.empty()) return new T();
    T* v = list.back().release();
    list.pop_back();
    return v;
  }
  static void Give(T* v) noexcept {
    if (v == nullptr) return;
    auto& list = Free();
    if (list.size() >= kMaxKept) {
      delete v;
      return;
    }
    list.emplace_back(v);
  }

 private:
  // Enough for nesting and for a loop's working set; more is garbage.
  static constexpr size_t kMaxKept = 16;
  static std::vector<std::unique_ptr<T>>& Free() {
    thread_local std::vector<std::unique_ptr<T>> list;
    return list;
  }
};

}  // namespace quenbar::types::detail
