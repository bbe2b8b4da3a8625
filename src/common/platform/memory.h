// Large blocks backed by transparent huge pages. Building a big trie or
// copying a hundred-megabyte document touches memory once per 4 KiB page
// otherwise, and on virtual machines each first touch costs microseconds.
#pragma once

#include <cstddef>

namespace quenbar::platform {

inline constexpr size_t kHugePage = size_t{2} << 20;

struct HugeBlock {
  void* data;       // null when the allocation failed
  size_t capacity;  // `size` rounded up to whole huge pages
};

// At least `size` bytes, aligned to and rounded up to kHugePage, with the
// kernel asked to back them by huge pages (advice only: without it the
// block still works on ordinary pages). Freed with std::free.
[[nodiscard]] HugeBlock AllocateHuge(size_t size) noexcept;

}  // namespace quenbar::platform
