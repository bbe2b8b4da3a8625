// Run with the argument "metrics", which switches collection on for the
// whole process (see tests/core/rawdb/CMakeLists.txt).
#include <gtest/gtest.h>

#include "core/rawdb/accessors.h"
#include "ethdb/memorydb/memorydb.h"
#include "metrics/metrics.h"

namespace quenbar::rawdb {
namespace {

// Reads the running count of a counter in the default registry, or -1 when the name is
// unregistered or is not a counter, so a missing metric fails the equality checks below instead of
// crashing.
int64_t Count(std::string_view name) {
  auto m = metrics::DefaultRegistry().Get(name);
  auto c = std::dynamic_pointer_cast<metrics::Counter>(m);
  return c ? c->Snapshot().Count() : -1;
}

TEST(PreimageCounters, CountEveryWrittenPreimage) {
  ASSERT_TRUE(metrics::Enabled());
  auto db = memorydb::New();
  const common::Hash a = common::HexToHash("0x0a"), b = common::HexToHash("0x0b"), c = common::HexToHash("0x0c");
  // Three distinct preimages, each written once, so both counters reach 3.
  WritePreimages(*db, {{a, {1}}, {b, {2}}, {c, {3}}});
  EXPECT_EQ(Count("db/preimage/total"), 3);
  EXPECT_EQ(Count("db/preimage/hits"), 3);
  // An empty batch writes nothing and leaves the total at 3.
  WritePreimages(*db, {});
  EXPECT_EQ(Count("db/preimage/total"), 3);
  EXPECT_EQ(db->Len(), 3u);
  // Each stored key is the 11-byte "secure-key-" prefix followed by a 32-byte hash: 11 + 32 = 43.
  auto it = db->NewIterator(common::AsBytes("secure-key-"), {});
  while (it->Next()) EXPECT_EQ(it->Key()->size(), 43u);
}

}  // namespace
}  // namespace quenbar::rawdb
