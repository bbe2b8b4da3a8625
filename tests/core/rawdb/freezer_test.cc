/*
 * Exercises the freezer, which stores numbered rows across several named tables, from the outside:
 * opening and directory locking, appending rows, head and tail truncation, table migration,
 * clean-up of leftovers when a store opens, injected I/O faults, the resettable and state
 * freezers, a seeded random model, and concurrent readers. Most tests open a store in a temporary
 * directory through OpenFreezer, fill it with AppendRows and check it with ExpectRows. Both
 * helpers derive each item from ItemFor(table index, row number), so expected contents never have
 * to be kept. Fault tests install a process-wide hook with platform::SetFaultHook and clear it
 * with nullptr right after the call under test. Reopening the store is the usual way to check what
 * actually reached disk.
 */
#include <gtest/gtest.h>
#include <snappy.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "core/rawdb/accessors.h"
#include "core/rawdb/freezer.h"
#include "core/rawdb/resettable_freezer.h"
#include "freezer_testutil.h"

namespace quenbar::rawdb {
namespace {

using testing::B;
using testing::Exists;
using testing::ItemFor;
using testing::ReadFile;
using testing::TempDir;

// The flag selects the storage form. "raw" (true) keeps items as given in .ridx/.rdat files.
// "snappy" (false) keeps them snappy-compressed in .cdat files, as the size and file-name checks
// below show.
const FreezerTables kTables{{"raw", true}, {"snappy", false}};

// Returns nullptr when the open fails, after recording a non-fatal failure, so each caller must
// ASSERT_TRUE the pointer before using it.
std::unique_ptr<Freezer> OpenFreezer(const std::string& dir, bool readonly = false, uint32_t maxFileSize = 1 << 20,
                                     const FreezerTables& tables = kTables) {
  auto f = Freezer::NewFreezer(dir, "test/", readonly, maxFileSize, tables);
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(f) << f.error().Message();
  return f ? std::move(*f) : nullptr;
}

// Appends rows [from, to) with content ItemFor(table index, n).
Result<int64_t> AppendRows(ethdb::AncientWriter& f, uint64_t from, uint64_t to, size_t maxLen = 300) {
  // All rows go into one ModifyAncients batch, written row by row so both tables reach item n
  // before either gets n+1. The result is the number of item bytes written, and the first failing
  // append ends the callback with its error.
  return f.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    for (uint64_t n = from; n < to; ++n) {
      RETURN_IF_ERROR(op.AppendRaw("raw", n, ItemFor(0, n, maxLen)));
      RETURN_IF_ERROR(op.AppendRaw("snappy", n, ItemFor(1, n, maxLen)));
    }
    return {};
  });
}

// ASSERT inside this void helper returns only from the helper at the first bad row, so callers
// that must stop need to check for fatal failures themselves.
void ExpectRows(ethdb::AncientReaderOp& f, uint64_t from, uint64_t to, size_t maxLen = 300) {
  for (uint64_t n = from; n < to; ++n) {
    auto raw = f.Ancient("raw", n);
    auto snappy = f.Ancient("snappy", n);
    ASSERT_TRUE(raw && snappy) << "item " << n;
    ASSERT_EQ(*raw, ItemFor(0, n, maxLen)) << "item " << n;
    ASSERT_EQ(*snappy, ItemFor(1, n, maxLen)) << "item " << n;
  }
}

TEST(FreezerTest, OpeningCreatesTheDirectoryAndRefusesSymbolicLinks) {
  TempDir dir;
  // None of a/b/ancient exists yet, so the open must create the whole chain of directories.
  std::string path = dir / "a/b/ancient";
  auto f = OpenFreezer(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE(Exists(path + "/FLOCK"));
  EXPECT_TRUE(Exists(path + "/raw.ridx"));
  EXPECT_TRUE(Exists(path + "/snappy.0000.cdat"));
  EXPECT_EQ(*f->Ancients(), 0u);
  ASSERT_TRUE(f->Close());

  // The link points at a valid, closed store, yet opening through it is still refused with
  // errSymlinkDatadir.
  std::filesystem::create_directory_symlink(path, dir / "link");
  auto linked = Freezer::NewFreezer(dir / "link", "test/", false, 1 << 20, kTables);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Is(errSymlinkDatadir));
}

TEST(FreezerTest, DirectoryLockAdmitsOneWriterOrManyReaders) {
  TempDir dir;
  auto writer = OpenFreezer(dir.path());
  ASSERT_TRUE(writer);
  // While a writer holds the lock, both a second writer and a reader are refused with ErrLocked.
  for (bool readonly : {false, true}) {
    auto second = Freezer::NewFreezer(dir.path(), "test/", readonly, 1 << 20, kTables);
    ASSERT_FALSE(second) << "readonly=" << readonly;
    EXPECT_TRUE(second.error().Is(platform::ErrLocked)) << second.error().Message();
  }
  ASSERT_TRUE(writer->Close());
  ASSERT_TRUE(writer->Close());  // a second Close does nothing
  // With no writer, two read-only opens of the same directory succeed side by side.
  auto r1 = OpenFreezer(dir.path(), true);
  auto r2 = OpenFreezer(dir.path(), true);
  EXPECT_TRUE(r1 && r2);
  // A read-only freezer rejects even a batch that appends nothing.
  auto r3 = r1->ModifyAncients([](ethdb::AncientWriteOp&) -> Result<void> { return {}; });
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(errReadOnly));
}

TEST(FreezerTest, ModifyAncientsAppendsRowsInOrder) {
  TempDir dir;
  auto f = OpenFreezer(dir.path());
  ASSERT_TRUE(f);
  ASSERT_TRUE(AppendRows(*f, 0, 5));
  EXPECT_EQ(*f->Ancients(), 5u);

  // The head is 5, so a batch starting at row 6 is rejected whole and the count stays 5.
  auto wrong = AppendRows(*f, 6, 7);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(errOutOrderInsertion));
  EXPECT_EQ(wrong.error().Message(), "the append operation is out-order: have 6 want 5");
  EXPECT_EQ(*f->Ancients(), 5u);

  // Only "raw" gets row 5. The commit sees "snappy" still at 5 while "raw" would be at 6, so it
  // fails and keeps nothing.
  auto partial = f->ModifyAncients(
      [](ethdb::AncientWriteOp& op) -> Result<void> { return op.AppendRaw("raw", 5, B("only one table")); });
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Message(), "table snappy is at item 5, want 6");
  EXPECT_EQ(*f->Ancients(), 5u);
  EXPECT_FALSE(*f->HasAncient("raw", 5));

  auto unknown = f->ModifyAncients(
      [](ethdb::AncientWriteOp& op) -> Result<void> { return op.AppendRaw("nope", 5, B("x")); });
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(errUnknownTable));

  // The byte count covers the raw item as given plus the snappy item after compression, and no
  // index bytes.
  auto written = AppendRows(*f, 5, 6);
  ASSERT_TRUE(written);
  // The bytes written: the raw item and the compressed one.
  std::string compressed;
  common::Bytes item = ItemFor(1, 5);
  snappy::Compress(reinterpret_cast<const char*>(item.data()), item.size(), &compressed);
  EXPECT_EQ(*written, static_cast<int64_t>(ItemFor(0, 5).size() + compressed.size()));
  ExpectRows(*f, 0, 6);
  // Append stores the RLP encoding its encoder writes.
  ASSERT_TRUE(f->ModifyAncients([](ethdb::AncientWriteOp& op) -> Result<void> {
    // RLP writes an integer below 0x80 as the single byte itself, so 5 is stored as 0x05. The
    // two-byte string "ab" gets the prefix 0x80 + 2 = 0x82.
    RETURN_IF_ERROR(op.Append("raw", 6, [](rlp::EncoderBuffer& enc) -> Result<void> {
      enc.WriteUint64(5);
      return {};
    }));
    return op.Append("snappy", 6, [](rlp::EncoderBuffer& enc) -> Result<void> {
      enc.WriteString("ab");
      return {};
    });
  }));
  EXPECT_EQ(*f->Ancient("raw", 6), (common::Bytes{0x05}));
  EXPECT_EQ(*f->Ancient("snappy", 6), (common::Bytes{0x82, 'a', 'b'}));
  // One data file: its bytes and the index's.
  EXPECT_EQ(*f->AncientSize("raw"), ReadFile(dir / "raw.0000.rdat").size() + ReadFile(dir / "raw.ridx").size());
  // Asking from row 2 for 3 rows, with 0 as the last argument, yields all three rows 2, 3 and 4.
  auto range = f->AncientRange("raw", 2, 3, 0);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->size(), 3u);
  EXPECT_FALSE(*f->HasAncient("nope", 0));
  EXPECT_TRUE(f->Ancient("nope", 0).error().Is(errUnknownTable));
}

TEST(FreezerTest, FailedWriteAfterAnAutomaticFlushLeavesNothingBehind) {
  TempDir dir;
  auto f = OpenFreezer(dir.path());
  ASSERT_TRUE(f);
  ASSERT_TRUE(AppendRows(*f, 0, 2));
  auto sizeBefore = ReadFile(dir / "raw.0000.rdat").size();
  // Four items of 600 KiB each add up to about 2.4 MB, enough for the batch to flush to the data
  // file before the callback fails.
  common::Bytes big(600 * 1024, 0x5a);
  auto r = f->ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    for (uint64_t n = 2; n < 6; ++n) RETURN_IF_ERROR(op.AppendRaw("raw", n, big));  // 2.4 MB: flushed
    return Unexpected(Error::New("writer gave up"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "writer gave up");
  EXPECT_EQ(*f->Ancients(), 2u);
  // The data file is back to its size before the batch, so bytes flushed by the failed batch were
  // cut off again.
  EXPECT_EQ(ReadFile(dir / "raw.0000.rdat").size(), sizeBefore);
  // Appending from row 2 succeeds, so the failure also rolled back the head.
  ASSERT_TRUE(AppendRows(*f, 2, 4));
  ExpectRows(*f, 0, 4);
}

TEST(FreezerTest, OpeningBringsDisagreeingTablesIntoStep) {
  TempDir dir;
  {
    auto f = OpenFreezer(dir.path());
    ASSERT_TRUE(f);
    ASSERT_TRUE(AppendRows(*f, 0, 12));
    ASSERT_TRUE(f->TruncateTail(2));
    ASSERT_TRUE(f->Close());
  }
  {
    // One table lost two items, another hides two more.
    auto raw = newFreezerTable(dir.path(), "raw", true, false);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->truncateHead(10));
    auto snappy = newFreezerTable(dir.path(), "snappy", false, false);
    ASSERT_TRUE(snappy);
    ASSERT_TRUE((*snappy)->truncateTail(4));
  }
  // A read-only open refuses to repair the tables and reports the differing heads, 12 against 10.
  auto ro = Freezer::NewFreezer(dir.path(), "test/", true, 1 << 20, kTables);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().Message(), "freezer tables snappy and raw have differing head: 12 != 10");

  // A writable open repairs them: the head becomes the lower one (10) and the tail the higher one
  // (4).
  auto f = OpenFreezer(dir.path());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Ancients(), 10u);
  EXPECT_EQ(*f->Tail(), 4u);
  EXPECT_FALSE(*f->HasAncient("raw", 3));
  ExpectRows(*f, 4, 10);
}

TEST(FreezerTest, TruncationsReturnThePreviousCounts) {
  TempDir dir;
  // With 512-byte data files, 40 rows span several files, so the truncations cross file
  // boundaries.
  auto f = OpenFreezer(dir.path(), false, 512);
  ASSERT_TRUE(f);
  ASSERT_TRUE(AppendRows(*f, 0, 40));
  // A head target above the current head (50 > 40) changes nothing and still returns the previous
  // head, 40.
  EXPECT_EQ(*f->TruncateHead(50), 40u);
  EXPECT_EQ(*f->TruncateHead(30), 40u);
  EXPECT_EQ(*f->Ancients(), 30u);
  // TruncateTail returns the previous tail. A later, lower target (5 below 10) leaves the tail at
  // 10 and returns 10.
  EXPECT_EQ(*f->TruncateTail(10), 0u);
  EXPECT_EQ(*f->TruncateTail(5), 10u);
  EXPECT_EQ(*f->Tail(), 10u);
  EXPECT_FALSE(*f->HasAncient("raw", 9));
  ExpectRows(*f, 10, 30);
  // After the head truncation, appends continue at row 30.
  ASSERT_TRUE(AppendRows(*f, 30, 35));
  ASSERT_TRUE(f->Close());
  // Reopening shows that both the tail of 10 and the head of 35 are kept on disk.
  f = OpenFreezer(dir.path(), false, 512);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Ancients(), 35u);
  EXPECT_EQ(*f->Tail(), 10u);
  ExpectRows(*f, 10, 35);
}

TEST(FreezerTest, MigrateTableRewritesEveryItem) {
  TempDir dir;
  auto f = OpenFreezer(dir.path(), false, 256);
  ASSERT_TRUE(f);
  ASSERT_TRUE(AppendRows(*f, 0, 20));
  // The converter appends '!' to every item. Afterwards the "migration" work directory must be
  // gone.
  ASSERT_TRUE(f->MigrateTable("raw", [](common::BytesView item) -> Result<common::Bytes> {
    common::Bytes out(item.begin(), item.end());
    out.push_back('!');
    return out;
  }));
  EXPECT_FALSE(Exists(dir / "migration"));
  ASSERT_TRUE(f->Close());
  // The converted items are checked after a reopen, so they come from the files on disk.
  f = OpenFreezer(dir.path(), false, 256);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Ancients(), 20u);
  for (uint64_t n = 0; n < 20; ++n) {
    common::Bytes want = ItemFor(0, n);
    want.push_back('!');
    EXPECT_EQ(*f->Ancient("raw", n), want);
  }
  ASSERT_TRUE(f->TruncateTail(1));
  // Once the tail is above 0, migration is refused with errNotSupportedMigration before any
  // converter runs, which is why passing nullptr is enough here.
  EXPECT_TRUE(f->MigrateTable("raw", nullptr).error().Is(errNotSupportedMigration));
}

// The sequence: a failed migration of one table leaves its empty
// files in the shared "migration" subdirectory; the next migration of
// another table must not move them over the first table's data.
TEST(FreezerTest, FailedMigrationDoesNotPoisonTheNext) {
  const FreezerTables tables{
      {"account.index", false}, {"storage.index", false}, {"account.data", true}, {"storage.data", false}};
  // The table index is offset by 10 so these items differ from those of the two-table tests and
  // from one table to the next.
  auto row = [&](size_t table, uint64_t n) { return ItemFor(10 + table, n); };
  auto mark = [](common::BytesView item) {
    common::Bytes out(item.begin(), item.end());
    out.push_back('!');
    return out;
  };
  TempDir dir;
  auto f = OpenFreezer(dir.path(), false, 1 << 20, tables);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    for (uint64_t n = 0; n < 3; ++n) {
      size_t i = 0;
      // i follows the position of each table in the iteration order of tables. The check below
      // iterates in the same way.
      for (const auto& [kind, raw] : tables) RETURN_IF_ERROR(op.AppendRaw(kind, n, row(i++, n)));
    }
    return {};
  }));

  uint64_t seen = 0;
  // The converter fails on its second call (seen is 1), leaving a partial migration of
  // "storage.data" behind.
  auto failed = f->MigrateTable("storage.data", [&](common::BytesView item) -> Result<common::Bytes> {
    if (seen++ == 1) return Unexpected(Error::New("cannot convert item 1"));
    return mark(item);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "cannot convert item 1");
  ASSERT_TRUE(f->MigrateTable("account.index", [&](common::BytesView item) -> Result<common::Bytes> {
    return mark(item);
  }));
  EXPECT_FALSE(Exists(dir / "migration"));
  ASSERT_TRUE(f->Close());

  f = OpenFreezer(dir.path(), false, 1 << 20, tables);
  ASSERT_TRUE(f);
  ASSERT_EQ(*f->Ancients(), 3u);
  size_t i = 0;
  for (const auto& [kind, raw] : tables) {
    for (uint64_t n = 0; n < 3; ++n) {
      auto item = f->Ancient(kind, n);
      ASSERT_TRUE(item) << kind << " " << n << ": " << item.error().Message();
      // Only "account.index" carries the mark. Every other table, "storage.data" included, must
      // hold its original rows, so no file from the failed attempt replaced another table's data.
      EXPECT_EQ(*item, kind == "account.index" ? mark(row(i, n)) : row(i, n)) << kind << " " << n;
    }
    ++i;
  }
}

// Items a failed attempt had already converted and flushed describe rows
// that may have changed before the next attempt; the next migration
// converts every item of the table as it is then.
TEST(FreezerTest, MigrationStartsAfreshAfterAFailedAttempt) {
  constexpr size_t kItem = 1100 * 1024;  // two pending items pass the batch's flush limit
  // Each byte of an item is seed + n, so the first byte minus n recovers the seed that wrote it.
  auto big = [&](uint8_t seed, uint64_t n) { return common::Bytes(kItem, static_cast<uint8_t>(seed + n)); };
  auto writeRows = [&](Freezer& f, uint8_t seed) {
    return f.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
      for (uint64_t n = 0; n < 3; ++n) {
        RETURN_IF_ERROR(op.AppendRaw("raw", n, big(seed, n)));
        RETURN_IF_ERROR(op.AppendRaw("snappy", n, B("s")));
      }
      return {};
    });
  };
  std::optional<uint64_t> failAt;
  uint64_t seen = 0;
  auto convert = [&](common::BytesView item) -> Result<common::Bytes> {
    // seen advances only while failAt is set, because && skips the increment otherwise.
    if (failAt && seen++ == *failAt) return Unexpected(Error::New("conversion failed"));
    common::Bytes out(item.begin(), item.end());
    out.push_back('!');
    return out;
  };

  TempDir dir;
  auto f = OpenFreezer(dir.path(), false, 8 << 20);
  ASSERT_TRUE(f);
  ASSERT_TRUE(writeRows(*f, 1));
  // With failAt set to 2, the third conversion fails. The first two items together exceed the
  // flush limit, so they already sit in the migration directory.
  failAt = 2;  // items 0 and 1 are converted and flushed first
  ASSERT_FALSE(f->MigrateTable("raw", convert));
  ASSERT_TRUE(Exists(dir / "migration/raw.0000.rdat"));
  EXPECT_GE(ReadFile(dir / "migration/raw.0000.rdat").size(), 2 * kItem);

  // Cutting the head to 0 returns the previous head, 3. The rows are then written again with seed
  // 50, so stale converted items would show seed 1.
  ASSERT_EQ(*f->TruncateHead(0), 3u);
  ASSERT_TRUE(writeRows(*f, 50));
  failAt.reset();
  ASSERT_TRUE(f->MigrateTable("raw", convert));
  ASSERT_TRUE(f->Close());

  f = OpenFreezer(dir.path(), false, 8 << 20);
  ASSERT_TRUE(f);
  ASSERT_EQ(*f->Ancients(), 3u);
  for (uint64_t n = 0; n < 3; ++n) {
    common::Bytes want = big(50, n);
    want.push_back('!');
    auto item = f->Ancient("raw", n);
    ASSERT_TRUE(item) << n;
    // Compared whole, not printed: each is over a megabyte.
    EXPECT_TRUE(*item == want) << "item " << n << " converted from the row of seed " << int((*item)[0] - n);
  }
}

// Opening writable removes regular files of the temporary-file pattern, the
// leftovers of an index rewrite killed before its clean-up, and nothing
// else; a read-only open removes nothing.
TEST(FreezerTest, WritableOpenRemovesOnlyItsOwnTemporaryLeftovers) {
  enum Kind { kFile, kDir, kLink, kFifo };
  // Only regular files named "tmp-" plus exactly six ASCII letters or digits count as leftovers.
  // Wrong length, other characters, extra prefixes or suffixes, upper-case "TMP", and any
  // non-regular file all stay.
  const struct Case {
    const char* name;
    Kind kind;
    bool removed;
  } cases[] = {
      {"tmp-Ab3xZ9", kFile, true},
      {"tmp-000000", kFile, true},
      {"tmp-abc12", kFile, false},      // one character short
      {"tmp-abc1234", kFile, false},    // one character long
      {"tmp-abc_12", kFile, false},     // not a letter or digit
      {"xtmp-abc123", kFile, false},
      {"TMP-abc123", kFile, false},
      {"raw.tmp-abc123", kFile, false},
      {"tmp-abc123.ridx", kFile, false},
      {"state.tmp", kFile, false},
      {"tmp-dirABC", kDir, false},      // the pattern, but a directory
      {"tmp-lnkABC", kLink, false},     // the pattern, but a symbolic link
      {"tmp-fifoAB", kFifo, false},     // the pattern, but a FIFO
  };
  TempDir dir;
  std::string store = dir / "ancient";
  auto f = OpenFreezer(store);
  ASSERT_TRUE(f);
  ASSERT_TRUE(AppendRows(*f, 0, 5));
  ASSERT_TRUE(f->Close());
  // The symbolic link case points at this file outside the store, so removing or following the
  // link must leave its contents intact.
  testing::WriteFile(dir / "target", B("not the store's"));
  for (const Case& c : cases) {
    std::string path = store + "/" + c.name;
    switch (c.kind) {
      case kFile: testing::WriteFile(path, B("left over")); break;
      case kDir: std::filesystem::create_directory(path); break;
      case kLink: std::filesystem::create_symlink(dir / "target", path); break;
      case kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; break;
    }
  }
  // A file named by the temporary-file maker itself.
  auto made = platform::CreateTemp(store);
  ASSERT_TRUE(made);
  std::string madePath = made->Path();
  ASSERT_TRUE(made->Close());

  // symlink_status does not follow links, so a kept link counts as present whatever its target is.
  auto present = [&](const char* name) {
    auto type = std::filesystem::symlink_status(store + "/" + name).type();
    return type != std::filesystem::file_type::not_found;
  };
  // A read-only open must leave every entry, matching or not, in place.
  f = OpenFreezer(store, true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Close());
  for (const Case& c : cases) EXPECT_TRUE(present(c.name)) << "read-only open removed " << c.name;
  EXPECT_TRUE(Exists(madePath));

  f = OpenFreezer(store);
  ASSERT_TRUE(f);
  for (const Case& c : cases) EXPECT_EQ(present(c.name), !c.removed) << c.name;
  EXPECT_FALSE(Exists(madePath));
  EXPECT_EQ(ReadFile(dir / "target"), B("not the store's"));
  ExpectRows(*f, 0, 5);
}

// Fails with EIO only for syncs of directories and lets every other fault point proceed, since the
// hook returns 0 for that.
int FailDirectorySyncs(platform::FaultPoint point, std::string_view path) {
  return point == platform::FaultPoint::kSync && std::filesystem::is_directory(std::string(path)) ? EIO : 0;
}

// A tail truncation killed after it put its new index in place, but before
// it deleted the data files below the new tail file, leaves those files for
// good unless an open removes them. Here they are put back as they were. A
// writable open removes them once the index naming the tail is durable, and
// nothing else named like them; a read-only open removes nothing.
TEST(FreezerTest, WritableOpenRemovesDataFilesBelowTheTail) {
  TempDir dir;
  std::string store = dir / "ancient";
  // Snapshots the name and bytes of every .rdat and .cdat file so the files that TruncateTail
  // deletes can be put back later.
  auto dataFiles = [&] {
    std::map<std::string, common::Bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(store)) {
      std::string ext = e.path().extension().string();
      if (ext == ".rdat" || ext == ".cdat") files[e.path().filename().string()] = ReadFile(e.path().string());
    }
    return files;
  };
  std::map<std::string, common::Bytes> deleted;
  {
    auto f = OpenFreezer(store, false, 512);
    ASSERT_TRUE(f);
    ASSERT_TRUE(AppendRows(*f, 0, 80));
    auto before = dataFiles();
    // With 512-byte files, a tail of 50 deletes files whose rows all lie below the new tail,
    // including raw.0000, raw.0001 and snappy.0000.
    ASSERT_TRUE(f->TruncateTail(50));
    for (const auto& [name, bytes] : before) {
      if (!Exists(store + "/" + name)) deleted[name] = bytes;
    }
    ASSERT_TRUE(f->Close());
  }
  ASSERT_TRUE(deleted.contains("raw.0000.rdat") && deleted.contains("raw.0001.rdat"));
  ASSERT_TRUE(deleted.contains("snappy.0000.cdat"));
  for (const auto& [name, bytes] : deleted) testing::WriteFile(store + "/" + name, bytes);
  // Below the tail by number, but not a regular file.
  std::string fifo = "raw.0001.rdat";
  std::filesystem::remove(store + "/" + fifo);
  ASSERT_EQ(::mkfifo((store + "/" + fifo).c_str(), 0644), 0);
  // Named almost like a data file below the tail, but not one of a table.
  const char* others[] = {"raw.0000.cdat",  "raw.00000.rdat", "raw.000.rdat",     "raw.0.rdat",
                          "raw.-001.rdat",  "raw.0000.rdat.bak", "rawx.0000.rdat", "other.0000.rdat",
                          "snappy.0000.rdat"};
  for (const char* name : others) testing::WriteFile(store + "/" + name, B("not the store's"));

  auto present = [&](const std::string& name) {
    return std::filesystem::symlink_status(store + "/" + name).type() != std::filesystem::file_type::not_found;
  };
  auto allPresent = [&](const char* when) {
    for (const auto& [name, bytes] : deleted) EXPECT_TRUE(present(name)) << when << " removed " << name;
    for (const char* name : others) EXPECT_TRUE(present(name)) << when << " removed " << name;
  };
  {
    auto f = OpenFreezer(store, true);
    ASSERT_TRUE(f);
    ExpectRows(*f, 50, 80);
    ASSERT_TRUE(f->Close());
    allPresent("a read-only open");
  }
  // The index naming the tail and the directory are synced before anything
  // goes: when that fails, the open fails with everything still in place.
  platform::SetFaultHook(FailDirectorySyncs);
  auto failed = Freezer::NewFreezer(store, "test/", false, 512, kTables);
  platform::SetFaultHook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(platform::ErrnoOf(failed.error()), EIO) << failed.error().Message();
  allPresent("a failed open");

  auto f = OpenFreezer(store, false, 512);
  ASSERT_TRUE(f);
  // Every restored data file is gone except the FIFO, and the near-miss names all remain.
  for (const auto& [name, bytes] : deleted) EXPECT_EQ(present(name), name == fifo) << name;
  for (const char* name : others) EXPECT_TRUE(present(name)) << name;
  EXPECT_EQ(*f->Tail(), 50u);
  EXPECT_EQ(*f->Ancients(), 80u);
  ExpectRows(*f, 50, 80);
  // Appending after the clean-up shows the head file was not among those removed.
  ASSERT_TRUE(AppendRows(*f, 80, 85));
  ExpectRows(*f, 50, 85);
}

// --- Fault injection ---------------------------------------------------------

std::atomic<int> failAfter{-1};  // syncs to let through; -1: none fail
// Lets the first failAfter syncs through, counting down, and then fails every later sync while the
// counter rests at 0. With failAfter 2, syncs one and two pass and the third and later ones fail.
int FailSyncs(platform::FaultPoint point, std::string_view) {
  if (point != platform::FaultPoint::kSync) return 0;
  int left = failAfter.load();
  if (left < 0) return 0;
  if (left == 0) return EIO;
  failAfter.store(left - 1);
  return 0;
}
// Fails every rename with EIO and lets all other fault points proceed.
int FailRenames(platform::FaultPoint point, std::string_view) {
  return point == platform::FaultPoint::kRename ? EIO : 0;
}

TEST(FreezerTest, InjectedFailuresAreReportedAndNothingSyncedIsLost) {
  TempDir dir;
  {
    auto f = OpenFreezer(dir.path(), false, 512);
    ASSERT_TRUE(f);
    ASSERT_TRUE(AppendRows(*f, 0, 30));
    // Every sync position of a commit: the call fails and the row is gone.
    for (int n = 0; n < 4; ++n) {
      failAfter.store(n);
      platform::SetFaultHook(FailSyncs);
      auto r = AppendRows(*f, 30, 31);
      platform::SetFaultHook(nullptr);
      ASSERT_FALSE(r) << "sync " << n;
      EXPECT_EQ(platform::ErrnoOf(r.error()), EIO);
      EXPECT_EQ(*f->Ancients(), 30u);
    }
    // Rows 30 and 31 then append normally, so no failed attempt left a partial row 30 behind.
    ASSERT_TRUE(AppendRows(*f, 30, 32));
    // A tail truncation whose index rewrite cannot be renamed into place.
    platform::SetFaultHook(FailRenames);
    auto r = f->TruncateTail(20);
    platform::SetFaultHook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::ErrnoOf(r.error()), EIO) << r.error().Message();
    // The table whose index could not be replaced has closed its files
    // rather than serve through a handle that no longer matches the disk.
    auto closed = f->Ancient("raw", 25);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(errClosed));
    (void)f->Close();
  }
  auto f = OpenFreezer(dir.path(), false, 512);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->Ancients(), 32u);
  // The failed truncation may or may not have taken effect, so rows are checked from whatever tail
  // the reopened store reports.
  ExpectRows(*f, *f->Tail(), 32);
  // After the writable reopen, no "tmp-" file of the failed index rewrite may be left.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("tmp-", 0), std::string::npos) << "temporary file left";
  }
}

// --- Resettable and state freezers ----------------------------------------------

TEST(ResettableFreezerTest, StateFreezerLayoutResetAndLeftovers) {
  TempDir dir;
  // A leftover state.tmp, with nested content, must be removed at open, while the unrelated file
  // "keep" stays.
  std::filesystem::create_directories(dir / "state.tmp/inner");
  testing::WriteFile(dir / "state.tmp/inner/x", B("leftover"));
  testing::WriteFile(dir / "keep", B("other"));

  auto f = NewStateFreezer(dir.path(), false);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE(Exists(dir / "state.tmp"));
  EXPECT_TRUE(Exists(dir / "keep"));
  // The state freezer lives in the "state" subdirectory. history.meta is kept uncompressed
  // (.ridx/.rdat), and the other four tables are compressed (.cidx/.cdat).
  for (const char* name : {"FLOCK", "history.meta.ridx", "history.meta.meta", "history.meta.0000.rdat",
                           "account.index.cidx", "account.index.meta", "account.index.0000.cdat",
                           "storage.index.cidx", "account.data.cidx", "storage.data.0000.cdat"}) {
    EXPECT_TRUE(Exists(dir / "state/" + name)) << name;
  }
  EXPECT_EQ(*(*f)->Ancients(), 0u);

  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(WriteStateHistoryChecked(**f, id, B("meta"), B("ai"), B("si"), B("ad"), B("sd")));
  }
  EXPECT_EQ(*ReadStateHistoryMeta(**f, 1), B("meta"));
  EXPECT_EQ(*ReadStateStorageHistory(**f, 3), B("sd"));
  // Id 5 skips id 4, so the write is rejected with errOutOrderInsertion and the count stays at 3.
  auto gap = WriteStateHistoryChecked(**f, 5, B("m"), B("a"), B("s"), B("d"), B("e"));
  ASSERT_FALSE(gap);
  EXPECT_TRUE(gap.error().Is(errOutOrderInsertion));
  EXPECT_EQ(*(*f)->Ancients(), 3u);

  // Reset leaves the freezer open but empty: head and tail are 0, the data file is empty, and no
  // state.tmp remains.
  ASSERT_TRUE((*f)->Reset());
  EXPECT_EQ(*(*f)->Ancients(), 0u);
  EXPECT_EQ(*(*f)->Tail(), 0u);
  EXPECT_FALSE(Exists(dir / "state.tmp"));
  EXPECT_TRUE(ReadFile(dir / "state/history.meta.0000.rdat").empty());
  auto gone = (*f)->Ancient("history.meta", 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(errOutOfBounds));
  ASSERT_TRUE((*f)->Close());
}

TEST(ResettableFreezerTest, PathsAreCleanedBeforeTemporaryNamesAndRemoval) {
  // The path is cleaned (trailing slashes, "." and ".." parts, doubled slashes) before ".tmp" is
  // appended, so all three spellings give the same name.
  EXPECT_EQ(tmpName("/a/state"), "/a/state.tmp");
  EXPECT_EQ(tmpName("/a/state/"), "/a/state.tmp");
  EXPECT_EQ(tmpName("/a/./b/../state//"), "/a/state.tmp");
  // RemoveAll refuses an empty path and any path that cleans to the root, such as "/a/..", with
  // ErrUnsafePath.
  for (const char* path : {"", "/", "//", "/a/.."}) {
    auto r = platform::RemoveAll(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(platform::ErrUnsafePath)) << path;
  }
  TempDir dir;
  std::filesystem::create_directories(dir / "state.tmp");
  // Even with a trailing slash on the store path, the sibling state.tmp is found and removed.
  auto f = ResettableFreezer::NewResettableFreezer(dir / "state/", "test/", false, 1 << 20, kTables);
  ASSERT_TRUE(f);
  EXPECT_FALSE(Exists(dir / "state.tmp"));
  ASSERT_TRUE(AppendRows(**f, 0, 3));
  ASSERT_TRUE((*f)->Reset());
  // After Reset, the lock file is still in place.
  EXPECT_TRUE(Exists(dir / "state/FLOCK"));
  EXPECT_FALSE(Exists(dir / "state.tmp"));
}

// --- Random operations against a model ---------------------------------------

// Seeded runs of appends, head and tail truncations, migrations (some of
// them failing part way), temporary-file leftovers and reopens, checked
// after every step against rows kept in memory.
TEST(FreezerModelTest, RandomOperationsMatchAPlainModel) {
  const FreezerTables tables{{"a", true}, {"b", false}, {"c", false}};
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // Each byte is one of four values, so the items compress well in the snappy tables.
    auto randomItem = [&] {
      common::Bytes b(1 + rng() % 120);
      for (auto& x : b) x = static_cast<uint8_t>(rng() % 4);  // compressible
      return b;
    };
    // Rows are kept by number, including those hidden below the tail, so model[kind][n] is always
    // row n. The tail is tracked separately.
    std::map<std::string, std::vector<common::Bytes>> model;  // every row, hidden ones included
    for (const auto& [kind, raw] : tables) model[kind];
    uint64_t tail = 0;
    TempDir dir;
    // With 300-byte files and items of up to 120 bytes, data files fill after a few rows.
    auto f = OpenFreezer(dir.path(), false, 300, tables);
    ASSERT_TRUE(f);
    auto reopen = [&] {
      ASSERT_TRUE(f->Close());
      f = OpenFreezer(dir.path(), false, 300, tables);
      ASSERT_TRUE(f);
    };

    for (int step = 0; step < 100; ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      uint64_t head = model["a"].size();
      // Out of 10 draws: 4 append rows, 1 truncates the head, 1 may truncate the tail (a third of
      // the time), 2 migrate a table, 1 plants a leftover, and the remaining draw reopens.
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          std::map<std::string, std::vector<common::Bytes>> added;
          uint64_t count = 1 + rng() % 6;
          for (const auto& [kind, raw] : tables) {
            for (uint64_t i = 0; i < count; ++i) added[kind].push_back(randomItem());
          }
          ASSERT_TRUE(f->ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
            for (uint64_t i = 0; i < count; ++i) {
              for (const auto& [kind, raw] : tables) {
                // Rows are written one by one, each across all tables, continuing from the current
                // head.
                RETURN_IF_ERROR(op.AppendRaw(kind, head + i, added[kind][i]));
              }
            }
            return {};
          }));
          for (auto& [kind, rows] : added) model[kind].insert(model[kind].end(), rows.begin(), rows.end());
          break;
        }
        case 4: {
          // Picks a target in [tail, head]. With tail 3 and head 8, 3 + rng() % 6 gives 3 to 8.
          uint64_t to = tail + rng() % (head - tail + 1);
          ASSERT_EQ(*f->TruncateHead(to), head);
          for (auto& [kind, rows] : model) rows.resize(to);
          break;
        }
        case 5:
          if (rng() % 3 == 0) {
            uint64_t to = tail + rng() % (head - tail + 1);
            // TruncateTail returns the previous tail, and the model's tail only moves up.
            ASSERT_EQ(*f->TruncateTail(to), tail);
            tail = std::max(tail, to);
          }
          break;
        case 6:
        case 7: {
          std::string kind(1, static_cast<char>('a' + rng() % 3));
          // Some conversions fail part way, leaving a partial migration behind.
          std::optional<uint64_t> failAt;
          // The failure point lies in [0, head), so a conversion that is set to fail always
          // reaches it.
          if (head > 0 && rng() % 2 == 0) failAt = rng() % head;
          uint64_t seen = 0;
          auto r = f->MigrateTable(kind, [&](common::BytesView item) -> Result<common::Bytes> {
            if (failAt && seen == *failAt) return Unexpected(Error::New("conversion failed"));
            ++seen;
            // Reversing each item and appending 0xee changes every item, including those of one
            // byte.
            common::Bytes out(item.rbegin(), item.rend());
            out.push_back(0xee);
            return out;
          });
          // Whenever the tail is above 0 the migration is refused outright, whether or not it was
          // set to fail.
          if (tail > 0) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().Is(errNotSupportedMigration));
          } else if (failAt) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Message(), "conversion failed");
          } else {
            ASSERT_TRUE(r) << r.error().Message();
            for (auto& row : model[kind]) {
              std::reverse(row.begin(), row.end());
              row.push_back(0xee);
            }
            reopen();  // the migrated files take effect at the next open
          }
          break;
        }
        case 8:
          // What a tail truncation killed during its index rewrite leaves.
          testing::WriteFile(dir / "tmp-k1LL3d", common::Bytes(12, 0));
          reopen();
          EXPECT_FALSE(Exists(dir / "tmp-k1LL3d"));
          break;
        default:
          reopen();
          break;
      }
      // ASSERTs inside the reopen lambda return only from the lambda, so the test stops here on
      // any fatal failure.
      if (::testing::Test::HasFatalFailure()) return;

      head = model["a"].size();
      ASSERT_EQ(*f->Ancients(), head);
      ASSERT_EQ(*f->Tail(), tail);
      for (const auto& [kind, rows] : model) {
        if (tail > 0) {
          // The row just below the tail must be hidden.
          EXPECT_FALSE(*f->HasAncient(kind, tail - 1)) << kind;
        }
        for (uint64_t n = tail; n < head; ++n) {
          auto item = f->Ancient(kind, n);
          ASSERT_TRUE(item) << kind << " " << n << ": " << item.error().Message();
          ASSERT_EQ(*item, rows[n]) << kind << " " << n;
        }
        // Reading one past the head must fail with errOutOfBounds.
        auto beyond = f->Ancient(kind, head);
        ASSERT_FALSE(beyond) << kind;
        EXPECT_TRUE(beyond.error().Is(errOutOfBounds)) << kind;
      }
    }
  }
}

// --- Threads ------------------------------------------------------------------

TEST(FreezerThreadsTest, ReaderAndWriterRunConcurrently) {
  TempDir dir;
  // Data files of 4096 bytes make the writer cross file boundaries while the reader is running.
  auto f = ResettableFreezer::NewResettableFreezer(dir.path(), "test/", false, 4096, kTables);
  ASSERT_TRUE(f);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::thread reader([&] {
    while (!done.load()) {
      uint64_t head = *(*f)->Ancients();
      uint64_t tail = *(*f)->Tail();
      // Sampling every seventh row keeps each pass short, so passes see the head and tail change
      // often.
      for (uint64_t n = tail; n < head; n += 7) {
        auto item = (*f)->Ancient("snappy", n);
        // A tail truncation may hide the item after Tail was read.
        if (!item) {
          EXPECT_TRUE(item.error().Is(errOutOfBounds)) << item.error().Message();
          continue;
        }
        EXPECT_EQ(*item, ItemFor(1, n));
        checked.fetch_add(1);
      }
      (void)(*f)->AncientSize("raw");
      (void)(*f)->AncientRange("raw", tail, 16, 1024);
    }
  });
  // 40 batches of 10 rows. At n = 90, 190, 290 and 390 the tail rises to n - 50 (40, 140, 240,
  // 340), and every 50 rows, from n = 40, the store is synced.
  for (uint64_t n = 0; n < 400; n += 10) {
    EXPECT_TRUE(AppendRows(**f, n, n + 10));
    if (n % 100 == 90) {
      EXPECT_TRUE((*f)->TruncateTail(n - 50));
    }
    if (n % 50 == 40) {
      EXPECT_TRUE((*f)->Sync());
    }
  }
  done.store(true);
  reader.join();
  // Requires at least one successful check, so the reader did run alongside the writer.
  EXPECT_GT(checked.load(), 0u);
}

TEST(FreezerThreadsTest, ResetWaitsForReadsAndReadsSeeTheEmptyFreezer) {
  TempDir dir;
  auto f = ResettableFreezer::NewResettableFreezer(dir.path(), "test/", false, 1 << 20, kTables);
  ASSERT_TRUE(f);
  ASSERT_TRUE(AppendRows(**f, 0, 50));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // Each read must return either row 10 as written or errOutOfBounds once the reset has
      // emptied the freezer, never another error or other bytes.
      auto item = (*f)->Ancient("raw", 10);
      if (item) {
        EXPECT_EQ(*item, ItemFor(0, 10));
      } else {
        EXPECT_TRUE(item.error().Is(errOutOfBounds)) << item.error().Message();
      }
    }
  });
  // Reset runs while the reader keeps reading. Afterwards the freezer must be empty.
  EXPECT_TRUE((*f)->Reset());
  stop.store(true);
  reader.join();
  EXPECT_EQ(*(*f)->Ancients(), 0u);
}

}  // namespace
}  // namespace quenbar::rawdb
