// Small helpers shared by the tests.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"

namespace quenbar::testutil {

// Strict hex (optional "0x", even length) for fixtures; aborts the test
// program on bad fixture text.
[[nodiscard]] common::Bytes Hex(std::string_view s);

// Path of a file under tests/testdata.
[[nodiscard]] std::string TestData(std::string_view relative);

// Whole file as text; aborts on a missing fixture.
[[nodiscard]] std::string ReadFile(const std::string& path);

}  // namespace quenbar::testutil
