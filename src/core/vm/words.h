// Byte counts as 32-byte words, the unit in which memory and copies are
// priced.
#pragma once

#include <cstdint>

namespace quenbar::vm {

// ceil(size / 32). Sizes above 2^64 - 32, whose rounding up would wrap, give
// 2^59: one more than any word count that can be computed, so a price built
// on it still overflows or exceeds every budget instead of coming out small.
[[nodiscard]] constexpr uint64_t toWordSize(uint64_t size) noexcept {
  if (size > UINT64_MAX - 31) return UINT64_MAX / 32 + 1;
  return (size + 31) / 32;
}

}  // namespace quenbar::vm
