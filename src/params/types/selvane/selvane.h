// The per-EIP chain-configuration layout: every protocol rule has its own
// activation field, named by its EIP or ECIP number, and the engine is chosen
// by which engine section is present (Tamber first). The Quenbar networks use
// it.
//
// The record's JSON form is its field table below, in order: block fields are
// bare decimal JSON numbers (0..2^64-1 on reading), time fields unsigned JSON
// numbers; "networkId", "chainId" (null when absent) and "requireBlockHashes"
// (null when absent) are always written, every other member only when set.
// The table and the record's declarations are one list, so the two cannot
// disagree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/types.h"
#include "json/record.h"
#include "params/types/ctypes/activation.h"
#include "params/types/ctypes/configurator.h"
#include "params/types/ctypes/schedule.h"
#include "params/types/ctypes/sections.h"
#include "params/types/ctypes/tamber_config.h"

namespace quenbar::selvane {

namespace detail {
using namespace ctypes::layout;  // NOLINT(google-build-using-namespace): the table's vocabulary
using Schedule = std::optional<ctypes::Uint64Uint256MapEncodesHex>;
using BlockHashes = std::optional<std::map<uint64_t, common::Hash>>;
// A schedule is left out when absent or empty.
struct ScheduleCodec : json::Codec<Schedule> {
  // An empty map and an absent one are both omitted, so the written JSON does not tell them apart.
  static bool IsEmpty(const Schedule& s) { return !s || s->empty(); }
};
}  // namespace detail

// clang-format off
// F(declaration type, field, JSON key, flags, codec). Fields that getters
// remember answers in are mutable.
#define QUENBAR_SELVANE_FIELDS(F)                                                                              \
  F(uint64_t, NetworkID, "networkId", 0, detail::Own<uint64_t>)                                                \
  F(std::optional<big::Int>, ChainID, "chainId", 0, detail::BigCodec)                                          \
  F(mutable std::vector<unsigned>, SupportedProtocolVersions, "supportedProtocolVersions", json::kOmitEmpty,    \
    detail::Own<std::vector<unsigned>>)                                                                        \
  F(detail::Block, EIP2FBlock, "eip2FBlock", json::kOmitEmpty, detail::BlockCodec)                              \
  F(detail::Block, EIP7FBlock, "eip7FBlock", json::kOmitEmpty, detail::BlockCodec)                              \
  F(detail::Block, DAOForkBlock, "daoForkBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP150Block, "eip150Block", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Block, EIP155Block, "eip155Block", json::kOmitEmpty, detail::BlockCodec)                            \
  F(detail::Block, EIP160FBlock, "eip160Block", json::kOmitEmpty, detail::BlockCodec)                           \
  F(detail::Block, EIP161FBlock, "eip161FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP170FBlock, "eip170FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP100FBlock, "eip100FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP140FBlock, "eip140FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP198FBlock, "eip198FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP211FBlock, "eip211FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP212FBlock, "eip212FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP213FBlock, "eip213FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP214FBlock, "eip214FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP658FBlock, "eip658FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP145FBlock, "eip145FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP1014FBlock, "eip1014FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP1052FBlock, "eip1052FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP1283FBlock, "eip1283FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, PetersburgBlock, "petersburgBlock", json::kOmitEmpty, detail::BlockCodec)                    \
  F(detail::Block, EIP152FBlock, "eip152FBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, EIP1108FBlock, "eip1108FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP1344FBlock, "eip1344FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP1884FBlock, "eip1884FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2028FBlock, "eip2028FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2200FBlock, "eip2200FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2200DisableFBlock, "eip2200DisableFBlock", json::kOmitEmpty, detail::BlockCodec)          \
  F(mutable detail::Block, EIP2384FBlock, "eip2384FBlock", json::kOmitEmpty, detail::BlockCodec)                \
  F(mutable detail::Block, EIP3554FBlock, "eip3554FBlock", json::kOmitEmpty, detail::BlockCodec)                \
  F(mutable detail::Block, EIP4345FBlock, "eip4345FBlock", json::kOmitEmpty, detail::BlockCodec)                \
  F(detail::Block, EIP1706FBlock, "eip1706FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2537FBlock, "eip2537FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, ECIP1010PauseBlock, "ecip1010PauseBlock", json::kOmitEmpty, detail::BlockCodec)              \
  F(std::optional<big::Int>, ECIP1010Length, "ecip1010Length", json::kOmitEmpty, detail::BigCodec)              \
  F(detail::Block, ECIP1017FBlock, "ecip1017FBlock", json::kOmitEmpty, detail::BlockCodec)                      \
  F(std::optional<big::Int>, ECIP1017EraRounds, "ecip1017EraRounds", json::kOmitEmpty, detail::BigCodec)        \
  F(detail::Block, ECIP1080FBlock, "ecip1080FBlock", json::kOmitEmpty, detail::BlockCodec)                      \
  F(detail::Block, ECIP1099FBlock, "ecip1099FBlock", json::kOmitEmpty, detail::BlockCodec)                      \
  F(detail::Block, ECBP1100FBlock, "ecbp1100FBlock", json::kOmitEmpty, detail::BlockCodec)                      \
  F(detail::Block, ECBP1100DeactivateFBlock, "ecbp1100DeactivateFBlockFBlock", json::kOmitEmpty,                \
    detail::BlockCodec)                                                                                        \
  F(detail::Block, EIP2315FBlock, "eip2315FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2565FBlock, "eip2565FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2718FBlock, "eip2718FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2929FBlock, "eip2929FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP3198FBlock, "eip3198FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP4399FBlock, "eip4399FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP2930FBlock, "eip2930FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP1559FBlock, "eip1559FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP3541FBlock, "eip3541FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP3529FBlock, "eip3529FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(mutable detail::Block, EIP5133FBlock, "eip5133FBlock", json::kOmitEmpty, detail::BlockCodec)                \
  F(detail::Time, EIP3651FTime, "eip3651FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP3855FTime, "eip3855FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP3860FTime, "eip3860FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP4895FTime, "eip4895FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP6049FTime, "eip6049FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Block, EIP3651FBlock, "eip3651FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP3855FBlock, "eip3855FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP3860FBlock, "eip3860FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP4895FBlock, "eip4895FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP6049FBlock, "eip6049FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Time, EIP4844FTime, "eip4844FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP7516FTime, "eip7516FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP1153FTime, "eip1153FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP5656FTime, "eip5656FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP6780FTime, "eip6780FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Time, EIP4788FTime, "eip4788FTime", json::kOmitEmpty, detail::TimeCodec)                            \
  F(detail::Block, EIP4844FBlock, "eip4844FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP7516FBlock, "eip7516FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP1153FBlock, "eip1153FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP5656FBlock, "eip5656FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP6780FBlock, "eip6780FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Block, EIP4788FBlock, "eip4788FBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(detail::Time, VerkleFTime, "verkleFTime", json::kOmitEmpty, detail::TimeCodec)                              \
  F(detail::Block, VerkleFBlock, "verkleFBlock", json::kOmitEmpty, detail::BlockCodec)                          \
  F(detail::Block, MergeNetsplitVBlock, "mergeNetsplitVBlock", json::kOmitEmpty, detail::BlockCodec)            \
  F(detail::Block, DisposalBlock, "disposalBlock", json::kOmitEmpty, detail::BlockCodec)                        \
  F(std::optional<ctypes::EthashConfig>, Ethash, "ethash", json::kOmitEmpty,                                   \
    detail::Own<std::optional<ctypes::EthashConfig>>)                                                          \
  F(std::optional<ctypes::CliqueConfig>, Clique, "clique", json::kOmitEmpty,                                   \
    detail::Own<std::optional<ctypes::CliqueConfig>>)                                                          \
  F(std::optional<ctypes::Lyra2Config>, Lyra2, "lyra2", json::kOmitEmpty,                                      \
    detail::Own<std::optional<ctypes::Lyra2Config>>)                                                           \
  F(std::optional<ctypes::TamberConfig>, Tamber, "tamber", json::kOmitEmpty,                                   \
    detail::Own<std::optional<ctypes::TamberConfig>>)                                                          \
  F(bool, IsDevMode, "isDev", json::kOmitEmpty, detail::Own<bool>)                                             \
  F(std::optional<big::Int>, TerminalTotalDifficulty, "terminalTotalDifficulty", json::kOmitEmpty,             \
    detail::BigCodec)                                                                                          \
  F(bool, TerminalTotalDifficultyPassed, "terminalTotalDifficultyPassed", json::kOmitEmpty, detail::Own<bool>) \
  F(std::optional<ctypes::TrustedCheckpoint>, TrustedCheckpoint, "trustedCheckpoint", json::kOmitEmpty,        \
    detail::Own<std::optional<ctypes::TrustedCheckpoint>>)                                                     \
  F(std::optional<ctypes::CheckpointOracleConfig>, TrustedCheckpointOracle, "trustedCheckpointOracle",         \
    json::kOmitEmpty, detail::Own<std::optional<ctypes::CheckpointOracleConfig>>)                              \
  F(detail::Schedule, DifficultyBombDelaySchedule, "difficultyBombDelays", json::kOmitEmpty,                   \
    detail::ScheduleCodec)                                                                                     \
  F(detail::Schedule, BlockRewardSchedule, "blockReward", json::kOmitEmpty, detail::ScheduleCodec)             \
  F(detail::BlockHashes, RequireBlockHashes, "requireBlockHashes", 0, detail::Own<detail::BlockHashes>)        \
  F(detail::Block, Lyra2NonceTransitionBlock, "lyra2NonceTransitionBlock", json::kOmitEmpty, detail::BlockCodec)
// clang-format on

class SelvaneChainConfig final : public ctypes::ChainConfigurator {
 public:
  // The defaulted copies also carry the cached inferences and their flags.
  SelvaneChainConfig() = default;
  // No move operations are declared, and this user-declared copy constructor keeps the compiler
  // from adding them, so moving a configuration copies it.
  SelvaneChainConfig(const SelvaneChainConfig&) = default;
  SelvaneChainConfig& operator=(const SelvaneChainConfig&) = default;

// Each table row becomes a value-initialized member, so NetworkID starts at 0, the bools start
// false and every optional starts empty. A mutable in the type column lets the const inferring
// getters write EIP2384FBlock, EIP3554FBlock, EIP4345FBlock and EIP5133FBlock.
#define QUENBAR_SELVANE_DECLARE_(Type, Name, Key, Flags, Codec) Type Name{};
  QUENBAR_SELVANE_FIELDS(QUENBAR_SELVANE_DECLARE_)
#undef QUENBAR_SELVANE_DECLARE_

  // Fields without a JSON key: the EIP-649 and EIP-1234 activations, known
  // only by inference or a setter, and whether each inferred activation has
  // been decided (false in a fresh or freshly read configuration).
  mutable std::optional<big::Int> EIP649FBlock;
  // Mutable so that a const getter can store the inferred EIP-1234 block.
  // GetEthashEIP649Transition may fill it too when it falls back to EIP-1234.
  mutable std::optional<big::Int> EIP1234FBlock;
  // Once a flag is true, its getter answers the stored field even when that field is empty. A flag
  // is set by the first get under the Ethash engine kind and by every successful set, and nothing
  // in these files resets it to false.
  mutable bool eip649FInferred = false;
  mutable bool eip1234FInferred = false;
  // These four flags pair with the table fields of the same rules, which carry no block reward.
  mutable bool eip2384Inferred = false;
  mutable bool eip3554Inferred = false;
  mutable bool eip4345Inferred = false;
  mutable bool eip5133Inferred = false;

  // The Tamber section, or null.
  [[nodiscard]] const ctypes::TamberConfig* GetTamberConfig() const { return Tamber ? &*Tamber : nullptr; }

  QUENBAR_CTYPES_OVERRIDE_OPERATIONS()
  [[nodiscard]] std::string String() const override;
  [[nodiscard]] Result<void> ReadJSON(json::Value& v) override;
  void WriteJSON(json::Writer& w) const override;

  static const json::Record<SelvaneChainConfig>& JsonRecord();

 private:
  // Engine kind puts Tamber ahead of Ethash, so with both sections present the Ethash getters
  // answer nothing. The Ethash setters test the section itself and still succeed.
  [[nodiscard]] bool IsEthash() const { return GetConsensusEngineType().IsEthash(); }
  // An Ethash rule whose activation is inferred from the schedules once and
  // then remembered in `field`.
  [[nodiscard]] std::optional<uint64_t> Inferred(std::optional<big::Int>& field, bool& inferred,
                                                 const uint256::Int& delay_total,
                                                 const uint256::Int* reward) const;
  // Its setter: records n and brings the schedules in line with it.
  [[nodiscard]] Result<void> SetInferred(std::optional<big::Int>& field, bool& inferred,
                                         std::optional<uint64_t> n, const uint256::Int& delay_total,
                                         const uint256::Int* reward);
};

}  // namespace quenbar::selvane
