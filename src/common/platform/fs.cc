#include "common/platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace quenbar::platform {

namespace {

std::atomic<FaultHook> fault_hook{nullptr};

Unexpected Fail(std::string_view op, std::string_view path) { return Unexpected(SysErr(op, path, errno)); }

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, reporting the result (a delayed write error shows here).
  [[nodiscard]] int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The fault hook's verdict, as errno; true when the call must fail.
bool Faulted(FaultPoint point, std::string_view path) {
  if (int code = InjectedFault(point, path); code != 0) {
    errno = code;
    return true;
  }
  return false;
}

Result<void> SyncPath(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open", path);
  if (Faulted(FaultPoint::kSync, path) || ::fsync(fd.get()) != 0) return Fail("fsync", path);
  return {};
}

}  // namespace

Error SysErr(std::string_view op, std::string_view path, int code) {
  return common::Errorf("{} {}: {}", op, path, std::strerror(code))
      .WithDetail(std::make_shared<SysError>(code));
}

int ErrnoOf(const Error& err) noexcept {
  const SysError* d = err.As<SysError>();
  return d != nullptr ? d->code : 0;
}

FileText::FileText(FileText&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), size_(std::exchange(o.size_, 0)), bytes_(std::move(o.bytes_)) {}

std::string_view FileText::View() const noexcept {
  return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(bytes_);
}

void FileText::Release() noexcept {
  if (map_ != nullptr) ::munmap(map_, size_);
  map_ = nullptr;
  size_ = 0;
  std::string().swap(bytes_);
}

Result<FileText> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open", path);
  FileText text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                       fd.get(), 0);
    if (map != MAP_FAILED) {
      text.map_ = map;
      text.size_ = static_cast<size_t>(st.st_size);
      return text;
    }
  }
  std::string& bytes = text.bytes_;
  bytes.resize(1 << 16);
  size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read", path);
    }
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return text;
}

Result<void> MakeDirs(const std::string& dir) {
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      std::string partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Fail("mkdir", partial);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail("stat", dir);
  if (!S_ISDIR(st.st_mode)) return Unexpected(SysErr("mkdir", dir, ENOTDIR));
  return {};
}

Result<void> WriteWholeFile(const std::string& path, std::span<const uint8_t> data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Fail("open", path);
  if (Faulted(FaultPoint::kWrite, path)) return Fail("write", path);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write", path);
    }
    done += static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return Fail("close", path);
  return {};
}

Result<void> SyncFile(const std::string& path) { return SyncPath(path, O_RDONLY); }

Result<void> SyncDir(const std::string& dir) { return SyncPath(dir, O_RDONLY | O_DIRECTORY); }

Result<void> Rename(const std::string& from, const std::string& to) {
  if (Faulted(FaultPoint::kRename, from) || ::rename(from.c_str(), to.c_str()) != 0) {
    return Unexpected(common::Errorf("rename {} {}: {}", from, to, std::strerror(errno))
                          .WithDetail(std::make_shared<SysError>(errno)));
  }
  return {};
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void FileLock::Unlock() noexcept {
  // Closing the only descriptor of the open file releases its flock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<FileLock> Lock(const std::string& path, LockMode mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open", path);
  FileLock lock(fd);
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Unexpected(common::Error::Context(path, ErrLocked));
    return Fail("flock", path);
  }
  return lock;
}

void SetFaultHook(FaultHook hook) noexcept { fault_hook.store(hook, std::memory_order_release); }

int InjectedFault(FaultPoint point, std::string_view path) noexcept {
  FaultHook hook = fault_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(point, path) : 0;
}

}  // namespace quenbar::platform
