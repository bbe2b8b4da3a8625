// Small helpers shared by the tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace quenbar::testutil {

// Strict hex (optional "0x", even length) for fixtures; aborts the test
// program on bad fixture text.
[[nodiscard]] common::Bytes Hex(std::string_view s);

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
