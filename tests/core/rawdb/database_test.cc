/*
 * Tests the database that NewMemoryDatabase and NewDatabase return. Key-value calls reach the
 * wrapped store, and each listed ancient call fails with errNotSupported without running its
 * callback. ReadAncients runs its function once and passes on that function's error, and Close
 * also empties the wrapped store.
 */
#include "core/rawdb/database.h"

#include <gtest/gtest.h>

#include "ethdb/memorydb/memorydb.h"

namespace quenbar::rawdb {
namespace {

common::BytesView B(std::string_view s) { return common::AsBytes(s); }

// Drops the value and keeps only success or the error, so results of different types can share the
// one table below.
template <class T>
Result<void> Status(const Result<T>& r) {
  if (r) return {};
  return Unexpected(r.error());
}

// ASSERT_FALSE returns only from this helper, so a caller looping over many results still checks
// the rest.
void ExpectNotSupported(const Result<void>& r, const char* name) {
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_TRUE(r.error().Is(errNotSupported)) << name;
  EXPECT_EQ(r.error().Message(), "this operation is not supported") << name;
}

TEST(NoFreezeDB, KeyValueOperationsReachTheStore) {
  auto db = NewMemoryDatabase();
  ASSERT_TRUE(db->Put(B("k"), B("v")).has_value());
  auto got = db->Get(B("k"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(common::AsText(*got)), "v");
  auto batch = db->NewBatch();
  ASSERT_TRUE(batch->Put(B("k2"), B("v2")).has_value());
  ASSERT_TRUE(batch->Write().has_value());
  // Prefix "k" matches both "k" and the batch's "k2", so the count of 2 holds only if the batch
  // write reached the store.
  auto it = db->NewIterator(B("k"), {});
  int n = 0;
  while (it->Next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(db->Stat("x").error().Message(), "unknown property");

  ASSERT_TRUE(db->Close().has_value());
  auto closed = db->Get(B("k"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(memorydb::ErrMemorydbClosed));
}

TEST(NoFreezeDB, RefusesAncientOperations) {
  auto db = NewMemoryDatabase();
  bool called = false;
  // Every call runs while the array is built, so `called` tells afterwards whether any callback
  // ran.
  const std::pair<const char*, Result<void>> refused[] = {
      {"Ancient", Status(db->Ancient("headers", 0))},
      {"AncientDatadir", Status(db->AncientDatadir())},
      {"AncientRange", Status(db->AncientRange("headers", 0, 1, 0))},
      {"AncientSize", Status(db->AncientSize("headers"))},
      {"Ancients", Status(db->Ancients())},
      {"HasAncient", Status(db->HasAncient("headers", 0))},
      {"MigrateTable", db->MigrateTable("headers", [&](common::BytesView) -> Result<common::Bytes> {
         called = true;
         return common::Bytes{};
       })},
      {"ModifyAncients", Status(db->ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
         called = true;
         return op.AppendRaw("headers", 0, B("h"));
       }))},
      {"Sync", db->Sync()},
      {"Tail", Status(db->Tail())},
      {"TruncateHead", Status(db->TruncateHead(1))},
      {"TruncateTail", Status(db->TruncateTail(1))},
  };
  for (const auto& [name, r] : refused) ExpectNotSupported(r, name);
  EXPECT_FALSE(called);
}

TEST(NoFreezeDB, ReadAncientsRunsTheFunctionOnce) {
  auto db = NewMemoryDatabase();
  int calls = 0;
  auto ok = db->ReadAncients([&](ethdb::AncientReaderOp& op) -> Result<void> {
    ++calls;
    ExpectNotSupported(Status(op.Ancient("headers", 0)), "Ancient inside ReadAncients");
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 1);

  // A distinct kind lets Is tell that the error returned is the callback's own and not one made by
  // ReadAncients.
  static constexpr ErrorKind kStop{"stop"};
  auto failed = db->ReadAncients([&](ethdb::AncientReaderOp&) -> Result<void> {
    ++calls;
    return Unexpected(kStop);
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kStop));
  EXPECT_EQ(calls, 2);
}

TEST(NoFreezeDB, WrapsAnyStore) {
  std::shared_ptr<memorydb::Database> store = memorydb::New();
  auto db = NewDatabase(store);
  ASSERT_TRUE(db->Put(B("k"), B("v")).has_value());
  // The write through the wrapper shows up in the shared store.
  EXPECT_EQ(store->Len(), 1u);
  ASSERT_TRUE(db->Close().has_value());
  // Closing the wrapper leaves the shared store with no keys.
  EXPECT_EQ(store->Len(), 0u);
}

}  // namespace
}  // namespace quenbar::rawdb
