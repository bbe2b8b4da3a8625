// Times as the command prints them in its messages.
#pragma once

#include <cstdint>
#include <string>

namespace quenbar::quenbar_genesis {

// "2025-03-01 12:00:00 +0000 UTC" for Unix seconds `unix`, in the proleptic
// Gregorian calendar for every 64-bit time (the C library's calendar gives
// up on years beyond int range). Years have at least four digits; a
// negative year is "-" and its magnitude in at least four digits.
[[nodiscard]] std::string UTCText(int64_t unix);

}  // namespace quenbar::quenbar_genesis
