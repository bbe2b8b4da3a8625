// Fork lists of any chain configuration, found through the names of its
// activation getters: names that begin with "Get" and end with "Transition"
// are block activations, with "TransitionTime" time activations; names that
// contain "ECBP" or "EBP" are compatibility rules, not forks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "params/types/ctypes/configurator.h"

namespace quenbar::confp {

struct TransitionList {
  std::vector<ctypes::BoundActivation> fns;  // bound to the configuration given
  std::vector<std::string_view> names;
};

// Every block and time activation getter of conf, in the byte order of the names.
[[nodiscard]] TransitionList Transitions(const ctypes::ChainConfigurator& conf);

// The distinct block numbers at which forks activate, ascending. Block 0,
// absent activations and the "never" markers 2^64-1, 2^63-1 and 2^55-1 are
// left out, and so are compatibility rules.
[[nodiscard]] std::vector<uint64_t> BlockForks(const ctypes::ChainConfigurator& conf);

// The same for block times, keeping only those after `genesis`.
[[nodiscard]] std::vector<uint64_t> TimeForks(const ctypes::ChainConfigurator& conf, uint64_t genesis);

// The name tests.
[[nodiscard]] bool NameSignalsBlockBasedFork(std::string_view name) noexcept;
[[nodiscard]] bool NameSignalsTimeBasedFork(std::string_view name) noexcept;
[[nodiscard]] bool NameSignalsCompatibility(std::string_view name) noexcept;

}  // namespace quenbar::confp
