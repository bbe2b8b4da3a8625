/*
 * Tests the whole-file and durability helpers from common/platform/fs.h, with some from file.h,
 * each in its own temporary directory. The FsTest fixture makes that directory in SetUp, and in
 * TearDown clears any fault hook before removing it, so an injected failure does not reach the
 * next test. The tests cover ReadWholeFile on files, FIFOs and devices, and the zero padding after
 * its text. They cover read limits chosen from memory figures and a caller's size check, and
 * ReplaceFile and the write, sync and rename steps under injected faults. They also check error
 * messages naming the call and path with the errno, MakeDirs, file locks, and the File handle and
 * path helpers.
 */
#include "common/platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/platform/file.h"

namespace quenbar::platform {
namespace {

// Views the string's characters as unsigned bytes without copying; the string must outlive the
// span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Drops the text of a successful read so that read results fit in the same Result<void> tables as
// the other calls.
Result<void> Status(const Result<FileText>& r) {
  if (!r) return Unexpected(r.error());
  return {};
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "platform_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetFaultHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  [[nodiscard]] std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // A failed read is recorded but still returns an empty string, so the caller's comparison also
  // fails instead of stopping the test.
  [[nodiscard]] std::string Read(const std::string& path) const {
    auto text = ReadWholeFile(path);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? std::string(text->View()) : "";
  }

  std::string dir_;
};

TEST_F(FsTest, WholeFilesRoundTripThroughFilesAndPipes) {
  ASSERT_TRUE(WriteWholeFile(Path("a"), Bytes("genesis text")));
  EXPECT_EQ(Read(Path("a")), "genesis text");
  ASSERT_TRUE(WriteWholeFile(Path("a"), Bytes("short")));  // truncates
  EXPECT_EQ(Read(Path("a")), "short");
  // An empty span creates an empty file.
  ASSERT_TRUE(WriteWholeFile(Path("empty"), {}));
  EXPECT_EQ(Read(Path("empty")), "");

  // A FIFO has no size: it is read to its end.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::string big(200000, 'x');  // more than the first read buffer
  // Opening a FIFO to write blocks until a reader opens it, so the writer runs in a child while
  // the parent reads.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent.
    _exit(WriteWholeFile(Path("fifo"), Bytes(big)) ? 0 : 1);
  }
  EXPECT_EQ(Read(Path("fifo")), big);
  ::waitpid(child, nullptr, 0);

  auto text = ReadWholeFile(Path("a"));
  ASSERT_TRUE(text);
  // Moving the FileText hands over its buffer. Release empties the moved-to text, after which its
  // view is empty.
  FileText moved = std::move(*text);
  EXPECT_EQ(moved.View(), "short");
  moved.Release();
  EXPECT_EQ(moved.View(), "");
}

// The JSON reader reads a file's text where it lies, ahead in blocks past
// its end: zero padding must follow the text whichever way it was read.
TEST_F(FsTest, ATextIsFollowedByZeroPadding) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string content;
    bool fifo;
  } cases[] = {
      {"empty file", "", false},
      {"small file", "genesis", false},
      {"huge-page file", std::string((2 << 20) - 1, 'h'), false},  // text and padding pass a huge page
      {"pipe read in growing buffers", std::string(200000, 'p'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The FIFO made above serves the pipe case, and a regular file the others.
    const std::string path = c.fifo ? Path("fifo") : Path("file");
    pid_t child = -1;
    if (c.fifo) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) _exit(WriteWholeFile(path, Bytes(c.content)) ? 0 : 1);
    } else {
      ASSERT_TRUE(WriteWholeFile(path, Bytes(c.content)));
    }
    auto text = ReadWholeFile(path);
    // The parent reads before it waits: the child's 200000-byte write cannot finish until the pipe
    // is drained.
    if (child > 0) ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(text) << text.error().Message();
    ASSERT_EQ(text->View(), c.content);
    // end points just past the text, and the kFileTextPadding bytes that follow must all be zero.
    const char* end = text->View().data() + text->View().size();
    EXPECT_EQ(std::string(end, kFileTextPadding), std::string(kFileTextPadding, '\0'));
  }
}

TEST_F(FsTest, ATextOutlivesItsFileShrinking) {
  // A mapped file would end the process (SIGBUS) when read after the file
  // shrank; the text is the process's own copy.
  std::string content(3 << 20, 'g');  // large enough for a huge-page buffer
  content += "end";
  ASSERT_TRUE(WriteWholeFile(Path("shrinks"), Bytes(content)));
  auto text = ReadWholeFile(Path("shrinks"));
  ASSERT_TRUE(text) << text.error().Message();
  // The file is cut to zero bytes after the read, yet the text still compares equal.
  ASSERT_EQ(::truncate(Path("shrinks").c_str(), 0), 0);
  EXPECT_EQ(text->View(), content);
}

TEST_F(FsTest, ReadingStopsAtTheLimit) {
  // /dev/zero never ends: without a limit it would fill memory.
  auto zero = ReadWholeFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "read /dev/zero: larger than 1048576 bytes, half of the memory available");
  EXPECT_EQ(ErrnoOf(zero.error()), EFBIG);
  // A regular file is held to the same limit; one at the limit passes.
  ASSERT_TRUE(WriteWholeFile(Path("ten"), Bytes("0123456789")));
  // The limit is inclusive: 10 bytes fail against 9 and pass against 10.
  EXPECT_FALSE(ReadWholeFile(Path("ten"), 9));
  auto ten = ReadWholeFile(Path("ten"), 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->View(), "0123456789");
  EXPECT_GT(DefaultReadLimit().bytes, size_t{64} << 20);
  // A limit of another kind is named in the refusal.
  auto named = ReadWholeFile("/dev/zero", ReadLimit{1 << 20, kMemoryAvailableNow});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(), "read /dev/zero: larger than 1048576 bytes, the memory available now");
  EXPECT_EQ(ErrnoOf(named.error()), EFBIG);
}

TEST_F(FsTest, ARegularFileAlreadyPastTheLimitIsRefusedUnread) {
  // A sparse file of 1 TiB against a limit of 512 GiB: read up to the
  // limit, it would need a 512 GiB buffer (refused for lack of memory) and
  // hours of reading; its size alone refuses it, at once.
  const std::string path = Path("sparse");
  ASSERT_TRUE(WriteWholeFile(path, Bytes("")));
  // Truncating upward makes a sparse file of 2^40 bytes without writing data.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  // 2^39 bytes, half the file's size.
  const size_t limit = size_t{1} << 39;
  auto text = ReadWholeFile(path, limit);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "read " + path + ": larger than " + std::to_string(limit) +
                                        " bytes, half of the memory available");
  EXPECT_EQ(ErrnoOf(text.error()), EFBIG);
}

TEST_F(FsTest, ACallerSeesARegularFilesSizeBeforeItIsRead) {
  // The caller's refusal of a sparse 1 TiB file comes first, before the
  // limit it is also past, and nothing is read; a file it lets through is
  // read as ever, and a device, which has no size, is not shown.
  const std::string path = Path("sparse");
  ASSERT_TRUE(WriteWholeFile(path, Bytes("")));
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  std::vector<uint64_t> shown;
  // atMost builds a check that records every size it is shown and refuses any size above most,
  // with an error naming the size.
  auto atMost = [&](uint64_t most) {
    return [&shown, most](uint64_t size) -> Result<void> {
      shown.push_back(size);
      if (size > most) return Unexpected(common::Errorf("{} bytes", size));
      return {};
    };
  };
  auto large = ReadWholeFile(path, ReadLimit{size_t{1} << 39, kHalfOfMemory}, atMost(10));
  ASSERT_FALSE(large);
  // 1099511627776 is 2^40. The caller's own message comes back unchanged rather than the limit's
  // wording.
  EXPECT_EQ(large.error().Message(), "1099511627776 bytes");
  ASSERT_TRUE(WriteWholeFile(Path("ten"), Bytes("0123456789")));
  auto ten = ReadWholeFile(Path("ten"), ReadLimit{10, kHalfOfMemory}, atMost(10));
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->View(), "0123456789");
  // /dev/zero has no size, so the check is not called and the read fails on the limit instead.
  auto zero = ReadWholeFile("/dev/zero", ReadLimit{1 << 20, kHalfOfMemory}, atMost(10));
  ASSERT_FALSE(zero);
  EXPECT_EQ(ErrnoOf(zero.error()), EFBIG);
  // Only the sparse file and the ten-byte file were shown.
  EXPECT_EQ(shown, (std::vector<uint64_t>{uint64_t{1} << 40, 10}));
}

TEST(ReadLimit, IsTheSmallestOfTheMemoryFigures) {
  constexpr size_t G = size_t{1} << 30;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    MemoryFigures figures;
    size_t bytes;
    std::string_view limit;
  };
  // The limit is the smallest of half the physical memory, the memory available now and half the
  // third figure, and unknown figures are skipped. In "address space below both", 16G halves to
  // 8G, 3G is available and 4G halves to 2G, so 2G named for the address space wins. An equal
  // figure keeps the half-of-memory name. With nothing known the limit is half of size_t's
  // maximum.
  const Case cases[] = {
      {"physical memory only", {16 * G, {}, {}}, 8 * G, kHalfOfMemory},
      {"little available now", {16 * G, 3 * G, {}}, 3 * G, kMemoryAvailableNow},
      {"more available than half", {16 * G, 10 * G, {}}, 8 * G, kHalfOfMemory},
      {"available equal to half", {16 * G, 8 * G, {}}, 8 * G, kHalfOfMemory},
      {"address space below both", {16 * G, 3 * G, 4 * G}, 2 * G, kHalfOfAddressSpace},
      {"available below half the address space", {16 * G, G, 4 * G}, G, kMemoryAvailableNow},
      {"address space above physical memory", {16 * G, {}, 64 * G}, 8 * G, kHalfOfMemory},
      {"physical memory unknown", {{}, 3 * G, {}}, 3 * G, kMemoryAvailableNow},
      {"nothing known", {{}, {}, {}}, kMax / 2, kHalfOfMemory},
      {"nothing available now", {16 * G, 0, {}}, 0, kMemoryAvailableNow},
  };
  for (const Case& c : cases) {
    const ReadLimit got = ChooseReadLimit(c.figures);
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.name, c.limit) << c.name;
  }
  // This machine's figures are read (the available memory changes from one
  // reading to the next, so only its presence is checked).
  const MemoryFigures now = CurrentMemoryFigures();
  ASSERT_TRUE(now.physical);
  EXPECT_TRUE(now.available) << "no MemAvailable in /proc/meminfo";
  // The default limit is at most half of this machine's physical memory.
  EXPECT_LE(DefaultReadLimit().bytes, *now.physical / 2);
}

TEST(ReadLimit, ParsesTheAvailableMemory) {
  const std::string meminfo =
      "MemTotal:       65842740 kB\n"
      "MemFree:         1234567 kB\n"
      "MemAvailable:   40210312 kB\n"
      "Buffers:          123456 kB\n";
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> bytes;
  };
  // The value on the line starting with MemAvailable: is taken as kB and multiplied by 1024;
  // 40210312 kB gives 40210312 * 1024 bytes. The name must start its line, and a number and the kB
  // unit are both required. A number whose bytes would overflow size_t yields nothing.
  const Case cases[] = {
      {"the kernel's text", meminfo, size_t{40210312} * 1024},
      {"first line", "MemAvailable: 7 kB\n", 7 * 1024},
      {"last line without a newline", "MemFree: 1 kB\nMemAvailable: 0 kB", 0},
      {"absent (kernels before 3.14)", "MemTotal: 1 kB\nMemFree: 1 kB\n", std::nullopt},
      {"only within another name", "XMemAvailable: 5 kB\n", std::nullopt},
      {"no number", "MemAvailable: kB\n", std::nullopt},
      {"no unit", "MemAvailable: 5\n", std::nullopt},
      {"does not fit in bytes", "MemAvailable: 18446744073709551615 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemAvailable(c.text), c.bytes) << c.name;
}

TEST_F(FsTest, ReplaceFilePutsANewFileInOneStep) {
  const std::string target = Path("model.bin");
  // An existing file of another mode, and a symbolic link elsewhere.
  ASSERT_TRUE(WriteWholeFile(target, Bytes("old")));
  // Mode 0600 on the old file lets the new file's mode be told apart from it.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(WriteWholeFile(Path("elsewhere"), Bytes("untouched")));
  // link.bin is a symbolic link to elsewhere, whose content must survive.
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("link.bin").c_str()), 0);

  ASSERT_TRUE(ReplaceFile(target, Bytes("new")));
  ASSERT_TRUE(ReplaceFile(Path("link.bin"), Bytes("written")));
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Read(Path("link.bin")), "written");
  EXPECT_EQ(Read(Path("elsewhere")), "untouched") << "the link is replaced, not followed";
  EXPECT_FALSE(std::filesystem::is_symlink(Path("link.bin")));
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The new file has 0644 less the umask, the mode of a freshly created file, not the old one's
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << "a new file, not the old one's mode";

  // A failure at any step leaves the old file and nothing else.
  static FaultPoint failing;
  // The hook returns ENOSPC at the chosen point and 0 at every other.
  SetFaultHook([](FaultPoint p, std::string_view) { return p == failing ? ENOSPC : 0; });
  for (FaultPoint p : {FaultPoint::kWrite, FaultPoint::kSync, FaultPoint::kRename}) {
    failing = p;
    Result<void> r = ReplaceFile(target, Bytes("newer"));
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrnoOf(r.error()), ENOSPC) << r.error().Message();
    // After each injected failure the target still holds "new".
    EXPECT_EQ(Read(target), "new");
  }
  SetFaultHook(nullptr);
  EXPECT_EQ(ReplaceFile(target, Bytes("newer")).has_value(), true);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  // After the failures and one success, only these three entries remain, so no temporary file is
  // left behind.
  EXPECT_EQ(files, 3u) << "model.bin, elsewhere, link.bin: no temporary file left";
  auto missingDir = ReplaceFile(Path("no/file"), Bytes("x"));
  ASSERT_FALSE(missingDir);
  // A missing parent directory fails at the open step.
  EXPECT_EQ(missingDir.error().Message(), "open " + Path("no/file") + ": No such file or directory");
}

TEST_F(FsTest, FailuresNameTheCallThePathAndCarryTheErrno) {
  ASSERT_TRUE(WriteWholeFile(Path("file"), Bytes("x")));
  struct Case {
    std::string name;
    Result<void> result;
    std::string message;
    int code;
  };
  // Each message is the failing call, the path (both paths for a rename) and the system's error
  // text, and the errno travels with it. MakeDirs onto an existing file reports ENOTDIR from
  // mkdir, and SyncDir of a file fails at its open with ENOTDIR.
  const Case cases[] = {
      {"missing file", Status(ReadWholeFile(Path("nope"))), "open " + Path("nope") + ": No such file or directory",
       ENOENT},
      {"directory read", Status(ReadWholeFile(dir_)), "read " + dir_ + ": Is a directory", EISDIR},
      {"mkdir through a file", MakeDirs(Path("file") + "/sub"), "mkdir " + Path("file/sub") + ": Not a directory",
       ENOTDIR},
      {"mkdir onto a file", MakeDirs(Path("file")), "mkdir " + Path("file") + ": Not a directory", ENOTDIR},
      {"write into a missing directory", WriteWholeFile(Path("no/file"), Bytes("x")),
       "open " + Path("no/file") + ": No such file or directory", ENOENT},
      {"sync of a missing file", SyncFile(Path("nope")), "open " + Path("nope") + ": No such file or directory",
       ENOENT},
      {"sync of a file as directory", SyncDir(Path("file")), "open " + Path("file") + ": Not a directory", ENOTDIR},
      {"rename of a missing file", Rename(Path("nope"), Path("b")),
       "rename " + Path("nope") + " " + Path("b") + ": No such file or directory", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().Message(), c.message);
    EXPECT_EQ(ErrnoOf(c.result.error()), c.code);
  }
}

TEST_F(FsTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  // A repeated call and a trailing slash both succeed once the directories exist.
  ASSERT_TRUE(MakeDirs(Path("a/b/c")));
  ASSERT_TRUE(MakeDirs(Path("a/b/c")));
  ASSERT_TRUE(MakeDirs(Path("a/b/c/")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
}

TEST_F(FsTest, DurableReplacementAndInjectedFaults) {
  // The manual durable sequence writes a temporary file, syncs it, renames it over the live file,
  // then syncs the directory.
  ASSERT_TRUE(WriteWholeFile(Path("live"), Bytes("old")));
  ASSERT_TRUE(WriteWholeFile(Path("live.tmp"), Bytes("new")));
  ASSERT_TRUE(SyncFile(Path("live.tmp")));
  ASSERT_TRUE(Rename(Path("live.tmp"), Path("live")));
  ASSERT_TRUE(SyncDir(dir_));
  EXPECT_EQ(Read(Path("live")), "new");
  EXPECT_FALSE(std::filesystem::exists(Path("live.tmp")));

  // Each durable step fails on demand with the injected error number and
  // leaves the file it would replace as it was.
  static FaultPoint failing;
  // Every injected failure carries EIO.
  SetFaultHook([](FaultPoint p, std::string_view) { return p == failing ? EIO : 0; });
  for (FaultPoint p : {FaultPoint::kWrite, FaultPoint::kSync, FaultPoint::kRename}) {
    failing = p;
    Result<void> write = WriteWholeFile(Path("next"), Bytes("newer"));
    Result<void> sync = SyncFile(Path("live"));
    Result<void> dirSync = SyncDir(dir_);
    Result<void> rename = Rename(Path("next"), Path("live"));
    // A sync fault hits SyncFile and SyncDir alike; each other call fails only at its own point.
    EXPECT_EQ(write.has_value(), p != FaultPoint::kWrite);
    EXPECT_EQ(sync.has_value(), p != FaultPoint::kSync);
    EXPECT_EQ(dirSync.has_value(), p != FaultPoint::kSync);
    EXPECT_EQ(rename.has_value(), p != FaultPoint::kRename);
    for (const Result<void>* r : {&write, &sync, &dirSync, &rename}) {
      if (!*r) {
        EXPECT_EQ(ErrnoOf(r->error()), EIO) << r->error().Message();
      }
    }
    // A failed rename leaves the live file with its old content.
    if (p == FaultPoint::kRename) {
      EXPECT_EQ(Read(Path("live")), "new");
    }
    // This restores "new" for the next round. Under the write fault this write fails too, so that
    // round is let through.
    ASSERT_TRUE(WriteWholeFile(Path("live"), Bytes("new")) || p == FaultPoint::kWrite);
  }
  SetFaultHook(nullptr);
  // With the hook cleared, writes succeed again.
  EXPECT_TRUE(WriteWholeFile(Path("next"), Bytes("x")));
}

TEST_F(FsTest, LocksConflictLikeReadersAndWriters) {
  const std::string lockPath = Path("FLOCK");
  {
    // The lock file is created when missing, and a held exclusive lock refuses both exclusive and
    // shared attempts with ErrLocked.
    auto first = Lock(lockPath, LockMode::kExclusive);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(std::filesystem::exists(lockPath));  // created when missing
    for (LockMode m : {LockMode::kExclusive, LockMode::kShared}) {
      auto second = Lock(lockPath, m);
      ASSERT_FALSE(second);
      EXPECT_TRUE(second.error().Is(ErrLocked));
      EXPECT_EQ(second.error().Message(), lockPath + ": locking failed");
    }
    // Moving hands the lock to the new FileLock; the source then reports that it holds nothing.
    FileLock moved = std::move(*first);
    EXPECT_TRUE(moved.Held());
    EXPECT_FALSE(first->Held());
    // After Unlock, a fresh exclusive lock succeeds.
    moved.Unlock();
    EXPECT_TRUE(Lock(lockPath, LockMode::kExclusive));
  }
  // Two shared locks coexist once the exclusive ones above are dropped, and together they refuse
  // an exclusive one.
  auto r1 = Lock(lockPath, LockMode::kShared);
  auto r2 = Lock(lockPath, LockMode::kShared);
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(Lock(lockPath, LockMode::kExclusive).error().Is(ErrLocked));
  // A directory can be locked itself.
  EXPECT_TRUE(Lock(dir_, LockMode::kExclusive));
}

// Views a string's characters as BytesView for the file handle's writes.
common::BytesView View(std::string_view s) { return common::AsBytes(s); }

// The file handle's tests, each in a fresh folder like the file system's.
class FileTest : public FsTest {};

// Write, then WriteAt at 0, then Truncate(5) and Write give "Jello!": the truncation moves the
// position to 5.
TEST_F(FileTest, WritesFollowThePositionAndTruncationMovesIt) {
  auto f = File::Open(JoinPath(dir_, "f"), File::Mode::Append);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write(View("hello world")));
  ASSERT_TRUE(f->WriteAt(View("J"), 0));  // the position stays at the end
  ASSERT_TRUE(f->Truncate(5));
  ASSERT_TRUE(f->Write(View("!")));
  EXPECT_EQ(*f->Size(), 6u);
  uint8_t buf[6];
  ASSERT_TRUE(f->ReadAt(buf, 0));
  EXPECT_EQ(common::AsText(buf), "Jello!");

  // Reopened for appending, the position is the end; truncating mode empties.
  ASSERT_TRUE(f->Close());
  auto again = File::Open(JoinPath(dir_, "f"), File::Mode::Append);
  ASSERT_TRUE(again && again->Write(View("?")));
  EXPECT_EQ(*again->Size(), 7u);
  auto emptied = File::Open(JoinPath(dir_, "f"), File::Mode::Truncate);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied->Size(), 0u);
}

TEST_F(FileTest, ShortReadsAndClosedHandlesAreErrors) {
  auto f = File::Open(JoinPath(dir_, "f"), File::Mode::Append);
  ASSERT_TRUE(f && f->Write(View("abc")));
  uint8_t buf[8];
  // Reading at offset 1 of "abc" yields 2 bytes from ReadSome, while ReadAt must fill all 8 and
  // reports ErrShortRead.
  auto some = f->ReadSome(buf, 1);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, 2u);
  auto full = f->ReadAt(buf, 1);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrShortRead));

  ASSERT_TRUE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(f->ReadAt(std::span(buf, 1), 0).error().Is(ErrFileClosed));
  EXPECT_TRUE(f->Write(View("x")).error().Is(ErrFileClosed));
  EXPECT_TRUE(f->Sync().error().Is(ErrFileClosed));
  EXPECT_TRUE(f->Close());  // a second close does nothing

  // The errno of the failed open is ENOENT.
  auto missing = File::Open(JoinPath(dir_, "missing"), File::Mode::ReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST_F(FileTest, TemporaryFilesListingAndRemoval) {
  auto tmp = CreateTemp(dir_);
  ASSERT_TRUE(tmp);
  EXPECT_EQ(DirName(tmp->Path()), CleanPath(dir_));
  ASSERT_TRUE(MakeDirs(JoinPath(dir_, "sub/deeper")));
  auto names = ListDir(dir_);
  ASSERT_TRUE(names);
  // The temporary file and sub are the only entries.
  EXPECT_EQ(names->size(), 2u);
  auto st = Lstat(JoinPath(dir_, "sub"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists && st->isDir && !st->isSymlink);
  EXPECT_FALSE(Lstat(JoinPath(dir_, "none"))->exists);
  // Regular means a plain file: not a directory, a FIFO, or a link even to
  // a plain file.
  std::string fifo = JoinPath(dir_, "fifo"), link = JoinPath(dir_, "link");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_symlink(tmp->Path(), link);
  const struct {
    std::string path;
    bool regular;
  } kinds[] = {{tmp->Path(), true}, {JoinPath(dir_, "sub"), false}, {fifo, false}, {link, false}};
  for (const auto& k : kinds) {
    auto kst = Lstat(k.path);
    ASSERT_TRUE(kst);
    EXPECT_TRUE(kst->exists) << k.path;
    EXPECT_EQ(kst->isRegular, k.regular) << k.path;
  }
  ASSERT_TRUE(Remove(fifo));
  ASSERT_TRUE(Remove(link));
  // RemoveAll accepts a trailing slash and a path already gone.
  ASSERT_TRUE(RemoveAll(JoinPath(dir_, "sub/")));
  ASSERT_TRUE(RemoveAll(JoinPath(dir_, "sub")));  // already gone: fine
  ASSERT_TRUE(Remove(tmp->Path()));
  EXPECT_TRUE(ListDir(dir_)->empty());
}

// Cleaning drops ".", cancels b with "..", and removes trailing slashes. DirName gives "." for a
// bare name and "/" for a child of the root.
TEST(PathTest, CleanDirAndBaseNames) {
  struct Case {
    const char* path;
    const char* clean;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/a/b/state", "/a/b/state", "/a/b", "state"},
      {"/a/b/state/", "/a/b/state", "/a/b", "state"},
      {"/a/./b/../state//", "/a/state", "/a", "state"},
      {"state", "state", ".", "state"},
      {"/state", "/state", "/", "state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

}  // namespace
}  // namespace quenbar::platform
