// A thread that leaves the process's address space as it found it. The C
// library keeps what an ordinary thread used: its first allocation gets it
// a heap arena (64 MiB of address space reserved on 64-bit Linux) that
// stays for the rest of the process, and its stack, once joined, is kept
// for a later thread. Under an address-space limit (ulimit -v) both count
// against the memory the process can still take.
#pragma once

#include <cstddef>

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

}  // namespace quenbar::platform
