/*
 * Checks the launch model registry in three ways. The embedded JSON text must match the test-data
 * file byte for byte. The decoded rows must have dense IDs and the expected sizes, names and
 * listed hashes. The decoder must accept keys by JSON rules and stop the process on broken
 * documents. The row test goes through QuenbarLaunchModelRegistry, while the decoder tests call
 * decodeLaunchRegistry directly on hand-written documents.
 */
#include <gtest/gtest.h>

#include "params/quenbar.h"
#include "params/registry_document.h"
#include "testutil/testutil.h"

namespace quenbar::params {
namespace {

// Editing the embedded document without its test-data copy, or the reverse, fails here.
TEST(LaunchRegistry, EmbedsTheDocumentUnchanged) {
  EXPECT_EQ(quenbarLaunchRegistryJSON(),
            testutil::ReadFile(testutil::TestData("params/launch_registry_complete.json")));
}

TEST(LaunchRegistry, RowsFollowTheLaunchPattern) {
  const auto registry = QuenbarLaunchModelRegistry();
  // The ID of each row equals its index, so registry[r.id] below reaches the row with that ID.
  ASSERT_EQ(registry.size(), 147u);
  for (size_t i = 0; i < registry.size(); ++i) ASSERT_EQ(registry[i].ID, i);

  // A spot-check row; a null hash means only N, K and Name are compared for that ID.
  struct Row {
    uint16_t id;
    uint32_t n, k;
    const char* name;
    const char* hash;
  };
  const Row rows[] = {
      {0, 6144, 4096, "llama-3.1-8b/L0.qkv",
       "6d955ca6ca9849872e1da8aeee92b949cb3e89ffa8b9ee8b67f551f2871a821a"},
      {1, 8192, 4096, "llama-3.1-8b/L0-1.o",
       "b90f48af66c71d5732da5d6765d5b5a63931d7932b02397f7dc836442531a8ef"},
      {4, 4096, 14336, "llama-3.1-8b/L0.down",
       "7f843ffbe71a415e1b4b9ed71b655500814909838277c743d2c120e83bb99d19"},
      {8, 4096, 14336, "llama-3.1-8b/L1.down", nullptr},
      {10, 8192, 4096, "llama-3.1-8b/L2-3.o", nullptr},
      {15, 14336, 4096, "llama-3.1-8b/L3.gate", nullptr},
      {143, 4096, 14336, "llama-3.1-8b/L31.down",
       "cafbbcc35160342b60d0ff6fed6775f2f35b9ad728ebae4f915a5bcc234f953e"},
      {144, 7168, 4864, "qwen2.5-0.5b/L0-7.down",
       "7e1647c942c647e5735e113193147f2416b5f07c5304633ed00883f2ba9b2fc4"},
      {146, 7168, 4864, "qwen2.5-0.5b/L16-23.down",
       "88758e4a9a9f1cf57d7ba8083375340886fd2444780888a15e20a0f7e9a791cb"},
  };
  for (const auto& r : rows) {
    const auto& e = registry[r.id];
    EXPECT_EQ(e.N, r.n) << r.id;
    EXPECT_EQ(e.K, r.k) << r.id;
    EXPECT_EQ(e.Name, r.name) << r.id;
    // Rows 8, 10 and 15 carry no expected hash, so their Hash field goes unchecked.
    if (r.hash != nullptr) {
      EXPECT_EQ(e.Hash, common::HexToHash(r.hash)) << r.id;
    }
  }
  // Every call decodes afresh.
  auto again = QuenbarLaunchModelRegistry();
  // Clearing a field in one returned vector must not show up in a later call's result.
  again[0].Name.clear();
  EXPECT_EQ(QuenbarLaunchModelRegistry()[0].Name, "llama-3.1-8b/L0.qkv");
}

TEST(LaunchRegistry, DecoderReadsByTheJSONRules) {
  // Keys in any order and letter case; unknown keys skipped.
  const auto got = decodeLaunchRegistry(R"([{"NAME": "m", "k": 2048, "extra": 1, "N": 128, "Id": 9,
      "hash": ")" + std::string(64, 'F') +
                                        R"("}])");
  ASSERT_EQ(got.size(), 1u);
  // The hash was written as 64 upper-case F digits and compares equal to the lower-case form, so
  // hex letter case is ignored; the fields run ID, N, K, Hash, Name.
  EXPECT_EQ(got[0], (ctypes::TamberModelEntry{9, 128, 2048, common::HexToHash(std::string(64, 'f')), "m"}));
}

// Each document is decoded in a death-test child that must exit with status 2 and print text
// matching the case's regular expression.
TEST(LaunchRegistryDeathTest, BrokenDocumentsStopTheProcess) {
  const std::string good = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string document;
    std::string message;  // a regular expression
  };
  // Type and range errors carry the JSON layer's "json: " text, 65536 being one past the 16-bit ID
  // range; hash errors name the entry's id and quote the text with escapes, an absent hash quoting
  // as empty; "a+g" matches 63 a's then g; the prefixed case matches only the first ten characters
  // after "0x".
  const Case cases[] = {
      {"not JSON", "[{", "params: embedded model registry: json: "},
      {"wrong type", R"([{"id": "5", "hash": ")" + good + R"("}])",
       "params: embedded model registry: json: cannot unmarshal string"},
      {"id out of range", R"([{"id": 65536}])",
       "params: embedded model registry: json: cannot unmarshal number 65536"},
      {"short hash", R"([{"id": 7, "hash": "abcd"}])",
       R"(params: embedded model registry: entry 7 has a bad hash "abcd")"},
      {"prefixed hash", R"([{"id": 3, "hash": "0x)" + good + R"("}])",
       R"(params: embedded model registry: entry 3 has a bad hash "0x)" + good.substr(0, 10)},
      {"missing hash", R"([{"id": 4}])", R"(params: embedded model registry: entry 4 has a bad hash "")"},
      {"not hex digits", R"([{"id": 2, "hash": ")" + std::string(63, 'a') + R"(g"}])",
       R"(params: embedded model registry: entry 2 has a bad hash "a+g")"},
      {"quoted in the message", R"([{"id": 1, "hash": "a\"\\\n"}])",
       R"(params: embedded model registry: entry 1 has a bad hash "a\\"\\\\\\n")"},
      {"the repository's document", testutil::ReadFile(QUENBAR_REPOSITORY_REGISTRY),
       R"(params: embedded model registry: entry 5 has a bad hash "")"},
  };
  for (const auto& c : cases) {
    // The cast discards the decoded vector, since only the exit status and message are checked.
    EXPECT_EXIT((void)decodeLaunchRegistry(c.document), testing::ExitedWithCode(2), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quenbar::params
