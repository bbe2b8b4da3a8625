// The command line of quenbar-genesis.
//
// Syntax: program { flag } [ "--" ]
//   flag  = ("-" | "--") name [ "=" value ]   ; text and integer flags take
//                                              ; the next argument when no "="
//   Any other argument (a lone "-" included), or any after "--", makes the
//   command line malformed. Boolean flags take a value only after "=".
//   Integers: optional sign, then decimal, "0x" hex, "0o" or leading-"0"
//   octal, or "0b" binary, "_" allowed between digits; 64 signed bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quenbar::quenbar_genesis {

// The values of the twelve flags, with their defaults.
struct Options {
  std::string network = "devnet";
  int64_t time = 0;
  std::string extra;
  bool allow_past = false;
  std::string hash;
  std::vector<std::string> alloc;  // every -alloc value, in order
  bool model_registry = false;
  std::string write_models;
  bool launch_registry = false;
  int64_t economics_v2_block = -1;
  int64_t difficulty_v2_block = -1;
  int64_t plain_proof_block = -1;
};

// -h or -help: the usage is asked for, which is not a failure of the run.
inline constexpr ErrorKind ErrHelp{"flag: help requested"};
// A malformed command line; the error's message is the parser's.
inline constexpr ErrorKind ErrUsage{"bad command line"};
// The two ways an integer value fails.
inline constexpr ErrorKind ErrSyntax{"parse error"};
inline constexpr ErrorKind ErrRange{"value out of range"};

// Parses the arguments after the program name: ErrHelp, ErrUsage or the
// options.
[[nodiscard]] Result<Options> ParseFlags(const std::vector<std::string_view>& args);

// The usage text, every line ending in a newline; `program` is shown as
// common::Bounded shows a value from outside.
[[nodiscard]] std::string Usage(std::string_view program);

// An integer flag value: ErrSyntax or ErrRange.
[[nodiscard]] Result<int64_t> ParseInt64(std::string_view text);

}  // namespace quenbar::quenbar_genesis
