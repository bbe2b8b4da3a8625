// Reading public-network genesis files: which files are refused, with which
// message, and what the accepted specification carries.
#include "params/genesis_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "params/quenbar.h"
#include "params/types/genesisT/genesis.h"
#include "params/types/selvane/selvane.h"

namespace quenbar::params {
namespace {

// The compact genesis document of a release configuration.
std::string Document(uint64_t chainID) {
  // Config is the release configuration of chainID, so the document carries the release's own
  // Tamber section and fork fields, and the cases below edit that text rather than building
  // documents by hand.
  genesisT::Genesis g;
  g.Config = QuenbarChainConfig(chainID);
  g.GasLimit = 30000000;
  g.Difficulty = big::Int(1);
  g.Timestamp = 1234;
  // An engaged but empty allocation is written as an empty object, the "alloc":{} text that
  // several cases below replace.
  g.Alloc.emplace();
  // Marshal writes the compact form with no spaces, so patterns such as "chainId":66371 and
  // "gasLimit":"0x1c9c380" (30000000 in hex) match it literally.
  return json::Marshal(g);
}

// `doc` with its one occurrence of `from` replaced by `to`.
std::string Replace(std::string doc, const std::string& from, const std::string& to) {
  // A missing or repeated pattern fails the test, but the function still returns; when the pattern
  // is absent the document comes back unchanged.
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(doc.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

const selvane::SelvaneChainConfig& Selvane(const genesisT::Genesis& g) {
  // The reference form of dynamic_cast throws std::bad_cast when the configuration read back is
  // not a SelvaneChainConfig, which fails the calling test.
  return dynamic_cast<const selvane::SelvaneChainConfig&>(*g.Config);
}

// The refusal messages and Replace patterns below write 66371, the chain ID that the testnet
// document's "chainId" member carries.
constexpr uint64_t kTestnet = QuenbarTestnetChainID;

TEST(QuenbarGenesisFromJSON, AcceptsTheReleaseAndKeepsTheHeader) {
  // Each release chain is read with its own ID, and the header values set in Document must come
  // back unchanged.
  for (uint64_t id : {QuenbarMainnetChainID, QuenbarTestnetChainID}) {
    auto g = QuenbarGenesisFromJSON(id, Document(id));
    ASSERT_TRUE(g) << id << ": " << g.error().Message();
    EXPECT_EQ(g->Timestamp, 1234u);
    EXPECT_EQ(g->GasLimit, 30000000u);
    EXPECT_EQ(*g->Config->GetChainID(), big::Int(id));
  }
}

TEST(QuenbarGenesisFromJSON, ReleaseConfigurationReplacesTheFiles) {
  // Heights and forks outside what the commitment covers may differ; the
  // result carries the release's.
  std::string doc = Replace(Document(kTestnet), "\"plainProofBlock\":210", "\"plainProofBlock\":7");
  // The file drops eip1559FBlock and moves eip4895FTime to 99, yet the result still reports 0 for
  // both, because it carries the release's fork fields rather than the file's.
  doc = Replace(doc, "\"eip1559FBlock\":0,", "");
  doc = Replace(doc, "\"eip4895FTime\":0,", "\"eip4895FTime\":99,");
  auto g = QuenbarGenesisFromJSON(kTestnet, doc);
  ASSERT_TRUE(g) << g.error().Message();
  const auto& conf = Selvane(*g);
  // 210 is the testnet record's PlainProofBlock, so the 7 written into the file is not what comes
  // back.
  EXPECT_EQ(conf.Tamber->PlainProofBlock, std::optional<uint64_t>(210));
  EXPECT_EQ(conf.EIP1559FBlock, std::optional<big::Int>(0));
  EXPECT_EQ(conf.EIP4895FTime, std::optional<uint64_t>(0));
}

TEST(QuenbarGenesisFromJSON, Refusals) {
  const std::string testnet = Document(kTestnet);
  // Every message names chain 66371, the ID the reader was asked for, even where the document
  // names another chain or none.
  const std::string notFor = "genesis file is not for Quenbar chain 66371";
  const std::string noTamber = "genesis config for chain 66371 does not select the Tamber engine";
  const std::string another = "genesis config for chain 66371 names another consensus engine besides Tamber";
  struct Case {
    const char* name;
    std::string doc;
    std::string message;
  };
  // The "no Tamber section" case cuts from ,"tamber": to ,"requireBlockHashes", which relies on
  // tamber being the configuration's last member before requireBlockHashes. The null case keeps
  // the 9 bytes of "tamber": (a quote, six letters, a quote and a colon) and writes null after
  // them.
  const Case cases[] = {
      {"a mainnet file", Document(QuenbarMainnetChainID), notFor},
      {"a negative chain ID", Replace(testnet, "\"chainId\":66371", "\"chainId\":-66371"), notFor},
      {"a chain ID wider than 64 bits",
       Replace(testnet, "\"chainId\":66371", "\"chainId\":18446744073709618987"), notFor},
      {"no configuration", R"({"config":null,"gasLimit":"0x1","difficulty":"0x1","alloc":{}})", notFor},
      {"a configuration without chain ID", Replace(testnet, "\"chainId\":66371,", ""), notFor},
      {"the named-fork layout",
       R"({"config":{"chainId":66371,"homesteadBlock":0},"gasLimit":"0x1","difficulty":"0x1","alloc":{}})",
       noTamber},
      {"no Tamber section",
       testnet.substr(0, testnet.find(",\"tamber\":")) +
           testnet.substr(testnet.find(",\"requireBlockHashes\"")),
       noTamber},
      {"a null Tamber section",
       testnet.substr(0, testnet.find("\"tamber\":") + 9) + "null" +
           testnet.substr(testnet.find(",\"requireBlockHashes\"")),
       noTamber},
      {"an ethash section too", Replace(testnet, "\"tamber\":", "\"ethash\":{},\"tamber\":"), another},
      {"a clique section too",
       Replace(testnet, "\"tamber\":", "\"clique\":{\"period\":1,\"epoch\":2},\"tamber\":"), another},
      {"a lyra2 section too", Replace(testnet, "\"tamber\":", "\"lyra2\":{},\"tamber\":"), another},
      {"a missing gas limit", Replace(testnet, "\"gasLimit\":\"0x1c9c380\",", ""),
       "Quenbar genesis for chain 66371: missing required field 'gasLimit' for Genesis"},
  };
  // Every case must be refused, and the whole message must equal the expected one.
  for (const Case& c : cases) {
    auto g = QuenbarGenesisFromJSON(kTestnet, c.doc);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Message(), c.message) << c.name;
  }
  // The decoding error stays recognisable behind the chain's prefix.
  auto g = QuenbarGenesisFromJSON(kTestnet, Replace(testnet, "\"gasLimit\":\"0x1c9c380\",", ""));
  // Is looks past the chain's message prefix to the genesis decoder's own error value.
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(genesisT::ErrMissingGasLimit));
}

// Malformed text inside the sections that are read from their own raw text
// ("tamber", the block reward schedule) is refused wherever it stands, and
// placed by its offset in the whole file.
TEST(QuenbarGenesisFromJSON, MalformedSectionsAreRefusedAtTheirOffsetInTheFile) {
  // The text from "maxSupply" onward, cut at its first comma, is the whole member as written,
  // "maxSupply":"1000000000000000000000000000", and the cases use it as an anchor.
  const std::string testnet = Document(kTestnet);
  const std::string supply = testnet.substr(testnet.find("\"maxSupply\":"));
  const std::string supplyMember = supply.substr(0, supply.find(','));
  struct Case {
    const char* name;
    std::string doc;
    std::string fault;  // the text at the reported offset
  };
  // In the first case the malformed array stands before the real member; the syntax error is still
  // reported, at the 2 where "1 2" first breaks the array.
  const Case cases[] = {
      // A later member of the same name replaced the malformed one.
      {"a malformed supply given twice", Replace(testnet, supplyMember, "\"maxSupply\":[1 2 ,, tru]," + supplyMember),
       "2 ,, tru]"},
      {"a bad number in the section", Replace(testnet, "\"targetSpacing\":", "\"targetSpacing\":6x,\"x\":"),
       "6x,"},
      {"a bad escape in a name in the section", Replace(testnet, "\"targetSpacing\":", "\"target\\Spacing\":"),
       "Spacing"},
      {"a malformed block reward schedule",
       Replace(testnet, "\"tamber\":", "\"blockReward\":{\"0x0\": \"0x1\" \"0x5\": 1},\"tamber\":"),
       "\"0x5\": 1}"},
      // A value refused before the fault does not hide it.
      {"a supply refused, then a fault in the allocation",
       Replace(Replace(testnet, supplyMember, "\"maxSupply\":\"x\""), "\"alloc\":{}", "\"alloc\":{,}"), ",}"},
      {"a balance refused, then a colon",
       Replace(testnet, "\"alloc\":{}",
               "\"alloc\":{\"00000000000000000000000000000000000000aa\":{\"balance\":\"a\":\"b\"}}"),
       ":\"b\""},
      {"a storage value refused, then a colon",
       Replace(testnet, "\"alloc\":{}",
               "\"alloc\":{\"00000000000000000000000000000000000000aa\":{\"balance\":\"1\","
               "\"storage\":{\"0x01\":\"zz\":\"b\"}}}"),
       ":\"b\""},
  };
  // The expected offset is the first occurrence of the fault text, so each fault string must
  // appear nowhere earlier in the document. The offset counts bytes from the start of the whole
  // file, not from the start of the section.
  for (const Case& c : cases) {
    auto g = QuenbarGenesisFromJSON(kTestnet, c.doc);
    ASSERT_FALSE(g) << c.name;
    // Each case must come out as a syntax error, whatever value was refused before the fault.
    EXPECT_TRUE(g.error().Is(json::ErrSyntax)) << c.name << ": " << g.error().Message();
    const size_t at = c.doc.find(c.fault);
    const std::string want = "json: malformed JSON at offset " + std::to_string(at) + ": ";
    EXPECT_NE(g.error().Message().find(want), std::string::npos) << c.name << ": " << g.error().Message();
  }
}

// An "ethash" member given as null is treated as absent, so the "another consensus engine" refusal
// is not raised.
TEST(QuenbarGenesisFromJSON, AnotherEngineGivenAsNullIsAbsent) {
  auto g = QuenbarGenesisFromJSON(kTestnet,
                                  Replace(Document(kTestnet), "\"tamber\":", "\"ethash\":null,\"tamber\":"));
  EXPECT_TRUE(g) << g.error().Message();
}

TEST(QuenbarGenesisFromJSON, ParameterDifferences) {
  const std::string testnet = Document(kTestnet);
  // This is the release's record; each case derives its "have" record from it by the one change
  // its document makes.
  const ctypes::TamberConfig want = QuenbarTamberConfig(kTestnet);
  struct Case {
    const char* name;
    std::string doc;
    // A captureless lambda converts to this function pointer; it applies the document's change to
    // a copy of want.
    void (*have)(ctypes::TamberConfig&);
    // When set, the message is expected to show only the first 128 bytes of this string, followed
    // by its length.
    std::string cut = "";  // a string of "have" that the message shows only the start of
  };
  // Values of any length: the "have" line shows a bounded prefix of each.
  const std::string longSupply(400, '9'), longName(400, 'n');
  const std::string supply = "\"maxSupply\":\"1000000000000000000000000000\"";
  // The text runs from the comma before the entry with id 146 up to the ] that closes the registry
  // array, so removing it drops the last of the 147 entries and leaves the array well formed.
  const std::string lastEntry =
      testnet.substr(testnet.rfind(",{\"id\":146"),
                     testnet.find("],\"modelRegistryBlock\"") - testnet.rfind(",{\"id\":146"));
  const Case cases[] = {
      {"no supply", Replace(testnet, supply, "\"maxSupply\":null"),
       [](ctypes::TamberConfig& t) { t.MaxSupply.reset(); }},
      {"registry from block 2", Replace(testnet, "\"modelRegistryBlock\":1", "\"modelRegistryBlock\":2"),
       [](ctypes::TamberConfig& t) { t.ModelRegistryBlock = 2; }},
      {"registry without its last entry", Replace(testnet, lastEntry, ""),
       [](ctypes::TamberConfig& t) { t.ModelRegistry.pop_back(); }},
      {"an entry under another name", Replace(testnet, "\"llama-3.1-8b/L0.qkv\"", "\"other\""),
       [](ctypes::TamberConfig& t) { t.ModelRegistry[0].Name = "other"; }},
      {"another target spacing", Replace(testnet, "\"targetSpacing\":60", "\"targetSpacing\":61"),
       [](ctypes::TamberConfig& t) { t.TargetSpacing = 61; }},
      {"a supply of 400 digits", Replace(testnet, supply, "\"maxSupply\":" + longSupply),
       [](ctypes::TamberConfig& t) { t.MaxSupply = *big::ParseDecimal(std::string(400, '9')); },
       "\"" + longSupply + "\""},
      {"a name of 400 bytes", Replace(testnet, "\"llama-3.1-8b/L0.qkv\"", "\"" + longName + "\""),
       [](ctypes::TamberConfig& t) { t.ModelRegistry[0].Name = std::string(400, 'n'); }, "\"" + longName + "\""},
  };
  // For the 400-digit supply the cut string is the quoted value, 402 bytes, so the expected line
  // keeps its first 128 bytes and appends "... (402 bytes)"; the 400-byte name is handled the same
  // way.
  for (const Case& c : cases) {
    ctypes::TamberConfig have = want;
    c.have(have);
    std::string shown = have.MarshalJSON();
    if (!c.cut.empty()) shown = Replace(shown, c.cut, c.cut.substr(0, 128) + "... (402 bytes)");
    auto g = QuenbarGenesisFromJSON(kTestnet, c.doc);
    ASSERT_FALSE(g) << c.name;
    // The message shows the file's record as have and the release's as want, each as MarshalJSON
    // writes it, on separate lines.
    EXPECT_EQ(g.error().Message(),
              "Tamber parameters in the genesis file for chain 66371 differ from this release's\nhave: " + shown +
                  "\nwant: " + want.MarshalJSON())
        << c.name;
  }
  // The supply as a bare number is the same supply.
  auto g = QuenbarGenesisFromJSON(kTestnet,
                                  Replace(testnet, supply, "\"maxSupply\":1000000000000000000000000000"));
  // A bare JSON number with the same digits as the quoted supply is accepted.
  EXPECT_TRUE(g) << g.error().Message();
}

TEST(QuenbarTamberGenesisParamsEqual, SupplyAndRegistryRules) {
  // b starts as a copy of a, the devnet record, which has no registry activation height.
  ctypes::TamberConfig a = QuenbarTamberConfig(QuenbarDevnetChainID), b = a;
  EXPECT_TRUE(QuenbarTamberGenesisParamsEqual(a, b));
  // An absent supply counts as 0.
  a.MaxSupply.reset();
  b.MaxSupply = big::Int(0);
  EXPECT_TRUE(QuenbarTamberGenesisParamsEqual(a, b));
  // A non-zero supply on one side against an absent one on the other is a difference.
  b.MaxSupply = big::Int(1);
  EXPECT_FALSE(QuenbarTamberGenesisParamsEqual(a, b));
  // With b's supply reset, both supplies are absent again, so the checks that follow turn only on
  // the registry.
  b.MaxSupply.reset();
  // Without an activation height the registries are not compared.
  a.ModelRegistry = QuenbarDevnetModelRegistry();
  EXPECT_TRUE(QuenbarTamberGenesisParamsEqual(a, b));
  // Once one side has an activation height and the other has none, the heights themselves differ.
  a.ModelRegistryBlock = 1;
  EXPECT_FALSE(QuenbarTamberGenesisParamsEqual(a, b));
  b.ModelRegistryBlock = 1;
  // With equal heights the registries are compared: a holds the two-entry devnet registry, while b
  // still has the record's own.
  EXPECT_FALSE(QuenbarTamberGenesisParamsEqual(a, b));
  b.ModelRegistry = QuenbarDevnetModelRegistry();
  EXPECT_TRUE(QuenbarTamberGenesisParamsEqual(a, b));
  // The three later rule-set heights are not compared.
  a.PlainProofBlock = 5;
  a.DifficultyV2Block = 6;
  a.EconomicsV2Block = 7;
  EXPECT_TRUE(QuenbarTamberGenesisParamsEqual(a, b));
}

TEST(QuenbarEngineMatches, ChainIDFirst) {
  // A default SelvaneChainConfig has no chain ID. Although its Tamber section is the release's,
  // the refusal names the missing chain ID, so that check comes before the engine checks.
  selvane::SelvaneChainConfig conf;
  conf.Tamber = QuenbarTamberConfig(kTestnet);
  auto r = quenbarEngineMatches(conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "genesis config has no chain ID");
}

}  // namespace
}  // namespace quenbar::params
