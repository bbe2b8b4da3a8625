#include "testutil/testutil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/error.h"

namespace quenbar::testutil {

common::Bytes Hex(std::string_view s) {
  if (common::Has0xPrefix(s)) s.remove_prefix(2);
  if (s.size() % 2 != 0) common::Fatalf("testutil: odd hex fixture {}", s);
  common::Bytes out = common::Hex2Bytes(s);
  if (out.size() * 2 != s.size()) common::Fatalf("testutil: bad hex fixture {}", s);
  return out;
}

std::string TestData(std::string_view relative) {
  return std::string(QUENBAR_TESTDATA) + "/" + std::string(relative);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) common::Fatalf("testutil: cannot open {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quenbar::testutil
