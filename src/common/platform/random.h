// Random bytes from the kernel.
#pragma once

#include <cstdint>
#include <span>

namespace quenbar::platform {

// Fills `out` from the kernel's random source; false when it could not
// (the bytes are then unspecified).
[[nodiscard]] bool RandomBytes(std::span<uint8_t> out) noexcept;

}  // namespace quenbar::platform
