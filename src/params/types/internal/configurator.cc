/*
 * Getters answer the current value of a params/vars variable, so a write through any configuration
 * shows in every other one at once. Setters go through two helpers: one for optional integers,
 * which never fails and leaves the variable alone when absent, and one for big integers, which
 * fails when absent. The account start nonce has no variable behind it, and its setter only checks
 * the value it is given.
 */
#include "params/types/internal/configurator.h"

#include "params/types/ctypes/errors.h"
#include "params/vars/vars.h"

namespace quenbar::params::internal {
namespace {

// Always returns success; the Result return type lets each integer setter return this call as its
// own result.
Result<void> setIfPresent(uint64_t& variable, std::optional<uint64_t> n) {
  if (n.has_value()) variable = *n;
  return {};
}

// Copies the pointed-to value into the variable by assignment; a null pointer fails with
// ErrUnsupportedConfigFatal and leaves the variable unchanged.
Result<void> setPresent(big::Int& variable, const big::Int* v) {
  if (v == nullptr) return Unexpected(ctypes::ErrUnsupportedConfigFatal);
  variable = *v;
  return {};
}

}  // namespace

// Nothing is stored: with n = 5 the call fails, while with n = 0 or absent it succeeds, and
// GetAccountStartNonce goes on answering 0 either way.
Result<void> VarsConfigurator::SetAccountStartNonce(std::optional<uint64_t> n) const {
  if (n.has_value() && *n != 0) return Unexpected(ctypes::ErrUnsupportedConfigFatal);
  return {};
}

// Wraps the variable's current value, so it is never nullopt even though the return type allows
// it.
std::optional<uint64_t> VarsConfigurator::GetMaximumExtraDataSize() const {
  return vars::MaximumExtraDataSize;
}
Result<void> VarsConfigurator::SetMaximumExtraDataSize(std::optional<uint64_t> n) const {
  return setIfPresent(vars::MaximumExtraDataSize, n);
}
std::optional<uint64_t> VarsConfigurator::GetMinGasLimit() const { return vars::MinGasLimit; }
Result<void> VarsConfigurator::SetMinGasLimit(std::optional<uint64_t> n) const {
  return setIfPresent(vars::MinGasLimit, n);
}
std::optional<uint64_t> VarsConfigurator::GetGasLimitBoundDivisor() const {
  return vars::GasLimitBoundDivisor;
}
Result<void> VarsConfigurator::SetGasLimitBoundDivisor(std::optional<uint64_t> n) const {
  return setIfPresent(vars::GasLimitBoundDivisor, n);
}
std::optional<uint64_t> VarsConfigurator::GetMaxCodeSize() const { return vars::MaxCodeSize; }
Result<void> VarsConfigurator::SetMaxCodeSize(std::optional<uint64_t> n) const {
  return setIfPresent(vars::MaxCodeSize, n);
}

// Hands out the address of the process-wide variable itself, not a copy: the pointer stays valid
// and shows any later write made by a setter.
const big::Int* VarsConfigurator::GetEthashMinimumDifficulty() const { return &vars::MinimumDifficulty; }
Result<void> VarsConfigurator::SetEthashMinimumDifficulty(const big::Int* v) const {
  return setPresent(vars::MinimumDifficulty, v);
}
const big::Int* VarsConfigurator::GetEthashDifficultyBoundDivisor() const {
  return &vars::DifficultyBoundDivisor;
}
Result<void> VarsConfigurator::SetEthashDifficultyBoundDivisor(const big::Int* v) const {
  return setPresent(vars::DifficultyBoundDivisor, v);
}
const big::Int* VarsConfigurator::GetEthashDurationLimit() const { return &vars::DurationLimit; }
Result<void> VarsConfigurator::SetEthashDurationLimit(const big::Int* v) const {
  return setPresent(vars::DurationLimit, v);
}

}  // namespace quenbar::params::internal
