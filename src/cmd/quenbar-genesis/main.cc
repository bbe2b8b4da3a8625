// The program's entry: sets up the process for a run, then hands the
// arguments to Run (command.h).
//
// Before Run: memory exhaustion on any thread becomes the one line
// "quenbar-genesis: out of memory" and exit status 1 (a new-handler,
// installed before the libraries' initialisers run, and the same for a
// resource the system refuses, std::system_error), never the C++ runtime's
// abort; the program starts itself once more with glibc's
// transparent-huge-page tunable for the heap (read only at process start;
// kept when the caller set it; not under a small address-space limit); the
// main thread's stack is reserved while the address-space limit still has
// room; the heap grows in large steps and is never trimmed, since the run
// builds a whole allocation of small objects and exits; SIGXFSZ is
// ignored, so a file-size limit is a write error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cmd/quenbar-genesis/command.h"
#include "common/platform/process.h"

namespace {

[[noreturn]] void Stop(std::string_view message) {
  // Threads that fail together print one line: the first ends the process,
  // the others wait for that.
  static std::atomic<bool> stopping{false};
  if (stopping.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::fprintf(stderr, "quenbar-genesis: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

// Memory runs out on any thread (the hashing workers too), and there is
// nothing to save: say so and end, as any refusal does, rather than unwind
// an exception nobody can handle into the C++ runtime's abort. Near the
// address-space limit the heap's pad, asked for with each growth, can be
// what fails: the allocation is tried once more without it.
void OutOfMemory() {
  if (quenbar::platform::DropHeapPad()) return;
  Stop("out of memory");
}

// Before the libraries' initialisers: Crypto++ allocates in its own, and
// under a limit that leaves no room for that, its std::bad_alloc came
// before main and ended in std::terminate. An executable's preinit array
// runs before any shared library's initialisers.
void InstallNewHandler(int, char**, char**) { std::set_new_handler(OutOfMemory); }
using PreinitFunction = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] constinit const PreinitFunction kInstallNewHandler = InstallNewHandler;

}  // namespace

int main(int argc, char** argv) {
  // A large genesis is millions of small objects, and on virtual machines
  // each first touch of a 4 KiB page is expensive: transparent huge pages
  // for the heap halve the run time of a large genesis. The C library reads
  // the setting only at start, so the program starts itself once more with
  // it; if that fails it simply runs on. Not under a small address-space
  // limit, which the heap's huge-page steps would not fit.
  if (quenbar::platform::LimitAllowsHugePageHeap()) {
    quenbar::platform::RestartWithTunable(argv, "glibc.malloc.hugetlb=1");
  }
  // The deepest the run goes is the reader's walk down a document nested
  // to its depth limit, some 450 KiB of stack.
  (void)quenbar::platform::ReserveStack(size_t{1} << 20);
  // The run decodes a whole allocation of small objects and then exits.
  quenbar::platform::KeepHeapUntilExit();
  // A file-size limit is then a write error with its message.
  quenbar::platform::IgnoreFileSizeLimitSignal();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    return quenbar::quenbar_genesis::Run(argc > 0 ? argv[0] : "quenbar-genesis", args);
  } catch (const std::bad_alloc&) {
    Stop("out of memory");
  } catch (const std::system_error& e) {
    // A resource the system refused (a thread it would not start).
    Stop(e.what());
  }
}
