// SHA-256 (FIPS 180-4) and RIPEMD-160, the digests of the precompiled
// contracts at addresses 2 and 3. Crypto++ stays behind this header.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace quenbar::crypto {

[[nodiscard]] std::array<uint8_t, 32> Sha256(common::BytesView data) noexcept;
[[nodiscard]] std::array<uint8_t, 20> Ripemd160(common::BytesView data) noexcept;

}  // namespace quenbar::crypto
