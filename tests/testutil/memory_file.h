// A file in memory for a fuzz target whose readers take a path: an unnamed
// memfd, which they open as /proc/self/fd/<n>, a regular file to them. Its
// bytes are replaced with no sync (the kernel never writes them out), and
// it leaves nothing in any folder, however the process ends.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace quenbar::testutil {

class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("quenbar-fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  [[nodiscard]] const std::string& Path() const { return path_; }

  // The file's bytes become `data`; false when they could not be written.
  [[nodiscard]] bool Write(std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return ::ftruncate(fd_, static_cast<off_t>(data.size())) == 0;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace quenbar::testutil
