// Durable file handles for the stores on disk: positioned reads, appends,
// truncation and sync of open files, temporary files, directory listings and
// removal. Writes, truncations and syncs consult the fault hook of fs.h
// (a truncation counts as a write), so a test can make them fail.
//
// A File owns one descriptor. Close gives it up and marks the handle closed;
// every later call fails with ErrFileClosed instead of touching a number the
// kernel may already have handed to another file. Reads are positioned
// (pread), so any number of threads may read one File while a single writer
// appends at its own position.
//
// Durability is the caller's order to keep: write, Sync the file, Rename
// into place, SyncDir the directory, and only then Remove what it replaces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/platform/fs.h"

namespace quenbar::platform {

inline constexpr ErrorKind ErrFileClosed{"file already closed"};
// A positioned read that met the end of the file before filling its buffer.
inline constexpr ErrorKind ErrShortRead{"unexpected EOF"};
// Refusal to remove recursively an empty path or the file-system root.
inline constexpr ErrorKind ErrUnsafePath{"refusing to remove an empty or root path"};
class File {
 public:
  enum class Mode {
    ReadOnly,  // read only; the file must exist
    Append,    // read-write, created when missing, positioned at the end
    Truncate,  // read-write, created when missing, emptied when present
  };

  // Opens `path`; created files get permission bits `perm`.
  [[nodiscard]] static Result<File> Open(std::string path, Mode mode, unsigned perm = 0644);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes without reporting

  [[nodiscard]] bool IsOpen() const noexcept { return fd_ >= 0; }
  [[nodiscard]] const std::string& Path() const noexcept { return path_; }

  // Fills `out` from `offset`; ErrShortRead when the file ends first.
  [[nodiscard]] Result<void> ReadAt(std::span<uint8_t> out, uint64_t offset) const;
  // Up to out.size() bytes from `offset`; the count read (short at the end).
  [[nodiscard]] Result<size_t> ReadSome(std::span<uint8_t> out, uint64_t offset) const;
  // Writes all of `data` at the current position and moves past it.
  Result<void> Write(common::BytesView data);
  // Writes all of `data` at `offset`; the position does not move.
  Result<void> WriteAt(common::BytesView data, uint64_t offset);
  Result<void> Seek(uint64_t offset);
  Result<void> SeekEnd();
  [[nodiscard]] Result<uint64_t> Size() const;
  // Cuts (or extends) the file to `size` and moves the position to its end.
  Result<void> Truncate(uint64_t size);
  Result<void> Sync();
  // Closes the descriptor; the handle is closed afterwards even on failure.
  Result<void> Close();

 private:
  friend Result<File> CreateTemp(const std::string& dir);
  friend Result<File> CreateUnlinkedTemp(const std::string& dir);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  [[nodiscard]] Result<void> CheckOpen() const;

  int fd_ = -1;
  std::string path_;
};

// A new file with a unique name in `dir`, opened read-write: "tmp-" and six
// letters or digits.
[[nodiscard]] Result<File> CreateTemp(const std::string& dir);
// A new file in `dir`, opened read-write, that no name refers to: made
// without one where the file system can (O_TMPFILE), otherwise created and
// unlinked at once. The system takes it back when it is closed or the
// process ends, however it ends, so scratch data spilled to disk never
// outlives the run. Its Path() is `dir`.
[[nodiscard]] Result<File> CreateUnlinkedTemp(const std::string& dir);
// Whether a base name has the form CreateTemp gives its files; a store
// recognises by it what a killed process left behind.
[[nodiscard]] bool IsTempName(std::string_view name) noexcept;

// The lexically normal form without a trailing separator ("a/b/" -> "a/b").
[[nodiscard]] std::string CleanPath(std::string_view path);
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);
// Parent directory and last element of a cleaned path.
[[nodiscard]] std::string DirName(std::string_view path);
[[nodiscard]] std::string BaseName(std::string_view path);

struct PathStatus {
  bool exists = false;
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;  // not a directory, link, FIFO, socket or device
};
// The path's own status (links not followed); absent paths are not an error.
[[nodiscard]] Result<PathStatus> Lstat(const std::string& path);

// The entry names of `dir` ("." and ".." left out), in no defined order.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& dir);
// Removes one file or empty directory.
Result<void> Remove(const std::string& path);
// Removes `path` and everything below it; an absent path is fine. The path is
// cleaned first, and an empty path or the root is refused (ErrUnsafePath).
Result<void> RemoveAll(std::string_view path);

}  // namespace quenbar::platform
