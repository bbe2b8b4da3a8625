#include "cmd/quenbar-genesis/timetext.h"

#include <fmt/core.h>

namespace quenbar::quenbar_genesis {

std::string UTCText(int64_t unix) {
  // Days and seconds of the day, rounded towards minus infinity.
  int64_t days = unix / 86400, secs = unix % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01, in eras of 400 years (146097
  // days) starting on March 1st (H. Hinnant's algorithm).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string yearText = year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} +0000 UTC", yearText, month, day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

}  // namespace quenbar::quenbar_genesis
