// Fork lists and activation predicates, asked of both layouts.
#include "params/confp/confp.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "json/json.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"

namespace quenbar::confp {
namespace {

using ctypes::ChainConfigurator;
using Layouts = std::vector<std::pair<const char*, std::function<std::unique_ptr<ChainConfigurator>()>>>;

// One factory per layout; each test builds a fresh configuration per layout, so settings never
// carry over between them.
const Layouts& AllLayouts() {
  static const Layouts layouts = {
      {"selvane", [] { return std::make_unique<selvane::SelvaneChainConfig>(); }},
      {"torvane", [] { return std::make_unique<torvane::ChainConfig>(); }},
  };
  return layouts;
}

TEST(Predicates, IsEnabledInBothLayouts) {
  for (const auto& [layout, make] : AllLayouts()) {
    SCOPED_TRACE(layout);
    auto c = make();
    auto eip150 = &ChainConfigurator::GetEIP150Transition;
    // An unset transition is never enabled, not even at block 0.
    EXPECT_FALSE(c->IsEnabled(eip150, uint64_t{0}));  // absent: never
    ASSERT_TRUE(c->SetEIP150Transition(5));
    EXPECT_FALSE(c->IsEnabled(eip150, 4));
    EXPECT_TRUE(c->IsEnabled(eip150, 5));
    EXPECT_TRUE(c->IsEnabled(eip150, 6));
    // A null block number counts as not enabled.
    EXPECT_FALSE(c->IsEnabled(eip150, nullptr));
    // With big numbers, a negative value is never enabled, while 2^70 is beyond uint64 range and
    // still enabled.
    big::Int negative(-1), huge = big::Int(1) << 70;
    EXPECT_FALSE(c->IsEnabled(eip150, &negative));
    EXPECT_TRUE(c->IsEnabled(eip150, &huge));
    // As a predicate, UINT64_MAX is an ordinary activation, enabled only at UINT64_MAX itself.
    ASSERT_TRUE(c->SetEIP150Transition(UINT64_MAX));
    EXPECT_FALSE(c->IsEnabled(eip150, UINT64_MAX - 1));
    EXPECT_TRUE(c->IsEnabled(eip150, UINT64_MAX));

    // ECBP-1100 stops at its deactivation block; the deactivation getter is
    // an ordinary activation.
    auto ecbp = &ChainConfigurator::GetECBP1100Transition;
    auto deactivate = &ChainConfigurator::GetECBP1100DeactivateTransition;
    ASSERT_TRUE(c->SetECBP1100Transition(10));
    EXPECT_TRUE(c->IsEnabled(ecbp, 20));
    // With activation 10 and deactivation 20, blocks 10 through 19 are enabled and 20 is not.
    ASSERT_TRUE(c->SetECBP1100DeactivateTransition(20));
    EXPECT_FALSE(c->IsEnabled(ecbp, 9));
    EXPECT_TRUE(c->IsEnabled(ecbp, 10));
    EXPECT_TRUE(c->IsEnabled(ecbp, 19));
    EXPECT_FALSE(c->IsEnabled(ecbp, 20));
    EXPECT_TRUE(c->IsEnabled(deactivate, 20));
    EXPECT_FALSE(c->IsEnabled(deactivate, 19));
    // A deactivation equal to the activation leaves no block enabled.
    ASSERT_TRUE(c->SetECBP1100DeactivateTransition(10));
    EXPECT_FALSE(c->IsEnabled(ecbp, 10));

    auto shanghai = &ChainConfigurator::GetEIP3855TransitionTime;
    ASSERT_TRUE(c->SetEIP3855TransitionTime(100));
    EXPECT_FALSE(c->IsEnabledByTime(shanghai, 99));
    EXPECT_TRUE(c->IsEnabledByTime(shanghai, 100));
    // A missing time counts as not enabled.
    EXPECT_FALSE(c->IsEnabledByTime(shanghai, std::nullopt));

    // A block is terminal when its parent's total difficulty is below the terminal value and its
    // own reaches it: 99 < 100 <= 100 is terminal, 100 -> 101 and 98 -> 99 are not, and an unset
    // terminal value never matches.
    big::Int a(98), b(99), t(100), d(101);
    EXPECT_FALSE(c->IsTerminalPoWBlock(&b, &t));
    ASSERT_TRUE(c->SetEthashTerminalTotalDifficulty(big::Int(100)));
    EXPECT_TRUE(c->IsTerminalPoWBlock(&b, &t));
    EXPECT_FALSE(c->IsTerminalPoWBlock(&t, &d));
    EXPECT_FALSE(c->IsTerminalPoWBlock(&a, &b));
  }
}

TEST(ForkLists, BlockAndTimeForks) {
  for (const auto& [layout, make] : AllLayouts()) {
    SCOPED_TRACE(layout);
    auto c = make();
    EXPECT_TRUE(BlockForks(*c).empty());
    EXPECT_TRUE(TimeForks(*c, 0).empty());

    // Forks at block 0 are no forks; one block listed once; compatibility
    // rules and "never" markers left out.
    ASSERT_TRUE(c->SetEIP2Transition(0));
    ASSERT_TRUE(c->SetEIP140Transition(10));
    ASSERT_TRUE(c->SetEIP211Transition(10));
    ASSERT_TRUE(c->SetEIP150Transition(5));
    ASSERT_TRUE(c->SetEIP1559Transition(UINT64_MAX));
    ASSERT_TRUE(c->SetEIP2028Transition((uint64_t{1} << 63) - 1));
    ASSERT_TRUE(c->SetEIP2929Transition((uint64_t{1} << 55) - 1));
    ASSERT_TRUE(c->SetECBP1100Transition(7));
    // Worked through: EIP2 at 0 is dropped, EIP140 and EIP211 at 10 merge into one entry, EIP150
    // gives 5, ECBP1100 is left out, and the three huge values are dropped. The result is sorted
    // {5, 10}.
    EXPECT_EQ(BlockForks(*c), (std::vector<uint64_t>{5, 10}));

    ASSERT_TRUE(c->SetEIP3855TransitionTime(100));
    ASSERT_TRUE(c->SetEIP1153TransitionTime(200));
    ASSERT_TRUE(c->SetVerkleTransitionTime(0));
    // Only times strictly after the given time are listed: at 100, the fork at 100 is gone; Verkle
    // at 0 never appears.
    EXPECT_EQ(TimeForks(*c, 0), (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(TimeForks(*c, 50), (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(TimeForks(*c, 100), (std::vector<uint64_t>{200}));
    EXPECT_EQ(TimeForks(*c, 150), (std::vector<uint64_t>{200}));
    EXPECT_TRUE(TimeForks(*c, 200).empty());
    EXPECT_EQ(BlockForks(*c), (std::vector<uint64_t>{5, 10}));  // times are not block forks
  }
}

TEST(ForkLists, NameTests) {
  EXPECT_TRUE(NameSignalsBlockBasedFork("GetEIP150Transition"));
  // Without an identifier between Get and Transition the name does not count, and a Time suffix
  // makes a name time-based rather than block-based.
  EXPECT_FALSE(NameSignalsBlockBasedFork("GetTransition"));
  EXPECT_FALSE(NameSignalsBlockBasedFork("GetEIP3651TransitionTime"));
  EXPECT_TRUE(NameSignalsTimeBasedFork("GetEIP3651TransitionTime"));
  EXPECT_FALSE(NameSignalsTimeBasedFork("GetTransitionTime"));
  EXPECT_TRUE(NameSignalsCompatibility("GetECBP1100DeactivateTransition"));
  // The marker need not start the name, as the letters around "EBP" show.
  EXPECT_TRUE(NameSignalsCompatibility("xEBPy"));
  EXPECT_FALSE(NameSignalsCompatibility("GetECIP1080Transition"));

  selvane::SelvaneChainConfig c;
  TransitionList t = Transitions(c);
  // fns and names are parallel lists of the same length.
  ASSERT_EQ(t.fns.size(), t.names.size());
  size_t block = 0, time = 0;
  for (std::string_view name : t.names) {
    block += NameSignalsBlockBasedFork(name);
    time += NameSignalsTimeBasedFork(name);
  }
  // These counts pin how many block-based and time-based getters the Selvane layout exposes;
  // adding or removing one changes them.
  EXPECT_EQ(block, 70u);
  EXPECT_EQ(time, 12u);
}

}  // namespace
}  // namespace quenbar::confp
