// The process-wide configurator: the protocol values that every chain
// configuration of the process shares, whatever its layout. Both layouts
// answer these operations by calling GlobalVarsConfigurator, which reads and
// writes the variables of params/vars, so a value set through one
// configuration holds for all of them.
//
// No lock: configurations are used by one thread at a time, and the genesis
// roads change none of these values.
#pragma once

#include <cstdint>
#include <optional>

#include "big/big.h"
#include "common/error.h"

namespace quenbar::params::internal {

class VarsConfigurator {
 public:
  // Always 0; a setter may only confirm it (absent or 0), anything else is
  // ctypes::ErrUnsupportedConfigFatal.
  [[nodiscard]] std::optional<uint64_t> GetAccountStartNonce() const { return 0; }
  [[nodiscard]] Result<void> SetAccountStartNonce(std::optional<uint64_t> n) const;

  // New values of the process-wide limits; a setter writes the value, and an
  // absent value leaves the variable as it is.
  [[nodiscard]] std::optional<uint64_t> GetMaximumExtraDataSize() const;
  [[nodiscard]] Result<void> SetMaximumExtraDataSize(std::optional<uint64_t> n) const;
  [[nodiscard]] std::optional<uint64_t> GetMinGasLimit() const;
  [[nodiscard]] Result<void> SetMinGasLimit(std::optional<uint64_t> n) const;
  [[nodiscard]] std::optional<uint64_t> GetGasLimitBoundDivisor() const;
  [[nodiscard]] Result<void> SetGasLimitBoundDivisor(std::optional<uint64_t> n) const;
  [[nodiscard]] std::optional<uint64_t> GetMaxCodeSize() const;
  [[nodiscard]] Result<void> SetMaxCodeSize(std::optional<uint64_t> n) const;

  // EIP-1559 constants; their setters change nothing.
  [[nodiscard]] uint64_t GetElasticityMultiplier() const { return 2; }
  [[nodiscard]] Result<void> SetElasticityMultiplier(uint64_t) const { return {}; }
  [[nodiscard]] uint64_t GetBaseFeeChangeDenominator() const { return 8; }
  [[nodiscard]] Result<void> SetBaseFeeChangeDenominator(uint64_t) const { return {}; }

  // The Ethash difficulty parameters: the process-wide values themselves.
  // Whether a configuration answers them depends on its engine, which is the
  // layout's business. A setter takes a copy of a present value; an absent
  // one (nullptr) is ctypes::ErrUnsupportedConfigFatal.
  [[nodiscard]] const big::Int* GetEthashMinimumDifficulty() const;
  [[nodiscard]] Result<void> SetEthashMinimumDifficulty(const big::Int* v) const;
  [[nodiscard]] const big::Int* GetEthashDifficultyBoundDivisor() const;
  [[nodiscard]] Result<void> SetEthashDifficultyBoundDivisor(const big::Int* v) const;
  [[nodiscard]] const big::Int* GetEthashDurationLimit() const;
  [[nodiscard]] Result<void> SetEthashDurationLimit(const big::Int* v) const;
};

// The one configurator of the process (it holds no state of its own).
inline constexpr VarsConfigurator GlobalVarsConfigurator{};

}  // namespace quenbar::params::internal
