#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "common/platform/memory.h"
#include "common/sanitizers.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/random.h"
#include "common/platform/thread.h"
#include "common/platform/typename.h"
#include "testutil/thread_registrations.h"

namespace quenbar::platform {
namespace {

TEST(NetTest, AddressTextsParseAndPrintCanonically) {
  struct Case {
    std::string text;
    bool ok, v4;
    std::string printed;
  };
  const Case cases[] = {
      {"192.168.0.1", true, true, "192.168.0.1"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"::1", true, false, "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", true, false, "2001:db8::1"},
      {"::ffff:1.2.3.4", true, false, "::ffff:1.2.3.4"},
      {"256.0.0.1", false, false, ""},
      {"1.2.3", false, false, ""},
      {"1.2.3.4 ", false, false, ""},
      {"", false, false, ""},
      {std::string("1.2.3.4\0", 8), false, false, ""},  // no truncation at a NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4);
    EXPECT_EQ(FormatIP(*ip), c.printed);
  }
  EXPECT_EQ(ParseIP("10.1.2.3")->bytes[1], 1);
}

TEST(MemoryTest, HugeBlocksAreAlignedWholePages) {
  for (size_t size : {size_t{1}, kHugePage, kHugePage + 1}) {
    HugeBlock b = AllocateHuge(size);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data) % kHugePage, 0u);
    EXPECT_EQ(b.capacity, (size + kHugePage - 1) / kHugePage * kHugePage);
    static_cast<uint8_t*>(b.data)[b.capacity - 1] = 1;  // the whole capacity is usable
    std::free(b.data);
  }
}

// Memory freed below a block still in use stays resident until it is
// given back; then most of it leaves the resident set.
TEST(MemoryTest, FreeHeapPagesGoBackToTheSystem) {
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
  GTEST_SKIP() << "the sanitizers' allocators keep heaps of their own";
#endif
  auto residentBytes = [] {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096L;
  };
  // 64 MiB in blocks small enough for the heap (not mapped one by one).
  constexpr size_t kBlock = size_t{16} << 10, kCount = 4096;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kCount; ++i) {
    blocks.push_back(std::malloc(kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 1, kBlock);
  }
  void* above = std::malloc(kBlock);  // keeps the freed space off the heap's top
  ASSERT_NE(above, nullptr);
  for (void* p : blocks) std::free(p);
  const long before = residentBytes();
  ReleaseFreeHeap();
  EXPECT_GE(before - residentBytes(), 32L << 20);
  std::free(above);
}

TEST(RandomTest, FillsTheWholeBuffer) {
  std::vector<uint8_t> a(4096), b(4096);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes({}));
}

// What `taskset -c N` does to a program: the count follows the mask, not
// the machine.
TEST(ProcessTest, UsableProcessorsFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(UsableProcessors(), static_cast<size_t>(CPU_COUNT(&all)));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(UsableProcessors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

// The process's mapped address space, in pages.
long MappedPages() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages;
}

// Under an address-space limit the workers' stacks leave the memory budget
// (a quarter of the limit) its room beyond what is mapped, and a larger
// limit never has fewer of them; with no limit there are all of them.
// Stacks allowed a quarter of the limit took the room a check needed where
// the first of them fitted, just past 32 MiB, and a larger limit failed
// where a smaller one had had its hash. The program maps some 19 MiB by the
// time it starts its workers, a test far less: 32 MiB more are reserved
// here. Every MiB from what is mapped to 4 GiB beyond it; sets the
// process's limit. 0 when the rule holds, else which part is broken.
int ThreadCountsUnderLimits() {
  constexpr size_t kWanted = 15;
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &none) != 0 || ThreadsWithinAddressSpace(kWanted) != kWanted) return 3;
  pthread_attr_t attr;
  size_t stack = 0;
  if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_getstacksize(&attr, &stack) != 0) return 4;
  pthread_attr_destroy(&attr);
  constexpr size_t kReserved = size_t{32} << 20;
  if (mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED) return 4;
  const rlim_t mapped = static_cast<rlim_t>(MappedPages()) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  size_t before = 0;
  for (rlim_t limit = mapped; limit <= mapped + (rlim_t{4} << 30); limit += rlim_t{1} << 20) {
    const rlimit as{limit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &as) != 0) return 4;
    const size_t n = ThreadsWithinAddressSpace(kWanted);
    if (n < before) return 5;
    if (n > 0 && mapped + n * stack + limit / 4 > limit) return 6;
    before = n;
  }
  return before == kWanted ? 0 : 7;
}

TEST(ProcessDeathTest, ThreadsWithinAddressSpaceNeverFewerUnderALargerLimit) {
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
  GTEST_SKIP() << "the sanitizers' shadow memory is mapped address space";
#endif
  rlimit inherited{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &inherited), 0);
  if (inherited.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "run under an address-space limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ThreadCountsUnderLimits()), ::testing::ExitedWithCode(0), "");
}

// The new-handler tries a failed allocation once more without the heap's
// pad; a second failure is the request's own, to be reported, not tried
// again for ever. In a process of its own: the pad is the process's.
TEST(ProcessDeathTest, HeapPadIsDroppedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(DropHeapPad() && !DropHeapPad() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// `frames` calls of 16 KiB each, every frame written: the stack is used
// all the way down.
[[gnu::noinline]] int Deep(int frames) {
  volatile char frame[16 << 10];
  frame[0] = static_cast<char>(frames);
  frame[sizeof(frame) - 1] = 1;
  return frames == 0 ? frame[0] : Deep(frames - 1) + frame[sizeof(frame) - 1];
}

// Under an address-space limit already reached, a call deeper than any
// before needs the stack grown, and that is a signal; the same calls after a
// reserve run. Each in a process of its own, on its main thread, 3 MiB
// deeper than this program goes otherwise.
TEST(ReserveStackDeathTest, CallsWithinTheReserveNeedNoRoomUnderTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kFrames = 192;
  auto atTheLimit = [] {
    const rlim_t mapped = static_cast<rlim_t>(MappedPages()) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit as{mapped, mapped};
    if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(3);
  };
  EXPECT_EXIT(
      {
        if (!ReserveStack(size_t{4} << 20)) std::_Exit(4);
        atTheLimit();
        std::_Exit(Deep(kFrames) > 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
#ifndef QUENBAR_TSAN  // whose runtime lets the same calls run without a reserve: no fault to show
  EXPECT_EXIT(
      {
        atTheLimit();
        std::_Exit(Deep(kFrames) > 0 ? 0 : 5);
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
#endif
  // No room under the limit for the reserve itself: refused, and the
  // process runs on.
  EXPECT_EXIT(
      {
        atTheLimit();
        std::_Exit(ReserveStack(size_t{4} << 20) ? 6 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A bare thread runs its function and, joined, leaves no mapping behind:
// the C library would keep an ordinary thread's stack for the next one.
// Two in a row, and one destroyed without an explicit join.
TEST(BareThreadTest, RunsAndLeavesTheAddressSpaceAsItFoundIt) {
  std::mutex mu;  // orders the counts for ThreadSanitizer
  int runs = 0;
  auto count = [](void* arg) {
    auto* c = static_cast<std::pair<std::mutex*, int*>*>(arg);
    std::lock_guard lock(*c->first);
    ++*c->second;
  };
  std::pair<std::mutex*, int*> arg{&mu, &runs};
  const long before = MappedPages();
  for (int i = 0; i < 2; ++i) {
    BareThread t;
    ASSERT_TRUE(t.Start(count, &arg));
    if (i == 0) t.Join();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 2);
  }
#if !defined(QUENBAR_ASAN) && !defined(QUENBAR_TSAN)  // sanitizers map their own records of each thread
  EXPECT_EQ(MappedPages(), before);
#else
  (void)before;
#endif
}

// A mapped huge block lies on a huge-page boundary, can be used whole,
// and costs its size of address space, no more (an aligned allocation from
// the C library kept as much again for the alignment); unmapped, it leaves
// the address space as it was.
TEST(MemoryTest, MappedHugeBlocksCostTheirSizeAlone) {
  for (size_t size : {kHugePage, 3 * kHugePage}) {
    const long before = MappedPages();
    auto* p = static_cast<uint8_t*>(MapHuge(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u);
    p[0] = 1;
    p[size - 1] = 1;
    EXPECT_EQ(static_cast<size_t>(MappedPages() - before) * 4096, size);
    UnmapHuge(p, size);
    EXPECT_EQ(MappedPages(), before);
  }
}

// What a thread keeps for itself: each object logs its making and its end.
std::mutex logMu;
std::vector<std::string> threadLog;
void Log(std::string line) {
  std::lock_guard lock(logMu);
  threadLog.push_back(std::move(line));
}
template <char kName>
struct Kept {
  Kept() { Log(std::string("make ") + kName); }
  ~Kept();
};
constinit thread_local ThreadOwned<Kept<'a'>> tA;
constinit thread_local ThreadOwned<Kept<'b'>> tB;
constinit thread_local ThreadOwned<Kept<'c'>> tC;
template <char kName>
Kept<kName>::~Kept() {
  Log(std::string("end ") + kName);
  // An object first used while the others end is ended too.
  if constexpr (kName == 'a') (void)tC.Get();
}

// Objects a thread made end with the thread, newest first, each once
// however often it was used, and one made meanwhile ends too; the next
// thread makes its own. None asks the C library to register a destructor,
// which allocates and aborts the process when it cannot.
TEST(ThreadOwnedTest, EndsWithItsThreadAndRegistersNothing) {
  const size_t registrations = testutil::ThreadDestructorRegistrations();
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(logMu);
      threadLog.clear();
    }
    std::thread([] {
      (void)tA.Get();
      (void)tB.Get();
      (void)tA.Get();
    }).join();
    std::lock_guard lock(logMu);
    EXPECT_EQ(threadLog, (std::vector<std::string>{"make a", "make b", "end b", "end a", "make c", "end c"}))
        << "round " << round;
  }
  EXPECT_EQ(testutil::ThreadDestructorRegistrations(), registrations);
  // The count sees a thread_local with a destructor.
  std::thread([] {
    thread_local std::string registered(100, 'x');
    EXPECT_EQ(registered.size(), 100u);
  }).join();
  EXPECT_EQ(testutil::ThreadDestructorRegistrations(), registrations + 1);
}

struct Sample {};

TEST(TypeNameTest, Demangles) {
  EXPECT_EQ(TypeName(typeid(Sample)), "quenbar::platform::(anonymous namespace)::Sample");
  EXPECT_EQ(TypeName(typeid(int)), "int");
}

}  // namespace
}  // namespace quenbar::platform
