/*
 * These tests check the in-memory key-value store through its public calls. Put and Get copy their
 * bytes, and a closed store refuses reads and writes. Iterators filter by prefix and by a start
 * that is appended to it, and they visit keys in unsigned byte order. Iterators and snapshots hold
 * the contents as they were when taken, and batches record operations that Write and Replay apply
 * in order. A threaded test checks that readers never see half of a batch.
 */
#include "ethdb/memorydb/memorydb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quenbar::memorydb {
namespace {

common::BytesView B(std::string_view s) { return common::AsBytes(s); }
std::string S(common::BytesView b) { return std::string(common::AsText(b)); }

// The error part of a result, for tables of failing calls.
template <class T>
Result<void> Status(const Result<T>& r) {
  // Status drops the value: a success becomes an empty Result<void> and a failure keeps its error.
  // This lets results of different types share the tables of failing calls.
  if (r) return {};
  return Unexpected(r.error());
}

// Keys drains the iterator through Next and collects each key as text in visiting order, so the
// iterator is spent afterwards.
std::vector<std::string> Keys(ethdb::Iterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.push_back(S(*it.Key()));
  return out;
}

TEST(Memorydb, KeepsPrivateCopies) {
  auto db = New();
  std::string key = "k", value = "value";
  ASSERT_TRUE(db->Put(B(key), B(value)).has_value());
  key[0] = 'x';
  value[0] = 'X';
  auto got = db->Get(B("k"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(S(*got), "value");
  (*got)[0] = 'Z';
  EXPECT_EQ(S(*db->Get(B("k"))), "value");

  // An empty value is a value.
  ASSERT_TRUE(db->Put(B("empty"), {}).has_value());
  EXPECT_TRUE(*db->Has(B("empty")));
  auto empty = db->Get(B("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Deleting a missing key is no error.
  EXPECT_TRUE(db->Delete(B("missing")).has_value());
  ASSERT_TRUE(db->Delete(B("k")).has_value());
  auto gone = db->Get(B("k"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrMemorydbNotFound));
  EXPECT_EQ(gone.error().Message(), "not found");
  EXPECT_FALSE(*db->Has(B("k")));
  // "empty" is still stored after "k" is deleted, so one entry remains.
  EXPECT_EQ(db->Len(), 1u);

  // A property name the store does not know fails with "unknown property".
  auto stat = db->Stat("leveldb.stats");
  ASSERT_FALSE(stat.has_value());
  EXPECT_EQ(stat.error().Message(), "unknown property");
}

// A batch made before Close also fails to Write afterwards. Len, a new iterator and a new snapshot
// still succeed, but they show no entries, and a second Close is no error.
TEST(Memorydb, ClosedStoreRefusesEverything) {
  auto db = New();
  ASSERT_TRUE(db->Put(B("a"), B("1")).has_value());
  auto batch = db->NewBatch();
  ASSERT_TRUE(batch->Put(B("b"), B("2")).has_value());
  ASSERT_TRUE(db->Close().has_value());

  auto has = db->Has(B("a"));
  ASSERT_FALSE(has.has_value());
  EXPECT_TRUE(has.error().Is(ErrMemorydbClosed));
  const std::pair<const char*, Result<void>> refused[] = {
      {"get", Status(db->Get(B("a")))},
      {"put", db->Put(B("a"), B("2"))},
      {"delete", db->Delete(B("a"))},
      {"batch write", batch->Write()},
  };
  for (const auto& [name, r] : refused) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrMemorydbClosed)) << name;
    EXPECT_EQ(r.error().Message(), "database closed") << name;
  }
  EXPECT_EQ(db->Len(), 0u);
  auto it = db->NewIterator({}, {});
  EXPECT_FALSE(it->Next());
  auto snap = db->NewSnapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(*(*snap)->Has(B("a")));
  EXPECT_TRUE(db->Close().has_value());
}

TEST(Memorydb, IteratorPrefixAndStart) {
  auto db = New();
  for (const char* k : {"abd", "ac", "ab", "abca", "abb", "abc"}) ASSERT_TRUE(db->Put(B(k), B(k)).has_value());
  struct Case {
    const char* prefix;
    const char* start;
    std::vector<std::string> want;
  };
  // Start is taken after the prefix. For example, prefix "ab" with start "c" begins at "abc",
  // while "ab" with "z" begins at "abz", past every "ab" key, and yields nothing.
  const Case cases[] = {
      {"ab", "c", {"abc", "abca", "abd"}},
      {"ab", "", {"ab", "abb", "abc", "abca", "abd"}},
      {"", "", {"ab", "abb", "abc", "abca", "abd", "ac"}},
      {"", "abca", {"abca", "abd", "ac"}},
      {"ab", "z", {}},
      {"b", "", {}},
  };
  for (const auto& c : cases) {
    auto it = db->NewIterator(B(c.prefix), B(c.start));
    EXPECT_EQ(Keys(*it), c.want) << c.prefix << "/" << c.start;
  }
}

TEST(Memorydb, IteratorOrderIsBytewise) {
  auto db = New();
  // Unsigned byte order puts 0x7f before 0x80 and 0xff last. A key sorts before any longer key it
  // begins, so "\x80" comes before "\x80\x00".
  const std::string keys[] = {std::string("\xff", 1), std::string("\x7f", 1), std::string("\x80\x00", 2),
                              std::string("\x80", 1), std::string("\x00", 1)};
  for (const auto& k : keys) ASSERT_TRUE(db->Put(B(k), B("v")).has_value());
  auto it = db->NewIterator({}, {});
  EXPECT_EQ(Keys(*it), (std::vector<std::string>{std::string("\x00", 1), std::string("\x7f", 1),
                                                 std::string("\x80", 1), std::string("\x80\x00", 2),
                                                 std::string("\xff", 1)}));
}

TEST(Memorydb, IteratorIsAFrozenView) {
  auto db = New();
  ASSERT_TRUE(db->Put(B("a"), B("old")).has_value());
  auto it = db->NewIterator({}, {});
  auto snap = db->NewSnapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(db->Put(B("a"), B("new")).has_value());
  ASSERT_TRUE(db->Put(B("b"), B("added")).has_value());
  ASSERT_TRUE(db->Delete(B("a")).has_value());

  // Before the first Next, there is no key and no value.
  EXPECT_FALSE(it->Key().has_value());
  EXPECT_FALSE(it->Value().has_value());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(S(*it->Key()), "a");
  EXPECT_EQ(S(*it->Value()), "old");
  // Next stays false once the end is passed. Error then holds a success, because running out is no
  // error.
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Key().has_value());
  EXPECT_TRUE(it->Error().has_value());

  EXPECT_EQ(S(*(*snap)->Get(B("a"))), "old");
  EXPECT_FALSE(*(*snap)->Has(B("b")));
  (*snap)->Release();
  (*snap)->Release();
  for (const auto& r : {Status((*snap)->Has(B("a"))), Status((*snap)->Get(B("a")))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrSnapshotReleased));
    EXPECT_EQ(r.error().Message(), "snapshot released");
  }
  EXPECT_EQ(S(*db->Get(B("b"))), "added");

  auto again = db->NewIterator({}, {});
  again->Release();
  // A released iterator yields nothing.
  EXPECT_FALSE(again->Next());
}

TEST(Memorydb, BatchAppliesInOrderAndReplays) {
  auto db = New();
  auto batch = db->NewBatch();
  ASSERT_TRUE(batch->Put(B("k"), B("one")).has_value());
  ASSERT_TRUE(batch->Delete(B("k")).has_value());
  ASSERT_TRUE(batch->Put(B("k"), B("two")).has_value());
  // Records stay in the batch until Write, so the store shows nothing from the batch yet.
  EXPECT_FALSE(*db->Has(B("k")));
  ASSERT_TRUE(batch->Write().has_value());
  EXPECT_EQ(S(*db->Get(B("k"))), "two");

  // The records stay: writing again re-applies them.
  ASSERT_TRUE(db->Put(B("k"), B("three")).has_value());
  // Writing again applies the records in order over "three", leaving "two".
  ASSERT_TRUE(batch->Write().has_value());
  EXPECT_EQ(S(*db->Get(B("k"))), "two");

  batch->Reset();
  EXPECT_EQ(batch->ValueSize(), 0);
  ASSERT_TRUE(batch->Put(B("ab"), B("xyz")).has_value());
  ASSERT_TRUE(batch->Delete(B("c")).has_value());
  // ValueSize counts key and value bytes for a put and key bytes for a delete: "ab" (2) plus "xyz"
  // (3) plus "c" (1) gives 6.
  EXPECT_EQ(batch->ValueSize(), 6);

  auto other = New();
  ASSERT_TRUE(other->Put(B("c"), B("gone")).has_value());
  // Replay applies the records to any KeyValueWriter, here another store, so the delete removes
  // "c" there.
  ASSERT_TRUE(batch->Replay(*other).has_value());
  EXPECT_EQ(S(*other->Get(B("ab"))), "xyz");
  EXPECT_FALSE(*other->Has(B("c")));
}

// A writer that fails on its n-th call.
class FailingWriter : public ethdb::KeyValueWriter {
 public:
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  Result<void> Put(common::BytesView, common::BytesView) override { return Call(); }
  Result<void> Delete(common::BytesView) override { return Call(); }
  int calls = 0;

 private:
  Result<void> Call() {
    // calls is incremented before the comparison, so the first call is 1 and failAt_ 2 fails on
    // the second call. Later calls succeed again.
    if (++calls == failAt_) return Unexpected(Error::New("disk full"));
    return {};
  }
  int failAt_;
};

TEST(Memorydb, ReplayStopsAtTheFirstError) {
  auto db = New();
  auto batch = db->NewBatch();
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(batch->Put(B(k), B("v")).has_value());
  FailingWriter w(2);
  auto r = batch->Replay(w);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "disk full");
  // Replay stops at the failing second Put and never makes the third call.
  EXPECT_EQ(w.calls, 2);
}

TEST(Memorydb, ConcurrentReadersSeeWholeBatches) {
  // One writer rewrites ten keys per batch to the batch's number; readers
  // take iterators and snapshots and must never see two numbers at once.
  auto db = New();
  constexpr int kKeys = 10, kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      auto batch = db->NewBatch();
      std::string v = std::to_string(round);
      // All ten keys get the same round number in one batch, so a reader that sees two different
      // numbers has seen a partial batch.
      for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(batch->Put(B("key" + std::to_string(k)), B(v)).has_value());
      ASSERT_TRUE(batch->Write().has_value());
      ASSERT_TRUE(db->Put(B("single"), B(v)).has_value());
    }
    // Readers loop until this flag is set, and they are joined only after the writer.
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        // Reader 0 checks snapshots. The other two check prefix iterators and make point reads, so
        // that reads contend with the writer.
        if (r == 0) {
          auto snap = *db->NewSnapshot();
          std::string first;
          for (int k = 0; k < kKeys; ++k) {
            auto v = snap->Get(B("key" + std::to_string(k)));
            // A snapshot taken before the first batch has no key0, and its check stops there.
            if (!v) break;  // before the first batch
            if (k == 0) first = S(*v);
            if (S(*v) != first) ++torn;
          }
        } else {
          auto it = db->NewIterator(B("key"), {});
          std::string first;
          while (it->Next()) {
            // The values are never empty strings, so an empty first means no value has been read
            // yet.
            if (first.empty()) first = S(*it->Value());
            if (S(*it->Value()) != first) ++torn;
          }
          (void)db->Get(B("single"));
          (void)db->Has(B("key0"));
          (void)db->Len();
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // The last round is 299, so every key ends as "299".
  EXPECT_EQ(S(*db->Get(B("key9"))), std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace quenbar::memorydb
