/*
 * Pins the tamber consensus helpers: CompactToBig and CalcWork on compact targets,
 * ConfigCommitment over a sample configuration, and SyntheticModel byte generation. Sample builds
 * a devnet-like TamberConfig with one registry entry active from block 1. Each commitment test
 * edits a fresh copy of it and compares the hash with the unedited base or with a hand-written
 * encoding. Death tests require that a negative big integer reaching the encoder ends the process
 * with exit code 2.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>

#include "consensus/tamber/tamber.h"
#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace quenbar::tamber {
namespace {

// Builds expected values too large for a built-in integer from decimal text.
big::Int Big(std::string_view decimal) { return *big::ParseDecimal(decimal); }

TEST(CompactToBig, DecodesExponentMantissaAndSign) {
  struct Case {
    uint32_t compact;
    big::Int want;
  };
  // The top byte is the exponent, bit 23 the sign and the low 23 bits the mantissa, so the value
  // is the mantissa shifted by exponent - 3 bytes. Example: 0x04123456 has exponent 4, so 0x123456
  // moves left one byte to 0x12345600. Exponents below 3 shift right and drop bytes: 0x01123456
  // keeps only 0x12.
  const Case cases[] = {
      {0x00123456, 0},
      {0x01123456, 0x12},
      {0x02123456, 0x1234},
      {0x03123456, 0x123456},
      {0x04123456, big::Int(0x12345600)},
      {0x04923456, -big::Int(0x12345600)},
      {0x01800000, 0},  // sign bit on a zero value: no negative zero
      {0x1e010000, big::Int(1) << 232},
      // No bound on the size: exponent 255 shifts the mantissa by 252 bytes.
      {0xff000001, big::Int(1) << (8 * 252)},
  };
  // std::hex makes a failure print the compact value in the same form as the table.
  for (const auto& c : cases) {
    EXPECT_EQ(CompactToBig(c.compact), c.want) << std::hex << c.compact;
  }
}

TEST(CalcWork, GenesisTargetsOfTheThreeNetworks) {
  // Work is 2^256 divided by (target + 1), rounded down. The devnet target 0x1e010000 is 2^232,
  // and 2^256 / (2^232 + 1) is just under 2^24, which gives 2^24 - 1 = 16777215.
  EXPECT_EQ(CalcWork(0x1b00ffff), Big("281479271743489"));   // mainnet
  EXPECT_EQ(CalcWork(0x1a140af0), Big("3595199527125316"));  // testnet
  EXPECT_EQ(CalcWork(0x1e010000), Big("16777215"));          // devnet: 2^256 / (2^232 + 1)
}

TEST(CalcWork, NoWorkForTargetsZeroNegativeOrBeyond256Bits) {
  // Targets that decode to zero or to a negative value give zero work, not a division by zero or a
  // negative result.
  const uint32_t zeroOrNegative[] = {
      0x00000000, 0x1d000000,  // zero mantissa
      0x00123456, 0x00ffffff,  // exponent 0
      0x1d800001, 0x04923456,  // sign bit
  };
  for (uint32_t bits : zeroOrNegative) EXPECT_EQ(CalcWork(bits), 0) << std::hex << bits;

  // Around 2^256: the division leaves 1 just below it and 0 from it on.
  EXPECT_EQ(CalcWork(0x2100ffff), 1);                   // 0xffff * 2^240
  // Mantissa 0x010000 is 2^16 and the shift is 2^240, giving 2^256; 2^256 / (2^256 + 1) rounds
  // down to 0.
  EXPECT_EQ(CalcWork(0x21010000), 0);                   // exactly 2^256
  EXPECT_EQ(CalcWork(0x22010000), 0);                   // 2^264
  // 2^256 / (2^248 + 1) is just under 256, so the quotient is 255.
  EXPECT_EQ(CalcWork(0x20010000), 255);                 // 2^248
  // Target 1 is the smallest positive target and gives the largest work, 2^256 / 2.
  EXPECT_EQ(CalcWork(0x03000001), big::Int(1) << 255);  // target 1: 2^256 / 2
}

using ctypes::TamberConfig;
using ctypes::TamberModelEntry;

// Parses the hash from hex and keeps the id, n, k, hash, name order that the encoding uses for
// each entry.
TamberModelEntry Entry(uint16_t id, uint32_t n, uint32_t k, std::string_view hash, std::string name) {
  return TamberModelEntry{id, n, k, common::HexToHash(hash), std::move(name)};
}

// Devnet-like parameters with a one-model registry from block 1.
TamberConfig Sample() {
  TamberConfig c;
  c.TargetSpacing = 60;
  c.ASERTHalfLife = 600;
  // Genesis and limit bits match the devnet case above, a target of 2^232.
  c.GenesisBits = 0x1e010000;
  c.PowLimitBits = 0x1e010000;
  c.MaxSupply = *big::ParseDecimal("1000000000000000000000000000");
  c.EmissionDivisor = 3035000;
  c.SubsidyRampBlocks = 0;
  c.ReserveAddress = common::HexToAddress("0x00000000000000000000000000000000514e4252");
  c.ReservePayoutBlocks = 0;
  c.MaxReorgDepth = 0;
  c.MaxCommonDim = 16384;
  c.DevFundAddress = common::HexToAddress("0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC");
  c.DevFundBasisPoints = 200;
  c.DevFundBlocks = 2103840;
  // Setting this height is what puts the registry into the commitment; PresenceRules shows that
  // without it the entries are ignored.
  c.ModelRegistryBlock = 1;
  c.ModelRegistry = {Entry(1, 128, 2048, "c009de16bfd1f186a9cbaec7737ffc6a94b3e5eadbff5e9004bb5cfe31cdc679",
                           "devnet-synthetic-1")};
  return c;
}

// The commitment is Keccak-256 of an RLP list written out byte by byte below: the tag, the chain
// ID, the scalar parameters in field order, the registry activation block, then the registry as a
// list of entry lists. Zero encodes as the empty string 0x80, and single bytes below 0x80 stand
// for themselves, as RLP requires.
TEST(ConfigCommitment, HashesTheHandWrittenEncoding) {
  // clang-format off
  const std::string rlp =
      "f8af"                                                // list of 175 bytes
      "96" "514e42522f67656e657369732d636f6e6669672f7631"  // "QNBR/genesis-config/v1"
      "83010344"                                            // chain ID 66372
      "3c"                                                  // targetSpacing 60
      "820258"                                              // asertHalfLife 600
      "841e010000"                                          // genesisBits
      "841e010000"                                          // powLimitBits
      "8c033b2e3c9fd0803ce8000000"                          // maxSupply 10^27
      "832e4f78"                                            // emissionDivisor 3035000
      "80"                                                  // subsidyRampBlocks 0
      "94" "00000000000000000000000000000000514e4252"       // reserveAddress
      "80"                                                  // reservePayoutBlocks 0
      "80"                                                  // maxReorgDepth 0
      "824000"                                              // maxCommonDim 16384
      "94" "3c44cdddb6a900fa2b585dd299e03d12fa4293bc"       // devFundAddress
      "81c8"                                                // devFundBasisPoints 200
      "83201a20"                                            // devFundBlocks 2103840
      "01"                                                  // modelRegistryBlock 1
      "f83c"                                                // registry: 60 bytes
      "f83a"                                                // entry: 58 bytes
      "01" "8180" "820800"                                  // id 1, n 128, k 2048
      "a0" "c009de16bfd1f186a9cbaec7737ffc6a94b3e5eadbff5e9004bb5cfe31cdc679"
      "92" "6465766e65742d73796e7468657469632d31";         // "devnet-synthetic-1"
  // clang-format on
  const common::Hash want = crypto::Keccak256Hash(testutil::Hex(rlp));
  // The chain ID is passed beside the config, not inside it, and it is encoded right after the
  // tag.
  EXPECT_EQ(ConfigCommitment(Sample(), big::Int(66372)), want);
  // Pinning the hex too means an edit to the hand-written encoding cannot silently move the
  // expected hash.
  EXPECT_EQ(want.Hex(), "0x6c8af4af876a57a902ea0c8b3bcb82b269f10fbfeff0f36cdd57ec2780d8f14a");
}

TEST(ConfigCommitment, PresenceRules) {
  // Chain ID 5 is used throughout, so a chain ID edit differs from the base.
  const common::Hash base = ConfigCommitment(Sample(), big::Int(5));
  struct Case {
    const char* name;
    std::function<common::Hash()> left, right;
  };
  // with returns a thunk that applies edit to a fresh Sample and commits it, so every case starts
  // from the same config. The chain ID defaults to 5 and may be absent.
  auto with = [](std::function<void(TamberConfig&)> edit, std::optional<big::Int> chainID = big::Int(5)) {
    return [edit, chainID] {
      TamberConfig c = Sample();
      edit(c);
      return ConfigCommitment(c, chainID);
    };
  };
  auto none = [](TamberConfig&) {};
  // Each pair must hash the same. An absent optional encodes like zero, and a registry without an
  // activation block is left out of the encoding, so its entries make no difference.
  const Case cases[] = {
      {"absent chain ID commits as 0", with(none, std::nullopt), with(none, big::Int(0))},
      {"absent supply commits as 0", with([](TamberConfig& c) { c.MaxSupply.reset(); }),
       with([](TamberConfig& c) { c.MaxSupply = big::Int(0); })},
      {"registry without its activation is not committed",
       with([](TamberConfig& c) { c.ModelRegistryBlock.reset(); }), with([](TamberConfig& c) {
         c.ModelRegistryBlock.reset();
         c.ModelRegistry.clear();
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.left(), c.right()) << c.name;

  // The three later rule-set heights are not committed.
  const std::function<void(TamberConfig&)> uncommitted[] = {
      [](TamberConfig& c) { c.PlainProofBlock = 0; },
      [](TamberConfig& c) { c.DifficultyV2Block = 2000; },
      [](TamberConfig& c) { c.EconomicsV2Block = 7; },
  };
  // Setting PlainProofBlock, DifficultyV2Block or EconomicsV2Block must leave the commitment equal
  // to base.
  for (const auto& edit : uncommitted) EXPECT_EQ(with(edit)(), base);
}

TEST(ConfigCommitment, EveryCommittedValueCounts) {
  const common::Hash base = ConfigCommitment(Sample(), big::Int(5));
  // With an activation block the list has 18 items. Clearing the registry keeps all 18, with an
  // empty last list, while dropping the activation removes both registry items and leaves 16, so
  // each edit still differs from base.
  const std::pair<const char*, std::function<void(TamberConfig&)>> edits[] = {
      {"targetSpacing", [](TamberConfig& c) { c.TargetSpacing++; }},
      {"asertHalfLife", [](TamberConfig& c) { c.ASERTHalfLife++; }},
      {"genesisBits", [](TamberConfig& c) { c.GenesisBits++; }},
      {"powLimitBits", [](TamberConfig& c) { c.PowLimitBits++; }},
      {"maxSupply", [](TamberConfig& c) { *c.MaxSupply += 1; }},
      {"emissionDivisor", [](TamberConfig& c) { c.EmissionDivisor++; }},
      {"subsidyRampBlocks", [](TamberConfig& c) { c.SubsidyRampBlocks++; }},
      {"reserveAddress", [](TamberConfig& c) { c.ReserveAddress[0] ^= 1; }},
      {"reservePayoutBlocks", [](TamberConfig& c) { c.ReservePayoutBlocks++; }},
      {"maxReorgDepth", [](TamberConfig& c) { c.MaxReorgDepth++; }},
      {"maxCommonDim", [](TamberConfig& c) { c.MaxCommonDim++; }},
      {"devFundAddress", [](TamberConfig& c) { c.DevFundAddress[19] ^= 1; }},
      {"devFundBasisPoints", [](TamberConfig& c) { c.DevFundBasisPoints++; }},
      {"devFundBlocks", [](TamberConfig& c) { c.DevFundBlocks++; }},
      {"modelRegistryBlock", [](TamberConfig& c) { c.ModelRegistryBlock = 2; }},
      {"registry emptied (18 items, empty list)", [](TamberConfig& c) { c.ModelRegistry.clear(); }},
      {"registry activation dropped (16 items)", [](TamberConfig& c) { c.ModelRegistryBlock.reset(); }},
      {"entry id", [](TamberConfig& c) { c.ModelRegistry[0].ID = 2; }},
      {"entry n", [](TamberConfig& c) { c.ModelRegistry[0].N = 256; }},
      {"entry k", [](TamberConfig& c) { c.ModelRegistry[0].K = 4096; }},
      {"entry hash", [](TamberConfig& c) { c.ModelRegistry[0].Hash[31] ^= 1; }},
      {"entry name", [](TamberConfig& c) { c.ModelRegistry[0].Name = "devnet-synthetic-2"; }},
      {"entry added", [](TamberConfig& c) { c.ModelRegistry.push_back(c.ModelRegistry[0]); }},
  };
  // Each edit gets its own fresh Sample, so edits never build on one another.
  for (const auto& [name, edit] : edits) {
    TamberConfig c = Sample();
    edit(c);
    EXPECT_NE(ConfigCommitment(c, big::Int(5)), base) << name;
  }
  // The chain ID edit goes through the argument, since it is not a config field.
  EXPECT_NE(ConfigCommitment(Sample(), big::Int(6)), base) << "chain ID";

  // Registry order counts.
  TamberConfig ab = Sample();
  // A second entry makes a swap possible; the registry is hashed as a sequence, so swapping two
  // entries must change the hash.
  ab.ModelRegistry.push_back(Entry(2, 256, 2048,
                                   "fab9d3413445642b9c499a8eb75cc920663a164f649850d5243cb4bc8cc31808",
                                   "devnet-synthetic-2"));
  TamberConfig ba = ab;
  std::swap(ba.ModelRegistry[0], ba.ModelRegistry[1]);
  EXPECT_NE(ConfigCommitment(ab, big::Int(5)), ConfigCommitment(ba, big::Int(5)));
}

// RLP cannot encode negative integers, so ConfigCommitment stops the process with exit code 2 and
// this message instead of returning a hash.
TEST(ConfigCommitmentDeathTest, NegativeValuesStopTheProcess) {
  const char* msg = "tamber: config commitment encoding: rlp: cannot encode negative big.Int";
  // Here the negative value arrives through the chain ID argument.
  EXPECT_EXIT((void)ConfigCommitment(Sample(), big::Int(-1)), testing::ExitedWithCode(2), msg);
  TamberConfig c = Sample();
  // Here it arrives through the config, so the check covers both inputs.
  c.MaxSupply = big::Int(-1);
  EXPECT_EXIT((void)ConfigCommitment(c, big::Int(1)), testing::ExitedWithCode(2), msg);
}

// Keccak-256 of the domain tag, the id (2 bytes) and the chunk (8 bytes), all
// big-endian, written out independently of the implementation.
common::Hash ChunkDigest(uint16_t id, uint64_t chunk) {
  common::Bytes in(SyntheticModelDomain.begin(), SyntheticModelDomain.end());
  in.push_back(static_cast<uint8_t>(id >> 8));
  in.push_back(static_cast<uint8_t>(id & 0xff));
  // Eight bytes of chunk index, most significant first.
  for (int shift = 56; shift >= 0; shift -= 8) in.push_back(static_cast<uint8_t>(chunk >> shift));
  // Tag, then 2 id bytes and 8 chunk bytes, which together make 33 bytes.
  EXPECT_EQ(in.size(), 33u);
  return crypto::Keccak256Hash(in);
}

TEST(SyntheticModel, EmptyWhenEitherDimensionIsZero) {
  EXPECT_TRUE(SyntheticModel(1, 0, 2048).empty());
  EXPECT_TRUE(SyntheticModel(1, 128, 0).empty());
}

TEST(SyntheticModel, FortyBytesSpanTwoDigests) {
  // 5 * 8 = 40 bytes crosses from the first 32-byte digest into the second.
  const common::Bytes got = SyntheticModel(0x0102, 5, 8);
  ASSERT_EQ(got.size(), 40u);
  const common::Hash h0 = ChunkDigest(0x0102, 0), h1 = ChunkDigest(0x0102, 1);
  for (size_t i = 0; i < 40; ++i) {
    const uint8_t d = i < 32 ? h0[i] : h1[i - 32];
    // Digest byte 0 maps to -63 and 126 maps to 63, while 127 wraps back to -63.
    EXPECT_EQ(static_cast<int8_t>(got[i]), static_cast<int>(d % 127) - 63) << "byte " << i;
  }
}

TEST(SyntheticModel, BytesDependOnIdAndPositionOnly) {
  const common::Bytes small = SyntheticModel(7, 128, 2048);
  // Doubling n doubles the length, and the first half must equal the smaller model, so the bytes
  // form one stream per id and a model is a prefix of it.
  const common::Bytes large = SyntheticModel(7, 256, 2048);
  ASSERT_EQ(large.size(), 2 * small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
  EXPECT_EQ(SyntheticModel(7, 2048, 128), small);  // same product, same bytes
  // The id is hashed into every chunk, so changing only the id must change the bytes.
  EXPECT_NE(SyntheticModel(8, 128, 2048), small);
}

TEST(SyntheticModel, ValuesCoverExactlyMinus63To63) {
  const common::Bytes m = SyntheticModel(3, 1024, 1024);
  std::set<int> seen;
  for (uint8_t b : m) seen.insert(static_cast<int8_t>(b));
  // All 127 values of -63..63 occur, and the two end checks rule out anything outside that range.
  EXPECT_EQ(seen.size(), 127u);
  EXPECT_EQ(*seen.begin(), -63);
  EXPECT_EQ(*seen.rbegin(), 63);
}

}  // namespace
}  // namespace quenbar::tamber
