// The command in-process with its clock fixed through the environment seam:
// the public time window to the second, and the flags each road ignores.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quenbar-genesis/command.h"
#include "in_process.h"

namespace quenbar::quenbar_genesis {
namespace {

constexpr int64_t kNow = 1800000000;  // 2027-01-15 08:00:00 UTC

RunResult RunAt(const std::vector<std::string>& args) {
  Environment env;
  env.now = [] { return kNow; };
  return RunInProcess(args, env);
}

std::string Past(int64_t seconds) { return std::to_string(kNow - seconds); }

TEST(CommandClock, PublicTimeWindowToTheSecond) {
  RunResult edge = RunAt({"-network", "testnet", "-time", Past(600)});
  EXPECT_EQ(edge.status, 0) << edge.err;
  RunResult late = RunAt({"-network", "testnet", "-time", Past(601)});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.out, "");
  EXPECT_EQ(late.err,
            "quenbar-genesis: genesis time 2027-01-15 07:49:59 +0000 UTC is more than 10 minutes in the past; "
            "use the launch instant (or -allow-past for a rehearsal)\n");
  EXPECT_EQ(RunAt({"-network", "testnet", "-time", Past(601), "-allow-past"}).status, 0);
  // Devnets take any time, the distant past and negative times included.
  for (const char* time : {"1", "-1", "-9223372036854775808"}) {
    RunResult devnet = RunAt({"-network", "devnet", "-time", time});
    EXPECT_EQ(devnet.status, 0) << time << devnet.err;
  }
  // Time 0 is the clock.
  RunResult now = RunAt({"-network", "devnet", "-time", "0"});
  EXPECT_NE(now.out.find("\"timestamp\": \"0x6b49d200\""), std::string::npos) << now.out;
}

TEST(CommandClock, BlockFlagsBelowMinusOneLeaveTheActivationAbsent) {
  const RunResult plain = RunAt({"-network", "devnet", "-time", "1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> negatives[] = {
      {"-plain-proof-block=-2"},
      {"-difficulty-v2-block", "-7"},
      {"-economics-v2-block=-9223372036854775808"},
  };
  for (const auto& flag : negatives) {
    std::vector<std::string> args = {"-network", "devnet", "-time", "1"};
    args.insert(args.end(), flag.begin(), flag.end());
    RunResult r = RunAt(args);
    EXPECT_EQ(r.status, 0) << flag[0] << r.err;
    EXPECT_EQ(r.out, plain.out) << flag[0];
    EXPECT_EQ(r.err, plain.err) << flag[0];
    // Absent, so not a devnet-only setting on a public network either.
    args[1] = "testnet";
    args[3] = std::to_string(kNow);
    EXPECT_EQ(RunAt(args).status, 0) << flag[0];
  }
  // 0 activates at the genesis block: a different genesis.
  EXPECT_NE(RunAt({"-network", "devnet", "-time", "1", "-economics-v2-block", "0"}).out, plain.out);
}

TEST(CommandClock, CheckRoadIgnoresTheGenerateFlags) {
  const std::string dir = ::testing::TempDir();
  for (const char* network : {"testnet", "devnet"}) {
    RunResult gen = RunAt({"-network", network, "-time", std::to_string(kNow)});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const std::string path = dir + "/quenbar-genesis-clock-" + network + ".json";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(gen.out.data(), 1, gen.out.size(), f);
    std::fclose(f);
    RunResult plain = RunAt({"-network", network, "-hash", path});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ("genesis hash: " + plain.out, gen.err) << network;
    // Each of these would be refused or change the genesis on the generate
    // road.
    RunResult flagged = RunAt({"-network", network, "-hash", path, "-alloc", "nope", "-extra",
                               std::string(97, 'x'), "-time", "1", "-plain-proof-block", "1",
                               "-difficulty-v2-block", "2", "-economics-v2-block", "3"});
    EXPECT_EQ(flagged.status, 0) << network << flagged.err;
    EXPECT_EQ(flagged.out, plain.out) << network;
    EXPECT_EQ(flagged.err, "") << network;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace quenbar::quenbar_genesis
