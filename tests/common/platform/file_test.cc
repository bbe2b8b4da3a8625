/*
 * Tests the File handle and the path helpers from common/platform/file.h inside a fresh temporary
 * directory per test. The FileTest fixture makes the directory with mkdtemp in SetUp and removes
 * it recursively in TearDown, so each test starts empty. The tests cover writes that follow the
 * file position, positioned reads and writes, truncation, open modes, short reads, calls on a
 * closed handle, temporary files, listing, Lstat's file kinds, removal and path cleaning.
 */
#include "common/platform/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace quenbar::platform {
namespace {

// Views a string's characters as BytesView for the write calls; the string must outlive the view.
common::BytesView View(std::string_view s) { return common::AsBytes(s); }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place, so a writable buffer is passed and then copied
    // into dir_.
    std::string tmpl = (std::filesystem::temp_directory_path() / "file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, WritesFollowThePositionAndTruncationMovesIt) {
  auto f = File::Open(JoinPath(dir_, "f"), File::Mode::Append);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Write(View("hello world")));
  ASSERT_TRUE(f->WriteAt(View("J"), 0));  // the position stays at the end
  // "hello world" with J written at 0 reads "Jello world". Truncate(5) leaves "Jello" and moves
  // the position to 5, so the "!" lands there and the file is 6 bytes.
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
  // 6 + 1 = 7 shows that the reopened handle appended rather than overwrote.
  EXPECT_EQ(*again->Size(), 7u);
  auto emptied = File::Open(JoinPath(dir_, "f"), File::Mode::Truncate);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied->Size(), 0u);
}

TEST_F(FileTest, ShortReadsAndClosedHandlesAreErrors) {
  auto f = File::Open(JoinPath(dir_, "f"), File::Mode::Append);
  ASSERT_TRUE(f && f->Write(View("abc")));
  uint8_t buf[8];
  // From offset 1, "abc" has two bytes left. ReadSome returns that count, while ReadAt needs the
  // whole 8-byte buffer and fails with ErrShortRead.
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

  auto missing = File::Open(JoinPath(dir_, "missing"), File::Mode::ReadOnly);
  ASSERT_FALSE(missing);
  // ErrnoOf recovers the errno of the failed open.
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST_F(FileTest, TemporaryFilesListingAndRemoval) {
  auto tmp = CreateTemp(dir_);
  ASSERT_TRUE(tmp);
  EXPECT_EQ(DirName(tmp->Path()), CleanPath(dir_));
  ASSERT_TRUE(MakeDirs(JoinPath(dir_, "sub/deeper")));
  auto names = ListDir(dir_);
  ASSERT_TRUE(names);
  // The directory holds the temporary file and sub.
  EXPECT_EQ(names->size(), 2u);
  auto st = Lstat(JoinPath(dir_, "sub"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exists && st->isDir && !st->isSymlink);
  // A missing path is not an error: Lstat succeeds with exists false.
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
  // A trailing slash is accepted.
  ASSERT_TRUE(RemoveAll(JoinPath(dir_, "sub/")));
  ASSERT_TRUE(RemoveAll(JoinPath(dir_, "sub")));  // already gone: fine
  ASSERT_TRUE(Remove(tmp->Path()));
  EXPECT_TRUE(ListDir(dir_)->empty());
}

// "/a/./b/../state//" cleans to /a/state: the "." goes, b and .. cancel, and trailing slashes are
// dropped. A bare name's directory is "." and a child of the root has "/".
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
