// The command line of quenbar-genesis.
//
// Syntax: program { flag } { ignored argument }
//   flag  = ("-" | "--") name [ "=" value ]   ; text and integer flags take
//                                              ; the next argument when no "="
//   Parsing stops at the first argument that is not a flag, at a lone "-",
//   and after "--". Boolean flags take a value only after "=".
//   Integers: optional sign, then decimal, "0x" hex, "0o" or leading-"0"
//   octal, or "0b" binary, "_" allowed between digits; 64 signed bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kMalformed };
  Kind kind = Kind::kOk;
  Options options;
  std::string message;  // the parser's message for kMalformed
};

// Parses the arguments after the program name.
[[nodiscard]] ParseOutcome ParseFlags(const std::vector<std::string_view>& args);

// The usage text, every line ending in a newline.
[[nodiscard]] std::string Usage(std::string_view program);

// Integer flag values: nullopt with "parse error" or "value out of range".
struct IntParse {
  std::optional<int64_t> value;
  const char* error = nullptr;
};
[[nodiscard]] IntParse ParseInt64(std::string_view text);

}  // namespace quenbar::quenbar_genesis
