/*
 * Gives the stores their file-system primitives: bounded whole-file reads, whole-file writes,
 * crash-safe replacement, fsync of files and directories, renames, directory creation and advisory
 * locks. Failures become SysErr errors carrying the errno as a SysError detail, which ErrnoOf
 * reads back. The write, sync and rename paths first ask the process-wide fault hook. A nonzero
 * answer is put in errno and reported as if the system call had failed. The memory helpers split
 * into Choose functions over given MemoryFigures and Default wrappers that measure the running
 * system.
 */
#include "common/platform/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common/format.h"
#include "common/platform/memory.h"

namespace quenbar::platform {

namespace {

std::atomic<FaultHook> fault_hook{nullptr};

// Reads errno when called, so it must come straight after the failing call or Faulted.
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
    // Setting errno lets the caller report the injected failure through Fail like a real one.
    errno = code;
    return true;
  }
  return false;
}

Result<void> SyncPath(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open", path);
  // The fault check comes first, so an injected sync failure skips the real fsync.
  if (Faulted(FaultPoint::kSync, path) || ::fsync(fd.get()) != 0) return Fail("fsync", path);
  return {};
}

}  // namespace

Error SysErr(std::string_view op, std::string_view path, int code) {
  return common::Errorf("{} {}: {}", op, common::Bounded(path), std::strerror(code))
      .WithDetail(std::make_shared<SysError>(code));
}

int ErrnoOf(const Error& err) noexcept {
  const SysError* d = err.As<SysError>();
  return d != nullptr ? d->code : 0;
}

FileText::FileText(FileText&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

std::string_view FileText::View() const noexcept { return {data_, size_}; }

void FileText::Release() noexcept {
  std::free(std::exchange(data_, nullptr));
  size_ = 0;
}

ReadLimit ChooseReadLimit(const MemoryFigures& figures) noexcept {
  // Starts at half of physical memory, or half the largest size_t when that is unknown. It then
  // takes available memory or half the address-space limit when either is lower, and the name
  // records which bound won. Example: 16 GiB physical with 6 GiB available gives 6 GiB,
  // kMemoryAvailableNow.
  ReadLimit limit{figures.physical.value_or(std::numeric_limits<size_t>::max()) / 2, kHalfOfMemory};
  if (figures.available && *figures.available < limit.bytes) limit = {*figures.available, kMemoryAvailableNow};
  if (figures.addressSpace && *figures.addressSpace / 2 < limit.bytes) {
    limit = {*figures.addressSpace / 2, kHalfOfAddressSpace};
  }
  return limit;
}

std::optional<size_t> ParseMemAvailable(std::string_view meminfo) noexcept {
  constexpr std::string_view kKey = "MemAvailable:";
  size_t at = 0;
  // The key counts only at the start of a line; each pass jumps past the next newline.
  while (at < meminfo.size() && !meminfo.substr(at).starts_with(kKey)) {
    const size_t nl = meminfo.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    at = nl + 1;
  }
  if (at >= meminfo.size()) return std::nullopt;
  std::string_view rest = meminfo.substr(at + kKey.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  size_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  // The kernel writes the figure in KiB.
  if (!rest.starts_with(" kB")) return std::nullopt;
  // Example: "MemAvailable:    2048 kB" gives 2048 * 1024 = 2097152 bytes. A figure whose byte
  // count would overflow size_t is refused.
  if (kib > std::numeric_limits<size_t>::max() / 1024) return std::nullopt;
  return kib * 1024;
}

MemoryFigures CurrentMemoryFigures() noexcept {
  MemoryFigures figures;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) figures.physical = static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) figures.addressSpace = as.rlim_cur;
  // /proc/meminfo is a page or two of text; read into a fixed buffer, as
  // the reader's own limit is what is being found.
  Fd fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  if (fd.get() >= 0) {
    char buf[8192];
    size_t done = 0;
    while (done < sizeof buf) {
      ssize_t n = ::read(fd.get(), buf + done, sizeof buf - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Whatever arrived before an error or the buffer's end is parsed; a failed open leaves
    // available empty.
    figures.available = ParseMemAvailable(std::string_view(buf, done));
  }
  return figures;
}

ReadLimit DefaultReadLimit() noexcept { return ChooseReadLimit(CurrentMemoryFigures()); }

size_t ChooseMemoryBudget(const MemoryFigures& figures) noexcept {
  // One GiB at most, lowered to a quarter of available memory and a quarter of the address-space
  // limit; physical memory plays no part. Example: 2 GiB available gives 512 MiB.
  size_t budget = size_t{1} << 30;
  if (figures.available) budget = std::min(budget, *figures.available / 4);
  if (figures.addressSpace) budget = std::min(budget, *figures.addressSpace / 4);
  return budget;
}

size_t DefaultMemoryBudget() noexcept { return ChooseMemoryBudget(CurrentMemoryFigures()); }

bool IsRegularFile(const std::string& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<FileText> ReadWholeFile(const std::string& path, size_t limit) {
  return ReadWholeFile(path, ReadLimit{limit, kHalfOfMemory});
}

Result<FileText> ReadWholeFile(const std::string& path, ReadLimit named) {
  return ReadWholeFile(path, named, [](uint64_t) -> Result<void> { return {}; });
}

Result<FileText> ReadWholeFile(const std::string& path, ReadLimit named,
                               common::FunctionRef<Result<void>(uint64_t size)> checkSize) {
  const size_t limit = named.bytes;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("stat", path);
  // checkSize sees a regular file's stated size before the limit check, and is not called for
  // pipes or devices.
  if (S_ISREG(st.st_mode)) RETURN_IF_ERROR(checkSize(static_cast<uint64_t>(st.st_size)));
  auto tooLarge = [&] {
    return Unexpected(common::Errorf("read {}: larger than {} bytes, {}", common::Bounded(path), limit, named.name)
                          .WithDetail(std::make_shared<SysError>(EFBIG)));
  };
  // A regular file says its size: one already past the limit is refused
  // before a byte is read (a sparse file of 100 GB would otherwise be read
  // up to the limit first). Pipes and devices are counted as they are read.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  // A regular file's size is known: one buffer a byte longer, so that the
  // read that finds the end needs no second buffer. A large one is asked
  // for huge pages, as the decoder's copy is. `room` is what the reads may
  // fill; the padding lies beyond it.
  size_t room = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{1} << 16;
  // The cap is limit + 1, so a read that fills it shows the source is longer than the limit. At
  // the largest size_t there is no room for the extra byte.
  room = std::min(room, limit == std::numeric_limits<size_t>::max() ? limit : limit + 1);
  FileText text;
  // Requests big enough for a huge page go to AllocateHuge, and the block's whole capacity, less
  // the padding, becomes room.
  if (room + kFileTextPadding >= kHugePage) {
    HugeBlock b = AllocateHuge(room + kFileTextPadding);
    text.data_ = static_cast<char*>(b.data);
    room = b.capacity - kFileTextPadding;
  } else {
    text.data_ = static_cast<char*>(std::malloc(room + kFileTextPadding));
  }
  if (text.data_ == nullptr) return Unexpected(SysErr("read", path, ENOMEM));
  // done is the FileText's own size, so the count travels with the result.
  size_t& done = text.size_;
  for (;;) {
    if (done == room) {
      // A full buffer past the limit means the source is longer than allowed.
      if (done > limit) return tooLarge();
      // The buffer doubles until it is past half the limit, then takes one step to limit + 1.
      // Example: a pipe with limit 100 KiB fills 64 KiB, grows to 102401 bytes, and fails if that
      // fills too.
      const size_t grown = room > limit / 2 ? limit + 1 : room * 2;
      void* p = std::realloc(text.data_, grown + kFileTextPadding);
      if (p == nullptr) return Unexpected(SysErr("read", path, ENOMEM));
      text.data_ = static_cast<char*>(p);
      room = grown;
    }
    ssize_t n = ::read(fd.get(), text.data_ + done, room - done);
    // A regular file read up to its stated size ends when the next read returns 0 into the spare
    // byte, without growing.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read", path);
    }
    done += static_cast<size_t>(n);
  }
  std::memset(text.data_ + done, 0, kFileTextPadding);
  return text;
}

Result<void> MakeDirs(const std::string& dir) {
  for (size_t i = 0; i <= dir.size(); ++i) {
    // Each prefix ending at a separator is made in turn, skipping a leading "/": "a/b/c" makes
    // "a", "a/b", then "a/b/c".
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      std::string partial = dir.substr(0, i);
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Fail("mkdir", partial);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail("stat", dir);
  // EEXIST also covers an existing non-directory, so the final stat checks what is there.
  if (!S_ISDIR(st.st_mode)) return Unexpected(SysErr("mkdir", dir, ENOTDIR));
  return {};
}

Result<void> WriteWholeFile(const std::string& path, std::span<const uint8_t> data) {
  // The target is truncated in place and not synced; ReplaceFile is the variant that keeps the old
  // content until the new one is complete.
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
  // The close result is checked because a delayed write error can show up there.
  if (fd.Close() != 0) return Fail("close", path);
  return {};
}

Result<void> ReplaceFile(const std::string& path, std::span<const uint8_t> data) {
  const size_t slash = path.rfind('/');
  // Example: "/data/x.json" gives "/data", "/x" gives "/", and "x" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // A name of its own per attempt; one left by a run that died is skipped.
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0; ++attempt) {
    // Example: "/data/x.json.tmp-1234-0". O_EXCL makes a leftover name fail with EEXIST and move
    // on to the next attempt, up to attempt 100.
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (raw < 0 && (errno != EEXIST || attempt == 100)) return Fail("open", path);
  }
  Fd fd(raw);
  auto abandon = [&](std::string_view op) {
    const int code = errno;
    (void)fd.Close();
    ::unlink(tmp.c_str());
    return Unexpected(SysErr(op, path, code));
  };
  if (Faulted(FaultPoint::kWrite, path)) return abandon("write");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    done += static_cast<size_t>(n);
  }
  if (Faulted(FaultPoint::kSync, path) || ::fsync(fd.get()) != 0) return abandon("fsync");
  if (fd.Close() != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return Unexpected(SysErr("close", path, code));
  }
  // The data is written and synced before the rename, and the directory is synced after it,
  // following the order the header describes.
  if (auto r = Rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return SyncDir(dir);
}

Result<void> SyncFile(const std::string& path) { return SyncPath(path, O_RDONLY); }

Result<void> SyncDir(const std::string& dir) { return SyncPath(dir, O_RDONLY | O_DIRECTORY); }

Result<void> Rename(const std::string& from, const std::string& to) {
  // An injected rename fault sets errno, which the message and detail then read.
  if (Faulted(FaultPoint::kRename, from) || ::rename(from.c_str(), to.c_str()) != 0) {
    return Unexpected(common::Errorf("rename {} {}: {}", common::Bounded(from), common::Bounded(to), std::strerror(errno))
                          .WithDetail(std::make_shared<SysError>(errno)));
  }
  return {};
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

// A lock already held is released before taking the other's descriptor.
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
  // A read-only open lets an existing file be locked without write permission; a missing file is
  // created.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open", path);
  FileLock lock(fd);
  // LOCK_NB makes a held lock fail at once with ErrLocked instead of waiting.
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Unexpected(common::Error::Context(common::Bounded(path), ErrLocked));
    return Fail("flock", path);
  }
  return lock;
}

// The release store pairs with the acquire load in InjectedFault, so a reader on another thread
// sees the hook as stored.
void SetFaultHook(FaultHook hook) noexcept { fault_hook.store(hook, std::memory_order_release); }

int InjectedFault(FaultPoint point, std::string_view path) noexcept {
  FaultHook hook = fault_hook.load(std::memory_order_acquire);
  return hook != nullptr ? hook(point, path) : 0;
}

}  // namespace quenbar::platform
