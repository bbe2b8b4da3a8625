#include "common/platform/thread.h"

#include <pthread.h>
#include <sys/mman.h>

#include <type_traits>

namespace quenbar::platform {

static_assert(std::is_same_v<pthread_t, unsigned long>);

namespace {
constexpr size_t kGuard = 4096;  // PROT_NONE below the stack: an overflow faults
}  // namespace

void* BareThread::Run(void* self) {
  auto* t = static_cast<BareThread*>(self);
  t->fn_(t->arg_);
  return nullptr;
}

bool BareThread::Start(void (*fn)(void*), void* arg) noexcept {
  if (stack_ != nullptr) return false;
  void* map = ::mmap(nullptr, kGuard + kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return false;
  fn_ = fn;
  arg_ = arg;
  (void)::mprotect(map, kGuard, PROT_NONE);  // a missing guard changes nothing else
  pthread_attr_t attr;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    // A stack the caller gives is neither taken from nor returned to the C
    // library's cache of stacks.
    if (::pthread_attr_setstack(&attr, static_cast<char*>(map) + kGuard, kStackBytes) == 0) {
      started = ::pthread_create(&thread_, &attr, &BareThread::Run, this) == 0;
    }
    (void)::pthread_attr_destroy(&attr);
  }
  if (!started) {
    (void)::munmap(map, kGuard + kStackBytes);
    return false;
  }
  stack_ = map;
  return true;
}

void BareThread::Join() noexcept {
  if (stack_ == nullptr) return;
  // The thread has left its stack once the join returns: the kernel clears
  // the thread id the join waits on only after the thread's last
  // instruction.
  (void)::pthread_join(thread_, nullptr);
  (void)::munmap(stack_, kGuard + kStackBytes);
  stack_ = nullptr;
}

}  // namespace quenbar::platform
