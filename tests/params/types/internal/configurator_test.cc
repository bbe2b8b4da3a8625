/*
 * Checks VarsConfigurator, whose getters and setters read and write the process-wide variables in
 * vars rather than anything an instance holds, so a const reference and a fresh instance see the
 * same values. Table-driven tests run each limit and each Ethash parameter through get, set and
 * absent-set. The start nonce accepts only zero or absent, and the fee-market setters succeed but
 * leave the getters' constants. The fixture's TearDown puts every changed variable back to the
 * starting value the next test expects.
 */
#include "params/types/internal/configurator.h"

#include <gtest/gtest.h>

#include "params/types/ctypes/errors.h"
#include "params/vars/vars.h"

namespace quenbar::params::internal {
namespace {

// Restores the process-wide variables a test changes.
class VarsConfiguratorTest : public testing::Test {
 protected:
  // These are the values each table's initial column expects; without restoring them, whichever
  // test ran second would read 7 or 2 to the power 70 instead.
  void TearDown() override {
    vars::MaximumExtraDataSize = 32;
    vars::MinGasLimit = 5000;
    vars::GasLimitBoundDivisor = 1024;
    vars::MaxCodeSize = 24576;
    vars::MinimumDifficulty = 131072;
    vars::DifficultyBoundDivisor = 2048;
    vars::DurationLimit = 13;
  }
};

// The setters are const yet change what the getters return, which works only because the state
// lives in vars.
constexpr const VarsConfigurator& g = GlobalVarsConfigurator;

TEST_F(VarsConfiguratorTest, LimitsAreProcessWide) {
  using Get = std::optional<uint64_t> (VarsConfigurator::*)() const;
  using Set = Result<void> (VarsConfigurator::*)(std::optional<uint64_t>) const;
  // Pairs each getter and setter, by member pointer, with the variable they must reach and its
  // value before any set.
  struct Case {
    const char* name;
    Get get;
    Set set;
    uint64_t* variable;
    uint64_t initial;
  };
  const Case cases[] = {
      {"extra data", &VarsConfigurator::GetMaximumExtraDataSize, &VarsConfigurator::SetMaximumExtraDataSize,
       &vars::MaximumExtraDataSize, 32},
      {"min gas limit", &VarsConfigurator::GetMinGasLimit, &VarsConfigurator::SetMinGasLimit,
       &vars::MinGasLimit, 5000},
      {"bound divisor", &VarsConfigurator::GetGasLimitBoundDivisor,
       &VarsConfigurator::SetGasLimitBoundDivisor, &vars::GasLimitBoundDivisor, 1024},
      {"code size", &VarsConfigurator::GetMaxCodeSize, &VarsConfigurator::SetMaxCodeSize, &vars::MaxCodeSize,
       24576},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((g.*c.get)(), c.initial) << c.name;
    ASSERT_TRUE((g.*c.set)(7)) << c.name;
    EXPECT_EQ(*c.variable, 7u) << c.name;
    // A second configurator instance sees the same value: there is one store.
    EXPECT_EQ((VarsConfigurator{}.*c.get)(), 7u) << c.name;
    ASSERT_TRUE((g.*c.set)(std::nullopt)) << c.name;  // absent: unchanged
    EXPECT_EQ(*c.variable, 7u) << c.name;
  }
}

TEST_F(VarsConfiguratorTest, StartNonceIsAlwaysZero) {
  EXPECT_EQ(g.GetAccountStartNonce(), 0u);
  EXPECT_TRUE(g.SetAccountStartNonce(0));
  EXPECT_TRUE(g.SetAccountStartNonce(std::nullopt));
  auto r = g.SetAccountStartNonce(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ctypes::ErrUnsupportedConfigFatal));
  EXPECT_EQ(r.error().Message(), "unsupported config value (fatal)");
  EXPECT_EQ(g.GetAccountStartNonce(), 0u);
}

// Here the getter returns the variable's own address, checked by pointer equality, and the setter
// copies into it. 2 to the power 70 shows that values past 64 bits pass through whole, and a null
// pointer is refused with the fatal error, keeping the earlier value.
TEST_F(VarsConfiguratorTest, EthashParametersAreTheVariablesThemselves) {
  using Get = const big::Int* (VarsConfigurator::*)() const;
  using Set = Result<void> (VarsConfigurator::*)(const big::Int*) const;
  struct Case {
    const char* name;
    Get get;
    Set set;
    big::Int* variable;
    int initial;
  };
  const Case cases[] = {
      {"minimum difficulty", &VarsConfigurator::GetEthashMinimumDifficulty,
       &VarsConfigurator::SetEthashMinimumDifficulty, &vars::MinimumDifficulty, 131072},
      {"bound divisor", &VarsConfigurator::GetEthashDifficultyBoundDivisor,
       &VarsConfigurator::SetEthashDifficultyBoundDivisor, &vars::DifficultyBoundDivisor, 2048},
      {"duration limit", &VarsConfigurator::GetEthashDurationLimit, &VarsConfigurator::SetEthashDurationLimit,
       &vars::DurationLimit, 13},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((g.*c.get)(), c.variable) << c.name;
    EXPECT_EQ(*(g.*c.get)(), c.initial) << c.name;
    big::Int v = big::Int(1) << 70;
    ASSERT_TRUE((g.*c.set)(&v)) << c.name;
    v = 0;  // the setter kept a copy
    EXPECT_EQ(*c.variable, big::Int(1) << 70) << c.name;
    auto r = (g.*c.set)(nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ctypes::ErrUnsupportedConfigFatal)) << c.name;
    EXPECT_EQ(*c.variable, big::Int(1) << 70) << c.name;
  }
}

// Setting 4 and 16 succeeds, yet the getters still answer 2 and 8: the writes are accepted and
// have no effect.
TEST_F(VarsConfiguratorTest, FeeMarketConstants) {
  EXPECT_EQ(g.GetElasticityMultiplier(), 2u);
  EXPECT_EQ(g.GetBaseFeeChangeDenominator(), 8u);
  EXPECT_TRUE(g.SetElasticityMultiplier(4));
  EXPECT_TRUE(g.SetBaseFeeChangeDenominator(16));
  EXPECT_EQ(g.GetElasticityMultiplier(), 2u);
  EXPECT_EQ(g.GetBaseFeeChangeDenominator(), 8u);
}

}  // namespace
}  // namespace quenbar::params::internal
