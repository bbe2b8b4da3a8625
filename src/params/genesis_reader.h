// Reading a genesis file of a public Quenbar network: it must be for the
// expected chain, select the Tamber engine alone, and carry this release's
// genesis-relevant Tamber parameters; the release's configuration then takes
// the place of the file's.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "params/types/ctypes/configurator.h"
#include "params/types/ctypes/tamber_config.h"
#include "params/types/genesisT/genesis.h"

namespace quenbar::params {

[[nodiscard]] Result<genesisT::Genesis> QuenbarGenesisFromJSON(uint64_t chainID, std::string_view text);

// Nothing when `conf` selects the Tamber engine alone with the release's
// parameters for its chain; else the refusal.
[[nodiscard]] Result<void> quenbarEngineMatches(const ctypes::ChainConfigurator& conf);

// Whether two records agree on what the genesis parameter commitment covers
// (the three later rule-set heights are not compared).
[[nodiscard]] bool QuenbarTamberGenesisParamsEqual(const ctypes::TamberConfig& a,
                                                   const ctypes::TamberConfig& b);

}  // namespace quenbar::params
