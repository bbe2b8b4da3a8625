/*
 * Implements the helpers that the chain-configuration interface does not leave to layouts: the
 * engine-kind names, activation tests by block number and by block time, the terminal
 * proof-of-work test, the sorted table of activation getters and the strict reader of block
 * activations. Each test calls the layout's own virtual getter through a member-function pointer.
 * The unsigned IsEnabled wraps its number in a big integer and goes through the pointer overload,
 * so both overloads share the ECBP-1100 deactivation rule.
 */
#include "params/types/ctypes/configurator.h"

#include <algorithm>

#include "common/format.h"
#include "json/record.h"
#include "params/types/ctypes/activation.h"

namespace quenbar::ctypes {

std::string ConsensusEngineT::String() const {
  switch (value) {
    case 1:
      return "ethash";
    case 2:
      return "clique";
    case 3:
      return "lyra2";
    case 4:
      return "tamber";
    default:
      return "unknown";
  }
}

namespace {

// n >= activation, comparing an integer of any size with an unsigned one.
bool AtOrAbove(const big::Int& n, uint64_t activation) {
  // A negative number is below every activation, and one wider than 64 bits is above every
  // activation, so Uint64 is read only when it holds the whole value; 2^64 has bit length 65 and
  // answers true.
  if (n.sign() < 0) return false;
  if (big::BitLen(n) > 64) return true;
  return big::Uint64(n) >= activation;
}

}  // namespace

bool ChainConfigurator::IsEnabled(ActivationGetter getter, const big::Int* n) const {
  std::optional<uint64_t> activation = (this->*getter)();
  if (!activation || n == nullptr) return false;
  // Only the ECBP-1100 getter is checked against the deactivation block: with activation 10 and
  // deactivation 20, block 15 answers true and block 20 false.
  if (getter == &ChainConfigurator::GetECBP1100Transition) {
    if (auto deactivation = GetECBP1100DeactivateTransition()) {
      if (AtOrAbove(*n, *deactivation)) return false;
    }
  }
  return AtOrAbove(*n, *activation);
}

bool ChainConfigurator::IsEnabled(ActivationGetter getter, uint64_t n) const {
  big::Int number(n);
  return IsEnabled(getter, &number);
}

bool ChainConfigurator::IsEnabledByTime(ActivationGetter getter, std::optional<uint64_t> t) const {
  std::optional<uint64_t> activation = (this->*getter)();
  // An absent activation or an absent time gives false; activation 0 with time 0 gives true.
  return activation && t && *t >= *activation;
}

bool ChainConfigurator::IsTerminalPoWBlock(const big::Int* parent_td, const big::Int* td) const {
  const big::Int* ttd = GetEthashTerminalTotalDifficulty();
  if (ttd == nullptr || parent_td == nullptr || td == nullptr) return false;
  // Only the block that crosses the threshold answers true: with T = 100, parent 99 and td 100
  // give true, while parent 100 and td 101 give false.
  return *parent_td < *ttd && *td >= *ttd;
}

const std::vector<NamedActivation>& ActivationGetters() {
  static const std::vector<NamedActivation> getters = [] {
    std::vector<NamedActivation> list = {
#define QUENBAR_BLOCK_(Name) {&ChainConfigurator::Get##Name##Transition, "Get" #Name "Transition"},
#define QUENBAR_ETHASH_(Name) \
  {&ChainConfigurator::GetEthash##Name##Transition, "GetEthash" #Name "Transition"},
#define QUENBAR_TIME_(Name) {&ChainConfigurator::Get##Name##TransitionTime, "Get" #Name "TransitionTime"},
        QUENBAR_CTYPES_BLOCK_ACTIVATIONS(QUENBAR_BLOCK_)    //
        QUENBAR_CTYPES_ETHASH_ACTIVATIONS(QUENBAR_ETHASH_)  //
        QUENBAR_CTYPES_TIME_ACTIVATIONS(QUENBAR_TIME_)
#undef QUENBAR_BLOCK_
#undef QUENBAR_ETHASH_
#undef QUENBAR_TIME_
    };
    // The three tables are concatenated and then sorted by name, which puts the Ethash and time
    // getters in the same byte order as the block getters.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
  }();
  return getters;
}

Result<void> ActivationBlockCodec::Read(json::Value& v, big::Int& out) {
  ASSIGN_OR_RETURN(std::string_view raw, v.Raw());
  ASSIGN_OR_RETURN(big::Int n, json::ParseBigIntToken(raw));
  // Any size of integer is parsed first, so a value out of range is reported as a type error
  // naming "uint64" rather than cut short; on failure `out` is not touched.
  if (n.sign() < 0 || big::BitLen(n) > 64) {
    return Unexpected(common::NewJSONTypeError("number " + common::Bounded(raw), TypeName()));
  }
  out = std::move(n);
  return {};
}

}  // namespace quenbar::ctypes
