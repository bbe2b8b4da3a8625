#include "cmd/quenbar-genesis/progress.h"

#include <fmt/core.h>

namespace quenbar::quenbar_genesis {

namespace {

constexpr double kQuiet = 1.0;     // seconds before a line is shown
constexpr double kInterval = 0.1;  // seconds between two writes of it

}  // namespace

Progress::Progress(std::FILE* err, bool terminal, Clock clock)
    : err_(err), terminal_(terminal), clock_(std::move(clock)), start_(clock_()) {}

void Progress::Update(uint64_t bytesRead, uint64_t fileSize, uint64_t accounts) {
  if (!terminal_) return;
  const double now = clock_();
  if (now - start_ < kQuiet || (shown_ && now - last_ < kInterval)) return;
  last_ = now;
  constexpr double kMiB = 1 << 20;
  // "\r" goes back to the line's start; "\033[K" clears what a longer line
  // left after it.
  std::fputs(fmt::format("\rquenbar-genesis: {:.0f} of {:.0f} MiB read, {} accounts, {:.0f} MiB/s\033[K",
                         static_cast<double>(bytesRead) / kMiB, static_cast<double>(fileSize) / kMiB, accounts,
                         static_cast<double>(bytesRead) / kMiB / (now - start_))
                 .c_str(),
             err_);
  std::fflush(err_);
  shown_ = true;
}

void Progress::Erase() {
  if (!shown_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  shown_ = false;
}

}  // namespace quenbar::quenbar_genesis
