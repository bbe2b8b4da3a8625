#include <malloc.h>

#include <string_view>
#include <vector>

#include "cmd/quenbar-genesis/command.h"

int main(int argc, char** argv) {
  // The run builds a whole world state of small objects and then exits: let
  // the heap grow in large steps and never hand memory back (trimming and
  // per-allocation mappings only cost system time in a short-lived process).
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest threshold glibc takes
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return quenbar::quenbar_genesis::Run(argc > 0 ? argv[0] : "quenbar-genesis", args);
}
