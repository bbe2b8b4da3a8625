/*
 * Implements the named-fork ChainConfig. Its per-EIP getters and setters are generated from
 * rule-to-field tables, so each EIP reads and writes the block or time field of the upgrade that
 * brought it in. Rules with no field answer absent, and their setters return the Noop or Fatal
 * unsupported error. The hand-written Ethash rules ask for the engine type, which falls back to
 * Ethash when there is neither a Clique nor a Lyra2 section. Network identity, the engine switch,
 * the EIP-150 canonical hash and the text summary follow, and String reads its fork lists through
 * confp.
 */
#include "params/types/torvane/torvane.h"

#include <fmt/ranges.h>

#include <map>

#include "common/format.h"
#include "json/json.h"
#include "params/confp/confp.h"
#include "params/types/internal/shared_operations.h"
#include "params/vars/vars.h"

namespace quenbar::torvane {

using ctypes::BigNewU64;
using ctypes::ErrUnsupportedConfigFatal;
using ctypes::ErrUnsupportedConfigNoop;
using ctypes::SetBig;

namespace {

// Fatal marks a value the layout cannot hold at all, and Noop marks a request the layout ignores.
// Setters return both as errors, so callers can tell them apart.
Result<void> Fatal() { return Unexpected(ErrUnsupportedConfigFatal); }
Result<void> Noop() { return Unexpected(ErrUnsupportedConfigNoop); }

// Chain IDs of the public networks the text form names.
std::string_view NetworkName(const big::Int* chain_id) {
  // Keys are decimal strings because the chain ID is looked up through big::ToDecimal. For
  // example, 11155111 gives "sepolia" and 61 gives "unknown".
  static const std::map<std::string, std::string_view> names = {
      {"1", "mainnet"}, {"3", "ropsten"}, {"4", "rinkeby"}, {"11155111", "sepolia"}};
  // An absent chain ID is named the same way as an unlisted one.
  if (chain_id == nullptr) return "unknown";
  auto it = names.find(big::ToDecimal(*chain_id));
  return it == names.end() ? "unknown" : it->second;
}

std::string ForkList(const std::vector<uint64_t>& forks) {
  // Entries are space-separated inside brackets: {0, 5} gives "[0 5]" and an empty list gives
  // "[]".
  return fmt::format("[{}]", fmt::join(forks, " "));
}

}  // namespace

// Instantiates the JSON record from the header's field table under the record name
// torvane.ChainConfig.
QUENBAR_INTERNAL_JSON_RECORD(ChainConfig, "torvane.ChainConfig", QUENBAR_TORVANE_FIELDS)

// clang-format off
// X(rule, field): block activations answered from the upgrade that brought them in.
#define QUENBAR_TORVANE_PLAIN_BLOCKS(X)                                                                         \
  X(EIP2, HomesteadBlock) X(EIP7, HomesteadBlock) X(EIP150, EIP150Block) X(EIP155, EIP155Block)                 \
  X(EIP160, EIP158Block) X(EIP161abc, EIP158Block) X(EIP161d, EIP158Block) X(EIP170, EIP158Block)               \
  X(EIP140, ByzantiumBlock) X(EIP198, ByzantiumBlock) X(EIP211, ByzantiumBlock) X(EIP212, ByzantiumBlock)       \
  X(EIP213, ByzantiumBlock) X(EIP214, ByzantiumBlock) X(EIP658, ByzantiumBlock)                                 \
  X(EIP145, ConstantinopleBlock) X(EIP1014, ConstantinopleBlock) X(EIP1052, ConstantinopleBlock)                \
  X(EIP1283, ConstantinopleBlock) X(EIP1283Disable, PetersburgBlock)                                            \
  X(EIP152, IstanbulBlock) X(EIP1108, IstanbulBlock) X(EIP1344, IstanbulBlock) X(EIP1884, IstanbulBlock)        \
  X(EIP2028, IstanbulBlock) X(EIP2200, IstanbulBlock)                                                           \
  X(EIP2565, BerlinBlock) X(EIP2718, BerlinBlock) X(EIP2929, BerlinBlock) X(EIP2930, BerlinBlock)               \
  X(EIP1559, LondonBlock) X(EIP3198, LondonBlock) X(EIP3529, LondonBlock) X(EIP3541, LondonBlock)               \
  X(MergeVirtual, MergeNetsplitBlock) X(EIP1706, EIP1706Transition) X(ECIP1080, ECIP1080Transition)             \
  X(ECBP1100, ecbp1100Transition) X(ECBP1100Deactivate, ecbp1100DeactivateTransition)

// X(rule, field): Ethash rules answered only under the Ethash engine and set
// only with an Ethash section.
#define QUENBAR_TORVANE_ETHASH_BLOCKS(X)                                                                         \
  X(EIP649, ByzantiumBlock) X(EIP100B, ByzantiumBlock) X(EIP1234, ConstantinopleBlock)                          \
  X(EIP2384, MuirGlacierBlock) X(EIP3554, LondonBlock) X(EIP4345, ArrowGlacierBlock)

// Block activations of forks this layout schedules by time, and EIP-4399:
// never answered, never stored.
#define QUENBAR_TORVANE_NOOP_BLOCKS(X)                                                                           \
  X(EIP3651) X(EIP3855) X(EIP3860) X(EIP4895) X(EIP6049) X(EIP1153) X(EIP4788) X(EIP4844) X(EIP5656) X(EIP6780) \
  X(EIP7516) X(Verkle) X(EIP4399)

// Rules the layout has no field for: only "never" can be stored.
#define QUENBAR_TORVANE_UNSUPPORTED_BLOCKS(X) X(EIP2200Disable) X(EIP2315) X(EIP2537)
#define QUENBAR_TORVANE_UNSUPPORTED_ETHASH(X) X(ECIP1010Pause) X(ECIP1010Continue) X(ECIP1017) X(ECIP1041)

// X(rule, field): time activations.
#define QUENBAR_TORVANE_TIMES(X)                                                                                  \
  X(EIP3651, ShanghaiTime) X(EIP3855, ShanghaiTime) X(EIP3860, ShanghaiTime) X(EIP4895, ShanghaiTime)           \
  X(EIP6049, ShanghaiTime) X(EIP1153, CancunTime) X(EIP4788, CancunTime) X(EIP4844, CancunTime)                 \
  X(EIP5656, CancunTime) X(EIP6780, CancunTime) X(EIP7516, CancunTime) X(Verkle, VerkleTime)
// clang-format on

#define QUENBAR_TORVANE_PLAIN_(Rule, Field) QUENBAR_INTERNAL_BLOCK_RULE(ChainConfig, Rule, Field)
QUENBAR_TORVANE_PLAIN_BLOCKS(QUENBAR_TORVANE_PLAIN_)
#undef QUENBAR_TORVANE_PLAIN_

#define QUENBAR_TORVANE_ETHASH_(Rule, Field) QUENBAR_INTERNAL_ETHASH_BLOCK_RULE(ChainConfig, Rule, Field)
QUENBAR_TORVANE_ETHASH_BLOCKS(QUENBAR_TORVANE_ETHASH_)
#undef QUENBAR_TORVANE_ETHASH_

#define QUENBAR_TORVANE_NOOP_(Rule)                                                           \
  std::optional<uint64_t> ChainConfig::Get##Rule##Transition() const { return std::nullopt; } \
  Result<void> ChainConfig::Set##Rule##Transition(std::optional<uint64_t>) { return Noop(); }
QUENBAR_TORVANE_NOOP_BLOCKS(QUENBAR_TORVANE_NOOP_)
#undef QUENBAR_TORVANE_NOOP_

#define QUENBAR_TORVANE_UNSUPPORTED_(Rule)                                                    \
  std::optional<uint64_t> ChainConfig::Get##Rule##Transition() const { return std::nullopt; } \
  Result<void> ChainConfig::Set##Rule##Transition(std::optional<uint64_t> n) {                \
    return n ? Fatal() : Result<void>{};                                                      \
  }
QUENBAR_TORVANE_UNSUPPORTED_BLOCKS(QUENBAR_TORVANE_UNSUPPORTED_)
#undef QUENBAR_TORVANE_UNSUPPORTED_

#define QUENBAR_TORVANE_UNSUPPORTED_ETHASH_(Rule)                                                   \
  std::optional<uint64_t> ChainConfig::GetEthash##Rule##Transition() const { return std::nullopt; } \
  Result<void> ChainConfig::SetEthash##Rule##Transition(std::optional<uint64_t> n) {                \
    return n ? Fatal() : Result<void>{};                                                            \
  }
QUENBAR_TORVANE_UNSUPPORTED_ETHASH(QUENBAR_TORVANE_UNSUPPORTED_ETHASH_)
#undef QUENBAR_TORVANE_UNSUPPORTED_ETHASH_

#define QUENBAR_TORVANE_TIME_(Rule, Field) QUENBAR_INTERNAL_TIME_RULE(ChainConfig, Rule, Field)
QUENBAR_TORVANE_TIMES(QUENBAR_TORVANE_TIME_)
#undef QUENBAR_TORVANE_TIME_

// ---- activations with rules of their own ----

std::optional<uint64_t> ChainConfig::GetEthashHomesteadTransition() const {
  // IsEthash goes by engine type, so a config with no engine section at all still answers the
  // Homestead block here.
  return IsEthash() ? BigNewU64(HomesteadBlock) : std::nullopt;
}
// Unlike the other hand-written Ethash setters, this one needs no Ethash section and always
// succeeds.
Result<void> ChainConfig::SetEthashHomesteadTransition(std::optional<uint64_t> n) {
  SetBig(HomesteadBlock, n);
  return {};
}

// Gray Glacier is answered whatever the engine.
std::optional<uint64_t> ChainConfig::GetEthashEIP5133Transition() const {
  return BigNewU64(GrayGlacierBlock);
}
Result<void> ChainConfig::SetEthashEIP5133Transition(std::optional<uint64_t> n) {
  // Unlike the getter, the setter refuses with Fatal when there is no Ethash section, even for an
  // absent value.
  if (!Ethash) return Fatal();
  SetBig(GrayGlacierBlock, n);
  return {};
}

std::optional<uint64_t> ChainConfig::GetEthashEIP779Transition() const {
  // Answers only while DAO support is on, so a stored DAOForkBlock with DAOForkSupport false reads
  // as absent.
  return IsEthash() && DAOForkSupport ? BigNewU64(DAOForkBlock) : std::nullopt;
}
Result<void> ChainConfig::SetEthashEIP779Transition(std::optional<uint64_t> n) {
  if (!Ethash) return Fatal();
  SetBig(DAOForkBlock, n);
  // Support follows the value: clearing the activation turns it off and setting any block turns it
  // on, so the getter sees what was set.
  DAOForkSupport = n.has_value();
  return {};
}

// ECIP-1099 has no field, so the getter is always absent.
std::optional<uint64_t> ChainConfig::GetEthashECIP1099Transition() const { return std::nullopt; }
Result<void> ChainConfig::SetEthashECIP1099Transition(std::optional<uint64_t> n) {
  // Without an Ethash section even clearing fails; with one, only clearing succeeds.
  if (!Ethash) return Fatal();
  return n ? Fatal() : Result<void>{};
}

std::optional<uint64_t> ChainConfig::GetLyra2NonceTransition() const {
  // GetConsensusEngineType checks Clique before Lyra2, so with both sections present this answers
  // absent.
  return GetConsensusEngineType().IsLyra2() ? BigNewU64(Lyra2NonceTransitionBlock) : std::nullopt;
}
Result<void> ChainConfig::SetLyra2NonceTransition(std::optional<uint64_t> n) {
  // Setting needs the Lyra2 section itself, checked directly rather than through the engine type.
  if (!Lyra2) return Fatal();
  SetBig(Lyra2NonceTransitionBlock, n);
  return {};
}

// ---- identity, protocol values, engine ----

QUENBAR_INTERNAL_SHARED_OPERATIONS(ChainConfig)

std::optional<uint64_t> ChainConfig::GetNetworkID() const {
  // Zero counts as unset, so the getter falls back to the chain ID and then to DefaultNetworkID
  // (1). For example, NetworkID 0 with ChainID 61 gives 61.
  if (NetworkID != 0) return NetworkID;
  if (ChainID) return BigNewU64(ChainID);
  return vars::DefaultNetworkID;
}
Result<void> ChainConfig::SetNetworkID(std::optional<uint64_t> v) {
  // Clearing is refused, because a network ID cannot be absent.
  if (!v) return Fatal();
  // An existing chain ID is kept and only a missing one is seeded, so SetNetworkID(5) on an empty
  // config leaves both at 5.
  if (!ChainID) ChainID = big::Int(*v);
  NetworkID = *v;
  return {};
}

// The era rounds, reward schedule and bomb-delay schedule have no field. For the era rounds, only
// clearing succeeds.
std::optional<uint64_t> ChainConfig::GetEthashECIP1017EraRounds() const { return std::nullopt; }
Result<void> ChainConfig::SetEthashECIP1017EraRounds(std::optional<uint64_t> v) {
  return v ? Fatal() : Result<void>{};
}

const ctypes::Uint64Uint256MapEncodesHex* ChainConfig::GetEthashBlockRewardSchedule() const {
  return nullptr;
}
// The schedule setters answer Noop for any argument, absent included, unlike the era rounds, which
// accept clearing.
Result<void> ChainConfig::SetEthashBlockRewardSchedule(std::optional<ctypes::Uint64Uint256MapEncodesHex>) {
  return Noop();
}
const ctypes::Uint64Uint256MapEncodesHex* ChainConfig::GetEthashDifficultyBombDelaySchedule() const {
  return nullptr;
}
Result<void> ChainConfig::SetEthashDifficultyBombDelaySchedule(
    std::optional<ctypes::Uint64Uint256MapEncodesHex>) {
  return Noop();
}

// Without an engine section the layout is Ethash: it never reports the
// unknown kind.
ctypes::ConsensusEngineT ChainConfig::GetConsensusEngineType() const {
  // Clique is checked first, then Lyra2; with neither, Ethash is reported whether or not an Ethash
  // section exists.
  if (Clique) return ctypes::ConsensusEngineT_Clique;
  if (Lyra2) return ctypes::ConsensusEngineT_Lyra2;
  return ctypes::ConsensusEngineT_Ethash;
}
Result<void> ChainConfig::MustSetConsensusEngineType(ctypes::ConsensusEngineT kind) {
  // Each branch creates the chosen section with defaults. Any other kind, such as unknown, fails
  // with Fatal and changes nothing.
  if (kind == ctypes::ConsensusEngineT_Ethash) {
    Ethash.emplace();
    Clique.reset(), Lyra2.reset();
  } else if (kind == ctypes::ConsensusEngineT_Clique) {
    // This branch clears only Ethash, so a Lyra2 section stays; the type still reads Clique
    // because Clique is checked first.
    Clique = ctypes::CliqueConfig{};
    Ethash.reset();
  } else if (kind == ctypes::ConsensusEngineT_Lyra2) {
    Lyra2.emplace();
    Ethash.reset(), Clique.reset();
  } else {
    return Fatal();
  }
  return {};
}

// The one required hash this layout knows is the EIP-150 fork block's.
common::Hash ChainConfig::GetForkCanonHash(uint64_t n) const {
  // Only the EIP-150 block has a hash. Any other block number, or a missing EIP-150 block, gives
  // the zero hash.
  if (EIP150Block && big::Uint64(*EIP150Block) == n) return EIP150Hash;
  return {};
}
Result<void> ChainConfig::SetForkCanonHash(uint64_t n, const common::Hash& h) {
  // The EIP-150 block must be set first. Otherwise, or for any other block number, the hash is
  // dropped with Noop.
  if (!EIP150Block || big::Uint64(*EIP150Block) != n) return Noop();
  EIP150Hash = h;
  return {};
}
std::optional<std::map<uint64_t, common::Hash>> ChainConfig::GetForkCanonHashes() const {
  // A zero hash counts as unset. For example, EIP150Block 10 with a nonzero hash yields {10:
  // hash}, and with a zero hash yields absent.
  if (!EIP150Block || EIP150Hash.IsZero()) return std::nullopt;
  return std::map<uint64_t, common::Hash>{{big::Uint64(*EIP150Block), EIP150Hash}};
}

std::string ChainConfig::String() const {
  std::string_view consensus;
  // The consensus line depends on which section is present and on whether a terminal total
  // difficulty is set, which marks a merged chain. A config with only a Lyra2 section, or with
  // none, prints unknown.
  if (Ethash) {
    consensus = TerminalTotalDifficulty ? "Beacon (proof-of-stake), merged from Ethash (proof-of-work)"
                                        : "Ethash (proof-of-work)";
  } else if (Clique) {
    consensus = TerminalTotalDifficulty ? "Beacon (proof-of-stake), merged from Clique (proof-of-authority)"
                                        : "Clique (proof-of-authority)";
  } else {
    consensus = "unknown";
  }
  // Chain ID and TTD are printed through common::V. The fork lists come from confp's block and
  // time fork collectors and are rendered by ForkList.
  return fmt::format(
      "Chain ID:  {} ({})\nConsensus: {}\n\n_ Block-based Forks: {}_ Time-based Forks: {}_ TTD: {}",
      common::V(GetChainID()), NetworkName(GetChainID()), consensus, ForkList(confp::BlockForks(*this)),
      ForkList(confp::TimeForks(*this, 0)), common::V(GetEthashTerminalTotalDifficulty()));
}

}  // namespace quenbar::torvane
