/*
 * Gives the process-wide variables declared in vars.h their starting values and builds the fixed
 * constants once, during static initialization of this file, in declaration order.
 */
#include "params/vars/vars.h"

namespace quenbar::vars {
namespace {
// One ether in wei (10^18). The rewards below are whole multiples of it; for example, 5 * kEther
// is 5·10^18 wei.
const uint256::Int kEther = uint256::Int(1000000000000000000ULL);
}  // namespace

uint64_t MaximumExtraDataSize = 32;
uint64_t MinGasLimit = 5000;
uint64_t GasLimitBoundDivisor = 1024;
// 24576 is 24 × 1024. vars.h doubles the same literal for MaxInitCodeSize, so changing this
// variable does not move that limit.
uint64_t MaxCodeSize = 24576;
big::Int MinimumDifficulty{131072};
big::Int DifficultyBoundDivisor{2048};
big::Int DurationLimit{13};

const big::Int GenesisDifficulty{131072};
// Defined in this order in one file, so the copy sees the original.
const std::vector<unsigned> SupportedProtocolVersions{68};
const std::vector<unsigned> DefaultProtocolVersions = SupportedProtocolVersions;
const uint256::Int FrontierBlockReward = 5 * kEther;
const uint256::Int EIP649FBlockReward = 3 * kEther;
const uint256::Int EIP1234FBlockReward = 2 * kEther;
const uint256::Int EIP649DifficultyBombDelay{3000000};
const uint256::Int EIP1234DifficultyBombDelay{5000000};
const uint256::Int EIP2384DifficultyBombDelay{9000000};
const uint256::Int EIP3554DifficultyBombDelay{9700000};
const uint256::Int EIP4345DifficultyBombDelay{10700000};
const uint256::Int EIP5133DifficultyBombDelay{11400000};
const common::Bytes DAOForkBlockExtra = common::FromHex("0x64616f2d686172642d666f726b");
const common::Address DAORefundContract = common::HexToAddress("0xbf4ed7b27f1d666546e30d74d50d173d20bca754");
const common::Address BeaconRootsStorageAddress =
    common::HexToAddress("0x000F3df6D732807Ef1319fB7B8bB8522d0Beac02");
const common::Address SystemAddress = common::HexToAddress("0xfffffffffffffffffffffffffffffffffffffffe");

}  // namespace quenbar::vars
