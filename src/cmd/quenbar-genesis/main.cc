#include <string_view>
#include <vector>

#include "cmd/quenbar-genesis/command.h"
#include "common/platform/process.h"

int main(int argc, char** argv) {
  // A large genesis is millions of small objects, and on virtual machines
  // each first touch of a 4 KiB page is expensive: transparent huge pages
  // for the heap halve the run time of a large genesis. The C library reads
  // the setting only at start, so the program starts itself once more with
  // it; if that fails it simply runs on.
  quenbar::platform::RestartWithTunable(argv, "glibc.malloc.hugetlb=1");
  // The run decodes a whole allocation of small objects and then exits.
  quenbar::platform::KeepHeapUntilExit();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return quenbar::quenbar_genesis::Run(argc > 0 ? argv[0] : "quenbar-genesis", args);
}
