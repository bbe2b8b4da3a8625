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

namespace {
// Runs a thread's chain, then whatever was chained meanwhile.
void RunThreadEnd(void* first) noexcept;

// The key whose value in each thread is the head of its chain. Made on
// first use; a process makes few keys, and the C library keeps the first 32
// in each thread's own descriptor, so setting this one allocates nothing.
struct ChainKey {
  pthread_key_t key = 0;
  bool ok = false;
  ChainKey() noexcept { ok = ::pthread_key_create(&key, &RunThreadEnd) == 0; }
};
const ChainKey& Chain() noexcept {
  static const ChainKey chain;
  return chain;
}

void RunThreadEnd(void* first) noexcept {
  // The C library has set the value to null before calling this.
  auto* hook = static_cast<ThreadEndHook*>(first);
  while (hook != nullptr) {
    ThreadEndHook* next = hook->next;
    hook->run(hook);
    hook = next;
    if (hook == nullptr) {
      hook = static_cast<ThreadEndHook*>(::pthread_getspecific(Chain().key));
      if (hook != nullptr) (void)::pthread_setspecific(Chain().key, nullptr);
    }
  }
}
}  // namespace

void AtThreadEnd(ThreadEndHook& hook) noexcept {
  const ChainKey& chain = Chain();
  if (!chain.ok) return;
  hook.next = static_cast<ThreadEndHook*>(::pthread_getspecific(chain.key));
  if (::pthread_setspecific(chain.key, &hook) != 0) hook.next = nullptr;
}

}  // namespace quenbar::platform
