#include <string_view>
#include <vector>

#include "cmd/quenbar-genesis/command.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return quenbar::quenbar_genesis::Run(argc > 0 ? argv[0] : "quenbar-genesis", args);
}
