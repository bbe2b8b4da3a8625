// Protocol constants of the Ethereum rule sets and the few protocol values
// that are process-wide variables.
//
// The variables (the extra-data, gas-limit and code-size limits and the three
// Ethash difficulty parameters) are shared by every chain configuration of the
// process: both configuration layouts read and write them here instead of
// keeping fields of their own, through params::internal::GlobalVarsConfigurator. They
// carry no lock: configurations are used by one thread at a time, and only
// configuration setters change them.
#pragma once

#include <cstdint>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/types.h"
#include "uint256/uint256.h"

namespace quenbar::vars {

// Fixed in the program.
inline constexpr uint64_t DefaultNetworkID = 1;
inline constexpr uint64_t EIP2DifficultyIncrementDivisor = 10;
inline constexpr uint64_t EIP100FDifficultyIncrementDivisor = 9;
inline constexpr uint64_t DAOForkExtraRange = 10;
// Twice the code size limit the process starts with (EIP-3860).
inline constexpr uint64_t MaxInitCodeSize = 2 * 24576;
// The blob gas one blob of a blob transaction costs (EIP-4844: 2^17).
inline constexpr uint64_t BlobTxBlobGasPerBlob = 1 << 17;

// Process-wide variables, changed only by configuration setters.
extern uint64_t MaximumExtraDataSize;    // 32
extern uint64_t MinGasLimit;             // 5000
extern uint64_t GasLimitBoundDivisor;    // 1024
extern uint64_t MaxCodeSize;             // 24576 (EIP-170)
extern big::Int MinimumDifficulty;       // 131072
extern big::Int DifficultyBoundDivisor;  // 2048
extern big::Int DurationLimit;           // 13

// Set once at start-up and never changed.
extern const big::Int GenesisDifficulty;                       // 131072, when a genesis names none
extern const std::vector<unsigned> SupportedProtocolVersions;  // {68}
extern const std::vector<unsigned> DefaultProtocolVersions;    // a copy of the above
extern const uint256::Int FrontierBlockReward;                 // 5 ether
extern const uint256::Int EIP649FBlockReward;                  // 3 ether
extern const uint256::Int EIP1234FBlockReward;                 // 2 ether
extern const uint256::Int EIP649DifficultyBombDelay;           // 3000000
extern const uint256::Int EIP1234DifficultyBombDelay;          // 5000000
extern const uint256::Int EIP2384DifficultyBombDelay;          // 9000000
extern const uint256::Int EIP3554DifficultyBombDelay;          // 9700000
extern const uint256::Int EIP4345DifficultyBombDelay;          // 10700000
extern const uint256::Int EIP5133DifficultyBombDelay;          // 11400000
extern const common::Bytes DAOForkBlockExtra;                  // "dao-hard-fork"
extern const common::Address DAORefundContract;
extern const common::Address BeaconRootsStorageAddress;  // EIP-4788
extern const common::Address SystemAddress;              // EIP-4788

}  // namespace quenbar::vars
