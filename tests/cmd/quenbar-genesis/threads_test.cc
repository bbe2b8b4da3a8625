// The command in-process on a thread of the test's own, which the C library
// has not yet seen: what its road asks of the library on a new thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cmd/quenbar-genesis/command.h"
#include "in_process.h"
#include "testutil/thread_registrations.h"

namespace quenbar::quenbar_genesis {
namespace {

// The check road of a devnet file large enough for every side-by-side
// step (the parse of the accounts, their leaves, the trie's hashing, the
// storage of contracts), run on a new thread, which starts the workers if
// no test before did: none of it asks the C library to register a
// thread_local destructor. The registration allocates, and when memory has
// run out the library aborts the process itself, where the command would
// have said "out of memory" and exited with status 1.
TEST(CommandThreads, TheCheckRoadRegistersNoThreadDestructor) {
  std::string doc = R"({"config":{"networkId":66372,"chainId":66372},"gasLimit":"0x1","difficulty":"0x1","alloc":{)";
  for (int i = 0; i < 5000; ++i) {
    doc += fmt::format(R"({}"{:040x}":{{"balance":"0x{:x}")", i == 0 ? "" : ",", i + 1, i + 7);
    if (i % 10 == 0) {
      doc += fmt::format(R"(,"code":"0x6001600055","storage":{{"0x{:064x}":"0x{:064x}","0x{:064x}":"0x{:064x}"}})", i,
                         i + 1, i + 1, 1);
    }
    doc += "}";
  }
  doc += "}}";
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("threads_test_{}.json", ::getpid())).string();
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);

  const size_t before = testutil::ThreadDestructorRegistrations();
  RunResult r;
  std::thread([&] { r = RunInProcess({"-network", "devnet", "-hash", path}); }).join();
  std::filesystem::remove(path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 67u) << r.out;
  EXPECT_EQ(testutil::ThreadDestructorRegistrations(), before);
}

}  // namespace
}  // namespace quenbar::quenbar_genesis
