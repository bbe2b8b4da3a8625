// Files and directories: the operating-system calls behind reading a
// genesis file, writing model files and, for the stores on disk, making a
// write durable.
//
// Every failure is an error whose message names the call and the path
// ("open /a/b: No such file or directory"); the system's error number rides
// along as a `SysError` detail so callers can tell "missing" from
// "forbidden" without reading the text.
//
// Durable replacement of a file goes: write the new file, SyncFile it,
// Rename it over the old one, SyncDir the directory, and only then delete
// what it replaced. Tests make a write, a sync or a rename fail through
// `SetFaultHook`.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/function_ref.h"

namespace quenbar::platform {

// The system error number of a failed call.
struct SysError : common::ErrorDetail {
  explicit SysError(int code) : code(code) {}
  int code;
};

// "<op> <path>: <strerror>", carrying the error number. The path is shown
// as common::Bounded shows a value from outside: one line of bounded length
// whatever bytes it holds.
[[nodiscard]] Error SysErr(std::string_view op, std::string_view path, int code);

// The error number carried by `err` (through its chain), or 0.
[[nodiscard]] int ErrnoOf(const Error& err) noexcept;

// A lock held by another open file (this process's included).
inline constexpr ErrorKind ErrLocked{"locking failed"};

// Zero bytes that follow a FileText's bytes in its buffer: a parser that
// reads ahead in blocks (the JSON reader) can then read the text where it
// lies instead of copying it.
inline constexpr size_t kFileTextPadding = 64;

// The bytes of a whole file, read into memory of their own: a mapping
// would end the process (SIGBUS) when the file shrank under it. They are
// followed by kFileTextPadding zero bytes.
class FileText {
 public:
  FileText() = default;
  FileText(FileText&& o) noexcept;
  FileText& operator=(FileText&&) = delete;
  ~FileText() { Release(); }

  // Valid until Release or destruction.
  [[nodiscard]] std::string_view View() const noexcept;
  // Drops the bytes early; a large file's would otherwise stay in memory
  // beside whatever was decoded from it.
  void Release() noexcept;

 private:
  friend Result<FileText> ReadWholeFile(const std::string& path, struct ReadLimit limit,
                                        common::FunctionRef<Result<void>(uint64_t size)> checkSize);
  char* data_ = nullptr;  // std::free'd
  size_t size_ = 0;
};

// A bound on the length of a text read whole, and what it is: a refusal
// names it.
struct ReadLimit {
  size_t bytes;
  std::string_view name;
};

inline constexpr std::string_view kHalfOfMemory = "half of the memory available";
inline constexpr std::string_view kMemoryAvailableNow = "the memory available now";
inline constexpr std::string_view kHalfOfAddressSpace = "half of the address-space limit";

// What the default limit is chosen from; each absent where the system does
// not tell.
struct MemoryFigures {
  std::optional<size_t> physical;      // all of the machine's memory
  std::optional<size_t> available;     // what can be had now without swapping (MemAvailable)
  std::optional<size_t> addressSpace;  // the process's address-space limit (RLIMIT_AS)
};

// The smallest of half the physical memory (kHalfOfMemory), the memory
// available now (kMemoryAvailableNow) and half the address-space limit
// (kHalfOfAddressSpace); on a tie the earlier of these names it. A text
// larger than this could not be decoded anyway, and one larger than the
// memory available now would have the kernel end the process rather than
// the reader refuse it. With no figure known, half of the largest size.
[[nodiscard]] ReadLimit ChooseReadLimit(const MemoryFigures& figures) noexcept;

// The figures of this machine and process now (/proc/meminfo, sysconf,
// getrlimit).
[[nodiscard]] MemoryFigures CurrentMemoryFigures() noexcept;

// The memory a step that can spill to disk keeps for itself by default:
// the least of 1 GiB, a quarter of the memory available now and a quarter
// of the address-space limit (the figures it lacks left out).
[[nodiscard]] size_t ChooseMemoryBudget(const MemoryFigures& figures) noexcept;
// ChooseMemoryBudget(CurrentMemoryFigures()).
[[nodiscard]] size_t DefaultMemoryBudget() noexcept;

// Whether `path` names a regular file, symbolic links followed. Asked
// before opening: opening a FIFO would take its writer's data from whoever
// opens it next.
[[nodiscard]] bool IsRegularFile(const std::string& path) noexcept;

// The directory for temporary files: $TMPDIR when set and not empty,
// otherwise /tmp.
[[nodiscard]] std::string TempDir();

// The "MemAvailable:" line of a /proc/meminfo text, in bytes; nullopt when
// there is none, it does not parse or it does not fit.
[[nodiscard]] std::optional<size_t> ParseMemAvailable(std::string_view meminfo) noexcept;

// The largest text ReadWholeFile takes by default:
// ChooseReadLimit(CurrentMemoryFigures()).
[[nodiscard]] ReadLimit DefaultReadLimit() noexcept;

// The whole file at `path`, read to its end whatever its kind (a regular
// file that grows or shrinks meanwhile gives what was there to read; a pipe
// or a device is read until it ends). Errors: a directory (EISDIR, not an
// empty text); more than `limit.bytes` bytes ("read <path>: larger than
// <bytes> bytes, <name>", EFBIG), so that /dev/zero is refused instead of
// filling memory; a regular file whose size is already past the limit is
// refused so before anything is read; no memory for the text (ENOMEM).
[[nodiscard]] Result<FileText> ReadWholeFile(const std::string& path, ReadLimit limit = DefaultReadLimit());

// The same with a limit of the caller's, named as half of the memory
// available.
[[nodiscard]] Result<FileText> ReadWholeFile(const std::string& path, size_t limit);

// The same, but a regular file's size, taken from the open file, is first
// shown to `checkSize`: its error is returned before anything is read (nor
// is the file held to `limit` first), so a caller refuses a file too large
// for what it does with the text without first holding it whole. A pipe or
// a device has no size to show.
[[nodiscard]] Result<FileText> ReadWholeFile(const std::string& path, ReadLimit limit,
                                             common::FunctionRef<Result<void>(uint64_t size)> checkSize);

// Creates `dir` and its missing parents with mode 0755; an existing
// directory is fine, an existing non-directory is ENOTDIR.
[[nodiscard]] Result<void> MakeDirs(const std::string& dir);

// Creates or truncates `path` (mode 0644) and writes `data` whole. Not
// durable by itself: see SyncFile.
[[nodiscard]] Result<void> WriteWholeFile(const std::string& path, std::span<const uint8_t> data);

// Puts a file with `data` at `path` in one step: the bytes go to a new
// file in the same directory (mode 0644 less the umask), are synced, and
// the new file is renamed over `path`, then the directory is synced. A
// failure (a full disk, the file-size limit) leaves `path` as it was and no
// new file behind; a symbolic link at `path` is replaced, not followed, and
// an existing file's mode is not kept. Errors name `path` ("write <path>:
// File too large").
[[nodiscard]] Result<void> ReplaceFile(const std::string& path, std::span<const uint8_t> data);

// Flushes the file's data and metadata to the device.
[[nodiscard]] Result<void> SyncFile(const std::string& path);

// Flushes the directory's entries (a created, renamed or removed name) to
// the device.
[[nodiscard]] Result<void> SyncDir(const std::string& dir);

// Moves `from` to `to` in one step, replacing `to` if it exists.
[[nodiscard]] Result<void> Rename(const std::string& from, const std::string& to);

enum class LockMode { kShared, kExclusive };

// An advisory whole-file lock (flock), released by the destructor or
// Unlock. Locks conflict between open files, so two locks of one process
// on one path conflict as between processes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Unlock(); }

  [[nodiscard]] bool Held() const noexcept { return fd_ >= 0; }
  void Unlock() noexcept;

 private:
  friend Result<FileLock> Lock(const std::string& path, LockMode mode);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock on `path` without waiting, creating the file when it is
// missing (a directory may be locked itself). A lock that conflicts with
// one held is ErrLocked.
[[nodiscard]] Result<FileLock> Lock(const std::string& path, LockMode mode);

// Test seam: the calls that make data durable consult the hook before
// acting; a non-zero answer is taken as the call's error number and the
// call does nothing. Not for production use; null (the default) removes it.
enum class FaultPoint { kWrite, kSync, kRename };
using FaultHook = int (*)(FaultPoint point, std::string_view path);
void SetFaultHook(FaultHook hook) noexcept;
// The hook's answer for one call (0 without a hook); for the package's own
// writers, which set errno to it and fail.
[[nodiscard]] int InjectedFault(FaultPoint point, std::string_view path) noexcept;

}  // namespace quenbar::platform
