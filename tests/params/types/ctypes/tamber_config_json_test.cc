/*
 * Checks TamberConfig's JSON writer and reader. The writer must emit members in field order and
 * leave out absent heights and an empty registry. Reading what was written must give an equal
 * record. The maxSupply member has its own accepted forms, error kind and bounded quoting. A read
 * replaces the whole record, while syntax and type errors leave it unchanged. Every case starts
 * from Sample, the fixture record with its three upgrade heights at 0.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "json/errors.h"
#include "params/types/ctypes/tamber_config.h"
#include "tamber_fixture.h"

namespace quenbar::ctypes {
namespace {

// 10^27 written out in digits, used both as a bare number and as a quoted string.
const char* const kTenTo27 = "1000000000000000000000000000";

// The valid record with mainnet's three equal heights.
TamberConfig Sample() {
  TamberConfig c = tambertest::Valid();
  c.PlainProofBlock = 0;
  c.DifficultyV2Block = 0;
  c.EconomicsV2Block = 0;
  return c;
}

TEST(TamberConfigJSON, WritesTheSectionInFieldOrder) {
  std::string h1, h2;  // H(1) and H(2)
  // Each 64-digit string is the byte value repeated 32 times in hex.
  for (int i = 0; i < 32; ++i) h1 += "01", h2 += "02";
  // maxSupply is written as a quoted decimal string, addresses and hashes with a 0x prefix, and
  // all other numbers bare.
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
  // Every non-optional member still appears, with zero values and the zero address.
  EXPECT_EQ(
      empty.MarshalJSON(),
      R"({"targetSpacing":0,"asertHalfLife":0,"genesisBits":0,"powLimitBits":0,"maxSupply":null,)"
      R"("emissionDivisor":0,"subsidyRampBlocks":0,"reserveAddress":"0x0000000000000000000000000000000000000000",)"
      R"("reservePayoutBlocks":0,"maxReorgDepth":0,"maxCommonDim":0,)"
      R"("devFundAddress":"0x0000000000000000000000000000000000000000","devFundBasisPoints":0,"devFundBlocks":0})");
  // The writer adds no range check, so a negative supply is written as it stands.
  empty.MaxSupply = big::Int(-5);
  EXPECT_NE(empty.MarshalJSON().find(R"("maxSupply":"-5")"), std::string::npos);
}

TEST(TamberConfigJSON, ReadsWhatItWrote) {
  TamberConfig c = Sample();
  TamberConfig back;
  // Reading into a default record must restore every field Sample sets, registry included.
  ASSERT_TRUE(back.UnmarshalJSON(c.MarshalJSON()));
  EXPECT_EQ(back, c);

  // Changing one of the equal heights leaves the others alone.
  back.PlainProofBlock = 9;
  // The three heights are separate fields and are equal in Sample by value only.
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
  // Cases accept a bare or quoted integer, either sign and more than 256 bits, leaving range to
  // Check; exponents, hex, empty or padded text, a lone sign and non-string values are refused,
  // quoting the member's raw JSON text.
  for (const auto& c : cases) {
    // The supply sits between other members to show that members on both sides are read.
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
    // On a supply refusal MaxSupply ends absent while the other members are still set, unlike the
    // other errors, which leave the record as it was.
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
  // A broken array, a broken object, then a stray colon after a valid supply.
  for (const char* doc : {R"({"maxSupply": [1 2 ,, tru], "maxSupply": "1000"})",
                          R"({"maxSupply": {"a": 1 "b": 2}, "maxSupply": null})",
                          R"({"maxSupply": "1000" :{}, "targetSpacing": 1})"}) {
    TamberConfig c = Sample();
    auto r = c.UnmarshalJSON(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().Is(json::ErrSyntax)) << doc << ": " << r.error().Message();
    // A syntax error leaves the record equal to Sample.
    EXPECT_EQ(c, Sample()) << doc;
  }
}

// A refusal quotes at most a bounded prefix of the supply's text.
TEST(TamberConfigJSON, SupplyRefusalQuotesABoundedPrefix) {
  // For 400000 bytes of text the message must stay under 300 bytes and end with the full size:
  // 400000 for the string form without its quotes, and 400004 for the whole array member, whose
  // inner quote appears escaped.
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
  TamberConfig want;
  want.TargetSpacing = 2;
  want.ModelRegistry = {{3, 256, 4096, common::HexToHash(std::string(64, 'a')), "m"}};
  want.EconomicsV2Block = 0;
  EXPECT_EQ(c, want);
}

TEST(TamberConfigJSON, ReaderErrorsLeaveTheRecordUnchanged) {
  // The "1e3" document lacks its closing brace, so it fails as a syntax error rather than a supply
  // refusal.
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
  // A string where a number belongs is reported with the common::ErrJSONType kind.
  EXPECT_TRUE(r.error().Is(common::ErrJSONType)) << r.error().Message();
}

}  // namespace
}  // namespace quenbar::ctypes
