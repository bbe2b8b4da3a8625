/*
 * Checks a genesis file against this release. QuenbarGenesisFromJSON decodes the text and requires
 * its config's chain ID to be the expected one. It then runs quenbarEngineMatches and, on success,
 * replaces the decoded config with QuenbarChainConfig of that chain. quenbarEngineMatches compares
 * the file's Tamber record field by field with the release's, and Shown bounds the file's record
 * in the refusal.
 */
#include "params/genesis_reader.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "big/big.h"
#include "common/format.h"
#include "params/quenbar.h"
#include "params/types/selvane/selvane.h"

namespace quenbar::params {

namespace {

// The chain ID as an unsigned 64-bit value, when it is one.
std::optional<uint64_t> ChainID64(const ctypes::ChainConfigurator& conf) {
  // A missing ID and one too large for 64 bits, such as 2^64, both give nullopt; callers report
  // that as no chain ID or a wrong chain.
  const big::Int* id = conf.GetChainID();
  if (id == nullptr || !big::IsUint64(*id)) return std::nullopt;
  return big::Uint64(*id);
}

// A record's compact JSON text for a message, each of its strings cut as a
// message cuts any value from a file: a file's "maxSupply" or model name may
// be of any length, and the line would carry it whole.
std::string Shown(std::string_view text) {
  // Bytes outside strings are copied as they are. A string runs to its closing quote, stepping
  // over the byte after each backslash, and is cut together with its quotes. An unclosed string
  // runs to the end of the text.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end + 1, text.size());
    out += common::Bounded(text.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

bool QuenbarTamberGenesisParamsEqual(const ctypes::TamberConfig& a, const ctypes::TamberConfig& b) {
  if (a.TargetSpacing != b.TargetSpacing || a.ASERTHalfLife != b.ASERTHalfLife ||
      a.GenesisBits != b.GenesisBits || a.PowLimitBits != b.PowLimitBits) {
    return false;
  }
  // An absent MaxSupply compares as zero, so an absent value and an explicit 0 agree.
  if (a.MaxSupply.value_or(big::Int(0)) != b.MaxSupply.value_or(big::Int(0))) return false;
  if (a.EmissionDivisor != b.EmissionDivisor || a.SubsidyRampBlocks != b.SubsidyRampBlocks ||
      a.ReserveAddress != b.ReserveAddress || a.ReservePayoutBlocks != b.ReservePayoutBlocks ||
      a.MaxReorgDepth != b.MaxReorgDepth || a.MaxCommonDim != b.MaxCommonDim ||
      a.DevFundAddress != b.DevFundAddress || a.DevFundBasisPoints != b.DevFundBasisPoints ||
      a.DevFundBlocks != b.DevFundBlocks) {
    return false;
  }
  if (a.ModelRegistryBlock != b.ModelRegistryBlock) return false;
  // The registries are compared only when the registry heights, already found equal, are set.
  return !a.ModelRegistryBlock || a.ModelRegistry == b.ModelRegistry;
}

Result<void> quenbarEngineMatches(const ctypes::ChainConfigurator& conf) {
  auto chainID = ChainID64(conf);
  if (!chainID) return Unexpected(Error::New("genesis config has no chain ID"));
  // A configuration in another layout is not a SelvaneChainConfig and is refused as not selecting
  // Tamber.
  const auto* selvane = dynamic_cast<const selvane::SelvaneChainConfig*>(&conf);
  const ctypes::TamberConfig* have = selvane ? selvane->GetTamberConfig() : nullptr;
  if (have == nullptr) {
    return Unexpected(
        common::Errorf("genesis config for chain {} does not select the Tamber engine", *chainID));
  }
  if (selvane->Ethash || selvane->Clique || selvane->Lyra2) {
    return Unexpected(common::Errorf(
        "genesis config for chain {} names another consensus engine besides Tamber", *chainID));
  }
  // The expected record is the release's for the file's own chain. Only the file's record goes
  // through Shown; want is built by QuenbarTamberConfig.
  ctypes::TamberConfig want = QuenbarTamberConfig(*chainID);
  if (QuenbarTamberGenesisParamsEqual(*have, want)) return {};
  return Unexpected(common::Errorf(
      "Tamber parameters in the genesis file for chain {} differ from this release's\nhave: {}\nwant: {}",
      *chainID, Shown(have->MarshalJSON()), want.MarshalJSON()));
}

Result<genesisT::Genesis> QuenbarGenesisFromJSON(uint64_t chainID, std::string_view text) {
  genesisT::Genesis genesis;
  if (auto r = genesis.UnmarshalJSON(text); !r) {
    return Unexpected(
        common::Wrapf(r.error(), "Quenbar genesis for chain {}: {}", chainID, r.error().Message()));
  }
  auto have = genesis.Config ? ChainID64(*genesis.Config) : std::nullopt;
  if (!have || *have != chainID) {
    return Unexpected(common::Errorf("genesis file is not for Quenbar chain {}", chainID));
  }
  RETURN_IF_ERROR(quenbarEngineMatches(*genesis.Config));
  // The file's configuration is replaced only after every check passes; the rest of the decoded
  // genesis is kept.
  genesis.Config = QuenbarChainConfig(chainID);
  return genesis;
}

}  // namespace quenbar::params
