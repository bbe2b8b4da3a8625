#include "cmd/quenbar-genesis/progress.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quenbar::quenbar_genesis {
namespace {

// What a progress line writes, given the clock's readings, on a terminal or
// not: nothing in the first second, then at most one line per tenth of a
// second, erased once at the end and only when one was shown.
TEST(Progress, ShowsALineAfterASecondAndErasesIt) {
  struct Step {
    double at;  // seconds
    uint64_t bytes, accounts;
  };
  struct Case {
    const char* name;
    bool terminal;
    std::vector<Step> steps;
    std::string want;
  };
  const std::string mib40 = "\rquenbar-genesis: 40 of 100 MiB read, 7 accounts, 32 MiB/s\033[K";
  const Case cases[] = {
      {"a short check", true, {{0.5, 1 << 20, 1}, {0.99, 2 << 20, 2}}, ""},
      {"a long check", true,
       {{0.5, 1 << 20, 1}, {1.25, 40 << 20, 7}, {1.3, 41 << 20, 8}, {2.5, 100 << 20, 9}},
       mib40 + "\rquenbar-genesis: 100 of 100 MiB read, 9 accounts, 40 MiB/s\033[K" + "\r\033[K"},
      {"not a terminal", false, {{1.25, 40 << 20, 7}, {2.5, 100 << 20, 9}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* buf = nullptr;
    size_t size = 0;
    FILE* err = ::open_memstream(&buf, &size);
    ASSERT_NE(err, nullptr);
    double now = 0;
    {
      Progress progress(err, c.terminal, [&] { return now; });
      for (const Step& s : c.steps) {
        now = s.at;
        progress.Update(s.bytes, 100 << 20, s.accounts);
      }
    }
    std::fclose(err);
    EXPECT_EQ(std::string(buf, size), c.want);
    std::free(buf);
  }
}

}  // namespace
}  // namespace quenbar::quenbar_genesis
