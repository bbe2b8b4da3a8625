/*
 * Fills a buffer from getrandom, calling it again whenever it returns fewer bytes than asked.
 */
#include "common/platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quenbar::platform {

bool RandomBytes(std::span<uint8_t> out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call, so it is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quenbar::platform
