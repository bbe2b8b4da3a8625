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

// `size` bytes (a multiple of kHugePage) mapped on their own, aligned to
// kHugePage and advised for huge pages as AllocateHuge's are; null when the
// system has no room. They cost `size` bytes of the address space and no
// more: an aligned allocation from the C library keeps its alignment slack,
// as much again for one huge page, and under an address-space limit that
// halves what fits. Given back by UnmapHuge with the same size.
[[nodiscard]] void* MapHuge(size_t size) noexcept;
void UnmapHuge(void* p, size_t size) noexcept;

// Gives the physical memory behind [p, p + size) back to the system; the
// range stays mapped and reads as zeros when touched again. `p` and `size`
// are multiples of the page size (kHugePage avoids splitting huge pages).
// Advice only: on failure the memory stays as it was.
void DiscardPages(void* p, size_t size) noexcept;

// Gives the whole free pages inside the C allocator's heaps back to the
// system (glibc's malloc_trim). free() alone returns only the top of a
// heap, so memory freed below live blocks stays resident until reused; a
// large step that freed much of it can shed it before the next step grows
// elsewhere (in blocks of its own, say). The allocator keeps the space;
// its pages come back as zeros when touched. Costs a walk of the free
// lists: milliseconds for a heap of a gigabyte.
void ReleaseFreeHeap() noexcept;

// For allocations made outside operator new (huge blocks, malloc): a
// failure is handled as operator new handles its own. The installed
// new-handler runs (a program's handler may report and end the process, or
// free memory so that the caller tries again); without one, std::bad_alloc
// is thrown. Callers loop: allocate, and on failure call this.
void AllocationFailed();

}  // namespace quenbar::platform
