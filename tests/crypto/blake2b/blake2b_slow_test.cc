#include <gtest/gtest.h>

#include "crypto/blake2b/blake2b.h"
#include "vectors.h"

namespace quenbar::blake2b {
namespace {

// EIP-152's vector 8: 2^32 - 1 rounds, through the routine the processor
// selects. Seconds even in the optimised build, so it runs on its own label.
TEST(Blake2bFSlow, MaximumRoundCount) {
  for (const auto& v : testing::EIP152Vectors()) {
    if (v.rounds != 0xffffffff) continue;
    auto h = v.h;
    f(h, v.m, v.c0, v.c1, v.flag, v.rounds);
    EXPECT_EQ(testing::LittleEndianHex(h), v.output);
    return;
  }
  FAIL() << "vector 8 missing";
}

}  // namespace
}  // namespace quenbar::blake2b
