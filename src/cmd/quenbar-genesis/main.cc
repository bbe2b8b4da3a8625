#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quenbar-genesis/command.h"

namespace {

constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";

// A large genesis is millions of small objects, and on virtual machines each
// first touch of a 4 KiB page is expensive: asking the allocator for
// transparent huge pages halves the run time of a large genesis. The setting
// is read only when a process starts, so the program starts itself once
// more with it; if that fails it simply runs on.
void RestartWithHugePages(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  std::string tunables = current != nullptr ? current : "";
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;
  if (!tunables.empty()) tunables += ':';
  tunables += kHugePages;
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Still here: run as we are, without leaving the setting to children.
  if (current != nullptr) {
    setenv("GLIBC_TUNABLES", current, 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace

int main(int argc, char** argv) {
  RestartWithHugePages(argv);
  // The run decodes a whole allocation of small objects and then exits: let
  // the heap grow in large steps and never hand memory back (trimming and
  // per-allocation mappings only cost system time in a short-lived process).
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest threshold glibc takes
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return quenbar::quenbar_genesis::Run(argc > 0 ? argv[0] : "quenbar-genesis", args);
}
