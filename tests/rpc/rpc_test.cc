/*
 * Tests RPC ids, the registration of request metrics and a subscription's error queue. EncodeID
 * turns 16 bytes into 0x-prefixed hex without leading zero digits. The id tests check that form
 * and that ids are distinct, also when threads share one generator.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "metrics/metrics.h"
#include "rpc/rpc.h"

namespace quenbar::rpc {
namespace {

TEST(EncodeID, DropsLeadingZeroDigits) {
  struct Case {
    std::array<uint8_t, 16> b;
    const char* want;
  };
  // The all-zero array gives 0x0; a first byte of 0x0f loses its leading zero digit, leaving 31
  // digits.
  const Case cases[] = {
      {{}, "0x0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0x1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "0x100"},
      {{0x0f}, "0xf000000000000000000000000000000"},
      {{0x10}, "0x10000000000000000000000000000000"},
      {{0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xef}, "0xabcd00000000000000000000000000ef"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeID(c.b), c.want);
}

TEST(RandomIDGenerator, DistinctWellFormedIDs) {
  auto gen = RandomIDGenerator();
  // 0x(0|[1-9a-f][0-9a-f]{0,31})
  auto wellFormed = [](std::string_view id) {
    if (!id.starts_with("0x") || id.size() < 3 || id.size() > 34) return false;
    if (id[2] == '0') return id.size() == 3;
    return id.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Alternates the generator and NewID; all 200 ids must differ.
    std::string id = i % 2 == 0 ? gen() : NewID();
    EXPECT_TRUE(wellFormed(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Rpc, RequestMetricsAreRegisteredAtStart) {
  for (const char* name : {"rpc/requests", "rpc/success", "rpc/failure"}) {
    auto m = metrics::DefaultRegistry().Get(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_NE(dynamic_cast<metrics::Gauge*>(m.get()), nullptr) << name;
    // With metrics disabled, the names are still registered, but as NilGauge placeholders.
    if (!metrics::Enabled()) {
      EXPECT_NE(dynamic_cast<metrics::NilGauge*>(m.get()), nullptr) << name;
    }
  }
  auto timer = metrics::DefaultRegistry().Get("rpc/duration/all");
  ASSERT_NE(timer, nullptr);
  EXPECT_NE(dynamic_cast<metrics::Timer*>(timer.get()), nullptr);
}

TEST(Subscription, DeliversErrorsInOrder) {
  Subscription sub{NewID(), "eth"};
  sub.Err()->Push(Error::New("first"));
  sub.Err()->Push(Error::New("second"));
  EXPECT_EQ(sub.Err()->TryPop()->Message(), "first");
  EXPECT_EQ(sub.Err()->TryPop()->Message(), "second");
  EXPECT_FALSE(sub.Err()->TryPop());
  // MarshalJSON gives the id as a JSON string, escaping the quote.
  EXPECT_EQ((Subscription{"0x1f", "eth"}).MarshalJSON(), R"("0x1f")");
  EXPECT_EQ((Subscription{"a\"b", "eth"}).MarshalJSON(), R"("a\"b")");
}

TEST(RandomIDGeneratorThreads, SharedGenerator) {
  auto gen = RandomIDGenerator();
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t) {
    // Each thread writes only its own vector, so gen is the only shared state; 4 × 100 ids must
    // all differ.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) ids[t].push_back(gen());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 400u);
}

}  // namespace
}  // namespace quenbar::rpc
