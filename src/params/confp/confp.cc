/*
 * Finds a configuration's fork activations through the names of its activation getters.
 * Transitions binds every getter whose name passes the block or time test to the configuration,
 * keeping names and bound getters at matching indices. BlockForks and TimeForks each walk that
 * list, keep one kind of name, drop compatibility rules, and let Collect gather the distinct
 * meaningful answers before sorting them.
 */
#include "params/confp/confp.h"

#include <algorithm>

namespace quenbar::confp {

namespace {

// "Get", at least one character, then `suffix` (names hold no line breaks,
// so this is the whole-line pattern "^Get.+<suffix>$").
bool GetterNameEndingIn(std::string_view name, std::string_view suffix) noexcept {
  // The size test demands at least one character between prefix and suffix: "GetXTransition" (14 >
  // 13) passes, "GetTransition" (13) fails. A name ending in "TransitionTime" never ends in
  // "Transition", so the block and time tests never both hold.
  return name.size() > 3 + suffix.size() && name.starts_with("Get") && name.ends_with(suffix);
}

bool IsNever(uint64_t v) noexcept {
  return v == UINT64_MAX || v == (uint64_t{1} << 63) - 1 || v == (uint64_t{1} << 55) - 1;
}

// Appends the answer of fn unless it is absent, zero, a "never" marker or listed already.
void Collect(const ctypes::BoundActivation& fn, std::vector<uint64_t>& out) {
  std::optional<uint64_t> v = fn();
  if (!v || *v == 0 || IsNever(*v)) return;
  if (std::find(out.begin(), out.end(), *v) != out.end()) return;
  out.push_back(*v);
}

}  // namespace

bool NameSignalsBlockBasedFork(std::string_view name) noexcept {
  return GetterNameEndingIn(name, "Transition");
}

bool NameSignalsTimeBasedFork(std::string_view name) noexcept {
  return GetterNameEndingIn(name, "TransitionTime");
}

bool NameSignalsCompatibility(std::string_view name) noexcept {
  return name.find("ECBP") != std::string_view::npos || name.find("EBP") != std::string_view::npos;
}

TransitionList Transitions(const ctypes::ChainConfigurator& conf) {
  TransitionList out;
  for (const ctypes::NamedActivation& a : ctypes::ActivationGetters()) {
    if (!NameSignalsBlockBasedFork(a.name) && !NameSignalsTimeBasedFork(a.name)) continue;
    out.fns.push_back(ctypes::BoundActivation{&conf, a.getter, a.name});
    out.names.push_back(a.name);
  }
  return out;
}

std::vector<uint64_t> BlockForks(const ctypes::ChainConfigurator& conf) {
  TransitionList t = Transitions(conf);
  std::vector<uint64_t> forks;
  for (size_t i = 0; i < t.fns.size(); ++i) {
    if (NameSignalsTimeBasedFork(t.names[i]) || NameSignalsCompatibility(t.names[i])) continue;
    Collect(t.fns[i], forks);
  }
  std::sort(forks.begin(), forks.end());
  return forks;
}

std::vector<uint64_t> TimeForks(const ctypes::ChainConfigurator& conf, uint64_t genesis) {
  TransitionList t = Transitions(conf);
  std::vector<uint64_t> forks;
  for (size_t i = 0; i < t.fns.size(); ++i) {
    if (!NameSignalsTimeBasedFork(t.names[i]) || NameSignalsCompatibility(t.names[i])) continue;
    Collect(t.fns[i], forks);
  }
  std::sort(forks.begin(), forks.end());
  // After the sort, everything up to the first value above genesis is dropped, genesis itself
  // included: genesis 100 with forks 50, 100, 150 leaves only 150.
  auto first_after = std::find_if(forks.begin(), forks.end(), [genesis](uint64_t f) { return f > genesis; });
  forks.erase(forks.begin(), first_after);
  return forks;
}

}  // namespace quenbar::confp
