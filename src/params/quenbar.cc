/*
 * Builds each network's records afresh on every call. QuenbarTamberConfig starts from a base
 * Tamber record and overrides fields by chain ID. QuenbarChainConfig wraps that record in a
 * Selvane-layout chain config with each listed fork set active. The devnet registry is a fixed
 * two-entry list.
 */
#include "params/quenbar.h"

namespace quenbar::params {
namespace {

const common::Address quenbarDevnetDevFundAddress =
    common::HexToAddress("0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC");

constexpr uint64_t quenbarWeiPerCoin = 1000000000000000000ULL;  // 10^18 base units
constexpr uint64_t quenbarMaxSupplyCoins = 1000000000;          // 10^9 coins
constexpr uint64_t quenbarDevFundBasisPoints = 200;             // 2%
constexpr uint64_t quenbarDevFundSeconds = 126230400;           // 1461 days

// 10^9 coins of 10^18 base units is 10^27, beyond the uint64 range, so the product is taken in
// big::Int.
big::Int quenbarMaxSupply() { return big::Int(quenbarMaxSupplyCoins) * quenbarWeiPerCoin; }

}  // namespace

const common::Hash QuenbarTestnetGenesisHash =
    common::HexToHash("0x7b0fe3fac303645be87307d8b0922c44be4d5477fc8db08a8dcd16aae5965fc2");
// Both checkpoint lists are empty. The map points at them by chain ID and has no devnet entry.
const std::vector<QuenbarCheckpoint> QuenbarMainnetCheckpoints;
const std::vector<QuenbarCheckpoint> QuenbarTestnetCheckpoints;
const std::map<uint64_t, const std::vector<QuenbarCheckpoint>*> QuenbarCheckpointsByChainID = {
    {QuenbarMainnetChainID, &QuenbarMainnetCheckpoints},
    {QuenbarTestnetChainID, &QuenbarTestnetCheckpoints},
};

ctypes::TamberConfig QuenbarTamberConfig(uint64_t chainID) {
  ctypes::TamberConfig c;
  c.TargetSpacing = 60;
  c.ASERTHalfLife = 600;
  c.GenesisBits = 0x1b00ffff;
  c.PowLimitBits = 0x1e010000;
  c.MaxSupply = quenbarMaxSupply();
  c.EmissionDivisor = 3035000;
  c.SubsidyRampBlocks = 43200;
  c.ReserveAddress = QuenbarReserveAddress;
  c.ReservePayoutBlocks = 43200;
  c.MaxReorgDepth = 100;
  c.MaxCommonDim = 16384;
  c.DevFundAddress = QuenbarDevFundAddress;
  c.DevFundBasisPoints = quenbarDevFundBasisPoints;
  // This is set after TargetSpacing and is not changed by the switch below: 126230400 / 60 =
  // 2103840 blocks on every chain.
  c.DevFundBlocks = quenbarDevFundSeconds / c.TargetSpacing;

  // Mainnet activates the three later rule sets at block 0 and testnet at its own heights. The
  // devnet and any other chain ID leave them as the base record has them.
  switch (chainID) {
    case QuenbarMainnetChainID:
      c.PlainProofBlock = 0;
      c.DifficultyV2Block = 0;
      c.EconomicsV2Block = 0;
      break;
    case QuenbarTestnetChainID:
      c.PlainProofBlock = QuenbarTestnetPlainProofBlock;
      c.DifficultyV2Block = QuenbarTestnetDifficultyV2Block;
      c.EconomicsV2Block = QuenbarTestnetEconomicsV2Block;
      c.SubsidyRampBlocks = 0;
      c.GenesisBits = 0x1a140af0;
      break;
    case QuenbarDevnetChainID:
      c.GenesisBits = 0x1e010000;
      c.PowLimitBits = 0x1e010000;
      c.SubsidyRampBlocks = 0;
      c.ReservePayoutBlocks = 0;
      c.MaxReorgDepth = 0;
      c.DevFundAddress = quenbarDevnetDevFundAddress;
      break;
    default:
      break;
  }
  // The registry is decoded from the embedded document on each call, and a broken document stops
  // the process. The devnet gets no registry here.
  if (chainID == QuenbarMainnetChainID || chainID == QuenbarTestnetChainID) {
    c.ModelRegistryBlock = QuenbarModelRegistryBlock;
    c.ModelRegistry = QuenbarLaunchModelRegistry();
  }
  return c;
}

std::shared_ptr<selvane::SelvaneChainConfig> QuenbarChainConfig(uint64_t chainID) {
  auto c = std::make_shared<selvane::SelvaneChainConfig>();
  // The network ID is set equal to the chain ID, whatever chain is passed.
  c->NetworkID = chainID;
  c->ChainID = big::Int(chainID);
  const big::Int zero;
  // Every listed fork block is set to one default-constructed big::Int and every listed fork time
  // to 0. Forks that are not listed stay as constructed.
  for (auto* block : {&c->EIP2FBlock,    &c->EIP7FBlock,    &c->EIP150Block,   &c->EIP155Block,   &c->EIP160FBlock,
                      &c->EIP161FBlock,  &c->EIP170FBlock,  &c->EIP140FBlock,  &c->EIP198FBlock,  &c->EIP211FBlock,
                      &c->EIP212FBlock,  &c->EIP213FBlock,  &c->EIP214FBlock,  &c->EIP658FBlock,  &c->EIP145FBlock,
                      &c->EIP1014FBlock, &c->EIP1052FBlock, &c->EIP152FBlock,  &c->EIP1108FBlock, &c->EIP1344FBlock,
                      &c->EIP1884FBlock, &c->EIP2028FBlock, &c->EIP2200FBlock, &c->EIP2565FBlock, &c->EIP2718FBlock,
                      &c->EIP2929FBlock, &c->EIP3198FBlock, &c->EIP2930FBlock, &c->EIP1559FBlock, &c->EIP3541FBlock,
                      &c->EIP3529FBlock}) {
    *block = zero;
  }
  for (auto* time : {&c->EIP3651FTime, &c->EIP3855FTime, &c->EIP3860FTime, &c->EIP4895FTime, &c->EIP6049FTime,
                     &c->EIP1153FTime, &c->EIP5656FTime, &c->EIP6780FTime}) {
    *time = 0;
  }
  c->Tamber = QuenbarTamberConfig(chainID);
  return c;
}

std::vector<ctypes::TamberModelEntry> QuenbarDevnetModelRegistry() {
  return {
      {1, 128, 2048, common::HexToHash("0xc009de16bfd1f186a9cbaec7737ffc6a94b3e5eadbff5e9004bb5cfe31cdc679"),
       "devnet-synthetic-1"},
      {2, 256, 2048, common::HexToHash("0xfab9d3413445642b9c499a8eb75cc920663a164f649850d5243cb4bc8cc31808"),
       "devnet-synthetic-2"},
  };
}

}  // namespace quenbar::params
