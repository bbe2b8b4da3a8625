// The check road of Verkle devnet files in-process, where the builds of the
// basis tables it starts ahead can be counted: they follow the accounts a
// file holds, not its size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "cmd/quenbar-genesis/command.h"
#include "core/genesis.h"
#include "in_process.h"
#include "testutil/testutil.h"

namespace quenbar::quenbar_genesis {
namespace {

// A Verkle devnet file of `accounts` accounts, each with `codeBytes` bytes
// of code and `slots` storage slots.
std::string VerkleFile(int accounts, int codeBytes, int slots) {
  std::string doc =
      R"({"config":{"chainId":66372,"verkleTime":0},"gasLimit":"0x1","difficulty":"0x1","alloc":{)";
  for (int i = 0; i < accounts; ++i) {
    doc += fmt::format(R"({}"{:040x}":{{"balance":"0x{:x}")", i == 0 ? "" : ",", i + 1, i + 7);
    if (codeBytes > 0) doc += R"(,"code":"0x)" + std::string(2 * static_cast<size_t>(codeBytes), '6') + '"';
    if (slots > 0) {
      doc += R"(,"storage":{)";
      for (int s = 0; s < slots; ++s) doc += fmt::format(R"({}"0x{:064x}":"0x{:064x}")", s == 0 ? "" : ",", s + 1, i);
      doc += '}';
    }
    doc += '}';
  }
  return doc + "}}";
}

TEST(CommandVerkleTables, BuiltAheadForTheAccountsAFileHolds) {
  const struct {
    const char* name;
    std::string doc;
    core::VerkleTablesAheadStarts more;
  } cases[] = {
      // 2.2 MB, some 5.4 KB an account: taken by its size for 17,000
      // accounts of a balance each.
      {"400 accounts of large code and storage", VerkleFile(400, 1200, 22), {0, 0}},
      {"enough accounts for the wide tables", VerkleFile(16384, 0, 0), {1, 0}},
  };
  testutil::TempDir dir{"verkle-tables"};
  const std::string path = dir.Path() + "/genesis.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(c.doc.data(), 1, c.doc.size(), f), c.doc.size());
    ASSERT_EQ(std::fclose(f), 0);
    const core::VerkleTablesAheadStarts before = core::VerkleTablesStartedAhead();
    RunResult r = RunInProcess({"-network", "devnet", "-hash", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 67u) << r.out;
    const core::VerkleTablesAheadStarts after = core::VerkleTablesStartedAhead();
    EXPECT_EQ(after.wide - before.wide, c.more.wide);
    EXPECT_EQ(after.widest - before.widest, c.more.widest);
  }
}

}  // namespace
}  // namespace quenbar::quenbar_genesis
