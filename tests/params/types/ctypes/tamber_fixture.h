// A valid Tamber record for the tests of this package.
#pragma once

#include "params/types/ctypes/tamber_config.h"

namespace quenbar::ctypes::tambertest {

inline common::Hash H(uint8_t fill) {
  common::Hash h;
  h.b.fill(fill);
  return h;
}

// A valid record with a dev fund and a two-model registry.
inline TamberConfig Valid() {
  TamberConfig c;
  c.TargetSpacing = 60;
  c.ASERTHalfLife = 600;
  c.GenesisBits = 0x1b00ffff;
  c.PowLimitBits = 0x1e010000;
  c.MaxSupply = *big::ParseDecimal("1000000000000000000000000000");
  c.EmissionDivisor = 3035000;
  c.ReserveAddress = common::HexToAddress("0x00000000000000000000000000000000514e4252");
  c.ReservePayoutBlocks = 43200;
  c.MaxCommonDim = 16384;
  c.DevFundAddress = common::HexToAddress("0x0000000000000000000000000000000000514d56");
  c.DevFundBasisPoints = 200;
  c.DevFundBlocks = 2103840;
  c.ModelRegistryBlock = 1;
  c.ModelRegistry = {{1, 128, 2048, H(1), "one"}, {2, 256, 4096, H(2), "two"}};
  return c;
}

}  // namespace quenbar::ctypes::tambertest
