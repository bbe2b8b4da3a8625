// What this release fixes for the three Quenbar networks: chain IDs, the
// Tamber engine parameters of each network, the model registries, and a few
// values that nothing in this program reads (ports, checkpoints, versions).
//
// Every operation builds new records: a caller may change what it gets
// without touching what the next caller gets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "params/types/ctypes/tamber_config.h"
#include "params/types/selvane/selvane.h"

namespace quenbar::params {

// Each network's network ID equals its chain ID.
inline constexpr uint64_t QuenbarMainnetChainID = 6637;
inline constexpr uint64_t QuenbarTestnetChainID = 66371;
inline constexpr uint64_t QuenbarDevnetChainID = 66372;

namespace params_internal {
// The all-zero address with `tail` as its last bytes.
constexpr common::Address TailAddress(std::string_view tail) {
  common::Address a;
  for (size_t i = 0; i < tail.size(); ++i) {
    a.b[common::AddressLength - tail.size() + i] = static_cast<uint8_t>(tail[i]);
  }
  return a;
}
}  // namespace params_internal

// The reserve pool: zero but for "QNBR", the coin unit, in ASCII.
inline constexpr common::Address QuenbarReserveAddress = params_internal::TailAddress("QNBR");
// The dev fund of the public networks: zero but for "QMV" in ASCII.
inline constexpr common::Address QuenbarDevFundAddress = params_internal::TailAddress("QMV");

inline constexpr uint64_t QuenbarModelRegistryBlock = 1;
inline constexpr uint64_t QuenbarTestnetPlainProofBlock = 210;
inline constexpr uint64_t QuenbarTestnetDifficultyV2Block = 2000;
inline constexpr uint64_t QuenbarTestnetEconomicsV2Block = 2000;

inline constexpr uint64_t QuenbarMainnetP2PPort = 47108;
inline constexpr uint64_t QuenbarTestnetP2PPort = 47110;
extern const common::Hash QuenbarTestnetGenesisHash;

struct QuenbarCheckpoint {
  uint64_t Number = 0;
  common::Hash Hash;
  uint64_t Time = 0;
};
extern const std::vector<QuenbarCheckpoint> QuenbarMainnetCheckpoints;
extern const std::vector<QuenbarCheckpoint> QuenbarTestnetCheckpoints;
extern const std::map<uint64_t, const std::vector<QuenbarCheckpoint>*> QuenbarCheckpointsByChainID;

inline constexpr int VersionMajor = 1;
inline constexpr int VersionMinor = 12;
inline constexpr int VersionPatch = 23;
inline constexpr std::string_view Version = "1.12.23";  // major.minor.patch
inline constexpr std::string_view VersionWithMeta = "1.12.23-stable";

// The Tamber parameters of a chain. Mainnet, testnet and devnet get their own
// columns; any other chain ID gets the shared base record (no registry, no
// activation heights). Mainnet and testnet carry the launch registry.
[[nodiscard]] ctypes::TamberConfig QuenbarTamberConfig(uint64_t chainID);

// The chain configuration of a chain, in the per-EIP layout: every fork the
// networks know is active from block 0 or time 0, nothing else is set, and
// the Tamber section is QuenbarTamberConfig of the same chain. Any chain ID is
// accepted. The caller owns the result and may change it.
[[nodiscard]] std::shared_ptr<selvane::SelvaneChainConfig> QuenbarChainConfig(uint64_t chainID);

// The two synthetic models of the devnet registry.
[[nodiscard]] std::vector<ctypes::TamberModelEntry> QuenbarDevnetModelRegistry();

// The 147 models of the public networks' launch registry, decoded from the
// document embedded at build time on every call. A document that does not
// decode is a broken release: the process stops with status 2.
[[nodiscard]] std::vector<ctypes::TamberModelEntry> QuenbarLaunchModelRegistry();

}  // namespace quenbar::params
