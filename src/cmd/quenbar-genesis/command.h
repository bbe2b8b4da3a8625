// The two roads of quenbar-genesis: generate a network's genesis
// specification, or check the genesis hash of an existing file.
#pragma once

#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenbar::quenbar_genesis {

// Where the command writes, and its clock (whole Unix seconds).
struct Environment {
  FILE* out = stdout;
  FILE* err = stderr;
  int64_t (*now)() = [] { return static_cast<int64_t>(std::time(nullptr)); };
};

// A run the command refuses; the message follows the program's name.
inline constexpr ErrorKind ErrRefused{"refused"};

// The exit status of a run that failed with `err`: 0 when only the usage was
// asked for (ErrHelp), 2 for a malformed command line (ErrUsage), 1 for any
// refusal.
[[nodiscard]] int ExitStatus(const Error& err) noexcept;

// Runs the command with the arguments after the program name; returns the
// exit status (0 success, 1 refusal, 2 malformed command line). A failure of
// the state computation stops the process with status 2 instead.
[[nodiscard]] int Run(std::string_view program, const std::vector<std::string_view>& args,
                      const Environment& env = {});

}  // namespace quenbar::quenbar_genesis
