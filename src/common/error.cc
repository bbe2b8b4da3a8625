/*
 * Prints the message and flushes stderr explicitly, because std::_Exit skips stream cleanup, then
 * exits with status 2.
 */
#include "common/error.h"

#include <cstdio>
#include <cstdlib>

namespace quenbar::common {

void Fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace quenbar::common
