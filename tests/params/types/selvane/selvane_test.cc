/*
 * Tests SelvaneChainConfig against a Quenbar-like configuration and hand-built ones. It covers the
 * getters' answers and the JSON writer's member order and round trip. It checks the JSON reader's
 * acceptance and exact error messages for block numbers, and getters and setters that share or
 * combine fields. It also covers difficulty-bomb rules inferred from the two schedules and
 * remembered once found, switching the engine section, and the String summary. The process-wide
 * code size is shared with vars, so the test that changes it sets it back.
 */
#include "params/types/selvane/selvane.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "params/quenbar.h"
#include "params/vars/vars.h"

namespace quenbar::selvane {
namespace {

using ctypes::ChainConfigurator;

// The Quenbar networks' configuration: the thirty-one block rules and eight
// time rules from 0, and a Tamber section.
SelvaneChainConfig QuenbarLike(uint64_t chain_id) { return *params::QuenbarChainConfig(chain_id); }

// Builds a config with an Ethash section and only the two schedules set, so that any Ethash rule
// it answers must be inferred from them.
SelvaneChainConfig EthashWith(ctypes::Uint64Uint256MapEncodesHex delays,
                              ctypes::Uint64Uint256MapEncodesHex rewards) {
  SelvaneChainConfig c;
  c.Ethash.emplace();
  c.DifficultyBombDelaySchedule = std::move(delays);
  c.BlockRewardSchedule = std::move(rewards);
  return c;
}

// Multiplies by 10 to the 18th in 256-bit arithmetic, so Ether(3) is 3000000000000000000, the
// scale the reward schedules are compared in.
uint256::Int Ether(uint64_t n) { return uint256::Int(n) * uint256::Int(1000000000000000000ULL); }

TEST(Selvane, QuenbarConfigurationAnswers) {
  SelvaneChainConfig c = QuenbarLike(6637);
  EXPECT_EQ(c.GetConsensusEngineType(), ctypes::ConsensusEngineT_Tamber);
  EXPECT_EQ(c.GetEIP155Transition(), 0u);
  // The eight time rules from 0 do not include EIP-4844, so both its block and time getters answer
  // absent.
  EXPECT_EQ(c.GetEIP4844Transition(), std::nullopt);
  EXPECT_EQ(c.GetEIP4844TransitionTime(), std::nullopt);
  EXPECT_EQ(c.GetEIP3651TransitionTime(), 0u);
  EXPECT_EQ(c.GetEthashEIP649Transition(), std::nullopt);
  EXPECT_EQ(c.GetEthashMinimumDifficulty(), nullptr);
  EXPECT_EQ(c.GetCliquePeriod(), 0u);
  EXPECT_EQ(c.GetNetworkID(), 6637u);
  ASSERT_NE(c.GetChainID(), nullptr);
  EXPECT_EQ(*c.GetChainID(), 6637);
  EXPECT_EQ(c.GetTamberConfig()->TargetSpacing, 60u);
  EXPECT_TRUE(c.IsEnabled(&ChainConfigurator::GetEIP1559Transition, uint64_t{0}));
  EXPECT_TRUE(c.IsEnabledByTime(&ChainConfigurator::GetEIP4895TransitionTime, 0));
  // An absent rule is never enabled, even at the largest time.
  EXPECT_FALSE(c.IsEnabledByTime(&ChainConfigurator::GetEIP4844TransitionTime, UINT64_MAX));
}

TEST(Selvane, WritesMembersInTableOrder) {
  SelvaneChainConfig c = QuenbarLike(6637);
  std::string tamber = json::Marshal(*c.Tamber);
  EXPECT_EQ(
      json::Marshal(c),
      R"({"networkId":6637,"chainId":6637,"eip2FBlock":0,"eip7FBlock":0,"eip150Block":0,"eip155Block":0,)"
      R"("eip160Block":0,"eip161FBlock":0,"eip170FBlock":0,"eip140FBlock":0,"eip198FBlock":0,)"
      R"("eip211FBlock":0,"eip212FBlock":0,"eip213FBlock":0,"eip214FBlock":0,"eip658FBlock":0,)"
      R"("eip145FBlock":0,"eip1014FBlock":0,"eip1052FBlock":0,"eip152FBlock":0,"eip1108FBlock":0,)"
      R"("eip1344FBlock":0,"eip1884FBlock":0,"eip2028FBlock":0,"eip2200FBlock":0,"eip2565FBlock":0,)"
      R"("eip2718FBlock":0,"eip2929FBlock":0,"eip3198FBlock":0,"eip2930FBlock":0,"eip1559FBlock":0,)"
      R"("eip3541FBlock":0,"eip3529FBlock":0,"eip3651FTime":0,"eip3855FTime":0,"eip3860FTime":0,)"
      R"("eip4895FTime":0,"eip6049FTime":0,"eip1153FTime":0,"eip5656FTime":0,"eip6780FTime":0,)"
      R"("tamber":)" +
          tamber + R"(,"requireBlockHashes":null})");
  // An empty config still writes networkId as 0 and chainId and requireBlockHashes as null, while
  // every other absent member is left out.
  EXPECT_EQ(json::Marshal(SelvaneChainConfig{}),
            R"({"networkId":0,"chainId":null,"requireBlockHashes":null})");
}

TEST(Selvane, JsonRoundTrip) {
  SelvaneChainConfig c = QuenbarLike(66372);
  c.ECBP1100DeactivateFBlock = big::Int(20);
  c.ECIP1010Length = big::Int(-5);
  c.TerminalTotalDifficulty = big::Int(123);
  c.Clique = ctypes::CliqueConfig{15, 30000};
  c.SupportedProtocolVersions = {66, 68};
  c.RequireBlockHashes = std::map<uint64_t, common::Hash>{{9, common::HexToHash("0x09")}, {10, {}}};
  c.DifficultyBombDelaySchedule = ctypes::Uint64Uint256MapEncodesHex{{5, uint256::Int(7)}};
  c.BlockRewardSchedule = ctypes::Uint64Uint256MapEncodesHex{};  // empty: left out
  c.IsDevMode = true;
  std::string text = json::Marshal(c);
  // The key is written with FBlock twice, and the reader at 555 accepts the same spelling.
  EXPECT_NE(text.find(R"("ecbp1100DeactivateFBlockFBlock":20)"), std::string::npos);
  // Map keys come out in text order, so "10" precedes "9", and the zero hash is written as full
  // hex.
  EXPECT_NE(text.find(R"("requireBlockHashes":{"10":"0x0000)"), std::string::npos);
  EXPECT_EQ(text.find("blockReward"), std::string::npos);

  SelvaneChainConfig back;
  ASSERT_TRUE(json::Unmarshal(text, back));
  EXPECT_EQ(json::Marshal(back), text);
  EXPECT_EQ(back.GetECBP1100DeactivateTransition(), 20u);
  EXPECT_EQ(back.GetForkCanonHash(9), common::HexToHash("0x09"));
  // A block with no entry answers the zero hash.
  EXPECT_EQ(back.GetForkCanonHash(11), common::Hash{});
}

TEST(Selvane, ReadingBlockActivations) {
  struct Case {
    const char* doc;
    std::optional<uint64_t> eip150;
    // A null error means the document must read and give the expected EIP-150 block.
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"eip150Block": 5})", 5, nullptr},
      {R"({"EIP150BLOCK": 5})", 5, nullptr},
      {R"({"eip150Block": 18446744073709551615})", UINT64_MAX, nullptr},
      {R"({"eip150Block": 5, "eip150Block": null})", std::nullopt, nullptr},
      {R"({"eip150Block": "5"})", {}, R"(math/big: cannot unmarshal "\"5\"" into a *big.Int)"},
      {R"({"eip150Block": 5.0})", {}, R"(math/big: cannot unmarshal "5.0" into a *big.Int)"},
      {R"({"eip150Block": true})", {}, R"(math/big: cannot unmarshal "true" into a *big.Int)"},
      {R"({"eip150Block": 18446744073709551616})",
       {},
       "json: cannot unmarshal number 18446744073709551616 into Go struct field "
       "SelvaneChainConfig.eip150Block of "
       "type uint64"},
      {R"({"eip150Block": -1})",
       {},
       "json: cannot unmarshal number -1 into Go struct field SelvaneChainConfig.eip150Block of type uint64"},
  };
  // The cases show that names match without regard to case, and that a repeated member's last
  // value wins, so null clears 5. Strings, decimals and booleans fail with the big-number message,
  // while numbers above 2 to the 64th minus 1 or below zero fail with the uint64 message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    SelvaneChainConfig conf;
    auto r = json::Unmarshal(c.doc, conf);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(conf.GetEIP150Transition(), c.eip150);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  SelvaneChainConfig conf;
  ASSERT_TRUE(
      json::Unmarshal(R"({"eip160Block": 7, "ecbp1100DeactivateFBlockFBlock": 20, "chainId": -1})", conf));
  EXPECT_EQ(conf.GetEIP160Transition(), 7u);
  EXPECT_EQ(conf.GetECBP1100DeactivateTransition(), 20u);
  EXPECT_EQ(*conf.GetChainID(), -1);  // a chain ID is any integer
}

TEST(Selvane, SharedAndCombinedFields) {
  SelvaneChainConfig c;
  // EIP-161abc and EIP-161d share one field, so setting either changes what both answer.
  ASSERT_TRUE(c.SetEIP161abcTransition(5));
  EXPECT_EQ(c.GetEIP161dTransition(), 5u);
  ASSERT_TRUE(c.SetEIP161dTransition(6));
  EXPECT_EQ(c.GetEIP161abcTransition(), 6u);

  // Homestead is the later of EIP-2 and EIP-7, and only under Ethash.
  ASSERT_TRUE(c.SetEIP2Transition(3));
  ASSERT_TRUE(c.SetEIP7Transition(4));
  // With EIP-2 at 3 and EIP-7 at 4 Homestead is absent until the Ethash section exists, then
  // answers 4. Setting Homestead writes 9 to both.
  EXPECT_EQ(c.GetEthashHomesteadTransition(), std::nullopt);
  c.Ethash.emplace();
  EXPECT_EQ(c.GetEthashHomesteadTransition(), 4u);
  ASSERT_TRUE(c.SetEthashHomesteadTransition(9));
  EXPECT_EQ(c.GetEIP2Transition(), 9u);
  EXPECT_EQ(c.GetEIP7Transition(), 9u);

  // The getter, finding no versions, stores 68 in the field, as the next line shows.
  EXPECT_EQ(c.GetSupportedProtocolVersions(), std::vector<unsigned>{68});
  EXPECT_EQ(c.SupportedProtocolVersions, std::vector<unsigned>{68});
}

TEST(Selvane, InfersDifficultyBombForksOnce) {
  using Schedule = ctypes::Uint64Uint256MapEncodesHex;
  // A 3000000 delay with a 3-ether reward at block 100 yields EIP-649 at 100. Emptying the delay
  // schedule afterwards does not change the answer, because the first answer is kept.
  SelvaneChainConfig byzantium =
      EthashWith(Schedule{{100, uint256::Int(3000000)}}, Schedule{{100, Ether(3)}});
  EXPECT_EQ(byzantium.GetEthashEIP649Transition(), 100u);
  byzantium.DifficultyBombDelaySchedule = Schedule{};
  EXPECT_EQ(byzantium.GetEthashEIP649Transition(), 100u);  // remembered

  SelvaneChainConfig constantinople =
      EthashWith(Schedule{{100, uint256::Int(5000000)}}, Schedule{{100, Ether(2)}});
  EXPECT_EQ(constantinople.GetEthashEIP649Transition(), 100u);  // through EIP-1234

  // A value read from JSON does not decide an inferred rule.
  SelvaneChainConfig read;
  // eip2384FBlock in JSON is neither stored nor used: the getter answers absent.
  ASSERT_TRUE(json::Unmarshal(R"({"ethash": {}, "eip2384FBlock": 50})", read));
  EXPECT_EQ(read.GetEthashEIP2384Transition(), std::nullopt);
  EXPECT_FALSE(read.EIP2384FBlock.has_value());

  // Not Ethash: absent, and nothing remembered.
  SelvaneChainConfig tamber = QuenbarLike(1);
  EXPECT_EQ(tamber.GetEthashEIP2384Transition(), std::nullopt);
  EXPECT_FALSE(tamber.eip2384Inferred);

  // Setting EIP-1234 at 200 writes a 2-ether reward and a 5000000 delay at 200. Setting EIP-649 at
  // 300 then changes the getter's answer but leaves the reward schedule as it was.
  SelvaneChainConfig c = EthashWith(Schedule{}, Schedule{});
  ASSERT_TRUE(c.SetEthashEIP1234Transition(200));
  EXPECT_EQ(*c.BlockRewardSchedule, (Schedule{{200, Ether(2)}}));
  EXPECT_EQ(*c.DifficultyBombDelaySchedule, (Schedule{{200, uint256::Int(5000000)}}));
  ASSERT_TRUE(c.SetEthashEIP649Transition(300));
  EXPECT_EQ(c.GetEthashEIP649Transition(), 300u);
  EXPECT_EQ(*c.BlockRewardSchedule, (Schedule{{200, Ether(2)}}));

  // With no Ethash section the setter fails with the fatal error.
  SelvaneChainConfig no_section;
  auto r = no_section.SetEthashEIP649Transition(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ctypes::ErrUnsupportedConfigFatal));
}

TEST(Selvane, DifficultyBombPauseInEitherOrder) {
  // Either order stores pause 3000000 and length 2000000, the continue block minus the pause; the
  // continue getter gives back pause plus length, 5000000.
  for (bool continue_first : {true, false}) {
    SCOPED_TRACE(continue_first);
    SelvaneChainConfig c;
    c.Ethash.emplace();
    if (continue_first) {
      ASSERT_TRUE(c.SetEthashECIP1010ContinueTransition(5000000));
      ASSERT_TRUE(c.SetEthashECIP1010PauseTransition(3000000));
    } else {
      ASSERT_TRUE(c.SetEthashECIP1010PauseTransition(3000000));
      ASSERT_TRUE(c.SetEthashECIP1010ContinueTransition(5000000));
    }
    EXPECT_EQ(*c.ECIP1010PauseBlock, 3000000);
    EXPECT_EQ(*c.ECIP1010Length, 2000000);
    EXPECT_EQ(c.GetEthashECIP1010ContinueTransition(), 5000000u);
  }
  SelvaneChainConfig c;
  c.Ethash.emplace();
  // An absent continue block is refused with the no-op error, not the fatal one.
  auto r = c.SetEthashECIP1010ContinueTransition(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ctypes::ErrUnsupportedConfigNoop));
}

TEST(Selvane, EngineSections) {
  SelvaneChainConfig c = QuenbarLike(1);
  // Switching to Ethash removes the Tamber section. Asking for an unknown engine fails and keeps
  // Clique.
  ASSERT_TRUE(c.MustSetConsensusEngineType(ctypes::ConsensusEngineT_Ethash));
  EXPECT_FALSE(c.Tamber.has_value());
  EXPECT_EQ(c.GetConsensusEngineType(), ctypes::ConsensusEngineT_Ethash);
  ASSERT_TRUE(c.MustSetConsensusEngineType(ctypes::ConsensusEngineT_Clique));
  EXPECT_EQ(c.GetConsensusEngineType(), ctypes::ConsensusEngineT_Clique);
  ASSERT_TRUE(c.SetCliquePeriod(15));
  EXPECT_EQ(c.GetCliquePeriod(), 15u);
  auto r = c.MustSetConsensusEngineType(ctypes::ConsensusEngineT_Unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported config value (fatal)");
  EXPECT_EQ(c.GetConsensusEngineType(), ctypes::ConsensusEngineT_Clique);

  // Tamber and Ethash together: Tamber is the engine, Ethash-only getters
  // answer absent, but the setters that need the section accept.
  SelvaneChainConfig both = QuenbarLike(1);
  both.Ethash.emplace();
  EXPECT_EQ(both.GetConsensusEngineType(), ctypes::ConsensusEngineT_Tamber);
  ASSERT_TRUE(both.SetEthashEIP779Transition(10));
  EXPECT_EQ(both.GetEthashEIP779Transition(), std::nullopt);

  // A config with no sections refuses each of these with the fatal error, including an absent
  // network ID and a nonzero start nonce.
  SelvaneChainConfig none;
  EXPECT_TRUE(none.SetCliquePeriod(1).error().Is(ctypes::ErrUnsupportedConfigFatal));
  EXPECT_TRUE(none.SetLyra2NonceTransition(1).error().Is(ctypes::ErrUnsupportedConfigFatal));
  EXPECT_TRUE(none.SetNetworkID(std::nullopt).error().Is(ctypes::ErrUnsupportedConfigFatal));
  EXPECT_TRUE(none.SetAccountStartNonce(1).error().Is(ctypes::ErrUnsupportedConfigFatal));
  EXPECT_TRUE(none.SetEthashMinimumDifficulty(std::nullopt).error().Is(ctypes::ErrUnsupportedConfigFatal));
}

// There is no fixture here, so the test writes 24576 back itself to leave vars as it found it.
TEST(Selvane, ProcessWideValuesAreShared) {
  SelvaneChainConfig a, b;
  ASSERT_TRUE(a.SetMaxCodeSize(30000));
  EXPECT_EQ(b.GetMaxCodeSize(), 30000u);
  ASSERT_TRUE(a.SetMaxCodeSize(24576));
  EXPECT_EQ(vars::MaxCodeSize, 24576u);
}

TEST(Selvane, Text) {
  // An absent chain ID prints as <nil>, and each part ends with a space.
  EXPECT_EQ(SelvaneChainConfig{}.String(), "NetworkID: 0, ChainID: <nil> Engine: unknown ");
  SelvaneChainConfig c;
  c.NetworkID = 7;
  c.ChainID = big::Int(7);
  c.EIP150Block = big::Int(5);
  c.EIP3651FTime = 100;
  c.Tamber.emplace();
  c.Clique.emplace();
  // With both Tamber and Clique present the summary names clique, then lists each set rule with
  // its value.
  EXPECT_EQ(c.String(), "NetworkID: 7, ChainID: 7 Engine: clique EIP150: 5 EIP3651TransitionTime: 100 ");
}

}  // namespace
}  // namespace quenbar::selvane
