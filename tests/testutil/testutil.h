// Small helpers shared by the tests.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"

namespace quenbar::testutil {

// Strict hex (optional "0x", even length) for fixtures; aborts the test
// program on bad fixture text.
[[nodiscard]] common::Bytes Hex(std::string_view s);

// A directory of the test's own under the system's temporary directory,
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quenbar-test") {
    path_ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << path_;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] bool Empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

// True in the runs labelled "slow" (QUENBAR_SLOW=1 in the environment), in
// which random-operation tests run longer scripts.
[[nodiscard]] bool SlowRun();

// Path of a file under tests/testdata.
[[nodiscard]] std::string TestData(std::string_view relative);

// Whole file as text; aborts on a missing fixture.
[[nodiscard]] std::string ReadFile(const std::string& path);

// One case of a JSON vector file: member name -> text. Strings are
// unescaped, other scalars kept as their token, arrays as their raw text, and
// members of nested objects appear as "outer.inner".
using JSONCase = std::map<std::string, std::string>;

// The elements of the array that is member `member` of the file's root
// object (the root itself when `member` is empty); aborts on a bad file.
[[nodiscard]] std::vector<JSONCase> JSONCases(const std::string& path, std::string_view member);

// Byte order of byte strings, spelled out: g++ 12 misreads the bound of the
// memcmp in the standard comparison of byte vectors and warns.
struct BytesLess {
  bool operator()(const common::Bytes& a, const common::Bytes& b) const noexcept {
    size_t n = std::min(a.size(), b.size());
    int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
  }
};

// Key-value pairs in key order.
using BytesMap = std::map<common::Bytes, common::Bytes, BytesLess>;

}  // namespace quenbar::testutil
