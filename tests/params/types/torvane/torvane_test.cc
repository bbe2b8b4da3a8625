/*
 * Checks the torvane ChainConfig against its JSON form. Each test reads a config from JSON text
 * through Read, then asks the getters which consensus engine runs and at which block or time each
 * EIP turns on. The setter tests record which requests the layout refuses, with either a no-op or
 * a fatal error kind, and confirm that refused requests leave the config marshaling exactly like a
 * default one. The remaining tests pin down the network and chain ID defaults, fork canonical
 * hashes, supported protocol versions, the exact marshaled JSON, parse error texts and the
 * String() summary.
 */
#include "params/types/torvane/torvane.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace quenbar::torvane {
namespace {

using ctypes::ChainConfigurator;

// Parses a JSON document into a fresh ChainConfig. A parse failure is recorded as a non-fatal test
// failure with its message, and the partly filled config is still returned so the calling test
// keeps running.
ChainConfig Read(std::string_view doc) {
  ChainConfig c;
  auto r = json::Unmarshal(doc, c);
  EXPECT_TRUE(r) << r.error().Message();
  return c;
}

TEST(Torvane, EngineKindAndEthashRules) {
  // With no engine section at all, the getter answers Ethash. The Ethash-only EIP649 and EIP4345
  // transitions then follow the byzantium and arrowGlacier blocks, 5 and 6.
  ChainConfig plain = Read(R"({"byzantiumBlock": 5, "arrowGlacierBlock": 6, "grayGlacierBlock": 7})");
  EXPECT_EQ(plain.GetConsensusEngineType(), ctypes::ConsensusEngineT_Ethash);
  EXPECT_EQ(plain.GetEthashEIP649Transition(), 5u);
  EXPECT_EQ(plain.GetEthashEIP4345Transition(), 6u);
  // A minimum difficulty is handed out here under Ethash, while the same getter returns null once
  // Lyra2 is the engine.
  ASSERT_NE(plain.GetEthashMinimumDifficulty(), nullptr);
  EXPECT_EQ(*plain.GetEthashMinimumDifficulty(), 131072);

  // When both clique and lyra2 sections are present, Clique is the engine reported, and the clique
  // epoch is read from its section.
  ChainConfig clique_lyra2 = Read(R"({"clique": {"period": 1, "epoch": 2}, "lyra2": {}})");
  EXPECT_EQ(clique_lyra2.GetConsensusEngineType(), ctypes::ConsensusEngineT_Clique);
  EXPECT_EQ(clique_lyra2.GetCliqueEpoch(), 2u);

  // With ethash and lyra2 together the engine is Lyra2. The Ethash-only transitions then read as
  // absent even though the same fork blocks are set as in the plain case.
  ChainConfig ethash_lyra2 =
      Read(R"({"ethash": {}, "lyra2": {}, "byzantiumBlock": 5, "arrowGlacierBlock": 6, "grayGlacierBlock": 7,
               "lyra2NonceTransitionBlock": 9})");
  EXPECT_EQ(ethash_lyra2.GetConsensusEngineType(), ctypes::ConsensusEngineT_Lyra2);
  EXPECT_EQ(ethash_lyra2.GetEthashEIP649Transition(), std::nullopt);
  EXPECT_EQ(ethash_lyra2.GetEthashEIP4345Transition(), std::nullopt);
  EXPECT_EQ(ethash_lyra2.GetEthashEIP5133Transition(), 7u);  // any engine
  EXPECT_EQ(ethash_lyra2.GetEthashMinimumDifficulty(), nullptr);
  EXPECT_EQ(ethash_lyra2.GetLyra2NonceTransition(), 9u);

  // EIP779 is reported only while daoForkSupport is true, so a DAO fork block on its own gives no
  // transition.
  ChainConfig dao = Read(R"({"daoForkBlock": 100, "daoForkSupport": false})");
  EXPECT_EQ(dao.GetEthashEIP779Transition(), std::nullopt);
  dao.DAOForkSupport = true;
  EXPECT_EQ(dao.GetEthashEIP779Transition(), 100u);
  // Once an Ethash section exists, clearing the EIP779 transition succeeds, and it does so by
  // switching DAOForkSupport back to false.
  dao.Ethash.emplace();
  ASSERT_TRUE(dao.SetEthashEIP779Transition(std::nullopt));
  EXPECT_FALSE(dao.DAOForkSupport);
}

TEST(Torvane, NamedForksAnswerTheirEips) {
  // Several EIPs share one named fork field. For example, eip158Block answers both EIP161abc and
  // EIP170, and petersburgBlock answers the EIP1283 disable.
  ChainConfig c =
      Read(R"({"homesteadBlock": 1, "eip158Block": 2, "byzantiumBlock": 3, "constantinopleBlock": 4,
      "petersburgBlock": 5, "istanbulBlock": 6, "berlinBlock": 7, "londonBlock": 8, "mergeNetsplitBlock": 9,
      "shanghaiTime": 100, "cancunTime": 200, "verkleTime": 300})");
  EXPECT_EQ(c.GetEIP7Transition(), 1u);
  EXPECT_EQ(c.GetEIP161abcTransition(), 2u);
  EXPECT_EQ(c.GetEIP170Transition(), 2u);
  EXPECT_EQ(c.GetEIP658Transition(), 3u);
  EXPECT_EQ(c.GetEIP1283Transition(), 4u);
  EXPECT_EQ(c.GetEIP1283DisableTransition(), 5u);
  EXPECT_EQ(c.GetEIP2200Transition(), 6u);
  EXPECT_EQ(c.GetEIP2930Transition(), 7u);
  EXPECT_EQ(c.GetEIP1559Transition(), 8u);
  EXPECT_EQ(c.GetMergeVirtualTransition(), 9u);
  EXPECT_EQ(c.GetEIP4895TransitionTime(), 100u);
  // Shanghai is stored as a time, so the block-numbered EIP4895 getter reports absent while the
  // time getter gives 100.
  EXPECT_EQ(c.GetEIP4895Transition(), std::nullopt);
  EXPECT_EQ(c.GetEIP4788TransitionTime(), 200u);
  EXPECT_EQ(c.GetVerkleTransitionTime(), 300u);
  // Setting EIP2930 to 70 also moves EIP2565, which read berlin's 7 before the call.
  ASSERT_TRUE(c.SetEIP2930Transition(70));
  EXPECT_EQ(c.GetEIP2565Transition(), 70u);  // one Berlin field
}

// Every setter in the table runs once, in order, while the array is built, and all of them act on
// the same default config c. The loop afterwards only inspects the stored results.
TEST(Torvane, SettersTheLayoutCannotHold) {
  ChainConfig c;
  struct Case {
    const char* name;
    Result<void> result;
    const ErrorKind* error;  // nullptr: success
  };
  // Absent EIP2537 and start nonce 0 succeed, while a present EIP2537 or a nonce of 1 fails
  // fatally, so only requests that differ from the default are refused.
  const Case cases[] = {
      {"EIP4895 block, absent", c.SetEIP4895Transition(std::nullopt), &ctypes::ErrUnsupportedConfigNoop},
      {"EIP4399 block", c.SetEIP4399Transition(1), &ctypes::ErrUnsupportedConfigNoop},
      {"schedule", c.SetEthashBlockRewardSchedule(ctypes::Uint64Uint256MapEncodesHex{}),
       &ctypes::ErrUnsupportedConfigNoop},
      {"EIP2537 absent", c.SetEIP2537Transition(std::nullopt), nullptr},
      {"EIP2537 present", c.SetEIP2537Transition(1), &ctypes::ErrUnsupportedConfigFatal},
      {"ECIP1017 era rounds present", c.SetEthashECIP1017EraRounds(5), &ctypes::ErrUnsupportedConfigFatal},
      {"ECIP1099 without Ethash section", c.SetEthashECIP1099Transition(std::nullopt),
       &ctypes::ErrUnsupportedConfigFatal},
      {"EIP649 without Ethash section", c.SetEthashEIP649Transition(1), &ctypes::ErrUnsupportedConfigFatal},
      {"start nonce 0", c.SetAccountStartNonce(0), nullptr},
      {"start nonce 1", c.SetAccountStartNonce(1), &ctypes::ErrUnsupportedConfigFatal},
      {"engine Tamber", c.MustSetConsensusEngineType(ctypes::ConsensusEngineT_Tamber),
       &ctypes::ErrUnsupportedConfigFatal},
      {"fork hash elsewhere", c.SetForkCanonHash(5, common::HexToHash("0x01")),
       &ctypes::ErrUnsupportedConfigNoop},
      {"network ID absent", c.SetNetworkID(std::nullopt), &ctypes::ErrUnsupportedConfigFatal},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.error == nullptr) {
      EXPECT_TRUE(k.result);
    } else {
      ASSERT_FALSE(k.result);
      // A failed result must carry exactly the listed error kind, so a Noop and a Fatal refusal
      // cannot be swapped unnoticed.
      EXPECT_TRUE(k.result.error().Is(*k.error));
    }
  }
  EXPECT_EQ(json::Marshal(c), json::Marshal(ChainConfig{}));  // refusals changed nothing

  // Unlike the Tamber request above, switching a lyra2 config to Ethash is accepted, and the
  // getter then reports Ethash.
  ChainConfig lyra2 = Read(R"({"lyra2": {}})");
  ASSERT_TRUE(lyra2.MustSetConsensusEngineType(ctypes::ConsensusEngineT_Ethash));
  EXPECT_EQ(lyra2.GetConsensusEngineType(), ctypes::ConsensusEngineT_Ethash);
}

TEST(Torvane, Identity) {
  // A default config reports network ID 1. A chainId in the document becomes the network ID, and
  // SetNetworkID(7) is read back through both the network and the chain ID getters.
  EXPECT_EQ(ChainConfig{}.GetNetworkID(), 1u);
  EXPECT_EQ(Read(R"({"chainId": 5})").GetNetworkID(), 5u);
  ChainConfig c;
  ASSERT_TRUE(c.SetNetworkID(7));
  EXPECT_EQ(c.GetNetworkID(), 7u);
  EXPECT_EQ(*c.GetChainID(), 7);

  ChainConfig fork = Read(
      R"({"eip150Block": 10, "eip150Hash": "0x01000000000000000000000000000000000000000000000000000000000000ff"})");
  // The canonical hash is returned only for the eip150 block, 10; block 11 gives the zero hash.
  EXPECT_EQ(fork.GetForkCanonHash(10), fork.EIP150Hash);
  EXPECT_EQ(fork.GetForkCanonHash(11), common::Hash{});
  EXPECT_EQ(fork.GetForkCanonHashes(), (std::map<uint64_t, common::Hash>{{10, fork.EIP150Hash}}));
  // With the block but no hash in the document, the whole map is absent rather than holding one
  // zero hash.
  EXPECT_EQ(Read(R"({"eip150Block": 10})").GetForkCanonHashes(), std::nullopt);

  ChainConfig versions;
  // For a default config, the getter and the field both hold the single version 68.
  EXPECT_EQ(versions.GetSupportedProtocolVersions(), std::vector<unsigned>{68});
  EXPECT_EQ(versions.SupportedProtocolVersions, std::vector<unsigned>{68});
}

TEST(Torvane, JsonForm) {
  // Members that are always written come back even from an empty document.
  EXPECT_EQ(
      json::Marshal(Read("{}")),
      R"({"chainId":null,"eip150Hash":"0x0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("trustedCheckpoint":null,"trustedCheckpointOracle":null})");
  // A full document must marshal back to the identical text. Member order, hex case, the large
  // terminalTotalDifficulty number and the nested checkpoint object all have to survive the round
  // trip.
  std::string doc =
      R"({"chainId":1,"homesteadBlock":0,"daoForkBlock":1920000,"daoForkSupport":true,"eip150Block":2463000,)"
      R"("eip150Hash":"0x2086799aeebeae135c246c65021c82b4e15a2c451340993aacfd2751886514f0","eip155Block":2675000,)"
      R"("eip158Block":2675000,"byzantiumBlock":4370000,"shanghaiTime":1681338455,)"
      R"("terminalTotalDifficulty":58750000000000000000000,"terminalTotalDifficultyPassed":true,"ethash":{},)"
      R"("trustedCheckpoint":{"sectionIndex":1,"sectionHead":"0x0000000000000000000000000000000000000000000000000000000000000001",)"
      R"("chtRoot":"0x0000000000000000000000000000000000000000000000000000000000000002",)"
      R"("bloomRoot":"0x0000000000000000000000000000000000000000000000000000000000000003"},)"
      R"("trustedCheckpointOracle":null})";
  EXPECT_EQ(json::Marshal(Read(doc)), doc);

  ChainConfig c;
  // A quoted number for a uint64 field is refused, and the message names the struct field and its
  // type.
  auto r = json::Unmarshal(R"({"shanghaiTime": "1"})", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal string into Go struct field ChainConfig.shanghaiTime of type uint64");
  // A fractional block number fails inside the big-integer decoder, and the message is that
  // decoder's own.
  r = json::Unmarshal(R"({"londonBlock": 1.5})", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(math/big: cannot unmarshal "1.5" into a *big.Int)");
  // An array where the ethash object belongs is refused with the field and type named.
  r = json::Unmarshal(R"({"ethash": []})", c);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "json: cannot unmarshal array into Go struct field ChainConfig.ethash of type ctypes.EthashConfig");
}

TEST(Torvane, Text) {
  // An empty config prints the chain ID as nil, the consensus as unknown and both fork lists
  // empty.
  EXPECT_EQ(ChainConfig{}.String(),
            "Chain ID:  <nil> (unknown)\nConsensus: unknown\n\n_ Block-based Forks: []_ Time-based Forks: "
            "[]_ TTD: <nil>");
  // Chain ID 1 prints as mainnet. With ethash plus a terminal total difficulty, the consensus line
  // reads Beacon merged from Ethash, and forks split into a block list and a time list.
  ChainConfig c = Read(R"({"chainId": 1, "ethash": {}, "homesteadBlock": 1150000, "byzantiumBlock": 4370000,
      "shanghaiTime": 1681338455, "terminalTotalDifficulty": 100})");
  EXPECT_EQ(
      c.String(),
      "Chain ID:  1 (mainnet)\nConsensus: Beacon (proof-of-stake), merged from Ethash (proof-of-work)\n\n"
      "_ Block-based Forks: [1150000 4370000]_ Time-based Forks: [1681338455]_ TTD: 100");
}

}  // namespace
}  // namespace quenbar::torvane
