// The launch model registry document carried by the program, and its decoder.
// Not part of the package's surface: the registry is reached through
// QuenbarLaunchModelRegistry.
//
// Document: a JSON array with one object per model, in registry order:
//   { "hash": <64 hex digits, no "0x">, "id": <uint16>, "k": <uint32>,
//     "n": <uint32>, "name": <text> }
// Key order and layout do not matter.
#pragma once

#include <string_view>
#include <vector>

#include "params/types/ctypes/tamber_config.h"

namespace quenbar::params {

// The document embedded at build time (QUENBAR_MODEL_REGISTRY).
[[nodiscard]] std::string_view quenbarLaunchRegistryJSON() noexcept;

// The entries of a registry document, in document order. A document that
// does not decode stops the process with status 2: it can only come from a
// broken release.
[[nodiscard]] std::vector<ctypes::TamberModelEntry> decodeLaunchRegistry(std::string_view document);

}  // namespace quenbar::params
