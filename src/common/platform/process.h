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

// For a short-lived process that builds a large heap and exits: grow the
// heap in large steps and never give memory back (trimming and
// per-allocation mappings only cost system time then); under an
// address-space limit, steps of at most a sixteenth of it and only as many
// heap arenas as the limit has room for.
void KeepHeapUntilExit();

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

// How many of `threads` new threads the address-space limit (RLIMIT_AS)
// has room for: their stacks, each the size a thread gets by default (the
// stack limit, 8 MiB unless set otherwise), take at most a quarter of it.
// A pool that started threads until the system refused took all the room
// the heap had left, and the run ran out of memory under limits where
// fewer threads would have finished. `threads` when there is no limit.
[[nodiscard]] size_t ThreadsWithinAddressSpace(size_t threads);

// Makes the calling thread background work: the scheduler gives it a
// processor after the process's other threads (the lowest nice level, which
// Linux keeps per thread). Speculative work, such as loading data ahead of
// its use, then takes only time the foreground leaves. Does nothing when
// the system refuses.
void LowerThreadPriority();

}  // namespace quenbar::platform
