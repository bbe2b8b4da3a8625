/*
 * Wraps a POSIX descriptor in File, retrying system calls cut short by signals and turning
 * failures into SysErr errors that name the operation and path. Every operation but Close starts
 * with CheckOpen. Writes, truncations and syncs ask the fault hook through Inject before touching
 * the file. The temporary-file helpers build File objects through its private constructor. The
 * path helpers work on strings alone, while Lstat, ListDir and the removals go straight to the
 * system.
 */
#include "common/platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quenbar::platform {

namespace {

Result<void> Inject(FaultPoint point, std::string_view path) {
  // A sync fault is named "fsync" and every other point "write", so a truncation fault also reads
  // as a write.
  if (int code = InjectedFault(point, path); code != 0) return Unexpected(SysErr(point == FaultPoint::kSync ? "fsync" : "write", path, code));
  return {};
}

}  // namespace

Result<File> File::Open(std::string path, Mode mode, unsigned perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::ReadOnly: flags |= O_RDONLY; break;
    case Mode::Append: flags |= O_RDWR | O_CREAT; break;
    case Mode::Truncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
    int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(SysErr("open", path, errno));
  File f(fd, std::move(path));
  // Append is reached by one seek instead of O_APPEND, so WriteAt still lands at its offset. If
  // the seek fails, f closes the descriptor as it goes out of scope.
  if (mode == Mode::Append) RETURN_IF_ERROR(f.SeekEnd());
  return f;
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // The handle's own descriptor is closed before it takes over the other's, and that close's error
  // is dropped.
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    // The source is marked closed so its destructor does not close the moved descriptor.
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

Result<void> File::CheckOpen() const {
  if (fd_ < 0) return Unexpected(Error::Wrap(ErrFileClosed, fmt::format("{}: {}", path_, ErrFileClosed.Message())));
  return {};
}

Result<size_t> File::ReadSome(std::span<uint8_t> out, uint64_t offset) const {
  RETURN_IF_ERROR(CheckOpen());
  size_t done = 0;
  while (done < out.size()) {
    // Each pass asks for the remainder at offset + done, so a short pread continues where it
    // stopped without moving the file position.
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysErr("read", path_, errno));
    }
    // Zero bytes means the end of the file; the count so far is returned.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<void> File::ReadAt(std::span<uint8_t> out, uint64_t offset) const {
  ASSIGN_OR_RETURN(size_t n, ReadSome(out, offset));
  // Example: 8 bytes asked at offset 4 of a 10-byte file reads 6 and fails with ErrShortRead.
  if (n < out.size()) return Unexpected(ErrShortRead);
  return {};
}

Result<void> File::Write(common::BytesView data) {
  RETURN_IF_ERROR(CheckOpen());
  RETURN_IF_ERROR(Inject(FaultPoint::kWrite, path_));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked; the loop continues from where it stopped.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysErr("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> File::WriteAt(common::BytesView data, uint64_t offset) {
  RETURN_IF_ERROR(CheckOpen());
  RETURN_IF_ERROR(Inject(FaultPoint::kWrite, path_));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysErr("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> File::Seek(uint64_t offset) {
  RETURN_IF_ERROR(CheckOpen());
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Unexpected(SysErr("seek", path_, errno));
  return {};
}

Result<void> File::SeekEnd() {
  RETURN_IF_ERROR(CheckOpen());
  if (::lseek(fd_, 0, SEEK_END) < 0) return Unexpected(SysErr("seek", path_, errno));
  return {};
}

Result<uint64_t> File::Size() const {
  RETURN_IF_ERROR(CheckOpen());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Unexpected(SysErr("stat", path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> File::Truncate(uint64_t size) {
  RETURN_IF_ERROR(CheckOpen());
  RETURN_IF_ERROR(Inject(FaultPoint::kWrite, path_));
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Unexpected(SysErr("truncate", path_, errno));
  // ftruncate leaves the position alone, and the seek puts it at the new end. Truncating a
  // 100-byte file to 40 leaves the next Write at byte 40.
  return Seek(size);
}

Result<void> File::Sync() {
  RETURN_IF_ERROR(CheckOpen());
  RETURN_IF_ERROR(Inject(FaultPoint::kSync, path_));
  if (::fsync(fd_) != 0) return Unexpected(SysErr("sync", path_, errno));
  return {};
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // The handle is marked closed before close runs, so even a failed close leaves it closed.
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error; retrying
  // could close a number already reused by another thread.
  if (::close(fd) != 0 && errno != EINTR) return Unexpected(SysErr("close", path_, errno));
  return {};
}

namespace {
constexpr std::string_view kTempPrefix = "tmp-";
constexpr size_t kTempRandomChars = 6;  // the "XXXXXX" mkstemp fills in
}  // namespace

Result<File> CreateTemp(const std::string& dir) {
  // The name becomes "tmp-XXXXXX" in dir. mkostemp replaces the six X's in place, which is why it
  // gets the string's writable data().
  std::string path = JoinPath(dir, std::string(kTempPrefix) + std::string(kTempRandomChars, 'X'));
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(SysErr("create temporary file in", dir, errno));
  ::fchmod(fd, 0644);
  return File(fd, std::move(path));
}

Result<File> CreateUnlinkedTemp(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // With O_TMPFILE the file never had a name, so the handle's path is the directory.
  if (fd >= 0) return File(fd, dir);
  // File systems without unnamed files say so with EOPNOTSUPP (or EISDIR
  // on kernels that predate the flag); anything else is the directory's
  // own answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Unexpected(SysErr("create temporary file in", dir, errno));
  }
  std::string path = JoinPath(dir, std::string(kTempPrefix) + std::string(kTempRandomChars, 'X'));
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(SysErr("create temporary file in", dir, errno));
  // The name is dropped at once. On failure, errno is saved and the descriptor is closed here, as
  // no File owns it yet.
  if (::unlink(path.c_str()) != 0) {
    const int code = errno;
    ::close(fd);
    return Unexpected(SysErr("remove temporary file", path, code));
  }
  return File(fd, dir);
}

bool IsTempName(std::string_view name) noexcept {
  // Exactly ten characters are accepted: "tmp-" and six letters or digits, matching what
  // CreateTemp produces.
  if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix)) return false;
  // mkstemp draws its characters from the ASCII letters and digits.
  for (char c : name.substr(kTempPrefix.size())) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return {};
  // Trailing separators are removed, but a lone "/" stays.
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

std::string DirName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  // A name without a separator lies in ".", and "/a" has parent "/".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

Result<PathStatus> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path is reported as all fields false, not as an error.
    if (errno == ENOENT) return PathStatus{};
    return Unexpected(SysErr("lstat", path, errno));
  }
  return PathStatus{true, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), S_ISREG(st.st_mode)};
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Unexpected(SysErr("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared here, tells them
  // apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int readErr = errno;
  // The directory is closed before the read error is reported, and a close failure takes
  // precedence.
  if (::closedir(d) != 0) return Unexpected(SysErr("close", dir, errno));
  if (readErr != 0) return Unexpected(SysErr("readdir", dir, readErr));
  return names;
}

Result<void> Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return Unexpected(SysErr("remove", path, errno));
  return {};
}

Result<void> RemoveAll(std::string_view path) {
  std::string clean = CleanPath(path);
  // Because the path is cleaned first, "a/.." becomes "." and is refused too.
  if (clean.empty() || clean == "/" || clean == "." || clean == "..") return Unexpected(ErrUnsafePath);
  std::error_code ec;
  // remove_all treats an absent path as nothing to remove.
  std::filesystem::remove_all(clean, ec);
  if (ec) return Unexpected(Error::New(fmt::format("remove {}: {}", clean, ec.message())));
  return {};
}

}  // namespace quenbar::platform
