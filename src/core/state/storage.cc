/*
 * Renders a Storage map as text, one upper-case hex "key : value" line per entry.
 */
#include "core/state/storage.h"

#include <fmt/core.h>

namespace quenbar::state {

std::string Storage::String() const {
  std::string out;
  for (const auto& [key, value] : *this) {
    out += fmt::format("{:X} : {:X}\n", key, value);
  }
  return out;
}

}  // namespace quenbar::state
