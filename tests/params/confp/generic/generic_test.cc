#include "params/confp/generic/generic.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>

#include "json/errors.h"
#include "json/value.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"

namespace quenbar::generic {
namespace {

enum class Want { kSelvane, kTorvane, kInvalid, kJsonError };

TEST(Detection, Cases) {
  struct Case {
    const char* name;
    const char* doc;
    Want want;
  };
  const Case cases[] = {
      {"Quenbar genesis document",
       R"({"config": {"networkId": 6637, "chainId": 6637, "eip155Block": 0, "tamber": {}}, "difficulty": "0x1",
           "alloc": {}})",
       Want::kSelvane},
      {"named forks under config",
       R"({"config": {"chainId": 1, "homesteadBlock": 0, "eip158Block": 0, "byzantiumBlock": 0}})",
       Want::kTorvane},
      {"protocol versions without Torvane-only members",
       R"({"config": {"chainId": 1, "supportedProtocolVersions": [68]}})", Want::kSelvane},
      {"both excluded", R"({"config": {"networkId": 1, "eip158Block": 0}})", Want::kInvalid},
      {"null member counts", R"({"config": {"tamber": null}})", Want::kSelvane},
      {"letter case does not count", R"({"config": {"NetworkId": 1, "networkID": 2}, "difficulty": "0x1"})",
       Want::kTorvane},
      {"case-different exclusion", R"({"config": {"networkId": 1, "EIP1108FBlock": 0}})", Want::kInvalid},
      {"difficulty alone", R"({"difficulty": "0x1", "alloc": {}})", Want::kTorvane},
      {"no listed path", R"({"alloc": {}, "gasLimit": "0x1"})", Want::kInvalid},
      {"engine at the top", R"({"engine": {}, "chainId": 1})", Want::kInvalid},
      {"genesis seal", R"({"genesis": {"seal": {}}, "chainId": 1})", Want::kInvalid},
      {"genesis without seal", R"({"genesis": {"other": 1}, "chainId": 1})", Want::kTorvane},
      {"bare Selvane", R"({"networkId": 5, "eip150Block": 3})", Want::kSelvane},
      {"bare Torvane", R"({"chainId": 5, "byzantiumBlock": 3})", Want::kTorvane},
      {"path through a non-object", R"({"config": 1, "requireBlockHashes": null})", Want::kSelvane},
      {"config not an object", R"({"config": [{"networkId": 1}], "alloc": {}})", Want::kInvalid},
      {"only the first config counts", R"({"config": {"a": 1}, "config": {"networkId": 1}})", Want::kInvalid},
      {"names inside strings", R"({"x": "\"networkId\": 1", "alloc": {"networkId": 1}})", Want::kInvalid},
      {"empty text", "", Want::kInvalid},
      {"not JSON", "networkId", Want::kInvalid},
      {"array", R"([{"networkId": 1}])", Want::kInvalid},
      {"malformed after a path", R"({"networkId": 1, "x": tru})", Want::kJsonError},
      {"chosen layout refuses a value", R"({"networkId": "1"})", Want::kJsonError},
      {"escaped names", R"({"con\u0066ig": {"network\u0049d": 1}, "difficulty": "0x1"})", Want::kSelvane},
      {"malformed before any path", R"({"x": [1 2], "networkId": 1})", Want::kJsonError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk of a reading answers as the scan does wherever it reads
    // through the document (every well-formed one).
    std::optional<std::optional<Layout>> walked;
    auto walk = [&](json::Value& v) -> Result<void> {
      ASSIGN_OR_RETURN(walked, LayoutOf(v));
      return {};
    };
    const bool wellFormed = json::Parse(c.doc, [](json::Value& v) { return v.Skip(); }).has_value();
    (void)json::Parse(c.doc, walk);
    EXPECT_TRUE(walked || !wellFormed);
    if (walked) {
      auto scanned = DetectLayout(c.doc);
      EXPECT_EQ(*walked, scanned ? std::optional(*scanned) : std::nullopt);
    }
    auto r = UnmarshalChainConfigurator(c.doc);
    switch (c.want) {
      case Want::kSelvane:
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_NE(dynamic_cast<selvane::SelvaneChainConfig*>(r->get()), nullptr);
        break;
      case Want::kTorvane:
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_NE(dynamic_cast<torvane::ChainConfig*>(r->get()), nullptr);
        break;
      case Want::kInvalid:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrInvalidConfiguratorSchema));
        EXPECT_EQ(r.error().Message(), "invalid configurator schema");
        break;
      case Want::kJsonError:
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().Is(ErrInvalidConfiguratorSchema)) << r.error().Message();
        break;
    }
  }
}

TEST(Detection, DecodesTheWinningLayout) {
  auto selvane = UnmarshalChainConfigurator(R"({"networkId": 5, "eip150Block": 3})");
  ASSERT_TRUE(selvane);
  EXPECT_EQ((*selvane)->GetNetworkID(), 5u);
  EXPECT_EQ((*selvane)->GetEIP150Transition(), 3u);

  auto torvane = UnmarshalChainConfigurator(R"({"chainId": 5, "byzantiumBlock": 3})");
  ASSERT_TRUE(torvane);
  EXPECT_EQ((*torvane)->GetEIP658Transition(), 3u);

  // Reading ignores letter case where detection does not.
  auto read = UnmarshalChainConfigurator(R"({"networkId": 1, "EIP2FBlock": 4})");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->GetEIP2Transition(), 4u);

  auto malformed = UnmarshalChainConfigurator(R"({"networkId": 1, "x": tru})");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().Is(json::ErrSyntax));
}

TEST(Detection, PresenceTest) {
  constexpr std::string_view paths[] = {"config.networkId", "alloc"};
  EXPECT_TRUE(AsMapHasAnyKey(R"({"config": {"networkId": null}})", paths));
  EXPECT_TRUE(AsMapHasAnyKey(R"({"alloc": 1})", paths));
  EXPECT_FALSE(AsMapHasAnyKey(R"({"config": {"deep": {"networkId": 1}}})", paths));
  EXPECT_FALSE(AsMapHasAnyKey(R"({"networkId": 1})", paths));
  EXPECT_TRUE(AsMapHasAnyKey(R"({"x": 0, "al\u006coc": 1})", paths));  // escaped name
}

// Values are passed over by their brackets and quotes, looked for many
// bytes at a time: brackets inside strings, escaped quotes and backslashes
// are found wherever they fall in a block, and a string or a value left open
// ends the scan with what was found before it.
TEST(Detection, ValuesArePassedOverWhereverTheirBracketsFall) {
  constexpr std::string_view paths[] = {"networkId"};
  for (size_t pad = 0; pad < 40; ++pad) {
    SCOPED_TRACE(pad);
    const std::string p(pad, 'a');
    const std::string skipped = R"({"s": ")" + p + R"(}]{[\"\\", "n": [1, {"x": "]}"}, ")" + p +
                                R"(\\"], "e": {}, "t": ")" + p + R"(\u0022"})";
    EXPECT_TRUE(AsMapHasAnyKey(R"({"skip": )" + skipped + R"(, "networkId": 1})", paths));
    EXPECT_TRUE(AsMapHasAnyKey(R"({"x": ")" + p + R"(\"", "networkId": 1})", paths));
    EXPECT_TRUE(AsMapHasAnyKey(R"({"networkId": 1, "x": {"y": ")" + p + R"(\"}})", paths));
    EXPECT_FALSE(AsMapHasAnyKey(R"({"x": {"y": ")" + p + R"(\"}, "networkId": 1})", paths));
    EXPECT_FALSE(AsMapHasAnyKey(R"({"x": [{")" + p + R"(": []}, "networkId": 1})", paths));
  }
}

// The processor time this thread has used: unlike the wall clock, it does
// not grow while other work on a loaded machine keeps the thread waiting.
std::chrono::nanoseconds ThreadTime() {
  timespec t{};
  EXPECT_EQ(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t), 0);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(Detection, ManyMemberNamesTakeLinearTime) {
  // 300,000 distinct names in "config", the deciding one last, and a
  // duplicate of the first: a scan that compares each name with every
  // earlier one takes minutes of processor time here, a linear one a
  // fraction of a second.
  constexpr int kMembers = 300000;
  std::string doc = R"({"config": {)";
  doc.reserve(static_cast<size_t>(kMembers) * 16);
  for (int i = 0; i < kMembers; ++i) doc += "\"m" + std::to_string(i) + "\": 0, ";
  doc += R"("m0": 1, "networkId": 1}})";
  const auto start = ThreadTime();
  auto layout = DetectLayout(doc);
  const auto took = ThreadTime() - start;
  ASSERT_TRUE(layout) << layout.error().Message();
  EXPECT_EQ(*layout, Layout::kSelvane);
  EXPECT_LT(took, std::chrono::seconds(10));
  constexpr std::string_view paths[] = {"config.m299999"};
  EXPECT_TRUE(AsMapHasAnyKey(doc, paths));
}

}  // namespace
}  // namespace quenbar::generic
