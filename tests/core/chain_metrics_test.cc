// Run with the argument "metrics", which switches collection on for the
// whole process (see tests/core/CMakeLists.txt).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/genesis.h"
#include "metrics/metrics.h"

namespace quenbar::core {
namespace {

// Is true only if the default registry holds a metric under name whose type is Kind. A missing
// name and a metric of another kind both give false, because dynamic_pointer_cast yields null for
// either.
template <class Kind>
bool Registered(const std::string& name) {
  return std::dynamic_pointer_cast<Kind>(metrics::DefaultRegistry().Get(name)) != nullptr;
}

// Needs collection switched on for the process; without it the first assertion stops the test.
TEST(ChainMetrics, RegisteredAtStartUp) {
  ASSERT_TRUE(metrics::Enabled());
  // A genesis computation updates none of them.
  ASSERT_TRUE(gaHash({}, false));
  // These head gauges must exist and still read 0 after the genesis hash above.
  for (const char* name : {"chain/head/block", "chain/head/header", "chain/head/receipt",
                           "chain/head/finalized", "chain/head/safe"}) {
    EXPECT_TRUE(Registered<metrics::Gauge>(name)) << name;
    EXPECT_EQ(
        std::dynamic_pointer_cast<metrics::Gauge>(metrics::DefaultRegistry().Get(name))->Snapshot().Value(),
        0)
        << name;
  }
  EXPECT_TRUE(Registered<metrics::GaugeInfo>("chain/info"));
  // Each of these names must be registered as a Timer; the same name under another metric kind
  // fails the check.
  for (const char* name :
       {"chain/account/reads", "chain/account/hashes", "chain/account/updates", "chain/account/commits",
        "chain/storage/reads", "chain/storage/hashes", "chain/storage/updates", "chain/storage/commits",
        "chain/snapshot/account/reads", "chain/snapshot/storage/reads", "chain/snapshot/commits",
        "chain/triedb/commits", "chain/inserts", "chain/validation", "chain/execution", "chain/write",
        "chain/prefetch/executes"}) {
    EXPECT_TRUE(Registered<metrics::Timer>(name)) << name;
  }
  // These must be Meters, checked the same way as the timers.
  for (const char* name :
       {"chain/reorg/executes", "chain/reorg/add", "chain/reorg/drop", "chain/prefetch/interrupts"}) {
    EXPECT_TRUE(Registered<metrics::Meter>(name)) << name;
  }
}

}  // namespace
}  // namespace quenbar::core
