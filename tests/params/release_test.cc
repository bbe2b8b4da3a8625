#include <gtest/gtest.h>

#include "params/quenbar.h"

namespace quenbar::params {
namespace {

// The devnet and foreign chains never read the launch registry, so they work
// with any embedded document.
TEST(ReleaseParams, DevnetNeedsNoLaunchRegistry) {
  EXPECT_TRUE(QuenbarTamberConfig(QuenbarDevnetChainID).Check());
  EXPECT_TRUE(QuenbarTamberConfig(1).ModelRegistry.empty());
}

#ifdef QUENBAR_EMBEDS_REPOSITORY_REGISTRY
// The repository's document lacks most weights hashes: using mainnet or
// testnet parameters from it stops at the first unknown hash.
TEST(ReleaseParamsDeathTest, RepositoryRegistryStopsThePublicNetworks) {
  const char* msg = R"(params: embedded model registry: entry 5 has a bad hash "")";
  EXPECT_EXIT((void)QuenbarTamberConfig(QuenbarMainnetChainID), testing::ExitedWithCode(2), msg);
  EXPECT_EXIT((void)QuenbarTamberConfig(QuenbarTestnetChainID), testing::ExitedWithCode(2), msg);
  EXPECT_EXIT((void)QuenbarLaunchModelRegistry(), testing::ExitedWithCode(2), msg);
}
#endif

}  // namespace
}  // namespace quenbar::params
