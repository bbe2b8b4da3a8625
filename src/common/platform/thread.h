// A thread that leaves the process's address space as it found it. The C
// library keeps what an ordinary thread used: its first allocation gets it
// a heap arena (64 MiB of address space reserved on 64-bit Linux) that
// stays for the rest of the process, and its stack, once joined, is kept
// for a later thread. Under an address-space limit (ulimit -v) both count
// against the memory the process can still take.
#pragma once

#include <cstddef>
#include <new>

namespace quenbar::platform {

// Runs one function on a stack of its own, mapped when the thread starts
// and unmapped when it is joined. The function must take nothing from the
// heap (no operator new or malloc, no std::function that allocates, no
// exception, no thread_local object with a destructor) and so must the
// library code it calls: a mutex and a condition variable are fine. Must
// be joined (or destroyed) by the thread that started it, and stays where
// it is while the thread runs.
class BareThread {
 public:
  // Room for the function's frames and the thread's own data (its copy of
  // the program's thread_local variables lies at the top of the stack).
  static constexpr size_t kStackBytes = size_t{128} << 10;

  BareThread() = default;
  ~BareThread() { Join(); }
  BareThread(const BareThread&) = delete;
  BareThread& operator=(const BareThread&) = delete;

  // Starts `fn(arg)`. False when the system refuses (no address space for
  // the stack, no thread); nothing is kept then.
  [[nodiscard]] bool Start(void (*fn)(void*), void* arg) noexcept;
  // Waits for the function to return and gives its stack back; does
  // nothing when no thread runs.
  void Join() noexcept;

 private:
  static void* Run(void* self);

  void (*fn_)(void*) = nullptr;
  void* arg_ = nullptr;
  unsigned long thread_ = 0;  // a pthread_t
  void* stack_ = nullptr;     // the mapping, its guard page first; null when no thread runs
};

// Work a thread does when it ends. A thread_local object with a destructor
// has the C library register that destructor on the thread's first use of
// the object, and the registration allocates: when memory has run out, the
// library ends the process itself ("failed to register TLS destructor"),
// before any handler of ours can report it or a caller can refuse. So what
// a thread keeps for itself is held in trivially destructible storage
// (ThreadOwned below) and its destruction chained here, which allocates
// nothing. The chain runs, newest first, when a thread other than the main
// one ends; the main thread's objects go with the process. A hook chained
// while the chain runs (an object used by another's destructor) runs too.
struct ThreadEndHook {
  void (*run)(ThreadEndHook* self) noexcept = nullptr;
  ThreadEndHook* next = nullptr;
};

// Chains `hook`, which lies in the calling thread's own storage and stays
// there until it runs, to run when the thread ends. Allocates nothing: the
// chain hangs from a thread-specific key, one of the few a process makes,
// which the C library keeps in the thread's own descriptor. Should the
// system still refuse, the hook never runs and what it would have freed
// stays with the process.
void AtThreadEnd(ThreadEndHook& hook) noexcept;

// A T of the calling thread's own, made on its first use and destroyed when
// the thread ends. Declared `constinit thread_local ThreadOwned<T> x;` in
// place of `thread_local T x;`: it is trivially destructible, so its first
// use registers nothing with the C library.
template <class T>
class ThreadOwned : private ThreadEndHook {
 public:
  constexpr ThreadOwned() noexcept = default;

  [[nodiscard]] T& Get() {
    if (!made_) [[unlikely]] Make();
    return *std::launder(reinterpret_cast<T*>(storage_));
  }

 private:
  [[gnu::noinline]] void Make() {
    ::new (static_cast<void*>(storage_)) T();  // a throw leaves nothing made or chained
    made_ = true;
    run = &Destroy;
    AtThreadEnd(*this);
  }
  static void Destroy(ThreadEndHook* hook) noexcept {
    auto* self = static_cast<ThreadOwned*>(hook);
    std::launder(reinterpret_cast<T*>(self->storage_))->~T();
    self->made_ = false;
  }

  alignas(T) unsigned char storage_[sizeof(T)] = {};
  bool made_ = false;
};

}  // namespace quenbar::platform
