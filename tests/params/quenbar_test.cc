/*
 * Pins the three release networks' parameters and the functions that build them.
 * QuenbarTamberConfig is checked against hand-built records derived from one base, and
 * QuenbarChainConfig against its fork activations and against the devnet genesis written as
 * indented JSON, which must also read back unchanged. Several tests change one returned value and
 * check that a second call is unaffected, so each call must build fresh objects. The embedded
 * launch registry is compared with its test-data file and sampled row by row, and its decoder is
 * shown to exit the process with code 2 on a broken document.
 */
#include "params/quenbar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "consensus/tamber/tamber.h"
#include "json/json.h"
#include "params/registry_document.h"
#include "params/types/ctypes/configurator.h"
#include "params/types/genesisT/genesis.h"
#include "testutil/testutil.h"

namespace quenbar::params {
namespace {

// The value is 10^27, more than 64 bits hold, so it is parsed from decimal into a big::Int.
const big::Int kMaxSupply = *big::ParseDecimal("1000000000000000000000000000");  // 10^9 coins of 10^18

// The record every chain starts from.
ctypes::TamberConfig Base() {
  // The chain IDs outside the three networks that are tested below get exactly this record, and
  // each network's expected record is this one with a few fields changed.
  ctypes::TamberConfig c;
  c.TargetSpacing = 60;
  c.ASERTHalfLife = 600;
  c.GenesisBits = 0x1b00ffff;
  c.PowLimitBits = 0x1e010000;
  c.MaxSupply = kMaxSupply;
  c.EmissionDivisor = 3035000;
  c.SubsidyRampBlocks = 43200;
  c.ReserveAddress = common::HexToAddress("0x00000000000000000000000000000000514e4252");
  c.ReservePayoutBlocks = 43200;
  c.MaxReorgDepth = 100;
  c.MaxCommonDim = 16384;
  c.DevFundAddress = common::HexToAddress("0x0000000000000000000000000000000000514d56");
  c.DevFundBasisPoints = 200;
  c.DevFundBlocks = 2103840;
  return c;
}

TEST(QuenbarTamberConfig, TheThreeNetworks) {
  // Mainnet keeps every base value and adds only the launch registry from block 1 and the three
  // rule-set heights at 0.
  ctypes::TamberConfig mainnet = Base();
  mainnet.ModelRegistry = QuenbarLaunchModelRegistry();
  mainnet.ModelRegistryBlock = 1;
  mainnet.PlainProofBlock = 0;
  mainnet.DifficultyV2Block = 0;
  mainnet.EconomicsV2Block = 0;

  // Testnet changes the genesis bits and the subsidy ramp, and starts the later rule sets at
  // blocks 210 and 2000.
  ctypes::TamberConfig testnet = Base();
  testnet.GenesisBits = 0x1a140af0;
  testnet.SubsidyRampBlocks = 0;
  testnet.ModelRegistry = QuenbarLaunchModelRegistry();
  testnet.ModelRegistryBlock = 1;
  testnet.PlainProofBlock = 210;
  testnet.DifficultyV2Block = 2000;
  testnet.EconomicsV2Block = 2000;

  // Devnet's genesis bits equal its PowLimitBits; it turns off the ramp, the reserve payout and
  // the reorg depth, uses another dev fund address, and sets no registry and no rule-set heights.
  ctypes::TamberConfig devnet = Base();
  devnet.GenesisBits = 0x1e010000;
  devnet.SubsidyRampBlocks = 0;
  devnet.ReservePayoutBlocks = 0;
  devnet.MaxReorgDepth = 0;
  devnet.DevFundAddress = common::HexToAddress("0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC");

  struct Case {
    uint64_t chainID;
    const ctypes::TamberConfig& want;
    const char* work;
  };
  const Case cases[] = {
      {6637, mainnet, "281479271743489"},
      {66371, testnet, "3595199527125316"},
      {66372, devnet, "16777215"},
  };
  // Each network's record must equal the hand-built one field by field, pass its own Check, and
  // give the listed genesis work. For devnet that work, 16777215, is the 0xffffff difficulty its
  // written genesis carries below.
  for (const auto& c : cases) {
    const ctypes::TamberConfig got = QuenbarTamberConfig(c.chainID);
    EXPECT_EQ(got, c.want) << c.chainID;
    auto check = got.Check();
    EXPECT_TRUE(check) << c.chainID << ": " << (check ? "" : check.error().Message());
    EXPECT_EQ(tamber::CalcWork(got.GenesisBits), *big::ParseDecimal(c.work)) << c.chainID;
  }
  // That is 147 entries, IDs 0 through 146, as the launch registry test also requires.
  EXPECT_EQ(mainnet.ModelRegistry.size(), 147u);
}

TEST(QuenbarTamberConfig, OtherChainsGetTheBaseRecord) {
  // 6638 is one past the mainnet ID 6637, and UINT64_MAX is the largest ID; none of these is a
  // release network.
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{6638}, UINT64_MAX}) {
    EXPECT_EQ(QuenbarTamberConfig(id), Base()) << id;
  }
}

TEST(QuenbarTamberConfig, CallsShareNothing) {
  ctypes::TamberConfig a = QuenbarTamberConfig(QuenbarMainnetChainID);
  const ctypes::TamberConfig b = QuenbarTamberConfig(QuenbarMainnetChainID);
  *a.MaxSupply += 1;
  a.ModelRegistry[0].Name = "changed";
  a.ModelRegistry.pop_back();
  a.PlainProofBlock = 5;  // mainnet's equal heights do not move together
  // Setting one height on a leaves the other two at 0.
  EXPECT_EQ(a.DifficultyV2Block, 0u);
  EXPECT_EQ(a.EconomicsV2Block, 0u);
  EXPECT_EQ(*b.MaxSupply, kMaxSupply);
  EXPECT_EQ(b.ModelRegistry.size(), 147u);
  EXPECT_EQ(b.ModelRegistry[0].Name, "llama-3.1-8b/L0.qkv");
  EXPECT_EQ(b.PlainProofBlock, 0u);
  // A third call still equals b, so nothing done to a reached any state the function reads.
  EXPECT_EQ(QuenbarTamberConfig(QuenbarMainnetChainID), b);
}

TEST(QuenbarDevnetModelRegistry, TwoSyntheticModelsThatPassTheRegistryCheck) {
  const auto registry = QuenbarDevnetModelRegistry();
  ASSERT_EQ(registry.size(), 2u);
  // Entries list ID, N, K, hash and name in that order, as the decoder test below also shows.
  EXPECT_EQ(registry[0],
            (ctypes::TamberModelEntry{
                1, 128, 2048,
                common::HexToHash("0xc009de16bfd1f186a9cbaec7737ffc6a94b3e5eadbff5e9004bb5cfe31cdc679"),
                "devnet-synthetic-1"}));
  EXPECT_EQ(registry[1],
            (ctypes::TamberModelEntry{
                2, 256, 2048,
                common::HexToHash("0xfab9d3413445642b9c499a8eb75cc920663a164f649850d5243cb4bc8cc31808"),
                "devnet-synthetic-2"}));
  // The registry is attached with an activation height of 1, so Check validates it together with
  // the devnet record.
  ctypes::TamberConfig devnet = QuenbarTamberConfig(QuenbarDevnetChainID);
  devnet.ModelRegistry = registry;
  devnet.ModelRegistryBlock = 1;
  EXPECT_TRUE(devnet.Check());
}

TEST(QuenbarChainConfig, EveryKnownForkFromZeroAndNothingElse) {
  // The activation getters of the interface that a Quenbar configuration
  // answers; EIP-161's two getters read the one field.
  const std::set<std::string_view> expected = {
      "GetEIP1014Transition",     "GetEIP1052Transition",     "GetEIP1108Transition",
      "GetEIP1153TransitionTime", "GetEIP1344Transition",     "GetEIP140Transition",
      "GetEIP145Transition",      "GetEIP150Transition",      "GetEIP152Transition",
      "GetEIP155Transition",      "GetEIP1559Transition",     "GetEIP160Transition",
      "GetEIP161abcTransition",   "GetEIP161dTransition",     "GetEIP170Transition",
      "GetEIP1884Transition",     "GetEIP198Transition",      "GetEIP2028Transition",
      "GetEIP211Transition",      "GetEIP212Transition",      "GetEIP213Transition",
      "GetEIP214Transition",      "GetEIP2200Transition",     "GetEIP2565Transition",
      "GetEIP2718Transition",     "GetEIP2929Transition",     "GetEIP2930Transition",
      "GetEIP2Transition",        "GetEIP3198Transition",     "GetEIP3529Transition",
      "GetEIP3541Transition",     "GetEIP3651TransitionTime", "GetEIP3855TransitionTime",
      "GetEIP3860TransitionTime", "GetEIP4895TransitionTime", "GetEIP5656TransitionTime",
      "GetEIP6049TransitionTime", "GetEIP658Transition",      "GetEIP6780TransitionTime",
      "GetEIP7Transition",
  };
  // Chain 1 is included to show that an ID outside the networks gets the same fork layout, with
  // its own chain and network ID.
  for (uint64_t id : {QuenbarMainnetChainID, QuenbarTestnetChainID, QuenbarDevnetChainID, uint64_t{1}}) {
    const auto c = QuenbarChainConfig(id);
    // Network and chain ID both equal the requested ID, the Tamber section equals the record,
    // Tamber is the engine, dev mode is off and requireBlockHashes stays unset.
    EXPECT_EQ(c->GetNetworkID(), id);
    ASSERT_NE(c->GetChainID(), nullptr);
    EXPECT_EQ(*c->GetChainID(), big::Int(id));
    ASSERT_NE(c->GetTamberConfig(), nullptr);
    EXPECT_EQ(*c->GetTamberConfig(), QuenbarTamberConfig(id)) << id;
    EXPECT_TRUE(c->GetTamberConfig()->Check()) << id;
    EXPECT_EQ(c->GetConsensusEngineType(), ctypes::ConsensusEngineT_Tamber);
    EXPECT_FALSE(c->GetIsDevMode());
    EXPECT_FALSE(c->RequireBlockHashes.has_value());

    std::set<std::string_view> active;
    // Each activation getter is called through its member pointer. Any getter that answers must
    // answer 0, and the set of answering names must equal expected exactly, so a fork added to or
    // dropped from the configuration fails here.
    for (const ctypes::NamedActivation& a : ctypes::ActivationGetters()) {
      if (auto v = (c.get()->*a.getter)()) {
        EXPECT_EQ(*v, 0u) << a.name;
        active.insert(a.name);
      }
    }
    EXPECT_EQ(active, expected) << id;
  }
}

TEST(QuenbarChainConfig, CallsShareNothing) {
  auto a = QuenbarChainConfig(QuenbarDevnetChainID);
  const auto b = QuenbarChainConfig(QuenbarDevnetChainID);
  // a and b are compared as pointers: the two calls must return distinct objects.
  ASSERT_NE(a, b);
  // Changing a's EIP155Block and its Tamber registry height must not show in b, whose registry
  // height stays absent because the devnet record has none.
  a->EIP155Block = big::Int(9);
  a->Tamber->ModelRegistryBlock = 4;
  EXPECT_EQ(a->EIP150Block, big::Int(0));  // the shared zero is a value, not a link
  EXPECT_EQ(b->GetEIP155Transition(), 0u);
  EXPECT_EQ(b->Tamber->ModelRegistryBlock, std::nullopt);
}

// The specification the command writes for the devnet: members, number forms
// and the configuration's member order are what genesis files carry, so any
// change here changes every written file.
TEST(QuenbarChainConfig, DevnetSpecificationIsWrittenInItsOrder) {
  genesisT::Genesis g;
  const auto config = QuenbarChainConfig(QuenbarDevnetChainID);
  g.Config = config;
  // The header values appear in hex in the written file: 30000000 as 0x1c9c380, a base fee of
  // 1000000000 as 0x3b9aca00, and the work of the devnet genesis bits as 0xffffff.
  g.GasLimit = 30000000;
  g.BaseFee = big::Int(1000000000);
  g.Difficulty = tamber::CalcWork(config->Tamber->GenesisBits);
  // The mix hash is derived from the Tamber record and the chain ID, so the expected text splices
  // in its computed hex rather than a literal.
  g.Mixhash = tamber::ConfigCommitment(*config->Tamber, config->ChainID);
  // An engaged empty allocation is written as {} rather than null.
  g.Alloc.emplace();
  const std::string expected = R"({
  "config": {
    "networkId": 66372,
    "chainId": 66372,
    "eip2FBlock": 0,
    "eip7FBlock": 0,
    "eip150Block": 0,
    "eip155Block": 0,
    "eip160Block": 0,
    "eip161FBlock": 0,
    "eip170FBlock": 0,
    "eip140FBlock": 0,
    "eip198FBlock": 0,
    "eip211FBlock": 0,
    "eip212FBlock": 0,
    "eip213FBlock": 0,
    "eip214FBlock": 0,
    "eip658FBlock": 0,
    "eip145FBlock": 0,
    "eip1014FBlock": 0,
    "eip1052FBlock": 0,
    "eip152FBlock": 0,
    "eip1108FBlock": 0,
    "eip1344FBlock": 0,
    "eip1884FBlock": 0,
    "eip2028FBlock": 0,
    "eip2200FBlock": 0,
    "eip2565FBlock": 0,
    "eip2718FBlock": 0,
    "eip2929FBlock": 0,
    "eip3198FBlock": 0,
    "eip2930FBlock": 0,
    "eip1559FBlock": 0,
    "eip3541FBlock": 0,
    "eip3529FBlock": 0,
    "eip3651FTime": 0,
    "eip3855FTime": 0,
    "eip3860FTime": 0,
    "eip4895FTime": 0,
    "eip6049FTime": 0,
    "eip1153FTime": 0,
    "eip5656FTime": 0,
    "eip6780FTime": 0,
    "tamber": {
      "targetSpacing": 60,
      "asertHalfLife": 600,
      "genesisBits": 503382016,
      "powLimitBits": 503382016,
      "maxSupply": "1000000000000000000000000000",
      "emissionDivisor": 3035000,
      "subsidyRampBlocks": 0,
      "reserveAddress": "0x00000000000000000000000000000000514e4252",
      "reservePayoutBlocks": 0,
      "maxReorgDepth": 0,
      "maxCommonDim": 16384,
      "devFundAddress": "0x3c44cdddb6a900fa2b585dd299e03d12fa4293bc",
      "devFundBasisPoints": 200,
      "devFundBlocks": 2103840
    },
    "requireBlockHashes": null
  },
  "nonce": "0x0",
  "timestamp": "0x0",
  "extraData": "0x",
  "gasLimit": "0x1c9c380",
  "difficulty": "0xffffff",
  "mixHash": ")" + g.Mixhash.Hex() + R"(",
  "coinbase": "0x0000000000000000000000000000000000000000",
  "alloc": {},
  "number": "0x0",
  "gasUsed": "0x0",
  "parentHash": "0x0000000000000000000000000000000000000000000000000000000000000000",
  "baseFeePerGas": "0x3b9aca00"
})";
  // The text is compared after two-space indentation. genesisBits and powLimitBits appear as
  // 503382016, the decimal of 0x1e010000, and the dev fund address is written in lower case
  // although the record was built from mixed case.
  EXPECT_EQ(json::Indent(g.MarshalJSON(), "", "  "), expected);

  // Reading the expected text back and writing it again must give the same text, and the
  // configuration must be decoded as a SelvaneChainConfig.
  genesisT::Genesis back;
  ASSERT_TRUE(back.UnmarshalJSON(expected));
  EXPECT_EQ(json::Indent(back.MarshalJSON(), "", "  "), expected);
  EXPECT_NE(dynamic_cast<const selvane::SelvaneChainConfig*>(back.Config.get()), nullptr);
}

TEST(QuenbarAddresses, SpellTheirNames) {
  // The exported constants must equal the literal addresses Base uses, read back in lower-case
  // hex.
  EXPECT_EQ(QuenbarReserveAddress.LowerHex(), "0x00000000000000000000000000000000514e4252");
  EXPECT_EQ(QuenbarDevFundAddress.LowerHex(), "0x0000000000000000000000000000000000514d56");
}

TEST(LaunchRegistry, EmbedsTheDocumentUnchanged) {
  // The embedded registry text must be byte for byte the test-data file.
  EXPECT_EQ(quenbarLaunchRegistryJSON(),
            testutil::ReadFile(testutil::TestData("params/launch_registry_complete.json")));
}

TEST(LaunchRegistry, RowsFollowTheLaunchPattern) {
  const auto registry = QuenbarLaunchModelRegistry();
  ASSERT_EQ(registry.size(), 147u);
  // An entry's ID must equal its position, so the rows below index the registry by ID.
  for (size_t i = 0; i < registry.size(); ++i) ASSERT_EQ(registry[i].ID, i);

  struct Row {
    uint16_t id;
    uint32_t n, k;
    const char* name;
    const char* hash;
  };
  // For rows with a null hash only the shape and the name are checked.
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
    if (r.hash != nullptr) {
      EXPECT_EQ(e.Hash, common::HexToHash(r.hash)) << r.id;
    }
  }
  // Every call decodes afresh.
  auto again = QuenbarLaunchModelRegistry();
  again[0].Name.clear();
  EXPECT_EQ(QuenbarLaunchModelRegistry()[0].Name, "llama-3.1-8b/L0.qkv");
}

TEST(LaunchRegistry, DecoderReadsByTheJSONRules) {
  // Keys in any order and letter case; unknown keys skipped.
  const auto got = decodeLaunchRegistry(R"([{"NAME": "m", "k": 2048, "extra": 1, "N": 128, "Id": 9,
      "hash": ")" + std::string(64, 'F') +
                                        R"("}])");
  // The hash written in capital hex decodes to the same hash as its lower-case spelling.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (ctypes::TamberModelEntry{9, 128, 2048, common::HexToHash(std::string(64, 'f')), "m"}));
}

TEST(LaunchRegistryDeathTest, BrokenDocumentsStopTheProcess) {
  const std::string good = std::string(64, 'a');
  struct Case {
    const char* name;
    std::string document;
    std::string message;  // a regular expression
  };
  // Each message is a regular expression searched for in the dying process's output, so a prefix
  // is enough. 65536 is one past the largest 16-bit ID, a+g matches the 63 a's before the g, and
  // in the quoted case the message shows the hash with its quote, backslash and newline escaped.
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
    // For every broken document the decoder must exit with code 2 rather than return, including
    // the repository's own document, which fails at entry 5 with an empty hash.
    EXPECT_EXIT((void)decodeLaunchRegistry(c.document), testing::ExitedWithCode(2), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quenbar::params
