// The protocol constants that nothing in a genesis computation reads, so
// that no other test would notice one changing.
#include <gtest/gtest.h>

#include <string>

#include "consensus/misc/eip4844/eip4844.h"
#include "params/mutations/mutations.h"
#include "params/vars/vars.h"

namespace quenbar::vars {
namespace {

// Formats an address's bytes as hex, so the table can compare addresses against plain lowercase
// strings.
std::string Lower(const common::Address& a) { return common::Bytes2Hex(a.View()); }

TEST(Vars, UnreadConstants) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Each value is turned into a string first so that integers, byte strings, addresses and big
  // integers fit in one table. The case name is printed on a mismatch.
  const Case cases[] = {
      {"MaxInitCodeSize is twice MaxCodeSize", std::to_string(MaxInitCodeSize), "49152"},
      {"DAOForkBlockExtra", common::Bytes2Hex(DAOForkBlockExtra), "64616f2d686172642d666f726b"},
      {"DAOForkExtraRange", std::to_string(DAOForkExtraRange), "10"},
      {"DAORefundContract", Lower(DAORefundContract), "bf4ed7b27f1d666546e30d74d50d173d20bca754"},
      {"BeaconRootsStorageAddress", Lower(BeaconRootsStorageAddress), "000f3df6d732807ef1319fb7b8bb8522d0beac02"},
      {"SystemAddress", Lower(SystemAddress), "fffffffffffffffffffffffffffffffffffffffe"},
      {"FrontierBlockReward", FrontierBlockReward.String(), "5000000000000000000"},
      {"EIP2DifficultyIncrementDivisor", std::to_string(EIP2DifficultyIncrementDivisor), "10"},
      {"EIP100FDifficultyIncrementDivisor", std::to_string(EIP100FDifficultyIncrementDivisor), "9"},
      {"DefaultNetworkID", std::to_string(DefaultNetworkID), "1"},
      {"eip4844 minBlobGasPrice", eip4844::minBlobGasPrice.String(), "1"},
      {"eip4844 blobGaspriceUpdateFraction", eip4844::blobGaspriceUpdateFraction.String(), "3338477"},
      {"mutations big8", mutations::big8.String(), "8"},
      {"mutations big32", mutations::big32.String(), "32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Reads the same extra-data bytes as text, backing up the hex form checked in the table.
  EXPECT_EQ(std::string(DAOForkBlockExtra.begin(), DAOForkBlockExtra.end()), "dao-hard-fork");
  // Checks the ratio itself as well as the computed 49152, so a change to MaxCodeSize alone also
  // fails here.
  EXPECT_EQ(MaxInitCodeSize, 2 * MaxCodeSize);
}

}  // namespace
}  // namespace quenbar::vars
