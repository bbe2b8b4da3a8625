#include "testutil/thread_registrations.h"

#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<size_t> registrations{0};
}  // namespace

// Takes the place of the C library's entry, which the C++ runtime calls for
// every thread_local object with a destructor on its thread's first use,
// counts the call and passes it on. A program that links this file exports
// the symbol, so the runtime's call lands here.
extern "C" int __cxa_thread_atexit_impl(void (*fn)(void*), void* obj, void* dso) {
  registrations.fetch_add(1, std::memory_order_relaxed);
  using Impl = int (*)(void (*)(void*), void*, void*);
  static const auto next = reinterpret_cast<Impl>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  return next(fn, obj, dso);
}

namespace quenbar::testutil {

size_t ThreadDestructorRegistrations() noexcept { return registrations.load(std::memory_order_relaxed); }

}  // namespace quenbar::testutil
