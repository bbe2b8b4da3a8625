// Per-thread free lists of reusable objects (Keccak states, encoder
// buffers, decoding streams, JSON parsers with their document copies).
// Each thread takes from and gives back to its own list, so no lock is
// needed, and a nested user (an encoder that hashes) simply takes a second
// object. An object given back on another thread joins that thread's list.
// Objects keep their capacity between uses; that is the point.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/platform/thread.h"

namespace quenbar::common {

template <class T>
class FreeList {
 public:
  // An object of this thread's list, or a new one when the list is empty.
  // It holds whatever its last user left in it.
  [[nodiscard]] static T* Take() {
    auto& list = Objects();
    if (list.empty()) return new T();
    T* v = list.back().release();
    list.pop_back();
    return v;
  }
  // Gives `v` (from Take, on any thread) back to this thread's list.
  static void Give(T* v) noexcept {
    if (v == nullptr) return;
    auto& list = Objects();
    if (list.size() >= kMaxKept) {
      delete v;
      return;
    }
    list.emplace_back(v);
  }

 private:
  // Enough for nesting and for a loop's working set; more is garbage.
  static constexpr size_t kMaxKept = 16;
  static std::vector<std::unique_ptr<T>>& Objects() {
    constinit thread_local platform::ThreadOwned<std::vector<std::unique_ptr<T>>> list;
    return list.Get();
  }
};

// An object of this thread's free list for the life of the scope, cleared
// by `kClear` (when given) as it is taken, since the list is shared by
// every user of T.
template <class T>
void KeepAsIs(T& /*obj*/) noexcept {}

// The default clear is a function that does nothing, not a null pointer:
// comparing a function pointer with null is no constant expression under
// UndefinedBehaviorSanitizer's null checks.
template <class T, void (*kClear)(T&) = &KeepAsIs<T>>
class Recycled {
 public:
  Recycled() : obj_(FreeList<T>::Take()) { kClear(*obj_); }
  ~Recycled() { FreeList<T>::Give(obj_); }
  Recycled(const Recycled&) = delete;
  Recycled& operator=(const Recycled&) = delete;

  T& operator*() const noexcept { return *obj_; }
  T* operator->() const noexcept { return obj_; }

 private:
  T* obj_;
};

}  // namespace quenbar::common
