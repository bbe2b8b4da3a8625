// The chain-configuration interface: chain and network IDs, the activation
// of every protocol rule by block number or block time, the consensus engine
// and a few protocol values, each with its setter.
//
// The operations are listed once, in the X-macro tables below; the interface,
// the forwarding of a genesis specification and the layouts' generated
// accessors all expand the same tables, so no layout can miss or misname an
// operation (an unimplemented one leaves the layout abstract).
//
// Conventions:
//  * An activation is an optional unsigned 64-bit block number or block
//    time; absent means never.
//  * An optional arbitrary-precision result is `const big::Int*`, null when
//    absent; it points at the configuration's own value (read it, do not
//    keep it past a change of the configuration).
//  * Setters answer nothing on success, else ErrUnsupportedConfigFatal or
//    ErrUnsupportedConfigNoop (errors.h), as each layout documents.
//  * Getters are const, but some layouts remember inferred answers or fill a
//    default list on the first call: one thread at a time per configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/error.h"
#include "common/types.h"
#include "params/types/ctypes/errors.h"
#include "params/types/ctypes/schedule.h"

namespace quenbar::json {
class Value;
class Writer;
}  // namespace quenbar::json

namespace quenbar::ctypes {

// clang-format off
// Block activations, Get<Name>Transition / Set<Name>Transition, in the byte
// order of the getter names.
#define QUENBAR_CTYPES_BLOCK_ACTIVATIONS(X)                                                                \
  X(ECBP1100Deactivate) X(ECBP1100) X(ECIP1080) X(EIP1014) X(EIP1052) X(EIP1108) X(EIP1153)               \
  X(EIP1283Disable) X(EIP1283) X(EIP1344) X(EIP140) X(EIP145) X(EIP150) X(EIP152) X(EIP1559) X(EIP155)    \
  X(EIP160) X(EIP161abc) X(EIP161d) X(EIP1706) X(EIP170) X(EIP1884) X(EIP198) X(EIP2028) X(EIP211)        \
  X(EIP212) X(EIP213) X(EIP214) X(EIP2200Disable) X(EIP2200) X(EIP2315) X(EIP2537) X(EIP2565) X(EIP2718)  \
  X(EIP2929) X(EIP2930) X(EIP2) X(EIP3198) X(EIP3529) X(EIP3541) X(EIP3651) X(EIP3855) X(EIP3860)         \
  X(EIP4399) X(EIP4788) X(EIP4844) X(EIP4895) X(EIP5656) X(EIP6049) X(EIP658) X(EIP6780) X(EIP7516)       \
  X(EIP7) X(Lyra2Nonce) X(MergeVirtual) X(Verkle)

// Ethash block activations, GetEthash<Name>Transition / SetEthash<Name>Transition.
#define QUENBAR_CTYPES_ETHASH_ACTIVATIONS(X)                                                       \
  X(ECIP1010Continue) X(ECIP1010Pause) X(ECIP1017) X(ECIP1041) X(ECIP1099) X(EIP100B) X(EIP1234) \
  X(EIP2384) X(EIP3554) X(EIP4345) X(EIP5133) X(EIP649) X(EIP779) X(Homestead)

// Time activations, Get<Name>TransitionTime / Set<Name>TransitionTime.
#define QUENBAR_CTYPES_TIME_ACTIVATIONS(X)                                                                 \
  X(EIP1153) X(EIP3651) X(EIP3855) X(EIP3860) X(EIP4788) X(EIP4844) X(EIP4895) X(EIP5656) X(EIP6049)     \
  X(EIP6780) X(EIP7516) X(Verkle)

// The other getter–setter pairs: X(getter, setter, result type, argument type).
#define QUENBAR_CTYPES_VALUE_OPERATIONS(X)                                                                   \
  X(GetChainID, SetChainID, const big::Int*, std::optional<big::Int>)                                        \
  X(GetNetworkID, SetNetworkID, std::optional<uint64_t>, std::optional<uint64_t>)                            \
  X(GetEthashECIP1017EraRounds, SetEthashECIP1017EraRounds, std::optional<uint64_t>, std::optional<uint64_t>) \
  X(GetAccountStartNonce, SetAccountStartNonce, std::optional<uint64_t>, std::optional<uint64_t>)            \
  X(GetBaseFeeChangeDenominator, SetBaseFeeChangeDenominator, uint64_t, uint64_t)                            \
  X(GetElasticityMultiplier, SetElasticityMultiplier, uint64_t, uint64_t)                                    \
  X(GetGasLimitBoundDivisor, SetGasLimitBoundDivisor, std::optional<uint64_t>, std::optional<uint64_t>)      \
  X(GetMaxCodeSize, SetMaxCodeSize, std::optional<uint64_t>, std::optional<uint64_t>)                        \
  X(GetMaximumExtraDataSize, SetMaximumExtraDataSize, std::optional<uint64_t>, std::optional<uint64_t>)      \
  X(GetMinGasLimit, SetMinGasLimit, std::optional<uint64_t>, std::optional<uint64_t>)                        \
  X(GetSupportedProtocolVersions, SetSupportedProtocolVersions, std::vector<unsigned>, std::vector<unsigned>) \
  X(GetEthashBlockRewardSchedule, SetEthashBlockRewardSchedule, const ::quenbar::ctypes::Uint64Uint256MapEncodesHex*,          \
    std::optional<::quenbar::ctypes::Uint64Uint256MapEncodesHex>)                                                               \
  X(GetEthashDifficultyBombDelaySchedule, SetEthashDifficultyBombDelaySchedule,                              \
    const ::quenbar::ctypes::Uint64Uint256MapEncodesHex*, std::optional<::quenbar::ctypes::Uint64Uint256MapEncodesHex>)                            \
  X(GetEthashDifficultyBoundDivisor, SetEthashDifficultyBoundDivisor, const big::Int*, std::optional<big::Int>) \
  X(GetEthashDurationLimit, SetEthashDurationLimit, const big::Int*, std::optional<big::Int>)                \
  X(GetEthashMinimumDifficulty, SetEthashMinimumDifficulty, const big::Int*, std::optional<big::Int>)        \
  X(GetEthashTerminalTotalDifficulty, SetEthashTerminalTotalDifficulty, const big::Int*,                     \
    std::optional<big::Int>)                                                                                 \
  X(GetEthashTerminalTotalDifficultyPassed, SetEthashTerminalTotalDifficultyPassed, bool, bool)              \
  X(GetConsensusEngineType, MustSetConsensusEngineType, ::quenbar::ctypes::ConsensusEngineT, ::quenbar::ctypes::ConsensusEngineT)                  \
  X(GetIsDevMode, SetDevMode, bool, bool)                                                                    \
  X(GetCliqueEpoch, SetCliqueEpoch, uint64_t, uint64_t)                                                      \
  X(GetCliquePeriod, SetCliquePeriod, uint64_t, uint64_t)


// Declares, inside a class that implements the interface, every operation
// of the tables above and the required-hash operations as overrides.
#define QUENBAR_CTYPES_OVERRIDE_BLOCK_(Name)                                      \
  [[nodiscard]] std::optional<uint64_t> Get##Name##Transition() const override; \
  [[nodiscard]] Result<void> Set##Name##Transition(std::optional<uint64_t> n) override;
#define QUENBAR_CTYPES_OVERRIDE_ETHASH_(Name)                                           \
  [[nodiscard]] std::optional<uint64_t> GetEthash##Name##Transition() const override; \
  [[nodiscard]] Result<void> SetEthash##Name##Transition(std::optional<uint64_t> n) override;
#define QUENBAR_CTYPES_OVERRIDE_TIME_(Name)                                           \
  [[nodiscard]] std::optional<uint64_t> Get##Name##TransitionTime() const override; \
  [[nodiscard]] Result<void> Set##Name##TransitionTime(std::optional<uint64_t> t) override;
#define QUENBAR_CTYPES_OVERRIDE_VALUE_(Getter, Setter, Result_, Arg) \
  [[nodiscard]] Result_ Getter() const override;                      \
  [[nodiscard]] Result<void> Setter(Arg v) override;
#define QUENBAR_CTYPES_OVERRIDE_OPERATIONS()                                                               \
  QUENBAR_CTYPES_BLOCK_ACTIVATIONS(QUENBAR_CTYPES_OVERRIDE_BLOCK_)                                         \
  QUENBAR_CTYPES_ETHASH_ACTIVATIONS(QUENBAR_CTYPES_OVERRIDE_ETHASH_)                                       \
  QUENBAR_CTYPES_TIME_ACTIVATIONS(QUENBAR_CTYPES_OVERRIDE_TIME_)                                           \
  QUENBAR_CTYPES_VALUE_OPERATIONS(QUENBAR_CTYPES_OVERRIDE_VALUE_)                                          \
  [[nodiscard]] ::quenbar::common::Hash GetForkCanonHash(uint64_t n) const override;                       \
  [[nodiscard]] Result<void> SetForkCanonHash(uint64_t n, const ::quenbar::common::Hash& h) override;      \
  [[nodiscard]] std::optional<std::map<uint64_t, ::quenbar::common::Hash>> GetForkCanonHashes() const override;
// clang-format on
// The engine kind. Values other than the five named ones read "unknown" and
// answer false to every predicate, IsUnknown included.
struct ConsensusEngineT {
  int64_t value = 0;

  [[nodiscard]] std::string String() const;
  [[nodiscard]] constexpr bool IsUnknown() const noexcept { return value == 0; }
  [[nodiscard]] constexpr bool IsEthash() const noexcept { return value == 1; }
  [[nodiscard]] constexpr bool IsClique() const noexcept { return value == 2; }
  [[nodiscard]] constexpr bool IsLyra2() const noexcept { return value == 3; }
  [[nodiscard]] constexpr bool IsTamber() const noexcept { return value == 4; }
  constexpr bool operator==(const ConsensusEngineT&) const = default;
};
inline constexpr ConsensusEngineT ConsensusEngineT_Unknown{0};
inline constexpr ConsensusEngineT ConsensusEngineT_Ethash{1};
inline constexpr ConsensusEngineT ConsensusEngineT_Clique{2};
inline constexpr ConsensusEngineT ConsensusEngineT_Lyra2{3};
inline constexpr ConsensusEngineT ConsensusEngineT_Tamber{4};

// The sealing kind of a genesis block: "ethereum" for 1, "unknown" otherwise.
struct BlockSealingT {
  int64_t value = 0;
  [[nodiscard]] std::string String() const { return value == 1 ? "ethereum" : "unknown"; }
  constexpr bool operator==(const BlockSealingT&) const = default;
};
inline constexpr BlockSealingT BlockSealing_Unknown{0};
inline constexpr BlockSealingT BlockSealing_Ethereum{1};

class ChainConfigurator {
 public:
  virtual ~ChainConfigurator() = default;

#define QUENBAR_DECLARE_BLOCK_(Name)                                               \
  [[nodiscard]] virtual std::optional<uint64_t> Get##Name##Transition() const = 0; \
  [[nodiscard]] virtual Result<void> Set##Name##Transition(std::optional<uint64_t> n) = 0;
#define QUENBAR_DECLARE_ETHASH_(Name)                                                    \
  [[nodiscard]] virtual std::optional<uint64_t> GetEthash##Name##Transition() const = 0; \
  [[nodiscard]] virtual Result<void> SetEthash##Name##Transition(std::optional<uint64_t> n) = 0;
#define QUENBAR_DECLARE_TIME_(Name)                                                    \
  [[nodiscard]] virtual std::optional<uint64_t> Get##Name##TransitionTime() const = 0; \
  [[nodiscard]] virtual Result<void> Set##Name##TransitionTime(std::optional<uint64_t> t) = 0;
#define QUENBAR_DECLARE_VALUE_(Getter, Setter, Result_, Arg) \
  [[nodiscard]] virtual Result_ Getter() const = 0;          \
  [[nodiscard]] virtual Result<void> Setter(Arg v) = 0;

  QUENBAR_CTYPES_BLOCK_ACTIVATIONS(QUENBAR_DECLARE_BLOCK_)
  QUENBAR_CTYPES_ETHASH_ACTIVATIONS(QUENBAR_DECLARE_ETHASH_)
  QUENBAR_CTYPES_TIME_ACTIVATIONS(QUENBAR_DECLARE_TIME_)
  QUENBAR_CTYPES_VALUE_OPERATIONS(QUENBAR_DECLARE_VALUE_)

#undef QUENBAR_DECLARE_BLOCK_
#undef QUENBAR_DECLARE_ETHASH_
#undef QUENBAR_DECLARE_TIME_
#undef QUENBAR_DECLARE_VALUE_

  // The hash a block at number n must have; the zero hash when none is required.
  [[nodiscard]] virtual common::Hash GetForkCanonHash(uint64_t n) const = 0;
  [[nodiscard]] virtual Result<void> SetForkCanonHash(uint64_t n, const common::Hash& h) = 0;
  [[nodiscard]] virtual std::optional<std::map<uint64_t, common::Hash>> GetForkCanonHashes() const = 0;

  [[nodiscard]] virtual std::string String() const = 0;

  // The configuration's JSON object in its layout.
  [[nodiscard]] virtual Result<void> ReadJSON(json::Value& v) = 0;
  virtual void WriteJSON(json::Writer& w) const = 0;

  // An activation getter of this interface, to be asked of a configuration.
  using ActivationGetter = std::optional<uint64_t> (ChainConfigurator::*)() const;

  // Whether the rule that `getter` activates is active at block n (absent:
  // false). The ECBP-1100 getter stops at the ECBP-1100 deactivation block
  // when one is set.
  [[nodiscard]] bool IsEnabled(ActivationGetter getter, const big::Int* n) const;
  [[nodiscard]] bool IsEnabled(ActivationGetter getter, uint64_t n) const;
  // Whether the rule is active at block time t (absent: false).
  [[nodiscard]] bool IsEnabledByTime(ActivationGetter getter, std::optional<uint64_t> t) const;
  // True when a terminal total difficulty T is set, parent_td < T and td >= T.
  [[nodiscard]] bool IsTerminalPoWBlock(const big::Int* parent_td, const big::Int* td) const;

 protected:
  ChainConfigurator() = default;
  ChainConfigurator(const ChainConfigurator&) = default;
  ChainConfigurator& operator=(const ChainConfigurator&) = default;
};

// One activation getter with its name, bound to a configuration.
struct BoundActivation {
  const ChainConfigurator* conf = nullptr;
  ChainConfigurator::ActivationGetter getter = nullptr;
  std::string_view name;

  [[nodiscard]] std::optional<uint64_t> operator()() const { return (conf->*getter)(); }
};

// Every activation getter of the interface (block and time), with its name,
// in the byte order of the names.
struct NamedActivation {
  ChainConfigurator::ActivationGetter getter;
  std::string_view name;
};
[[nodiscard]] const std::vector<NamedActivation>& ActivationGetters();

}  // namespace quenbar::ctypes
