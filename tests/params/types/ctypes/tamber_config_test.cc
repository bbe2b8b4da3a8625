/*
 * Tests TamberConfig::Check rule by rule. Each case edits a fresh copy of tambertest::Valid and
 * expects one error kind and its exact message, while other cases hold values at the limits that
 * must pass. Further tests fix the order in which rules fire, the model registry rules, the height
 * and model-id queries and the helpers that take a null record. The JSON writer and reader tests
 * for the same record follow, with their own Sample.
 */
#include "params/types/ctypes/tamber_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "json/errors.h"
#include "tamber_fixture.h"

namespace quenbar::ctypes {
namespace {

using tambertest::H;
using tambertest::Valid;

using Edit = std::function<void(TamberConfig&)>;

// One refusal case: a named edit to the valid record, plus the error kind and exact message that
// Check must return.
struct Refusal {
  const char* name;
  Edit edit;
  // A pointer lets the table refer to the shared ErrorKind objects, which are matched with Is.
  const ErrorKind* kind;
  std::string message;
};

// Each case starts from a fresh Valid(), so edits never build up; a record that passes is reported
// as a failure instead of reading an absent error.
void ExpectRefusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    TamberConfig cfg = Valid();
    c.edit(cfg);
    auto r = cfg.Check();
    if (!r) {
      EXPECT_TRUE(r.error().Is(*c.kind)) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    } else {
      ADD_FAILURE() << c.name << ": accepted";
    }
  }
}

void ExpectAccepted(const std::vector<std::pair<const char*, Edit>>& cases) {
  for (const auto& [name, edit] : cases) {
    TamberConfig cfg = Valid();
    edit(cfg);
    auto r = cfg.Check();
    // The message is read only when Check failed.
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
  }
}

TEST(TamberConfigCheck, RefusesEachRuleWithItsMessage) {
  // One exponent message serves both compact words, and one supply message serves absent, zero,
  // negative and too-large supplies.
  const std::string exponent = "tamber: compact target exponent above 32 (target would exceed 256 bits)";
  const std::string supply = "tamber: maxSupply must be positive and below 2^255";
  // Bounds shown: spacing 1..3600, half-life 1..2592000 seconds (30 × 86400), compact exponent
  // byte 0x21 (33) refused, a zero word or the 0x00800000 mantissa sign bit refused, supply below
  // 2^255, maxCommonDim 0 or 2048..65536, and basis points at most 1000.
  ExpectRefusals({
      {"spacing 0", [](TamberConfig& c) { c.TargetSpacing = 0; }, &ErrTamberTargetSpacing,
       "tamber: targetSpacing must be in 1..3600 seconds"},
      {"spacing 3601", [](TamberConfig& c) { c.TargetSpacing = 3601; }, &ErrTamberTargetSpacing,
       "tamber: targetSpacing must be in 1..3600 seconds"},
      {"half-life 0", [](TamberConfig& c) { c.ASERTHalfLife = 0; }, &ErrTamberASERTHalfLife,
       "tamber: asertHalfLife must be in 1 second..30 days"},
      {"half-life 2592001", [](TamberConfig& c) { c.ASERTHalfLife = 2592001; }, &ErrTamberASERTHalfLife,
       "tamber: asertHalfLife must be in 1 second..30 days"},
      {"economics v2 without payout",
       [](TamberConfig& c) {
         c.EconomicsV2Block = 5;
         c.ReservePayoutBlocks = 0;
       },
       &ErrTamberEconomicsV2NeedsPayout,
       "tamber: economicsV2Block needs reservePayoutBlocks > 0 (the base fees go to the reserve pool, which "
       "must "
       "pay out)"},
      {"pow limit exponent 33", [](TamberConfig& c) { c.PowLimitBits = 0x21000000; },
       &ErrTamberCompactExponent, exponent},
      {"genesis exponent 33", [](TamberConfig& c) { c.GenesisBits = 0x21000001; }, &ErrTamberCompactExponent,
       exponent},
      {"pow limit zero", [](TamberConfig& c) { c.PowLimitBits = 0; }, &ErrTamberInvalidPowLimitBits,
       "tamber: invalid powLimitBits 0x00000000"},
      {"pow limit sign", [](TamberConfig& c) { c.PowLimitBits = 0x00800000; }, &ErrTamberInvalidPowLimitBits,
       "tamber: invalid powLimitBits 0x00800000"},
      {"genesis zero", [](TamberConfig& c) { c.GenesisBits = 0; }, &ErrTamberInvalidGenesisBits,
       "tamber: invalid genesisBits 0x00000000"},
      {"genesis sign", [](TamberConfig& c) { c.GenesisBits = 0x1d800001; }, &ErrTamberInvalidGenesisBits,
       "tamber: invalid genesisBits 0x1d800001"},
      {"supply absent", [](TamberConfig& c) { c.MaxSupply.reset(); }, &ErrTamberMaxSupply, supply},
      {"supply 0", [](TamberConfig& c) { c.MaxSupply = big::Int(0); }, &ErrTamberMaxSupply, supply},
      {"supply negative", [](TamberConfig& c) { c.MaxSupply = big::Int(-1); }, &ErrTamberMaxSupply, supply},
      {"supply 2^255", [](TamberConfig& c) { c.MaxSupply = big::Int(1) << 255; }, &ErrTamberMaxSupply,
       supply},
      {"emission divisor 0", [](TamberConfig& c) { c.EmissionDivisor = 0; }, &ErrTamberEmissionDivisor,
       "tamber: emissionDivisor must be positive"},
      {"reserve unset", [](TamberConfig& c) { c.ReserveAddress = {}; }, &ErrTamberReserveAddress,
       "tamber: reserveAddress must be set"},
      {"common dim 2047", [](TamberConfig& c) { c.MaxCommonDim = 2047; }, &ErrTamberMaxCommonDim,
       "tamber: maxCommonDim must be 0 (no cap) or in 2048..65536"},
      {"common dim 65537", [](TamberConfig& c) { c.MaxCommonDim = 65537; }, &ErrTamberMaxCommonDim,
       "tamber: maxCommonDim must be 0 (no cap) or in 2048..65536"},
      {"basis points 1001", [](TamberConfig& c) { c.DevFundBasisPoints = 1001; },
       &ErrTamberDevFundBasisPoints, "tamber: devFundBasisPoints must be at most 1000 (10%)"},
      {"dev fund blocks without basis points",
       [](TamberConfig& c) {
         // Valid's devFundBlocks stays set, and that alone trips the rule.
         c.DevFundBasisPoints = 0;
         c.DevFundAddress = {};
       },
       &ErrTamberDevFundNeedsBasisPoints,
       "tamber: devFundBlocks and devFundAddress need devFundBasisPoints (all zero for no dev fund)"},
      {"dev fund address without basis points",
       [](TamberConfig& c) {
         // This time only Valid's devFundAddress stays set.
         c.DevFundBasisPoints = 0;
         c.DevFundBlocks = 0;
       },
       &ErrTamberDevFundNeedsBasisPoints,
       "tamber: devFundBlocks and devFundAddress need devFundBasisPoints (all zero for no dev fund)"},
      {"dev fund blocks 0", [](TamberConfig& c) { c.DevFundBlocks = 0; }, &ErrTamberDevFundBlocks,
       "tamber: devFundBlocks must be set with devFundBasisPoints"},
      {"dev fund address unset", [](TamberConfig& c) { c.DevFundAddress = {}; }, &ErrTamberDevFundAddress,
       "tamber: devFundAddress must be set with devFundBasisPoints"},
      {"dev fund is the reserve", [](TamberConfig& c) { c.DevFundAddress = c.ReserveAddress; },
       &ErrTamberDevFundIsReserve, "tamber: devFundAddress must differ from reserveAddress"},
  });
}

TEST(TamberConfigCheck, AcceptsTheBoundsAndIgnoresUncheckedFields) {
  // Each limit from the refusal cases is met exactly here, one step inside the refused value.
  ExpectAccepted({
      {"spacing 3600", [](TamberConfig& c) { c.TargetSpacing = 3600; }},
      {"half-life 30 days", [](TamberConfig& c) { c.ASERTHalfLife = 2592000; }},
      {"pow limit 0x01000000", [](TamberConfig& c) { c.PowLimitBits = 0x01000000; }},
      {"exponent 32", [](TamberConfig& c) { c.GenesisBits = 0x20000001; }},
      {"supply 2^255-1", [](TamberConfig& c) { c.MaxSupply = (big::Int(1) << 255) - 1; }},
      {"common dim 0", [](TamberConfig& c) { c.MaxCommonDim = 0; }},
      {"common dim 2048",
       [](TamberConfig& c) {
         // The second entry's k of 4096 would exceed a cap of 2048, so it is dropped.
         c.MaxCommonDim = 2048;
         c.ModelRegistry.pop_back();
       }},
      {"common dim 65536", [](TamberConfig& c) { c.MaxCommonDim = 65536; }},
      {"basis points 1000", [](TamberConfig& c) { c.DevFundBasisPoints = 1000; }},
      {"no dev fund",
       [](TamberConfig& c) {
         c.DevFundBasisPoints = 0;
         c.DevFundBlocks = 0;
         c.DevFundAddress = {};
       }},
      {"unchecked fields",
       [](TamberConfig& c) {
         // Check puts no bound on these fields, so even UINT64_MAX passes.
         c.SubsidyRampBlocks = UINT64_MAX;
         c.MaxReorgDepth = UINT64_MAX;
         c.PlainProofBlock = 0;
         c.DifficultyV2Block = 0;
         c.ReservePayoutBlocks = 0;   // matters only with economicsV2Block
         c.GenesisBits = 0x1e000000;  // zero mantissa under an exponent is a non-zero word
       }},
  });
}

TEST(TamberConfigCheck, OrderOfRules) {
  // Rule 4 comes before every rule after it, even when they fail too.
  TamberConfig c;
  c.TargetSpacing = 60;
  c.ASERTHalfLife = 600;
  // ReservePayoutBlocks defaults to 0, so the payout rule fires even though the supply, reserve
  // and compact words are unset too.
  c.EconomicsV2Block = 0;
  auto r = c.Check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTamberEconomicsV2NeedsPayout));

  // An exponent above 32 in either target before a malformed word in either;
  // the pow limit first within each kind of test.
  struct Case {
    uint32_t pow, genesis;
    const ErrorKind* want;
  };
  // Traces: an exponent-33 genesis beats a pow-limit sign bit; with no exponent fault, zero pow
  // beats zero genesis; with a valid pow limit, a genesis sign bit is the fault.
  const Case cases[] = {
      {0x00800000, 0x21000001, &ErrTamberCompactExponent},
      {0, 0x21000001, &ErrTamberCompactExponent},
      {0x21000000, 0, &ErrTamberCompactExponent},
      {0, 0, &ErrTamberInvalidPowLimitBits},
      {0x00800000, 0x00800000, &ErrTamberInvalidPowLimitBits},
      {0x1e010000, 0x00800000, &ErrTamberInvalidGenesisBits},
  };
  for (const auto& k : cases) {
    TamberConfig cfg = Valid();
    cfg.PowLimitBits = k.pow;
    cfg.GenesisBits = k.genesis;
    auto res = cfg.Check();
    ASSERT_FALSE(res) << std::hex << k.pow << " " << k.genesis;
    EXPECT_TRUE(res.error().Is(*k.want)) << res.error().Message();
  }
}

TEST(TamberConfigCheck, Registry) {
  // Entries are identified in messages as "model 2" for the second Valid() entry, whose ID is 2.
  const std::string nameMsg = "tamber: model 2: name must be at most 64 printable ASCII characters";
  // Copying entry 0 over entry 1 repeats both ID and hash, and the ID rule is the one reported.
  ExpectRefusals({
      {"registry without activation", [](TamberConfig& c) { c.ModelRegistryBlock.reset(); },
       &ErrTamberRegistryNeedsBlock, "tamber: modelRegistry needs modelRegistryBlock"},
      {"activation 0", [](TamberConfig& c) { c.ModelRegistryBlock = 0; }, &ErrTamberRegistryBlockZero,
       "tamber: modelRegistryBlock must be at least 1 (the genesis block is not mined)"},
      {"activation 0, empty",
       [](TamberConfig& c) {
         // Block 0 is refused even with an empty registry, so this rule fires before the size
         // rule.
         c.ModelRegistryBlock = 0;
         c.ModelRegistry.clear();
       },
       &ErrTamberRegistryBlockZero,
       "tamber: modelRegistryBlock must be at least 1 (the genesis block is not mined)"},
      {"empty", [](TamberConfig& c) { c.ModelRegistry.clear(); }, &ErrTamberRegistrySize,
       "tamber: modelRegistry must hold 1..4096 entries"},
      {"4097 entries",
       [](TamberConfig& c) {
         // IDs are distinct, and so are the hashes, built from i's high and low bytes, so only the
         // count of 4097 fails.
         c.ModelRegistry.clear();
         for (uint16_t i = 0; i < 4097; ++i) {
           common::Hash h;
           h[0] = static_cast<uint8_t>(i >> 8);
           h[1] = static_cast<uint8_t>(i);
           // Byte 31 keeps the hash non-zero for i = 0.
           h[31] = 1;
           c.ModelRegistry.push_back({i, 128, 2048, h, "m"});
         }
       },
       &ErrTamberRegistrySize, "tamber: modelRegistry must hold 1..4096 entries"},
      {"id twice (hash twice too)", [](TamberConfig& c) { c.ModelRegistry[1] = c.ModelRegistry[0]; },
       &ErrTamberModelIDTwice, "tamber: model id 1 listed twice"},
      {"hash twice", [](TamberConfig& c) { c.ModelRegistry[1].Hash = c.ModelRegistry[0].Hash; },
       &ErrTamberModelHashTwice,
       "tamber: model 2: weights 0101010101010101010101010101010101010101010101010101010101010101 listed "
       "twice"},
      {"zero hash", [](TamberConfig& c) { c.ModelRegistry[1].Hash = {}; }, &ErrTamberModelHashMissing,
       "tamber: model 2: hash missing"},
      {"k below 2048", [](TamberConfig& c) { c.ModelRegistry[1].K = 1920; }, &ErrTamberModelK,
       "tamber: model 2: k = 1920 must be a multiple of 128 in 2048..16384"},
      {"k above cap", [](TamberConfig& c) { c.ModelRegistry[1].K = 16512; }, &ErrTamberModelK,
       "tamber: model 2: k = 16512 must be a multiple of 128 in 2048..16384"},
      {"k not a multiple", [](TamberConfig& c) { c.ModelRegistry[1].K = 4095; }, &ErrTamberModelK,
       "tamber: model 2: k = 4095 must be a multiple of 128 in 2048..16384"},
      {"k above cap 3000",
       [](TamberConfig& c) {
         // The cap lowers the top of k's range to 3000, and the message shows the cap.
         c.MaxCommonDim = 3000;
         c.ModelRegistry[1].K = 3072;
       },
       &ErrTamberModelK, "tamber: model 2: k = 3072 must be a multiple of 128 in 2048..3000"},
      {"k above the limit without cap",
       [](TamberConfig& c) {
         // Without a cap the top is 65536; 65664 = 65536 + 128 is a multiple of 128 just past it,
         // while 128 × 65664 = 8404992 stays under the size limit.
         c.MaxCommonDim = 0;
         c.ModelRegistry[1] = {2, 128, 65664, H(2), "two"};
       },
       &ErrTamberModelK, "tamber: model 2: k = 65664 must be a multiple of 128 in 2048..65536"},
      {"n 0", [](TamberConfig& c) { c.ModelRegistry[1].N = 0; }, &ErrTamberModelN,
       "tamber: model 2: n = 0 must be a positive multiple of 128"},
      {"n not a multiple", [](TamberConfig& c) { c.ModelRegistry[1].N = 200; }, &ErrTamberModelN,
       "tamber: model 2: n = 200 must be a positive multiple of 128"},
      {"too large",
       [](TamberConfig& c) {
         // 16512 × 4096 = 67633152 bytes, over the 67108864 limit, while k itself is in range.
         c.ModelRegistry[1] = {2, 16512, 4096, H(2), "two"};
       },
       &ErrTamberModelTooLarge, "tamber: model 2: 16512 x 4096 bytes exceeds 67108864"},
      {"too large, 32-bit product would wrap",
       [](TamberConfig& c) {
         // 1048576 × 4096 = 2^32, which is 0 modulo 2^32, yet it is still refused.
         c.ModelRegistry[1] = {2, 1048576, 4096, H(2), "two"};  // 2^32 bytes
       },
       &ErrTamberModelTooLarge, "tamber: model 2: 1048576 x 4096 bytes exceeds 67108864"},
      {"name 65", [](TamberConfig& c) { c.ModelRegistry[1].Name = std::string(65, 'a'); },
       &ErrTamberModelName, nameMsg},
      {"name tab", [](TamberConfig& c) { c.ModelRegistry[1].Name = "a\tb"; }, &ErrTamberModelName, nameMsg},
      {"name 0x7f", [](TamberConfig& c) { c.ModelRegistry[1].Name = "a\x7f"; }, &ErrTamberModelName, nameMsg},
      {"name utf-8", [](TamberConfig& c) { c.ModelRegistry[1].Name = "caf\xc3\xa9"; }, &ErrTamberModelName,
       nameMsg},
  });
  ExpectAccepted({
      {"no registry",
       [](TamberConfig& c) {
         // A config with no registry needs no activation block.
         c.ModelRegistryBlock.reset();
         c.ModelRegistry.clear();
       }},
      {"k 2944 under cap 3000",
       [](TamberConfig& c) {
         // 2944 = 23 × 128 is the largest multiple of 128 not above 3000.
         c.MaxCommonDim = 3000;
         c.ModelRegistry[1].K = 2944;
       }},
      {"64 MiB model",
       [](TamberConfig& c) {
         // Exactly 16384 × 4096 = 67108864 bytes is accepted, so the size limit is inclusive.
         c.ModelRegistry[1] = {2, 16384, 4096, H(2), "two"};
       }},
      {"name 64 printable", [](TamberConfig& c) { c.ModelRegistry[1].Name = std::string(64, '~'); }},
      {"name empty", [](TamberConfig& c) { c.ModelRegistry[1].Name = ""; }},
      {"4096 entries",
       [](TamberConfig& c) {
         // The 4096-entry limit holds with distinct IDs and hashes; a single space counts as a
         // printable name.
         c.ModelRegistry.clear();
         for (uint16_t i = 0; i < 4096; ++i) {
           common::Hash h;
           h[0] = static_cast<uint8_t>(i >> 8);
           h[1] = static_cast<uint8_t>(i);
           h[31] = 1;
           c.ModelRegistry.push_back({i, 128, 2048, h, " "});
         }
       }},
  });
}

TEST(TamberConfigCheck, ZeroHashIsMissingOnFirstOccurrence) {
  TamberConfig c = Valid();
  // Both the first and second entries get a zero hash.
  c.ModelRegistry[0].Hash = {};
  c.ModelRegistry[1].Hash = {};
  auto r = c.Check();
  ASSERT_FALSE(r);
  // A zero hash is reported as missing rather than listed twice.
  EXPECT_EQ(r.error().Message(), "tamber: model 1: hash missing");
}

TEST(TamberConfig, QueriesAndAbsentRecord) {
  TamberConfig c = Valid();
  c.PlainProofBlock = 10;
  c.DifficultyV2Block = 0;
  // An upgrade applies from its height on: false at 9, true at 10.
  EXPECT_FALSE(c.IsPlainProof(9));
  EXPECT_TRUE(c.IsPlainProof(10));
  EXPECT_TRUE(c.IsDifficultyV2(0));
  // False even at the largest height, so Valid() leaves EconomicsV2Block absent.
  EXPECT_FALSE(c.IsEconomicsV2(UINT64_MAX));
  // Valid's registry activates at block 1.
  EXPECT_FALSE(c.ModelRegistryActive(0));
  EXPECT_TRUE(c.ModelRegistryActive(1));
  EXPECT_EQ(c.String(), "tamber");
  // String gives "tamber" whatever the record holds.
  EXPECT_EQ(TamberConfig{}.String(), "tamber");

  // A repeated ID answers the first entry in registry order.
  c.ModelRegistry.push_back({1, 512, 2048, H(9), "later"});
  auto e = c.ModelEntry(1);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Name, "one");
  // An ID not in the registry gives nullopt.
  EXPECT_FALSE(c.ModelEntry(3).has_value());

  // A null record answers false for every upgrade query, and CheckTamberConfig refuses it with the
  // missing-config kind.
  EXPECT_FALSE(IsPlainProof(nullptr, 0));
  EXPECT_FALSE(IsDifficultyV2(nullptr, 0));
  EXPECT_FALSE(IsEconomicsV2(nullptr, 0));
  auto r = CheckTamberConfig(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTamberMissingConfig));
  EXPECT_EQ(r.error().Message(), "tamber: missing config");
  // For a real record CheckTamberConfig agrees with Check.
  EXPECT_TRUE(CheckTamberConfig(&c).has_value() == c.Check().has_value());
}

// 10^27 in decimal digits, used bare and quoted by the supply cases below.
const char* const kTenTo27 = "1000000000000000000000000000";

// The valid record with mainnet's three equal heights.
TamberConfig Sample() {
  // Copies Valid() and puts the plain-proof, difficulty and economics heights at 0.
  TamberConfig c = tambertest::Valid();
  c.PlainProofBlock = 0;
  c.DifficultyV2Block = 0;
  c.EconomicsV2Block = 0;
  return c;
}

TEST(TamberConfigJSON, WritesTheSectionInFieldOrder) {
  std::string h1, h2;  // H(1) and H(2)
  // Each string repeats the byte's two hex digits 32 times.
  for (int i = 0; i < 32; ++i) h1 += "01", h2 += "02";
  // Numbers are written bare; the supply is a quoted decimal, and addresses and hashes carry 0x.
  EXPECT_EQ(
      Sample().MarshalJSON(),
      R"({"targetSpacing":60,"asertHalfLife":600,"genesisBits":453050367,"powLimitBits":503382016,)"
      R"("maxSupply":"1000000000000000000000000000","emissionDivisor":3035000,"subsidyRampBlocks":0,)"
      R"("reserveAddress":"0x00000000000000000000000000000000514e4252","reservePayoutBlocks":43200,)"
      R"("maxReorgDepth":0,"maxCommonDim":16384,"devFundAddress":"0x0000000000000000000000000000000000514d56",)"
      R"("devFundBasisPoints":200,"devFundBlocks":2103840,"modelRegistry":[{"id":1,"n":128,"k":2048,)"
      R"("hash":"0x)" +
          h1 + R"(","name":"one"},{"id":2,"n":256,"k":4096,"hash":"0x)" + h2 +
          R"(","name":"two"}],"modelRegistryBlock":1,"plainProofBlock":0,"difficultyV2Block":0,)"
          R"("economicsV2Block":0})");

  // Absent heights and an empty registry are left out; an absent supply is
  // null; a negative one keeps its sign.
  TamberConfig empty;
  // Zero values and zero addresses are still written for every non-optional member.
  EXPECT_EQ(
      empty.MarshalJSON(),
      R"({"targetSpacing":0,"asertHalfLife":0,"genesisBits":0,"powLimitBits":0,"maxSupply":null,)"
      R"("emissionDivisor":0,"subsidyRampBlocks":0,"reserveAddress":"0x0000000000000000000000000000000000000000",)"
      R"("reservePayoutBlocks":0,"maxReorgDepth":0,"maxCommonDim":0,)"
      R"("devFundAddress":"0x0000000000000000000000000000000000000000","devFundBasisPoints":0,"devFundBlocks":0})");
  // A negative supply is written with its sign, since the writer checks no range.
  empty.MaxSupply = big::Int(-5);
  EXPECT_NE(empty.MarshalJSON().find(R"("maxSupply":"-5")"), std::string::npos);
}

TEST(TamberConfigJSON, ReadsWhatItWrote) {
  TamberConfig c = Sample();
  TamberConfig back;
  // Reading the written text into a default record must reproduce Sample exactly.
  ASSERT_TRUE(back.UnmarshalJSON(c.MarshalJSON()));
  EXPECT_EQ(back, c);

  // Changing one of the equal heights leaves the others alone.
  back.PlainProofBlock = 9;
  // The heights are separate fields that Sample merely sets to the same value.
  EXPECT_EQ(back.DifficultyV2Block, 0u);
  EXPECT_EQ(back.EconomicsV2Block, 0u);
}

TEST(TamberConfigJSON, MaxSupplyForms) {
  struct Case {
    const char* name;
    std::string member;  // the "maxSupply" member, or nothing
    std::optional<big::Int> want;
    std::string error;  // expected message when the read fails
  };
  const Case cases[] = {
      {"bare number", std::string(R"("maxSupply": )") + kTenTo27, *big::ParseDecimal(kTenTo27), ""},
      {"quoted digits", std::string(R"("maxSupply": ")") + kTenTo27 + "\"", *big::ParseDecimal(kTenTo27), ""},
      {"null", R"("maxSupply": null)", std::nullopt, ""},
      {"missing", "", std::nullopt, ""},
      {"signs", R"("maxSupply": "-12")", big::Int(-12), ""},
      {"plus", R"("maxSupply": "+12")", big::Int(12), ""},
      {"beyond 256 bits", R"("maxSupply": )" + std::string(100, '9'), *big::ParseDecimal(std::string(100, '9')), ""},
      {"exponent", R"("maxSupply": "1e27")", std::nullopt,
       R"(tamber: maxSupply "1e27" is not a decimal integer)"},
      {"bare exponent", R"("maxSupply": 1e27)", std::nullopt,
       R"(tamber: maxSupply "1e27" is not a decimal integer)"},
      {"hex", R"("maxSupply": "0x10")", std::nullopt, R"(tamber: maxSupply "0x10" is not a decimal integer)"},
      {"empty string", R"("maxSupply": "")", std::nullopt,
       R"(tamber: maxSupply "" is not a decimal integer)"},
      {"space before digit", R"("maxSupply": " 1")", std::nullopt,
       R"(tamber: maxSupply " 1" is not a decimal integer)"},
      {"sign alone", R"("maxSupply": "-")", std::nullopt,
       R"(tamber: maxSupply "-" is not a decimal integer)"},
      {"an object", R"("maxSupply": {})", std::nullopt, R"(tamber: maxSupply "{}" is not a decimal integer)"},
  };
  // Bare and quoted integers, signs and over-256-bit values read; exponents, hex, empty or padded
  // text, a lone sign and objects are refused with their raw text quoted.
  for (const auto& c : cases) {
    // Members before and after the supply show that the whole object is read around it.
    std::string doc = R"({"targetSpacing": 30, "maxCommonDim": 4096)";
    if (!c.member.empty()) doc += ", " + c.member;
    doc += R"(, "devFundBlocks": 5})";
    TamberConfig cfg = Sample();
    auto r = cfg.UnmarshalJSON(doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrTamberMaxSupplyText)) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    // A refused or absent supply leaves MaxSupply empty while the other members are set.
    EXPECT_EQ(cfg.MaxSupply, c.want) << c.name;
    // Every other member was read either way, before and after the supply.
    EXPECT_EQ(cfg.TargetSpacing, 30u) << c.name;
    EXPECT_EQ(cfg.DevFundBlocks, 5u) << c.name;
    EXPECT_EQ(cfg.MaxCommonDim, 4096u) << c.name;
  }
}

// A supply kept as raw text is well-formed JSON: a malformed one is a syntax
// error even when a later "maxSupply" replaces it.
TEST(TamberConfigJSON, MalformedSupplyIsASyntaxError) {
  // A broken array, a broken object, and a colon after a valid supply.
  for (const char* doc : {R"({"maxSupply": [1 2 ,, tru], "maxSupply": "1000"})",
                          R"({"maxSupply": {"a": 1 "b": 2}, "maxSupply": null})",
                          R"({"maxSupply": "1000" :{}, "targetSpacing": 1})"}) {
    TamberConfig c = Sample();
    auto r = c.UnmarshalJSON(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().Is(json::ErrSyntax)) << doc << ": " << r.error().Message();
    // After a syntax error the record still equals Sample.
    EXPECT_EQ(c, Sample()) << doc;
  }
}

// A refusal quotes at most a bounded prefix of the supply's text.
TEST(TamberConfigJSON, SupplyRefusalQuotesABoundedPrefix) {
  // The message stays under 300 bytes; its size note counts 400000 for the quoted string and
  // 400004 for the whole array member.
  const std::string garbage(400000, 'x');
  for (const std::string& member : {"\"" + garbage + "\"", "[\"" + garbage + "\"]"}) {
    TamberConfig c;
    auto r = c.UnmarshalJSON(R"({"maxSupply": )" + member + "}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTamberMaxSupplyText));
    const std::string m = r.error().Message();
    EXPECT_LT(m.size(), 300u);
    const std::string shown = member.front() == '"' ? "" : "[\\\"";
    EXPECT_TRUE(m.starts_with("tamber: maxSupply \"" + shown + "xxx")) << m.substr(0, 100);
    EXPECT_NE(m.find("... (" + std::to_string(member.size() - (member.front() == '"' ? 2 : 0)) + " bytes)"),
              std::string::npos)
        << m;
  }
}

TEST(TamberConfigJSON, ReadingReplacesTheWholeRecord) {
  TamberConfig c = Sample();
  // Keys match ignoring case; a later duplicate wins; unknown keys are skipped.
  ASSERT_TRUE(c.UnmarshalJSON(R"({"TARGETSPACING": 1, "targetSpacing": 2, "extra": [1, {"x": null}],
      "modelRegistry": [{"ID": 3, "n": 256, "k": 4096, "hash": "0x)" +
                              std::string(64, 'A') + R"(", "name": "m"}], "economicsV2Block": 0})"));
  // Fields the document omits are back at their defaults, so want starts from a default record.
  TamberConfig want;
  want.TargetSpacing = 2;
  want.ModelRegistry = {{3, 256, 4096, common::HexToHash(std::string(64, 'a')), "m"}};
  want.EconomicsV2Block = 0;
  EXPECT_EQ(c, want);
}

TEST(TamberConfigJSON, ReaderErrorsLeaveTheRecordUnchanged) {
  // The "1e3" document never closes its object, so the syntax error comes before any supply check.
  const char* const docs[] = {
      R"({"targetSpacing": "60"})",                   // wrong JSON type
      R"({"genesisBits": 4294967296})",               // out of range for 32 bits
      R"({"modelRegistry": [{"id": 65536}]})",        // out of range for 16 bits
      R"({"reserveAddress": "0x1234"})",              // malformed address
      R"({"modelRegistry": [{"hash": "0x12"}]})",     // malformed hash
      R"({"targetSpacing": 60, "maxSupply": "1e3")",  // not JSON
      R"([])",                                        // not an object
  };
  for (const char* doc : docs) {
    TamberConfig c = Sample();
    auto r = c.UnmarshalJSON(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_FALSE(r.error().Is(ErrTamberMaxSupplyText)) << doc;
    EXPECT_EQ(c, Sample()) << doc;
  }
  TamberConfig c;
  auto r = c.UnmarshalJSON(R"({"targetSpacing": "60"})");
  ASSERT_FALSE(r);
  // A string given for a number carries the common::ErrJSONType kind.
  EXPECT_TRUE(r.error().Is(common::ErrJSONType)) << r.error().Message();
}

}  // namespace
}  // namespace quenbar::ctypes
