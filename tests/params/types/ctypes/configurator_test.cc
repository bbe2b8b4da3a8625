/*
 * Exercises the ctypes helpers: consensus-engine and sealing enum text, the sorted activation
 * getter table, the block-keyed amount schedule, the trusted checkpoint hash and the JSON forms of
 * several config sections. Schedule tests cover reading hex or decimal keys and amounts, hex
 * output in text order, running sums, setting a running total at a height and matching a delay
 * specification. Reads replace the map on success and leave it untouched on every refusal.
 */
#include "params/types/ctypes/configurator.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "json/json.h"
#include "params/types/ctypes/schedule.h"
#include "params/types/ctypes/sections.h"

namespace quenbar::ctypes {
namespace {

using Schedule = Uint64Uint256MapEncodesHex;

// Shorthand for uint256 amounts in the expected schedules.
uint256::Int U(uint64_t v) { return uint256::Int(v); }

TEST(ConsensusEngine, TextAndPredicates) {
  EXPECT_EQ(ConsensusEngineT_Unknown.String(), "unknown");
  EXPECT_EQ(ConsensusEngineT_Ethash.String(), "ethash");
  EXPECT_EQ(ConsensusEngineT_Clique.String(), "clique");
  EXPECT_EQ(ConsensusEngineT_Lyra2.String(), "lyra2");
  EXPECT_EQ(ConsensusEngineT_Tamber.String(), "tamber");
  EXPECT_TRUE(ConsensusEngineT_Unknown.IsUnknown());
  EXPECT_TRUE(ConsensusEngineT_Tamber.IsTamber());
  // A raw value 5 names no engine: it prints "unknown" yet fails IsUnknown, which matches only the
  // value named ConsensusEngineT_Unknown.
  ConsensusEngineT five{5};
  EXPECT_EQ(five.String(), "unknown");
  EXPECT_FALSE(five.IsUnknown() || five.IsEthash() || five.IsClique() || five.IsLyra2() || five.IsTamber());
  EXPECT_EQ(BlockSealing_Ethereum.String(), "ethereum");
  EXPECT_EQ(BlockSealingT{7}.String(), "unknown");
}

// The getter table drives the fork lists and the text forms: every getter
// once, in the byte order of the names.
TEST(ActivationGetters, EveryGetterOnceInNameOrder) {
  const auto& getters = ActivationGetters();
  // The expected count is written as a sum of three group sizes, 82 in all.
  ASSERT_EQ(getters.size(), 56u + 14u + 12u);
  size_t times = 0;
  for (size_t i = 0; i < getters.size(); ++i) {
    if (i > 0) {
      // Strict less-than also proves that no name appears twice.
      EXPECT_LT(getters[i - 1].name, getters[i].name);
    }
    // ends_with yields a bool that adds 0 or 1 to the count.
    times += getters[i].name.ends_with("TransitionTime");
  }
  EXPECT_EQ(times, 12u);
  EXPECT_EQ(getters.front().name, "GetECBP1100DeactivateTransition");
  EXPECT_EQ(getters.back().name, "GetVerkleTransitionTime");
}

TEST(Schedule, ReadsHexDecimalAndNumbers) {
  Schedule s;
  // Keys may be hex or decimal and amounts hex strings, decimal strings or numbers; fractional
  // numbers round half to even, so 2.5 becomes 2 and 3.5 becomes 4.
  ASSERT_TRUE(s.UnmarshalJSON(R"({"0x10": "0x5", "32": 7, "33": 2.5, "34": 3.5, "35": "1000"})"));
  EXPECT_EQ(s, (Schedule{{16, U(5)}, {32, U(7)}, {33, U(2)}, {34, U(4)}, {35, U(1000)}}));

  // Names for the same block: the later member wins.
  ASSERT_TRUE(s.UnmarshalJSON(R"({"16": "0x1", "0x10": "0x2"})"));
  // Earlier contents are gone too, so a read replaces the map rather than merging into it.
  EXPECT_EQ(s, (Schedule{{16, U(2)}}));

  // An empty object reads as an empty schedule.
  ASSERT_TRUE(s.UnmarshalJSON("{}"));
  EXPECT_TRUE(s.empty());
}

TEST(Schedule, RefusalsLeaveTheMapAsItWas) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {R"({"x": "0x1"})", R"(invalid hex or decimal integer "x")"},
      {R"({"1": "0x01"})", R"(invalid hex or decimal integer "0x01")"},
      {R"({"1": -1})",
       "ctypes: schedule amount must be a hex or decimal string or a number in 0..2^64-1: number -1 at block "
       "1"},
      {R"({"1": 1e20})",
       "ctypes: schedule amount must be a hex or decimal string or a number in 0..2^64-1: number 1e20 at "
       "block 1"},
      {R"({"1": true})",
       "ctypes: schedule amount must be a hex or decimal string or a number in 0..2^64-1: bool at block 1"},
      {R"({"1": null})",
       "ctypes: schedule amount must be a hex or decimal string or a number in 0..2^64-1: null at block 1"},
      {R"([1])", "json: cannot unmarshal array into Go value of type map[math.HexOrDecimal64]interface {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Each case starts from block 1 holding 9; refusals cover bad or zero-padded keys, numbers
    // outside 0..2^64-1, bool, null and non-object documents.
    Schedule s{{1, U(9)}};
    auto r = s.UnmarshalJSON(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(s, (Schedule{{1, U(9)}}));
  }
}

TEST(Schedule, WritesHexInNameOrder) {
  Schedule s{{16, U(5)}, {32, U(7)}, {2, U(0)}};
  // Keys are sorted as text, so "0x2" lands between "0x10" and "0x20"; a zero amount is written
  // "0x0".
  EXPECT_EQ(s.MarshalJSON(), R"({"0x10":"0x5","0x2":"0x0","0x20":"0x7"})");
  EXPECT_EQ(Schedule{}.MarshalJSON(), "{}");
}

TEST(Schedule, Sums) {
  Schedule s{{10, U(3)}, {20, U(4)}};
  // SumValues(h) adds the amounts at every block up to h inclusive: at 19 only block 10 counts,
  // giving 3, and at 20 it is 3 + 4 = 7.
  EXPECT_EQ(s.SumValues(9), 0u);
  EXPECT_EQ(s.SumValues(10), 3u);
  EXPECT_EQ(s.SumValues(19), 3u);
  EXPECT_EQ(s.SumValues(20), 7u);
  EXPECT_EQ(s.SumValues(UINT64_MAX), 7u);
  EXPECT_EQ(Schedule{}.SumValues(5), 0u);

  struct Case {
    const char* name;
    std::optional<uint64_t> n;
    std::optional<uint64_t> total;
    Schedule want;
  };
  const Case cases[] = {
      {"new block between", 15, 5, {{10, U(3)}, {15, U(2)}, {20, U(2)}}},
      {"smaller total kept", 20, 6, {{10, U(3)}, {20, U(4)}}},
      {"larger total raised", 20, 9, {{10, U(3)}, {20, U(6)}}},
      {"absent total", 20, std::nullopt, {{10, U(3)}, {20, U(4)}}},
      {"absent block", std::nullopt, 9, {{10, U(3)}, {20, U(4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule m = s;
    // For 15 and total 5, 5 - 3 = 2 goes in at 15 and block 20 drops to 2, keeping its running
    // total 3 + 2 + 2 = 7; a total of 9 at 20 stores 9 - 3 = 6; a missing height or total changes
    // nothing.
    m.SetValueTotalForHeight(c.n, c.total ? std::optional<uint256::Int>(U(*c.total)) : std::nullopt);
    EXPECT_EQ(m, c.want);
  }
  // A total below an earlier running total is stored as a wrapped difference;
  // the running totals still come out as asked.
  Schedule m = s;
  // The running total at 20 is 7, so block 30 holds 1 - 7 modulo 2^256.
  m.SetValueTotalForHeight(30, U(1));
  EXPECT_EQ(m.SumValues(30), 1u);
  EXPECT_EQ(m.SumValues(20), 7u);
}

TEST(Schedule, MeetsSpecification) {
  Schedule delays{{100, U(2000000)}, {200, U(1000000)}};
  uint256::Int reward = U(3);
  Schedule rewards_at_200{{200, reward}};
  Schedule rewards_at_100{{100, reward}};
  Schedule rewards_empty;
  // The delays sum to 2000000 + 1000000 = 3000000 at block 200; a reward schedule must then hold
  // the reward at that same block, so rewards at 100 or none give nullopt, as does an unreached
  // 4000000 or absent delays.
  EXPECT_EQ(MapMeetsSpecification(&delays, nullptr, U(3000000), nullptr), 200u);
  EXPECT_EQ(MapMeetsSpecification(&delays, nullptr, U(3000000), &reward), 200u);
  EXPECT_EQ(MapMeetsSpecification(&delays, &rewards_at_200, U(3000000), &reward), 200u);
  EXPECT_EQ(MapMeetsSpecification(&delays, &rewards_at_100, U(3000000), &reward), std::nullopt);
  EXPECT_EQ(MapMeetsSpecification(&delays, &rewards_empty, U(3000000), &reward), std::nullopt);
  EXPECT_EQ(MapMeetsSpecification(&delays, nullptr, U(4000000), nullptr), std::nullopt);
  EXPECT_EQ(MapMeetsSpecification(nullptr, nullptr, U(1), nullptr), std::nullopt);
}

TEST(Checkpoint, HashAndEmptiness) {
  TrustedCheckpoint c;
  c.SectionIndex = 0x0102030405060708;
  c.SectionHead = common::HexToHash("0x01");
  c.BloomRoot = common::HexToHash("0x03");
  EXPECT_TRUE(c.Empty());  // the CHT root is zero
  // An empty checkpoint matches only the zero hash, not even its own Hash().
  EXPECT_TRUE(c.HashEqual(common::Hash{}));
  EXPECT_FALSE(c.HashEqual(c.Hash()));

  c.CHTRoot = common::HexToHash("0x02");
  EXPECT_FALSE(c.Empty());
  // The preimage is the section index as 8 big-endian bytes, then the head, CHT and bloom roots in
  // that order.
  common::Bytes preimage = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const common::Hash* h : {&c.SectionHead, &c.CHTRoot, &c.BloomRoot}) {
    preimage.insert(preimage.end(), h->b.begin(), h->b.end());
  }
  EXPECT_EQ(c.Hash(), crypto::Keccak256Hash(preimage));
  EXPECT_TRUE(c.HashEqual(c.Hash()));
  EXPECT_FALSE(c.HashEqual(common::Hash{}));
}

TEST(Sections, JsonForms) {
  EXPECT_EQ(json::Marshal(EthashConfig{}), "{}");
  EXPECT_EQ(json::Marshal(CliqueConfig{15, 30000}), R"({"period":15,"epoch":30000})");
  CheckpointOracleConfig oracle;
  // Signers is optional, so a record without a list writes null.
  EXPECT_EQ(json::Marshal(oracle),
            R"({"address":"0x0000000000000000000000000000000000000000","signers":null,"threshold":0})");
  ASSERT_TRUE(json::Unmarshal(
      R"({"signers": ["0x00000000000000000000000000000000000000aa"], "threshold": 2})", oracle));
  ASSERT_TRUE(oracle.Signers.has_value());
  EXPECT_EQ(oracle.Signers->size(), 1u);
  EXPECT_EQ(json::Marshal(oracle),
            R"({"address":"0x0000000000000000000000000000000000000000",)"
            R"("signers":["0x00000000000000000000000000000000000000aa"],"threshold":2})");
}

}  // namespace
}  // namespace quenbar::ctypes
