/*
 * Pins the values that core/chain_values exports: two small big-integer constants, four integer
 * parameters, the exact contents of BadHashes, and one error value shared with types. Wrapping the
 * types error keeps its identity, so Is still matches it under the core name.
 */
#include "core/chain_values.h"

#include <gtest/gtest.h>

namespace quenbar::core {
namespace {

TEST(ChainValues, ConstantsBadHashesAndTheSharedError) {
  EXPECT_TRUE(big2 == 2);
  EXPECT_TRUE(big3 == 3);
  EXPECT_EQ(ecbp1100PolynomialVCurveFunctionDenominator, 128);
  EXPECT_EQ(ecbp1100PolynomialVXCap, 25132);
  EXPECT_EQ(ecbp1100PolynomialVAmpl, 15);
  EXPECT_EQ(ecbp1100PolynomialVHeight, 3840);

  // The size check together with the two lookups fixes the set to exactly these two hashes.
  EXPECT_EQ(BadHashes.size(), 2u);
  EXPECT_TRUE(BadHashes.contains(
      common::HexToHash("0x05bef30ef572270f654746da22639a7a0c97dd97a7050b9e252391996aaeb689")));
  EXPECT_TRUE(BadHashes.contains(
      common::HexToHash("0x7d05d08cbc596a2e5e4f13b80a743e53e09221b5323c3a61946b20873e58583f")));

  // One error value under two names: either recognises the other.
  Error err = Error::Wrap(Error(types::ErrTxTypeNotSupported), "decode typed transaction");
  EXPECT_TRUE(err.Is(ErrTxTypeNotSupported));
  EXPECT_EQ(Error(ErrTxTypeNotSupported).Message(), "transaction type not supported");
}

}  // namespace
}  // namespace quenbar::core
