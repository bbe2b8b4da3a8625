#include "params/quenbar.h"

#include <gtest/gtest.h>

#include "consensus/tamber/tamber.h"

namespace quenbar::params {
namespace {

const big::Int kMaxSupply("1000000000000000000000000000");  // 10^9 coins of 10^18

// The record every chain starts from.
ctypes::TamberConfig Base() {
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
  ctypes::TamberConfig mainnet = Base();
  mainnet.ModelRegistry = QuenbarLaunchModelRegistry();
  mainnet.ModelRegistryBlock = 1;
  mainnet.PlainProofBlock = 0;
  mainnet.DifficultyV2Block = 0;
  mainnet.EconomicsV2Block = 0;

  ctypes::TamberConfig testnet = Base();
  testnet.GenesisBits = 0x1a140af0;
  testnet.SubsidyRampBlocks = 0;
  testnet.ModelRegistry = QuenbarLaunchModelRegistry();
  testnet.ModelRegistryBlock = 1;
  testnet.PlainProofBlock = 210;
  testnet.DifficultyV2Block = 2000;
  testnet.EconomicsV2Block = 2000;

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
  for (const auto& c : cases) {
    const ctypes::TamberConfig got = QuenbarTamberConfig(c.chainID);
    EXPECT_EQ(got, c.want) << c.chainID;
    auto check = got.Check();
    EXPECT_TRUE(check) << c.chainID << ": " << (check ? "" : check.error().Message());
    EXPECT_EQ(tamber::CalcWork(got.GenesisBits), big::Int(c.work)) << c.chainID;
  }
  EXPECT_EQ(mainnet.ModelRegistry.size(), 147u);
}

TEST(QuenbarTamberConfig, OtherChainsGetTheBaseRecord) {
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
  EXPECT_EQ(a.DifficultyV2Block, 0u);
  EXPECT_EQ(a.EconomicsV2Block, 0u);
  EXPECT_EQ(*b.MaxSupply, kMaxSupply);
  EXPECT_EQ(b.ModelRegistry.size(), 147u);
  EXPECT_EQ(b.ModelRegistry[0].Name, "llama-3.1-8b/L0.qkv");
  EXPECT_EQ(b.PlainProofBlock, 0u);
  EXPECT_EQ(QuenbarTamberConfig(QuenbarMainnetChainID), b);
}

TEST(QuenbarDevnetModelRegistry, TwoSyntheticModelsThatPassTheRegistryCheck) {
  const auto registry = QuenbarDevnetModelRegistry();
  ASSERT_EQ(registry.size(), 2u);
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
  ctypes::TamberConfig devnet = QuenbarTamberConfig(QuenbarDevnetChainID);
  devnet.ModelRegistry = registry;
  devnet.ModelRegistryBlock = 1;
  EXPECT_TRUE(devnet.Check());
}

TEST(QuenbarAddresses, SpellTheirNames) {
  EXPECT_EQ(QuenbarReserveAddress.LowerHex(), "0x00000000000000000000000000000000514e4252");
  EXPECT_EQ(QuenbarDevFundAddress.LowerHex(), "0x0000000000000000000000000000000000514d56");
}

}  // namespace
}  // namespace quenbar::params
