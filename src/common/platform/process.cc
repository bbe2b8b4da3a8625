#include "common/platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/platform/memory.h"

namespace quenbar::platform {

void RestartWithTunable(char** argv, std::string_view tunable) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string tunables = current != nullptr ? current : "";
  const std::string_view name = tunable.substr(0, tunable.find('='));
  if (tunables.find(name) != std::string::npos) return;
  if (!tunables.empty()) tunables += ':';
  tunables += tunable;
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: run as we are, without leaving the setting to children.
  if (current != nullptr) {
    ::setenv("GLIBC_TUNABLES", current, 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

namespace {

// The address-space limit (RLIMIT_AS); 0 when there is none.
rlim_t AddressSpaceLimit() {
  rlimit as{};
  return ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY ? as.rlim_cur : 0;
}

// The pad the heap's growths ask for now: the C library's default until
// KeepHeapUntilExit sets its own.
constinit std::atomic<size_t> heapPad{size_t{128} << 10};

void SetHeapPad(size_t pad) noexcept {
  heapPad.store(pad);
  ::mallopt(M_TOP_PAD, static_cast<int>(pad));
}

}  // namespace

bool LimitAllowsHugePageHeap() {
  const rlim_t limit = AddressSpaceLimit();
  return limit == 0 || limit >= kLeastLimitForHugePageHeap;
}

void KeepHeapUntilExit() {
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest threshold glibc takes
  const rlim_t limit = AddressSpaceLimit();
  // Each growth of the heap asks for its request and the pad at once, and
  // fails whole when the limit has no room for both: a 64 MiB pad refused a
  // check that needed a few MiB more under any limit with less than that
  // left (from 20 MiB up to 80 MiB with no workers at all). A sixteenth of
  // the limit still can be what fails near it: DropHeapPad.
  rlim_t pad = 64 << 20;
  if (limit != 0) pad = std::min(pad, limit / 16);
  if (heapPad.load() != 0) SetHeapPad(pad);
  // Every arena a thread is given reserves 64 MiB of address space for each
  // of its heaps. Under an address-space limit with no room for them, the
  // workers' allocations tried and failed such mappings again and again
  // (hundreds of thousands in a 100,000-account check, seconds instead of a
  // tenth of one), so a limited process takes only the arenas its limit has
  // room for: one a GiB. Which workers allocate first is a race, so the
  // arenas they are given are too: at four arenas a GiB, a file
  // read whole near its least limit (an account named by 100 MiB of text)
  // ran out of memory in one run of three, where one arena a GiB never did.
  if (limit != 0) ::mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<rlim_t>(limit / (1024u << 20), 1, 64)));
}

bool DropHeapPad() noexcept {
  if (heapPad.exchange(0) == 0) return false;
  ::mallopt(M_TOP_PAD, 0);
  return true;
}

namespace {

// Out of line, so that its frame lies below the caller's; writing the
// frame's lowest byte makes the kernel map the stack down to there (and a
// build with stack-clash protection probes each page on the way).
[[gnu::noinline]] void GrowStackBy(size_t bytes) {
  auto* frame = static_cast<volatile char*>(__builtin_alloca(bytes));
  frame[0] = 0;
  asm volatile("" : : "r"(frame) : "memory");
}

}  // namespace

bool ReserveStack(size_t bytes) {
  // The stack limit: the C library places the main thread's stack at most
  // that far below its top, and a growth past it is the same signal.
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return false;
  void* lowest = nullptr;
  size_t size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &lowest, &size) == 0;
  ::pthread_attr_destroy(&attr);
  // The frame's address, not a local's: a sanitizer may keep locals elsewhere.
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const size_t margin = size_t{64} << 10;  // this frame, the growth's own and a page or so
  if (!known || sp < reinterpret_cast<uintptr_t>(lowest) + bytes + margin) return false;
  // Room under the address-space limit, taken and given back: a growth
  // with none would be the signal itself.
  void* probe = ::mmap(nullptr, bytes + margin, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes + margin);
  GrowStackBy(bytes);
  return true;
}

void IgnoreFileSizeLimitSignal() { ::signal(SIGXFSZ, SIG_IGN); }

bool IsTerminal(std::FILE* stream) noexcept { return ::isatty(::fileno(stream)) == 1; }

size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  // A mask larger than cpu_set_t (over 1024 processors) or no mask at all.
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// The size of the process's mappings now (the first figure of
// /proc/self/statm, in pages), as the address-space limit counts them; 0
// when it cannot be read.
size_t MappedBytes() noexcept {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const unsigned long long pages = std::strtoull(text, nullptr, 10);
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

size_t ThreadsWithinAddressSpace(size_t threads) {
  const rlim_t limit = AddressSpaceLimit();
  if (limit == 0) return threads;
  const size_t mapped = MappedBytes();
  const size_t kept = mapped + limit / 4 + limit / 16;
  if (mapped == 0 || kept >= limit) return 0;
  pthread_attr_t attr;
  size_t stack = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  // The guard page below each stack counts too.
  const size_t each = stack + static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + kHugePage;
  return std::min<size_t>(threads, (limit - kept) / 2 / each);
}

void LowerThreadPriority() {
  // setpriority on a thread id sets that thread's nice value alone.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

}  // namespace quenbar::platform
