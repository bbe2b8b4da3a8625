/*
 * Checks StorageSize's text with and without a space before the unit, and compares
 * DurationString's full fraction with PrettyDuration's three-digit cut.
 */
#include "common/display.h"

#include <gtest/gtest.h>

namespace quenbar::common {
namespace {

// A unit is used only above 1024 of the unit below it: 1024 bytes stays in B, while 1025 becomes
// 1.00 KiB. TiB is the largest unit, so 2048 TiB is not carried further.
TEST(StorageSize, UnitsAboveTheirSize) {
  struct Case {
    double bytes;
    const char* text;
    const char* terminal;
  };
  const Case cases[] = {
      {0, "0.00 B", "0.00B"},
      {1024, "1024.00 B", "1024.00B"},
      {1025, "1.00 KiB", "1.00KiB"},
      {1536, "1.50 KiB", "1.50KiB"},
      {1048576, "1024.00 KiB", "1024.00KiB"},
      {1048577, "1.00 MiB", "1.00MiB"},
      {3.5 * 1073741824.0, "3.50 GiB", "3.50GiB"},
      {1099511627776.0 * 2048, "2048.00 TiB", "2048.00TiB"},
      {1.005 * 1024 * 1024 * 1024 * 1024 * 10, "10.05 TiB", "10.05TiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorageSize{c.bytes}.String(), c.text) << c.bytes;
    EXPECT_EQ(StorageSize{c.bytes}.TerminalString(), c.terminal) << c.bytes;
  }
}

// Plain text keeps every fraction digit and drops trailing zeros; the pretty form cuts the
// fraction to three digits.
TEST(PrettyDuration, DurationTextWithCutFraction) {
  constexpr int64_t kMs = 1000000, kS = 1000000000;
  struct Case {
    int64_t ns;
    const char* plain;
    const char* pretty;
  };
  const Case cases[] = {
      {0, "0s", "0s"},
      {1, "1ns", "1ns"},
      {999, "999ns", "999ns"},
      {1500, "1.5\xc2\xb5s", "1.5\xc2\xb5s"},
      {1234567, "1.234567ms", "1.234ms"},
      {1999999, "1.999999ms", "1.999ms"},  // cut, not rounded
      {kS + kS / 2, "1.5s", "1.5s"},
      {61 * kS, "1m1s", "1m1s"},
      {3600 * kS, "1h0m0s", "1h0m0s"},
      {3723 * kS + 456789, "1h2m3.000456789s", "1h2m3.000s"},
      {-1234567, "-1.234567ms", "-1.234ms"},
      {INT64_MIN, "-2562047h47m16.854775808s", "-2562047h47m16.854s"},
      {5 * kMs, "5ms", "5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.ns), c.plain) << c.ns;
    EXPECT_EQ(PrettyDuration{c.ns}.String(), c.pretty) << c.ns;
  }
}

}  // namespace
}  // namespace quenbar::common
