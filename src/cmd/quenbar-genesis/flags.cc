/*
 * Parses the command line into Options and builds the usage text, both from the one table kFlags.
 * ParseFlags walks the arguments and looks each name up in the table. By the flag's kind it writes
 * through BoolField, IntField or TextField, or appends to alloc; integer values pass through
 * ParseInt64 first. Each field function returns its last field for any name it does not match, so
 * a new flag needs a row here, a field in Options and a branch in the function for its kind.
 */
#include "cmd/quenbar-genesis/flags.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "common/format.h"

namespace quenbar::quenbar_genesis {

namespace {

enum class Kind { kText, kInt, kBool, kMulti };

struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view default_text;  // shown in the usage when not the kind's zero value
};

// In the order of registration.
constexpr std::array<Flag, 12> kFlags = {{
    {"network", Kind::kText, "mainnet, testnet or devnet", "devnet"},
    {"time", Kind::kInt, "genesis unix time (default: now)", ""},
    {"extra", Kind::kText, "genesis extra data (text, max 96 bytes), e.g. a recent BTC block hash", ""},
    {"allow-past", Kind::kBool, "allow a public-network genesis time more than 10 minutes in the past", ""},
    {"hash", Kind::kText, "print the hash of an existing genesis file for -network and exit", ""},
    {"alloc", Kind::kMulti, "address=QNBR premine for test networks (repeatable)", ""},
    {"model-registry", Kind::kBool, "devnet: require model mining from block 1, on the synthetic test registry", ""},
    {"write-models", Kind::kText,
     "with -model-registry: also write the synthetic registry's weight files (<hash>.bin) into this "
     "directory, for pools and miners",
     ""},
    {"launch-registry", Kind::kBool,
     "with -model-registry: use the public networks' launch registry (real weight files, "
     "--quenbar.models) instead of the synthetic one, at devnet difficulty",
     ""},
    {"economics-v2-block", Kind::kInt,
     "devnet: blocks from this height send the whole base fee to the reserve pool and pay at least the "
     "tail subsidy (-1: never)",
     "-1"},
    {"difficulty-v2-block", Kind::kInt,
     "devnet: blocks from this height follow the v2 difficulty rule (3-minute half-life, stalls forgiven) "
     "(-1: never)",
     "-1"},
    {"plain-proof-block", Kind::kInt,
     "devnet: blocks from this height carry plain-proof certificates (version 4) instead of ZK "
     "certificates (-1: never)",
     "-1"},
}};

const Flag* Find(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// ORing in 32 ('x' - 'X') lowercases ASCII capitals and leaves lowercase letters and digits as
// they are. Only letters land in 'a'..'z', so comparing the result against letter ranges is sound
// even though some punctuation changes too.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// "_" may only separate digits (after an optional base prefix).
bool UnderscoreOK(std::string_view s) {
  // saw is the class of the previous character: '^' start, '0' digit, '_' underscore, '!' anything
  // else. Examples: "1__2" fails at the second '_', "1_" fails at the end, and "0x_ff" passes
  // because the base prefix counts as a digit.
  char saw = '^';
  size_t i = 0;
  // The sign is skipped so that "-1_000" is judged like "1_000".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters a-f count as digits only after a "0x" prefix.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return false;
  return std::nullopt;
}

// No name check on the last branch: the caller must pass the name of a flag of this kind, which
// Find has already matched.
bool* BoolField(Options& o, std::string_view name) {
  if (name == "allow-past") return &o.allow_past;
  if (name == "model-registry") return &o.model_registry;
  return &o.launch_registry;
}

int64_t* IntField(Options& o, std::string_view name) {
  if (name == "time") return &o.time;
  if (name == "economics-v2-block") return &o.economics_v2_block;
  if (name == "difficulty-v2-block") return &o.difficulty_v2_block;
  return &o.plain_proof_block;
}

std::string* TextField(Options& o, std::string_view name) {
  if (name == "network") return &o.network;
  if (name == "extra") return &o.extra;
  if (name == "hash") return &o.hash;
  return &o.write_models;
}

}  // namespace

// The magnitude is built in 64 unsigned bits with an overflow check before each digit; underscore
// placement and the signed range are checked afterwards. Example: "-0x8000000000000000" has
// magnitude 2^63 and yields INT64_MIN, while the same digits with "+" give ErrRange.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Unexpected(ErrSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Unexpected(ErrSyntax);
  }
  unsigned base = 10;
  // A "0" with no letter prefix means octal: "012" is 10 and "09" is ErrSyntax. A lone "0x" is too
  // short for the hex branch, leaves "x" (digit value 33) and fails as syntax.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The magnitude may reach 2^63 for a negative value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Unexpected(ErrSyntax);
    }
    if (d >= base) return Unexpected(ErrSyntax);
    // Rejects n when n * base + d would pass UINT64_MAX, before the multiplication can wrap.
    if (n > (UINT64_MAX - d) / base) return Unexpected(ErrRange);
    n = n * base + d;
  }
  // Underscores are skipped while summing; their placement is then checked on the whole text, sign
  // and prefix included.
  if (underscores && !UnderscoreOK(text)) return Unexpected(ErrSyntax);
  if (!neg && n >= kLimit) return Unexpected(ErrRange);
  if (neg && n > kLimit) return Unexpected(ErrRange);
  // Unsigned 0 - n wraps to the two's-complement bits, so a magnitude of 2^63 becomes INT64_MIN.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Flags end at the first argument that is not a dash plus at least one more character, or just
// after "--". Any argument left after that makes the line malformed.
Result<Options> ParseFlags(const std::vector<std::string_view>& args) {
  Options out;
  auto malformed = [](std::string message) { return Unexpected(Error::Wrap(ErrUsage, std::move(message))); };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // Rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return malformed(fmt::format("bad flag syntax: {}", common::Bounded(s)));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    // Only the first '=' splits: "-extra=a=b" gives the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help is returned as soon as it is met, even if later arguments are malformed.
      if (name == "help" || name == "h") return Unexpected(ErrHelp);
      return malformed(fmt::format("flag provided but not defined: -{}", common::Bounded(name)));
    }
    // A boolean never takes the next argument: in "-allow-past false", the word "false" is left
    // over and reported as unexpected.
    if (flag->kind == Kind::kBool) {
      bool v = true;
      if (has_value) {
        auto parsed = ParseBool(value);
        if (!parsed) {
          return malformed(fmt::format("invalid boolean value {} for -{}: {}", common::QuoteBounded(value), name,
                                       ErrSyntax.Message()));
        }
        v = *parsed;
      }
      *BoolField(out, name) = v;
      continue;
    }
    // The next argument is taken even when it starts with "-": "-network -extra" sets network to
    // "-extra".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return malformed(fmt::format("flag needs an argument: -{}", name));
    switch (flag->kind) {
      case Kind::kText:
        *TextField(out, name) = std::string(value);
        break;
      case Kind::kMulti:
        out.alloc.emplace_back(value);
        break;
      case Kind::kInt: {
        Result<int64_t> p = ParseInt64(value);
        if (!p) {
          return malformed(
              fmt::format("invalid value {} for flag -{}: {}", common::QuoteBounded(value), name,
                          p.error().Message()));
        }
        *IntField(out, name) = *p;
        break;
      }
      // Booleans are handled above; this case keeps the switch covering every kind.
      case Kind::kBool:
        break;
    }
  }
  // The command takes no arguments: one left over is a flag that lost its
  // dash, or a value that lost its flag, and running on without it would
  // make a genesis that was not asked for.
  if (i < args.size()) {
    return malformed(
        fmt::format("unexpected argument {}: the command takes only flags", common::QuoteBounded(args[i])));
  }
  return out;
}

// Sorts a copy of pointers so that kFlags keeps its registration order. Text defaults are quoted
// and other defaults shown raw; booleans get no type word.
std::string Usage(std::string_view program) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // The program's name is whatever started it, bytes of any kind and length.
  std::string out = fmt::format("Usage of {}:\n", common::Bounded(program));
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}", f->name);
    switch (f->kind) {
      case Kind::kText: out += " string"; break;
      case Kind::kInt: out += " int"; break;
      case Kind::kMulti: out += " value"; break;
      case Kind::kBool: break;
    }
    out += "\n    \t";
    out += f->help;
    if (!f->default_text.empty()) {
      if (f->kind == Kind::kText) {
        out += fmt::format(" (default {})", common::Quote(f->default_text));
      } else {
        out += fmt::format(" (default {})", f->default_text);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace quenbar::quenbar_genesis
