#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "core/rawdb/freezer_batch.h"
#include "core/rawdb/freezer_table.h"
#include "freezer_testutil.h"

namespace quenbar::rawdb {
namespace {

using testing::B;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::unique_ptr<freezerTable> Open(const TempDir& dir, const std::string& name, uint32_t maxFileSize,
                                   bool noCompression = true, bool readonly = false) {
  auto t = freezerTable::newTable(dir.path(), name, std::make_shared<metrics::NilMeter>(),
                                  std::make_shared<metrics::NilMeter>(), std::make_shared<metrics::NilGauge>(),
                                  maxFileSize, noCompression, readonly);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? std::move(*t) : nullptr;
}

void Append(freezerTable& t, const std::vector<common::Bytes>& items) {
  auto batch = t.newBatch();
  for (const auto& item : items) ASSERT_TRUE(batch->AppendRaw(batch->curItem(), item));
  ASSERT_TRUE(batch->commit());
}

common::Bytes Entries(std::initializer_list<indexEntry> entries) {
  common::Bytes out;
  for (const auto& e : entries) e.append(out);
  return out;
}

TEST(FreezerTableTest, NewRawTableWritesExactFiles) {
  TempDir dir;
  auto t = Open(dir, "history.meta", 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->items(), 0u);
  EXPECT_EQ(ReadFile(dir / "history.meta.ridx"), common::Bytes(6, 0));
  EXPECT_EQ(ReadFile(dir / "history.meta.meta"), (common::Bytes{0xc2, 0x01, 0x80}));  // RLP [1, 0]
  EXPECT_TRUE(Exists(dir / "history.meta.0000.rdat"));
  EXPECT_TRUE(ReadFile(dir / "history.meta.0000.rdat").empty());

  Append(*t, {B("a"), B("bc"), B("def")});
  EXPECT_EQ(t->items(), 3u);
  EXPECT_EQ(ReadFile(dir / "history.meta.ridx"), Entries({{0, 0}, {0, 1}, {0, 3}, {0, 6}}));
  EXPECT_EQ(ReadFile(dir / "history.meta.0000.rdat"), B("abcdef"));
  auto items = t->RetrieveItems(0, 3, 0);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<common::Bytes>{B("a"), B("bc"), B("def")}));
}

TEST(FreezerTableTest, CompressedTableStoresSnappyBlocks) {
  TempDir dir;
  auto t = Open(dir, "account.index", 100, /*noCompression=*/false);
  ASSERT_TRUE(t);
  Append(*t, {B("abc"), B("")});
  // A Snappy block: the varint length, then a literal tag ((len-1) << 2).
  EXPECT_EQ(ReadFile(dir / "account.index.0000.cdat"), (common::Bytes{0x03, 0x08, 'a', 'b', 'c', 0x00}));
  EXPECT_EQ(ReadFile(dir / "account.index.cidx"), Entries({{0, 0}, {0, 5}, {0, 6}}));
  EXPECT_FALSE(Exists(dir / "account.index.ridx"));
  auto items = t->RetrieveItems(0, 2, 0);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<common::Bytes>{B("abc"), B("")}));
}

TEST(FreezerTableTest, DataFilesRollOverAtTheMaximumSize) {
  TempDir dir;
  auto t = Open(dir, "t", 10);
  ASSERT_TRUE(t);
  // 5 + 5 fills file 0 exactly; the next byte starts file 1; an item longer
  // than the maximum goes whole into a file of its own.
  Append(*t, {B("aaaaa"), B("bbbbb"), B("c"), B("dddddddddddd"), B("e")});
  EXPECT_EQ(ReadFile(dir / "t.0000.rdat"), B("aaaaabbbbb"));
  EXPECT_EQ(ReadFile(dir / "t.0001.rdat"), B("c"));
  EXPECT_EQ(ReadFile(dir / "t.0002.rdat"), B("dddddddddddd"));
  EXPECT_EQ(ReadFile(dir / "t.0003.rdat"), B("e"));
  EXPECT_EQ(ReadFile(dir / "t.ridx"), Entries({{0, 0}, {0, 5}, {0, 10}, {1, 1}, {2, 12}, {3, 1}}));
  auto items = t->RetrieveItems(0, 5, 0);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[3], B("dddddddddddd"));
  // Reopening finds the same items and head.
  ASSERT_TRUE(t->Close());
  t = Open(dir, "t", 10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->items(), 5u);
  EXPECT_EQ(t->headId(), 3u);
  EXPECT_EQ(*t->Retrieve(4), B("e"));
}

TEST(FreezerTableTest, LeftoverFileBeyondTheHeadIsEmptiedWhenReached) {
  TempDir dir;
  auto t = Open(dir, "t", 4);
  ASSERT_TRUE(t);
  Append(*t, {B("aaa")});
  // Left by a head switch that crashed before its first index entry.
  WriteFile(dir / "t.0001.rdat", B("zzzz"));
  ASSERT_TRUE(t->Close());
  t = Open(dir, "t", 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(ReadFile(dir / "t.0001.rdat"), B("zzzz"));  // untouched until reached
  Append(*t, {B("bb")});
  EXPECT_EQ(ReadFile(dir / "t.0001.rdat"), B("bb"));
  EXPECT_EQ(*t->Retrieve(1), B("bb"));
}

TEST(FreezerTableTest, RetrieveItemsHonoursLimitsAndBounds) {
  TempDir dir;
  auto t = Open(dir, "t", 100);
  ASSERT_TRUE(t);
  Append(*t, {B("aaaa"), B("bbbb"), B("cccc"), B("dd")});

  struct Case {
    const char* name;
    uint64_t start, count, maxBytes;
    size_t want;
  } cases[] = {
      {"limit below the first item", 0, 4, 2, 1},
      {"third item would pass the limit", 0, 4, 10, 2},
      {"no limit", 0, 4, 0, 4},
      {"count past the end", 2, 10, 0, 2},
      {"count that would wrap start + count", 1, std::numeric_limits<uint64_t>::max(), 0, 3},
  };
  for (const auto& c : cases) {
    auto items = t->RetrieveItems(c.start, c.count, c.maxBytes);
    ASSERT_TRUE(items) << c.name << ": " << items.error().Message();
    EXPECT_EQ(items->size(), c.want) << c.name;
  }
  ASSERT_TRUE(t->truncateTail(1));
  for (auto [start, count] : {std::pair<uint64_t, uint64_t>{0, 1}, {4, 1}, {1, 0}}) {
    auto r = t->RetrieveItems(start, count, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errOutOfBounds)) << start << "," << count;
  }
  ASSERT_TRUE(t->Close());
  auto closed = t->Retrieve(1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(errClosed));
}

// Damaged directories made by hand: a raw table "t" whose data file 0 holds
// ten bytes and whose index describes items of 4, 3 and 3 bytes.
class FreezerTableRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "t.0000.rdat", B("aaaabbbccc"));
    WriteFile(dir_ / "t.ridx", Entries({{0, 0}, {0, 4}, {0, 7}, {0, 10}}));
    WriteFile(dir_ / "t.meta", common::Bytes{0xc2, 0x01, 0x80});
  }
  TempDir dir_;
};

TEST_F(FreezerTableRepairTest, IndexNotAMultipleOfSixIsCut) {
  auto idx = ReadFile(dir_ / "t.ridx");
  idx.resize(idx.size() + 3, 0xff);  // 27 bytes
  WriteFile(dir_ / "t.ridx", idx);
  auto ro = freezerTable::newTable(dir_.path(), "t", std::make_shared<metrics::NilMeter>(),
                                   std::make_shared<metrics::NilMeter>(), std::make_shared<metrics::NilGauge>(), 100,
                                   true, true);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().Message(), "index file(path: " + dir_.path() + ", name: t) size is not a multiple of 6");

  auto t = Open(dir_, "t", 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(ReadFile(dir_ / "t.ridx").size(), 24u);
  EXPECT_EQ(t->items(), 3u);
}

TEST_F(FreezerTableRepairTest, IndexShorterThanOneEntryGetsATailMarker) {
  WriteFile(dir_ / "t.ridx", common::Bytes{0, 0, 0});
  auto t = Open(dir_, "t", 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->items(), 0u);  // not 2^64 - 1
  EXPECT_EQ(ReadFile(dir_ / "t.ridx"), common::Bytes(6, 0));
  EXPECT_TRUE(ReadFile(dir_ / "t.0000.rdat").empty());  // nothing indexed: the data is dangling
  Append(*t, {B("x")});
  EXPECT_EQ(*t->Retrieve(0), B("x"));
}

TEST_F(FreezerTableRepairTest, DanglingHeadIsCut) {
  WriteFile(dir_ / "t.0000.rdat", B("aaaabbbccc0123456789"));
  auto t = Open(dir_, "t", 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(ReadFile(dir_ / "t.0000.rdat"), B("aaaabbbccc"));
  EXPECT_EQ(t->items(), 3u);
}

TEST_F(FreezerTableRepairTest, IndexLongerThanTheDataLosesItsDanglingEntries) {
  WriteFile(dir_ / "t.0000.rdat", B("aaaa"));
  auto t = Open(dir_, "t", 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->items(), 1u);
  EXPECT_EQ(ReadFile(dir_ / "t.ridx"), Entries({{0, 0}, {0, 4}}));
  EXPECT_EQ(*t->Retrieve(0), B("aaaa"));
}

TEST_F(FreezerTableRepairTest, MissingHeadFileFallsBackToThePreviousFile) {
  WriteFile(dir_ / "t.ridx", Entries({{0, 0}, {0, 4}, {0, 7}, {0, 10}, {1, 5}}));
  auto ro = freezerTable::newTable(dir_.path(), "t", std::make_shared<metrics::NilMeter>(),
                                   std::make_shared<metrics::NilMeter>(), std::make_shared<metrics::NilGauge>(), 100,
                                   true, true);
  ASSERT_FALSE(ro);
  EXPECT_EQ(platform::ErrnoOf(ro.error()), ENOENT) << ro.error().Message();

  auto t = Open(dir_, "t", 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->items(), 3u);
  EXPECT_EQ(t->headId(), 0u);
  Append(*t, {B("dd")});
  EXPECT_EQ(ReadFile(dir_ / "t.0000.rdat"), B("aaaabbbcccdd"));
}

TEST_F(FreezerTableRepairTest, ReadOnlyOpenRefusesDisagreeingFiles) {
  WriteFile(dir_ / "t.0000.rdat", B("aaaabbbccc!"));
  WriteFile(dir_ / "t.meta", common::Bytes{0xc2, 0x01, 0x80});
  auto ro = freezerTable::newTable(dir_.path(), "t", std::make_shared<metrics::NilMeter>(),
                                   std::make_shared<metrics::NilMeter>(), std::make_shared<metrics::NilGauge>(), 100,
                                   true, true);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().Message(), "freezer table(path: " + dir_.path() + ", name: t, num: 0) is corrupted");
  EXPECT_EQ(ReadFile(dir_ / "t.0000.rdat"), B("aaaabbbccc!"));  // nothing changed

  // An empty metadata file cannot be initialised through a read-only handle.
  WriteFile(dir_ / "t.0000.rdat", B("aaaabbbccc"));
  WriteFile(dir_ / "t.meta", {});
  EXPECT_FALSE(freezerTable::newTable(dir_.path(), "t", std::make_shared<metrics::NilMeter>(),
                                      std::make_shared<metrics::NilMeter>(), std::make_shared<metrics::NilGauge>(),
                                      100, true, true));
}

TEST_F(FreezerTableRepairTest, LengthsFromDiskAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    common::Bytes index;
  } cases[] = {
      // Item 1 ends at 2, before its start at 4.
      {"end offset below start", Entries({{0, 0}, {0, 4}, {0, 2}, {0, 10}})},
      // Item 0 claims almost 4 GiB of the ten-byte file 0; the repair only
      // checks the last entry, which agrees with file 1.
      {"item larger than its file", Entries({{0, 0}, {0, 0xfffffff0}, {1, 3}})},
  };
  WriteFile(dir_ / "t.0001.rdat", B("xyz"));
  for (const auto& c : cases) {
    WriteFile(dir_ / "t.ridx", c.index);
    auto t = Open(dir_, "t", 100);
    ASSERT_TRUE(t) << c.name;
    auto r = t->RetrieveItems(0, 2, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrCorrupted)) << c.name << ": " << r.error().Message();
  }
}

TEST(FreezerTableTest, SnappyBlockDeclaringMoreThanItsInputIsCorruption) {
  TempDir dir;
  // A block that declares 2^32 - 1 bytes and holds one literal byte.
  common::Bytes block{0xff, 0xff, 0xff, 0xff, 0x0f, 0x00, 'x'};
  WriteFile(dir / "t.0000.cdat", block);
  WriteFile(dir / "t.cidx", Entries({{0, 0}, {0, static_cast<uint32_t>(block.size())}}));
  auto t = Open(dir, "t", 100, /*noCompression=*/false);
  ASSERT_TRUE(t);
  auto r = t->Retrieve(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCorrupted)) << r.error().Message();
}

TEST(FreezerTableTest, HeadTruncationIntoAnEarlierFileDeletesLaterFiles) {
  TempDir dir;
  auto t = Open(dir, "t", 4);
  ASSERT_TRUE(t);
  Append(*t, {B("aa"), B("bb"), B("cc"), B("dd"), B("ee")});  // files 0, 0, 1, 1, 2
  ASSERT_TRUE(t->truncateHead(5));                               // no change
  EXPECT_TRUE(Exists(dir / "t.0002.rdat"));
  ASSERT_TRUE(t->truncateHead(1));
  EXPECT_EQ(t->items(), 1u);
  EXPECT_EQ(t->headId(), 0u);
  EXPECT_FALSE(Exists(dir / "t.0001.rdat"));
  EXPECT_FALSE(Exists(dir / "t.0002.rdat"));
  EXPECT_EQ(ReadFile(dir / "t.0000.rdat"), B("aa"));
  Append(*t, {B("xx"), B("yy")});
  EXPECT_EQ(*t->Retrieve(2), B("yy"));
  EXPECT_EQ(ReadFile(dir / "t.0001.rdat"), B("yy"));

  // Down to nothing: the tail marker alone, the tail file emptied as head.
  ASSERT_TRUE(t->truncateHead(0));
  EXPECT_EQ(ReadFile(dir / "t.ridx"), common::Bytes(6, 0));
  EXPECT_TRUE(ReadFile(dir / "t.0000.rdat").empty());
}

TEST(FreezerTableTest, TailTruncationHidesThenDeletesWholeFiles) {
  TempDir dir;
  auto t = Open(dir, "t", 4);
  ASSERT_TRUE(t);
  Append(*t, {B("aa"), B("bb"), B("cc"), B("dd"), B("ee"), B("ff")});  // files 0, 0, 1, 1, 2, 2
  auto indexBefore = ReadFile(dir / "t.ridx");

  // Inside the tail file: only the metadata changes.
  ASSERT_TRUE(t->truncateTail(1));
  EXPECT_EQ(ReadFile(dir / "t.ridx"), indexBefore);
  EXPECT_EQ(ReadFile(dir / "t.meta"), (common::Bytes{0xc2, 0x01, 0x01}));
  EXPECT_FALSE(t->has(0));
  EXPECT_TRUE(t->has(1));
  EXPECT_TRUE(Exists(dir / "t.0000.rdat"));

  // Into file 1 at its second item: file 0 goes, item 2 (first of file 1)
  // stays on disk but hidden, and the marker counts two deleted items.
  ASSERT_TRUE(t->truncateTail(3));
  EXPECT_FALSE(Exists(dir / "t.0000.rdat"));
  EXPECT_EQ(t->itemOffset(), 2u);
  EXPECT_EQ(t->itemHidden(), 3u);
  EXPECT_EQ(ReadFile(dir / "t.ridx"), Entries({{1, 2}, {1, 2}, {1, 4}, {2, 2}, {2, 4}}));
  EXPECT_FALSE(t->Retrieve(2));
  EXPECT_EQ(*t->Retrieve(3), B("dd"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("tmp-", 0), std::string::npos) << "temporary file left";
  }

  // The state survives a reopen.
  ASSERT_TRUE(t->Close());
  t = Open(dir, "t", 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->items(), 6u);
  EXPECT_EQ(t->itemOffset(), 2u);
  EXPECT_EQ(t->itemHidden(), 3u);
  EXPECT_EQ(*t->Retrieve(5), B("ff"));

  // To the item count: everything hidden, the tail moves to the head file.
  ASSERT_TRUE(t->truncateTail(6));
  EXPECT_EQ(t->tailId(), 2u);
  EXPECT_FALSE(t->has(5));
  auto below = t->truncateHead(5);
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().Is(errTruncationBelowTail));
  auto above = t->truncateTail(7);
  ASSERT_FALSE(above);
  EXPECT_TRUE(above.error().Is(errTruncationAboveHead));
}

// The durable order of each change, seen through the fault hook: the calls
// it is asked about, and whether the first data file still existed when the
// directory was synced.
struct Call {
  platform::FaultPoint point;
  std::string name;  // the path's last element
};
std::vector<Call> calls;
std::string watched;  // a file that must still exist at every directory sync
bool watchedGoneAtDirSync = false;
int Record(platform::FaultPoint point, std::string_view path) {
  std::string name = platform::BaseName(path);
  if (point == platform::FaultPoint::kSync && std::filesystem::is_directory(std::string(path)) && !watched.empty() &&
      !Exists(watched)) {
    watchedGoneAtDirSync = true;
  }
  calls.push_back({point, name});
  return 0;
}

// Position of the first call at or after `from` matching point and name
// (a name ending in '*' matches by prefix); calls.size() when none.
size_t Find(size_t from, platform::FaultPoint point, std::string_view name) {
  for (size_t i = from; i < calls.size(); ++i) {
    bool match = name.ends_with('*') ? calls[i].name.starts_with(name.substr(0, name.size() - 1))
                                     : calls[i].name == name;
    if (calls[i].point == point && match) return i;
  }
  return calls.size();
}

TEST(FreezerTableTest, ChangesReachTheDiskInDurableOrder) {
  using platform::FaultPoint;
  TempDir dir;
  auto t = Open(dir, "t", 4);
  ASSERT_TRUE(t);
  std::string dirName = platform::BaseName(dir.path());

  calls.clear();
  platform::SetFaultHook(Record);
  Append(*t, {B("aa"), B("bb"), B("cc")});  // the third item starts data file 1
  platform::SetFaultHook(nullptr);
  // Data written and synced before the index that points at it; a new data
  // file's directory entry synced before anything is indexed in it.
  size_t data = Find(0, FaultPoint::kWrite, "t.0000.rdat");
  size_t dataSync = Find(data, FaultPoint::kSync, "t.0000.rdat");
  size_t index = Find(dataSync, FaultPoint::kWrite, "t.ridx");
  size_t indexSync = Find(index, FaultPoint::kSync, "t.ridx");
  size_t newFile = Find(indexSync, FaultPoint::kSync, dirName);
  size_t lastIndex = Find(newFile, FaultPoint::kWrite, "t.ridx");
  EXPECT_LT(lastIndex, calls.size());

  calls.clear();
  watched = dir / "t.0000.rdat";
  watchedGoneAtDirSync = false;
  platform::SetFaultHook(Record);
  ASSERT_TRUE(t->truncateTail(2));
  platform::SetFaultHook(nullptr);
  // New index written and synced, renamed into place, the directory synced,
  // and only then the data file deleted.
  size_t meta = Find(0, FaultPoint::kSync, "t.meta");
  size_t tmpWrite = Find(meta, FaultPoint::kWrite, "tmp-*");
  size_t tmpSync = Find(tmpWrite, FaultPoint::kSync, "tmp-*");
  size_t rename = Find(tmpSync, FaultPoint::kRename, "tmp-*");
  size_t dirSync = Find(rename, FaultPoint::kSync, dirName);
  EXPECT_LT(dirSync, calls.size());
  EXPECT_FALSE(watchedGoneAtDirSync);
  EXPECT_FALSE(Exists(watched));
  watched.clear();
}

TEST(FreezerTableTest, FormatLimitsRefuseInsteadOfCorrupting) {
  TempDir dir;
  {
    // Data file 65535 is the last one the index can name.
    WriteFile(dir / "a.ridx", Entries({{65535, 0}}));
    auto t = Open(dir, "a", 4);
    ASSERT_TRUE(t);
    auto batch = t->newBatch();
    ASSERT_TRUE(batch->AppendRaw(0, B("abcd")));
    auto r = batch->AppendRaw(1, B("e"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrFormatLimit)) << r.error().Message();
  }
  {
    // 2^32 - 2 items deleted: deleting the next file would need more.
    WriteFile(dir / "b.ridx", Entries({{0, 0xfffffffe}}));
    auto t = Open(dir, "b", 2);
    ASSERT_TRUE(t);
    Append(*t, {B("aa"), B("bb"), B("cc")});
    uint64_t first = 0xfffffffe;
    auto r = t->truncateTail(first + 3);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrFormatLimit)) << r.error().Message();
    EXPECT_EQ(t->itemHidden(), first);  // nothing changed
    EXPECT_EQ(*t->Retrieve(first + 2), B("cc"));
  }
}

}  // namespace
}  // namespace quenbar::rawdb
