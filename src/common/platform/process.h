// Settings of the running process that only the operating system or the C
// library can change.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace quenbar::platform {

// Starts this program again (same arguments, /proc/self/exe) with
// `tunable` ("name=value") added to GLIBC_TUNABLES, which the C library
// reads only at process start. Does nothing when the variable already
// names the tunable, so the new process runs on; returns if the restart
// fails, with the environment as it was.
void RestartWithTunable(char** argv, std::string_view tunable);

// The least address-space limit under which the heap is given huge-page
// steps (the tunable glibc.malloc.hugetlb=1); none at all is no limit. Each
// growth of such a heap ends on a huge-page boundary, up to 2 MiB past what
// it asked, and the first comes before main, in the libraries'
// initialisers. Near the least limit a run fits in, those 2 MiB decided
// the outcome as the heap's start fell: a check that ended with its hash
// at 18 MiB ran out of memory at 20 to 21 and had its hash again from 22,
// and at 16 to 17 MiB a library's initialiser met the failure before any
// handler of ours was there (an abort). Under a limit this small the heap
// is small too, and its huge pages would save little.
inline constexpr size_t kLeastLimitForHugePageHeap = size_t{64} << 20;

// Whether the address-space limit leaves the heap room for huge-page
// steps: no limit, or one of at least kLeastLimitForHugePageHeap.
[[nodiscard]] bool LimitAllowsHugePageHeap();

// For a short-lived process that builds a large heap and exits: grow the
// heap in large steps and never give memory back (trimming and
// per-allocation mappings only cost system time then); under an
// address-space limit, steps of at most a sixteenth of it and only as many
// heap arenas as the limit has room for.
void KeepHeapUntilExit();

// Makes the heap's later growths ask for no more than they need: the pad
// KeepHeapUntilExit adds to each (and the C library's own, 128 KiB) is
// asked for together with the request, and a growth whose request fits
// under the address-space limit but not with the pad fails whole. For a
// new-handler, whose return has the failed allocation tried again. Returns
// false when the pad was already dropped: a failure then is the request's.
bool DropHeapPad() noexcept;

// The main thread's stack is mapped as it grows, and under an address-space
// limit (RLIMIT_AS) a growth that finds the limit reached is the signal
// SIGSEGV, not an error: once the heap had taken the address space up to
// the limit, a call one page deeper than any before ended the process
// without a word. Grows the calling thread's stack now by `bytes` below the
// caller's frame, while there is room, so that calls within that depth
// never need to grow it. Returns false, and grows nothing, where the
// address-space or stack limit leaves no room for it. For the main thread
// at its start; other threads' stacks are mapped whole when they start.
bool ReserveStack(size_t bytes);

// A write past the process's file-size limit (RLIMIT_FSIZE) then fails with
// EFBIG ("File too large"), which the writer reports, instead of the
// signal SIGXFSZ ending the process without a word.
void IgnoreFileSizeLimitSignal();

// Whether `stream` writes to a terminal.
[[nodiscard]] bool IsTerminal(std::FILE* stream) noexcept;

// The processors this process may run on: the size of its CPU affinity
// mask (what `taskset` or a container's cpuset leaves it), at least 1.
// The count of the machine's processors is an upper bound only; threads
// beyond the mask would just take turns on the same cores.
[[nodiscard]] size_t UsableProcessors();

// How many of `threads` new threads fit in what the address-space limit
// (RLIMIT_AS) leaves. Each costs its stack, the size a thread gets by
// default (the stack limit, 8 MiB unless set otherwise), and what it takes
// for itself (a chunk of trie nodes, a parser's buffers), counted as a huge
// page. They get at most half of the room left once what the process has
// mapped now, the memory budget (a quarter of the limit) and the heap's pad
// (a sixteenth) are counted; the other half stays for what the budget does
// not bound. That room grows with the limit, so a larger limit never has
// fewer threads, and the first comes only where the run has room to spare.
// Stacks allowed a quarter of the limit took the room a check needed where
// the first of them fitted, just past 32 MiB: it ran out of memory there
// after having had its hash under smaller limits. Pools that started
// threads until the system refused took all the room the heap had left.
// `threads` when there is no limit; none when the mapped size cannot be
// read.
[[nodiscard]] size_t ThreadsWithinAddressSpace(size_t threads);

// Makes the calling thread background work: the scheduler gives it a
// processor after the process's other threads (the lowest nice level, which
// Linux keeps per thread). Speculative work, such as loading data ahead of
// its use, then takes only time the foreground leaves. Does nothing when
// the system refuses.
void LowerThreadPriority();

}  // namespace quenbar::platform
