// Display forms of byte sizes and durations for messages and logs.
#pragma once

#include <cstdint>
#include <string>

namespace quenbar::common {

// A byte count, shown with a power-of-two unit: "1.50 KiB", or "1.50KiB" in
// terminal form. A unit is used only above its size, so 1024 is "1024.00 B".
struct StorageSize {
  double bytes = 0;

  [[nodiscard]] std::string String() const;
  [[nodiscard]] std::string TerminalString() const;
};

// A signed count of nanoseconds, shown as a duration text ("1h2m3.5s",
// "250ms", "0s") whose first fraction is cut (not rounded) to three digits.
struct PrettyDuration {
  int64_t nanoseconds = 0;

  [[nodiscard]] std::string String() const;
};

// The plain duration text: units h, m, s above one second (seconds with up to
// nine fraction digits), else ms, µs or ns; trailing fraction zeros dropped.
[[nodiscard]] std::string DurationString(int64_t nanoseconds);

}  // namespace quenbar::common
