/*
 * Implements the getters and setters of SelvaneChainConfig, the chain-configuration record that
 * gives each protocol rule its own activation field, together with its engine choice, required
 * fork hashes and text form. Most rules come from macro lists that pair a rule name with the field
 * holding its block or time, and the Ethash-only rules answer only under the Ethash engine kind.
 * The ECIP-1010 pause and continuation share a pause field and a length field. The bomb-delay and
 * reward rules are inferred once from the two Ethash schedules and cached in mutable fields with
 * one flag per rule, so their setters also rewrite those schedules. Engine-specific setters fail
 * with ErrUnsupportedConfigFatal when the needed engine section is missing.
 */
#include "params/types/selvane/selvane.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/format.h"
#include "json/json.h"
#include "params/confp/confp.h"
#include "params/types/internal/shared_operations.h"
#include "params/vars/vars.h"

namespace quenbar::selvane {

using ctypes::BigNewU64;
using ctypes::ErrUnsupportedConfigFatal;
using ctypes::ErrUnsupportedConfigNoop;
using ctypes::SetBig;

namespace {

// Shared failure for setters that cannot store their value: a missing engine section, a null
// network ID or an unknown engine kind. In each of those cases the record is left unchanged.
Result<void> Fatal() { return Unexpected(ErrUnsupportedConfigFatal); }

}  // namespace

// Hands the JSON record machinery the type, its registered name and the same field list that the
// header declares the members from.
QUENBAR_INTERNAL_JSON_RECORD(SelvaneChainConfig, "selvane.SelvaneChainConfig", QUENBAR_SELVANE_FIELDS)

// clang-format off
// ---- block activations held in one field each ----

// X(rule, field): the getter answers the field, the setter writes it.
#define QUENBAR_SELVANE_PLAIN_BLOCKS(X)                                                                         \
  X(EIP2, EIP2FBlock) X(EIP7, EIP7FBlock) X(EIP150, EIP150Block) X(EIP155, EIP155Block)                         \
  X(EIP160, EIP160FBlock) X(EIP161abc, EIP161FBlock) X(EIP161d, EIP161FBlock) X(EIP170, EIP170FBlock)           \
  X(EIP140, EIP140FBlock) X(EIP198, EIP198FBlock) X(EIP211, EIP211FBlock) X(EIP212, EIP212FBlock)               \
  X(EIP213, EIP213FBlock) X(EIP214, EIP214FBlock) X(EIP658, EIP658FBlock) X(EIP145, EIP145FBlock)               \
  X(EIP1014, EIP1014FBlock) X(EIP1052, EIP1052FBlock) X(EIP1283, EIP1283FBlock)                                 \
  X(EIP1283Disable, PetersburgBlock) X(EIP152, EIP152FBlock) X(EIP1108, EIP1108FBlock)                          \
  X(EIP1344, EIP1344FBlock) X(EIP1884, EIP1884FBlock) X(EIP2028, EIP2028FBlock) X(EIP2200, EIP2200FBlock)       \
  X(EIP2200Disable, EIP2200DisableFBlock) X(EIP1706, EIP1706FBlock) X(EIP2537, EIP2537FBlock)                   \
  X(ECIP1080, ECIP1080FBlock) X(ECBP1100, ECBP1100FBlock) X(ECBP1100Deactivate, ECBP1100DeactivateFBlock)       \
  X(EIP2315, EIP2315FBlock) X(EIP2565, EIP2565FBlock) X(EIP2718, EIP2718FBlock) X(EIP2929, EIP2929FBlock)       \
  X(EIP3198, EIP3198FBlock) X(EIP4399, EIP4399FBlock) X(EIP2930, EIP2930FBlock) X(EIP1559, EIP1559FBlock)       \
  X(EIP3541, EIP3541FBlock) X(EIP3529, EIP3529FBlock) X(EIP3651, EIP3651FBlock) X(EIP3855, EIP3855FBlock)       \
  X(EIP3860, EIP3860FBlock) X(EIP4895, EIP4895FBlock) X(EIP6049, EIP6049FBlock) X(EIP4844, EIP4844FBlock)       \
  X(EIP7516, EIP7516FBlock) X(EIP1153, EIP1153FBlock) X(EIP5656, EIP5656FBlock) X(EIP6780, EIP6780FBlock)       \
  X(EIP4788, EIP4788FBlock) X(Verkle, VerkleFBlock) X(MergeVirtual, MergeNetsplitVBlock)

#define QUENBAR_SELVANE_PLAIN_(Rule, Field) QUENBAR_INTERNAL_BLOCK_RULE(SelvaneChainConfig, Rule, Field)
QUENBAR_SELVANE_PLAIN_BLOCKS(QUENBAR_SELVANE_PLAIN_)
#undef QUENBAR_SELVANE_PLAIN_

// Ethash rules in one field: answered only under the Ethash engine, set only
// with an Ethash section.
#define QUENBAR_SELVANE_ETHASH_BLOCKS(X) \
  X(ECIP1017, ECIP1017FBlock) X(ECIP1041, DisposalBlock) X(ECIP1099, ECIP1099FBlock) X(EIP100B, EIP100FBlock) X(EIP779, DAOForkBlock)

#define QUENBAR_SELVANE_ETHASH_(Rule, Field) QUENBAR_INTERNAL_ETHASH_BLOCK_RULE(SelvaneChainConfig, Rule, Field)
QUENBAR_SELVANE_ETHASH_BLOCKS(QUENBAR_SELVANE_ETHASH_)
#undef QUENBAR_SELVANE_ETHASH_

// X(rule, field): time activations, handed out and stored as they are.
#define QUENBAR_SELVANE_TIMES(X)                                                                          \
  X(EIP3651, EIP3651FTime) X(EIP3855, EIP3855FTime) X(EIP3860, EIP3860FTime) X(EIP4895, EIP4895FTime)     \
  X(EIP6049, EIP6049FTime) X(EIP4844, EIP4844FTime) X(EIP7516, EIP7516FTime) X(EIP1153, EIP1153FTime)     \
  X(EIP5656, EIP5656FTime) X(EIP6780, EIP6780FTime) X(EIP4788, EIP4788FTime) X(Verkle, VerkleFTime)

#define QUENBAR_SELVANE_TIME_(Rule, Field) QUENBAR_INTERNAL_TIME_RULE(SelvaneChainConfig, Rule, Field)
QUENBAR_SELVANE_TIMES(QUENBAR_SELVANE_TIME_)
#undef QUENBAR_SELVANE_TIME_

// clang-format on
// ---- activations with rules of their own ----

std::optional<uint64_t> SelvaneChainConfig::GetLyra2NonceTransition() const {
  // Goes by engine kind, in which a Tamber section outranks Lyra2, so with both sections present
  // this answers nothing even though the setter below accepts a value.
  return GetConsensusEngineType().IsLyra2() ? BigNewU64(Lyra2NonceTransitionBlock) : std::nullopt;
}
Result<void> SelvaneChainConfig::SetLyra2NonceTransition(std::optional<uint64_t> n) {
  // Only the presence of a Lyra2 section is checked here, and n, null included, is passed to
  // SetBig as it is.
  if (!Lyra2) return Fatal();
  SetBig(Lyra2NonceTransitionBlock, n);
  return {};
}

std::optional<uint64_t> SelvaneChainConfig::GetEthashHomesteadTransition() const {
  // Homestead needs both the EIP-2 and EIP-7 blocks, and with either unset the answer is nothing.
  // The dereferences below rely on BigNewU64 giving a value for a set field.
  if (!IsEthash() || !EIP2FBlock || !EIP7FBlock) return std::nullopt;
  // The later of the two wins: with EIP2FBlock 10 and EIP7FBlock 20 the answer is 20.
  return std::max(*BigNewU64(EIP2FBlock), *BigNewU64(EIP7FBlock));
}
// Writes the same n to both fields with no engine check, so once an Ethash engine is chosen the
// getter above reads back max(n, n) = n.
Result<void> SelvaneChainConfig::SetEthashHomesteadTransition(std::optional<uint64_t> n) {
  SetBig(EIP2FBlock, n);
  SetBig(EIP7FBlock, n);
  return {};
}

std::optional<uint64_t> SelvaneChainConfig::GetEthashECIP1010PauseTransition() const {
  return IsEthash() ? BigNewU64(ECIP1010PauseBlock) : std::nullopt;
}
std::optional<uint64_t> SelvaneChainConfig::GetEthashECIP1010ContinueTransition() const {
  // The continuation is derived, not stored, so the pause block and the length must both be set:
  // pause 100 and length 50 give 150.
  if (!IsEthash() || !ECIP1010PauseBlock || !ECIP1010Length) return std::nullopt;
  return big::Uint64(*ECIP1010PauseBlock + *ECIP1010Length);
}
// ECIP1010Length holds a length once the pause block is known; set before
// it, it holds the continuation block, converted when the pause block comes.
Result<void> SelvaneChainConfig::SetEthashECIP1010ContinueTransition(std::optional<uint64_t> n) {
  if (!Ethash) return Fatal();
  // A null n is refused with the no-op error, so this setter cannot clear the length, and both
  // fields stay as they were.
  if (!n) return Unexpected(ErrUnsupportedConfigNoop);
  // With pause 100 already set, n 150 stores a length of 50. With no pause yet, 150 is stored raw
  // and the pause setter converts it later. Whichever setter runs first, the end state is pause
  // 100 and length 50.
  ECIP1010Length = ECIP1010PauseBlock ? big::Int(*n) - *ECIP1010PauseBlock : big::Int(*n);
  return {};
}
Result<void> SelvaneChainConfig::SetEthashECIP1010PauseTransition(std::optional<uint64_t> n) {
  if (!Ethash) return Fatal();
  if (!ECIP1010PauseBlock && ECIP1010Length && n) {
    ECIP1010PauseBlock = big::Int(*n);
    ECIP1010Length = *ECIP1010Length - *ECIP1010PauseBlock;
    return {};
  }
  // Otherwise n only replaces the pause block and an existing length is kept as a length, so the
  // continuation moves with it: moving the pause from 100 to 200 with length 50 moves the
  // continuation from 150 to 250.
  SetBig(ECIP1010PauseBlock, n);
  return {};
}

std::optional<uint64_t> SelvaneChainConfig::Inferred(std::optional<big::Int>& field, bool& inferred,
                                                     const uint256::Int& delay_total,
                                                     const uint256::Int* reward) const {
  // Under any other engine kind the answer is nothing and the flag stays false, so inference can
  // still run once Ethash becomes the engine.
  if (!IsEthash()) return std::nullopt;
  // Once the rule is decided, the stored field is the answer, whether it came from a setter or
  // from an earlier inference. Schedule changes made after that are not looked at.
  if (inferred) return BigNewU64(field);
  // The delay schedule is consulted whenever it is present. The reward schedule is consulted only
  // for rules that pass a reward, and a rule with a reward but no reward schedule still passes its
  // reward alongside a null map.
  std::optional<uint64_t> answer = ctypes::MapMeetsSpecification(
      DifficultyBombDelaySchedule ? &*DifficultyBombDelaySchedule : nullptr,
      reward != nullptr && BlockRewardSchedule ? &*BlockRewardSchedule : nullptr, delay_total, reward);
  // Only EIP-649 falls back to the EIP-1234 activation when the schedules give no height, and that
  // call may itself infer and cache EIP-1234. The rule is told apart by the field's address.
  if (!answer && &field == &EIP649FBlock) answer = GetEthashEIP1234Transition();
  // The answer, found or not, is written to the field and the flag is set, so later calls skip the
  // lookup. This is why the field and the flag are mutable.
  SetBig(field, answer);
  inferred = true;
  return answer;
}

Result<void> SelvaneChainConfig::SetInferred(std::optional<big::Int>& field, bool& inferred,
                                             std::optional<uint64_t> n, const uint256::Int& delay_total,
                                             const uint256::Int* reward) {
  // Unlike the getter, which checks the engine kind, this setter checks only that an Ethash
  // section exists.
  if (!Ethash) return Fatal();
  SetBig(field, n);
  // Marking the rule decided stops the getter from replacing an explicit value, null included,
  // with an inference.
  inferred = true;
  // A null n leaves both schedules as they are, and only the field and the flag change.
  if (!n) return {};
  // For EIP-649 at or after a known EIP-1234 block, for example 250 against 200, the schedules are
  // not touched, but the field is still set. Reading EIP-1234 here may infer and cache it.
  if (&field == &EIP649FBlock) {
    // Byzantium's reward and delay are superseded once Constantinople is active.
    if (auto eip1234 = GetEthashEIP1234Transition(); eip1234 && *n >= *eip1234) return {};
  }
  // Rules that carry a reward create the reward schedule if it is absent and put their reward at
  // height n, replacing any entry already there.
  if (reward != nullptr) {
    if (!BlockRewardSchedule) BlockRewardSchedule.emplace();
    (*BlockRewardSchedule)[*n] = *reward;
  }
  // Every rule that gets this far creates the delay schedule if needed and hands it height n with
  // the rule's delay total.
  if (!DifficultyBombDelaySchedule) DifficultyBombDelaySchedule.emplace();
  DifficultyBombDelaySchedule->SetValueTotalForHeight(n, delay_total);
  return {};
}

// EIP-649 and EIP-1234 pair a bomb delay with a block reward, so both schedules take part in
// inferring and setting them.
std::optional<uint64_t> SelvaneChainConfig::GetEthashEIP649Transition() const {
  return Inferred(EIP649FBlock, eip649FInferred, vars::EIP649DifficultyBombDelay, &vars::EIP649FBlockReward);
}
Result<void> SelvaneChainConfig::SetEthashEIP649Transition(std::optional<uint64_t> n) {
  return SetInferred(EIP649FBlock, eip649FInferred, n, vars::EIP649DifficultyBombDelay,
                     &vars::EIP649FBlockReward);
}
std::optional<uint64_t> SelvaneChainConfig::GetEthashEIP1234Transition() const {
  return Inferred(EIP1234FBlock, eip1234FInferred, vars::EIP1234DifficultyBombDelay,
                  &vars::EIP1234FBlockReward);
}
Result<void> SelvaneChainConfig::SetEthashEIP1234Transition(std::optional<uint64_t> n) {
  return SetInferred(EIP1234FBlock, eip1234FInferred, n, vars::EIP1234DifficultyBombDelay,
                     &vars::EIP1234FBlockReward);
}
// From EIP-2384 on only a bomb delay is involved: the null reward keeps the reward schedule out of
// both inference and setting.
std::optional<uint64_t> SelvaneChainConfig::GetEthashEIP2384Transition() const {
  return Inferred(EIP2384FBlock, eip2384Inferred, vars::EIP2384DifficultyBombDelay, nullptr);
}
Result<void> SelvaneChainConfig::SetEthashEIP2384Transition(std::optional<uint64_t> n) {
  return SetInferred(EIP2384FBlock, eip2384Inferred, n, vars::EIP2384DifficultyBombDelay, nullptr);
}
std::optional<uint64_t> SelvaneChainConfig::GetEthashEIP3554Transition() const {
  return Inferred(EIP3554FBlock, eip3554Inferred, vars::EIP3554DifficultyBombDelay, nullptr);
}
Result<void> SelvaneChainConfig::SetEthashEIP3554Transition(std::optional<uint64_t> n) {
  return SetInferred(EIP3554FBlock, eip3554Inferred, n, vars::EIP3554DifficultyBombDelay, nullptr);
}
std::optional<uint64_t> SelvaneChainConfig::GetEthashEIP4345Transition() const {
  return Inferred(EIP4345FBlock, eip4345Inferred, vars::EIP4345DifficultyBombDelay, nullptr);
}
Result<void> SelvaneChainConfig::SetEthashEIP4345Transition(std::optional<uint64_t> n) {
  return SetInferred(EIP4345FBlock, eip4345Inferred, n, vars::EIP4345DifficultyBombDelay, nullptr);
}
std::optional<uint64_t> SelvaneChainConfig::GetEthashEIP5133Transition() const {
  return Inferred(EIP5133FBlock, eip5133Inferred, vars::EIP5133DifficultyBombDelay, nullptr);
}
Result<void> SelvaneChainConfig::SetEthashEIP5133Transition(std::optional<uint64_t> n) {
  return SetInferred(EIP5133FBlock, eip5133Inferred, n, vars::EIP5133DifficultyBombDelay, nullptr);
}

// ---- identity, protocol values, engine ----

QUENBAR_INTERNAL_SHARED_OPERATIONS(SelvaneChainConfig)

std::optional<uint64_t> SelvaneChainConfig::GetNetworkID() const { return NetworkID; }
// NetworkID is a plain integer with no absent state, so a null value is refused rather than
// stored.
Result<void> SelvaneChainConfig::SetNetworkID(std::optional<uint64_t> v) {
  if (!v) return Fatal();
  NetworkID = *v;
  return {};
}

std::optional<uint64_t> SelvaneChainConfig::GetEthashECIP1017EraRounds() const {
  return IsEthash() ? BigNewU64(ECIP1017EraRounds) : std::nullopt;
}
// Era rounds are answered only under the Ethash engine kind but are stored whenever an Ethash
// section exists.
Result<void> SelvaneChainConfig::SetEthashECIP1017EraRounds(std::optional<uint64_t> v) {
  if (!Ethash) return Fatal();
  SetBig(ECIP1017EraRounds, v);
  return {};
}

const ctypes::Uint64Uint256MapEncodesHex* SelvaneChainConfig::GetEthashBlockRewardSchedule() const {
  // The result points into this record and stays valid until the schedule is replaced or the
  // record is destroyed. It is null when the schedule is absent or Ethash is not the engine kind.
  return IsEthash() && BlockRewardSchedule ? &*BlockRewardSchedule : nullptr;
}
Result<void> SelvaneChainConfig::SetEthashBlockRewardSchedule(
    std::optional<ctypes::Uint64Uint256MapEncodesHex> v) {
  if (!Ethash) return Fatal();
  // Replaces the whole schedule, and a null value removes it. Activations already inferred and
  // flagged are kept and are not recomputed from the new schedule.
  BlockRewardSchedule = std::move(v);
  return {};
}
const ctypes::Uint64Uint256MapEncodesHex* SelvaneChainConfig::GetEthashDifficultyBombDelaySchedule() const {
  return IsEthash() && DifficultyBombDelaySchedule ? &*DifficultyBombDelaySchedule : nullptr;
}
Result<void> SelvaneChainConfig::SetEthashDifficultyBombDelaySchedule(
    std::optional<ctypes::Uint64Uint256MapEncodesHex> v) {
  if (!Ethash) return Fatal();
  DifficultyBombDelaySchedule = std::move(v);
  return {};
}

// The first section present wins, Tamber first, so a record holding several sections reports only
// one.
ctypes::ConsensusEngineT SelvaneChainConfig::GetConsensusEngineType() const {
  if (Tamber) return ctypes::ConsensusEngineT_Tamber;
  if (Ethash) return ctypes::ConsensusEngineT_Ethash;
  if (Clique) return ctypes::ConsensusEngineT_Clique;
  if (Lyra2) return ctypes::ConsensusEngineT_Lyra2;
  return ctypes::ConsensusEngineT_Unknown;
}
// Afterwards exactly one engine section is present. Ethash, Clique and Lyra2 are rebuilt from
// defaults even if they were already present, dropping their previous settings, whereas an
// existing Tamber section is kept.
Result<void> SelvaneChainConfig::MustSetConsensusEngineType(ctypes::ConsensusEngineT kind) {
  if (kind == ctypes::ConsensusEngineT_Ethash) {
    Ethash.emplace();
    Clique.reset(), Lyra2.reset(), Tamber.reset();
  } else if (kind == ctypes::ConsensusEngineT_Clique) {
    Clique = ctypes::CliqueConfig{};
    Ethash.reset(), Lyra2.reset(), Tamber.reset();
  } else if (kind == ctypes::ConsensusEngineT_Lyra2) {
    Lyra2.emplace();
    Ethash.reset(), Clique.reset(), Tamber.reset();
  } else if (kind == ctypes::ConsensusEngineT_Tamber) {
    if (!Tamber) Tamber.emplace();
    Ethash.reset(), Clique.reset(), Lyra2.reset();
  } else {
    // Any other kind, Unknown included, fails before anything is changed.
    return Fatal();
  }
  return {};
}

common::Hash SelvaneChainConfig::GetForkCanonHash(uint64_t n) const {
  // A missing map or a missing height gives a default-constructed hash.
  if (!RequireBlockHashes) return {};
  auto it = RequireBlockHashes->find(n);
  return it == RequireBlockHashes->end() ? common::Hash{} : it->second;
}
Result<void> SelvaneChainConfig::SetForkCanonHash(uint64_t n, const common::Hash& h) {
  // Creates the map on first use and overwrites any hash already required at n.
  if (!RequireBlockHashes) RequireBlockHashes.emplace();
  (*RequireBlockHashes)[n] = h;
  return {};
}
std::optional<std::map<uint64_t, common::Hash>> SelvaneChainConfig::GetForkCanonHashes() const {
  // Returns a copy of the map, null when the map is absent.
  return RequireBlockHashes;
}

std::string SelvaneChainConfig::String() const {
  // The engine text takes the sections in this order, unlike the engine kind.
  std::string_view engine = Ethash   ? "ethash"
                            : Clique ? "clique"
                            : Lyra2  ? "lyra2"
                            : Tamber ? "tamber"
                                     : "unknown";
  std::string out =
      fmt::format("NetworkID: {}, ChainID: {} Engine: {} ", NetworkID, common::V(GetChainID()), engine);
  // Transitions gives two parallel lists, the getter calls and their names, which are walked
  // together by index.
  confp::TransitionList t = confp::Transitions(*this);
  for (size_t i = 0; i < t.fns.size(); ++i) {
    // Each getter runs twice, once to test it and once to print it. The inferring getters decide
    // and cache on the first call, so this const method can still fill the mutable inference
    // fields.
    if (!t.fns[i]().has_value()) continue;
    std::string_view name = t.names[i];
    // A name such as GetEIP155Transition prints as EIP155, and a name lacking either affix keeps
    // it.
    if (name.starts_with("Get")) name.remove_prefix(3);
    if (name.ends_with("Transition")) name.remove_suffix(10);
    fmt::format_to(std::back_inserter(out), "{}: {} ", name, *t.fns[i]());
  }
  return out;
}

}  // namespace quenbar::selvane
