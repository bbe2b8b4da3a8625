/*
 * Checks ParseFlags and Usage for the quenbar-genesis command with table-driven cases. The cases
 * cover defaults with no arguments, every accepted value form, leftover arguments and malformed
 * flags, help requests, ParseInt64's number syntax and the full usage text. Each test goes through
 * Parse and reads the returned Result. A true Result carries the Options. A false one carries an
 * error: its kind is checked with Is and its exact text with Message, so any change of wording
 * shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/quenbar-genesis/flags.h"

namespace quenbar::quenbar_genesis {
namespace {

// Lets each case pass a braced list; the views point into literals or strings that live past the
// call.
Result<Options> Parse(std::vector<std::string_view> args) { return ParseFlags(args); }

TEST(Flags, Defaults) {
  auto r = Parse({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->network, "devnet");
  EXPECT_EQ(r->time, 0);
  // -1 on the three height flags means the rule never starts, as the usage text says.
  EXPECT_EQ(r->economics_v2_block, -1);
  EXPECT_EQ(r->difficulty_v2_block, -1);
  EXPECT_EQ(r->plain_proof_block, -1);
  EXPECT_TRUE(r->alloc.empty());
  EXPECT_FALSE(r->model_registry);
}

TEST(Flags, ValueForms) {
  // One list mixes every accepted spelling: one or two dashes, a value after = or as the next
  // argument, an empty value after =, a bare boolean, booleans written false and T, repeated
  // -alloc and -hash, and a negative number.
  auto r = Parse({"-network", "mainnet", "--time=17", "-extra=", "--allow-past", "-model-registry=false",
                  "-launch-registry=T", "-alloc", "0x01=1", "--alloc=0x02=2", "-alloc", "0x01=3",
                  "-hash=x", "-hash", "y", "-plain-proof-block", "-5"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->network, "mainnet");
  EXPECT_EQ(r->time, 17);
  EXPECT_EQ(r->extra, "");
  EXPECT_TRUE(r->allow_past);
  EXPECT_FALSE(r->model_registry);
  EXPECT_TRUE(r->launch_registry);
  // Repeated -alloc values pile up in the order given, duplicates included; the two 0x01 entries
  // are not merged.
  EXPECT_EQ(r->alloc, (std::vector<std::string>{"0x01=1", "0x02=2", "0x01=3"}));
  EXPECT_EQ(r->hash, "y") << "the last value wins";
  // A flag that needs a value takes the next argument even when it begins with a dash, so -5 is a
  // value, not a flag.
  EXPECT_EQ(r->plain_proof_block, -5);
}

// The command takes no arguments: whatever is left after the flags (a flag
// that lost its dash, a value that lost its flag, anything after "-" or
// "--") makes the command line malformed, and the message names the first
// such argument the way every value is shown.
TEST(Flags, ArgumentsAfterTheFlagsAreMalformed) {
  // 130000 bytes is far past the 128-byte cut, so the message shows the first 128 bytes quoted,
  // then the full length.
  const std::string huge(130000, 'n');
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string shown;  // the first argument left, as the message shows it
  };
  // Each value is shown quoted, with control bytes escaped inside the quotes; only the huge case
  // is cut.
  const Case cases[] = {
      {"a word first", {"x", "-network", "mainnet"}, "\"x\""},
      {"a forgotten dash", {"-time", "1", "network", "testnet"}, "\"network\""},
      {"after a flag's value", {"-network", "testnet", "x", "-network", "mainnet"}, "\"x\""},
      {"a boolean takes no next argument", {"-allow-past", "true", "-network", "mainnet"}, "\"true\""},
      {"a lone dash", {"-network", "testnet", "-"}, "\"-\""},
      {"a lone dash before flags", {"-", "-network", "mainnet"}, "\"-\""},
      {"an empty argument", {"-time=1", ""}, "\"\""},
      {"after a double dash", {"-time=1", "--", "-network", "mainnet"}, "\"-network\""},
      {"a second double dash", {"--", "--"}, "\"--\""},
      {"control bytes", {"a\nb\x1b[31m"}, "\"a\\nb\\x1b[31m\""},
      {"a huge argument", {huge}, "\"" + huge.substr(0, 128) + "\"... (130000 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrUsage)) << c.name;
    // The whole message is compared, so the quoting, the cut and the wording are all pinned.
    EXPECT_EQ(r.error().Message(), "unexpected argument " + c.shown + ": the command takes only flags")
        << c.name;
  }
  // A double dash with nothing after it ends the flags cleanly.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"--"}, std::vector<std::string_view>{"-network", "testnet", "--"}}) {
    auto r = Parse(args);
    ASSERT_TRUE(r) << r.error().Message();
    // With only -- given, network keeps its default devnet; with three arguments, the value before
    // -- stands.
    EXPECT_EQ(r->network, args.size() == 1 ? "devnet" : "testnet");
  }
}

// An unknown name is shown with one dash even when given with two. A missing value names the flag.
// A bad number carries the parser's reason, parse error or value out of range.
TEST(Flags, MalformedMessages) {
  struct Case {
    std::vector<std::string_view> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-network"}, "flag needs an argument: -network"},
      {{"-time"}, "flag needs an argument: -time"},
      {{"-alloc"}, "flag needs an argument: -alloc"},
      {{"-time", "soon"}, "invalid value \"soon\" for flag -time: parse error"},
      {{"-time=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -time: value out of range"},
      {{"-time=1__0"}, "invalid value \"1__0\" for flag -time: parse error"},
      {{"-allow-past=yes"}, "invalid boolean value \"yes\" for -allow-past: parse error"},
      {{"---network=x"}, "bad flag syntax: ---network=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().Is(ErrUsage)) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Flags, HelpNames) {
  // -h and -help, with one or two dashes, ask for help even with a value after =; "x" is not
  // rejected as a boolean.
  for (auto arg : {"-h", "--help", "-help=1", "-h=x"}) {
    // Help comes back as an error of kind ErrHelp, so the caller can tell it from a usage mistake.
    EXPECT_TRUE(Parse({arg}).error().Is(ErrHelp)) << arg;
  }
  // A malformed flag before help wins; help before a malformed flag wins.
  EXPECT_TRUE(Parse({"-nope", "-h"}).error().Is(ErrUsage));
  // Parsing stops at the first error or help request, so the order of the two decides the kind.
  EXPECT_TRUE(Parse({"-h", "-nope"}).error().Is(ErrHelp));
}

TEST(Flags, Integers) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
    // Points at the expected kind, or is null when the text must parse.
    const ErrorKind* error;
  };
  const Case cases[] = {
      {"0", 0, nullptr},
      {"+5", 5, nullptr},
      {"-1", -1, nullptr},
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"010", 8, nullptr},
      {"0o17", 15, nullptr},
      {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1", 1, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"-9223372036854775809", std::nullopt, &ErrRange},
      {"99999999999999999999", std::nullopt, &ErrRange},
      {"", std::nullopt, &ErrSyntax},
      {"-", std::nullopt, &ErrSyntax},
      {"0x", std::nullopt, &ErrSyntax},
      {"08", std::nullopt, &ErrSyntax},
      {"1_", std::nullopt, &ErrSyntax},
      {"_1", std::nullopt, &ErrSyntax},
      {"1.5", std::nullopt, &ErrSyntax},
      {" 1", std::nullopt, &ErrSyntax},
  };
  for (const auto& c : cases) {
    auto p = ParseInt64(c.text);
    if (c.error) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().Is(*c.error)) << c.text;
    } else {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(*p, c.value) << c.text;
    }
  }
}

// Flags are listed in name order, each with its type word (none for booleans) and a tab-indented
// description. A default is shown only where it is not the type's zero value: -1 and devnet show,
// while empty strings, false and time's 0 do not.
TEST(Flags, UsageText) {
  const char* want =
      "Usage of ./quenbar-genesis:\n"
      "  -alloc value\n"
      "    \taddress=QNBR premine for test networks (repeatable)\n"
      "  -allow-past\n"
      "    \tallow a public-network genesis time more than 10 minutes in the past\n"
      "  -difficulty-v2-block int\n"
      "    \tdevnet: blocks from this height follow the v2 difficulty rule (3-minute half-life, stalls "
      "forgiven) (-1: never) (default -1)\n"
      "  -economics-v2-block int\n"
      "    \tdevnet: blocks from this height send the whole base fee to the reserve pool and pay at least "
      "the tail subsidy (-1: never) (default -1)\n"
      "  -extra string\n"
      "    \tgenesis extra data (text, max 96 bytes), e.g. a recent BTC block hash\n"
      "  -hash string\n"
      "    \tprint the hash of an existing genesis file for -network and exit\n"
      "  -launch-registry\n"
      "    \twith -model-registry: use the public networks' launch registry (real weight files, "
      "--quenbar.models) instead of the synthetic one, at devnet difficulty\n"
      "  -model-registry\n"
      "    \tdevnet: require model mining from block 1, on the synthetic test registry\n"
      "  -network string\n"
      "    \tmainnet, testnet or devnet (default \"devnet\")\n"
      "  -plain-proof-block int\n"
      "    \tdevnet: blocks from this height carry plain-proof certificates (version 4) instead of ZK "
      "certificates (-1: never) (default -1)\n"
      "  -time int\n"
      "    \tgenesis unix time (default: now)\n"
      "  -write-models string\n"
      "    \twith -model-registry: also write the synthetic registry's weight files (<hash>.bin) into "
      "this directory, for pools and miners\n";
  EXPECT_EQ(Usage("./quenbar-genesis"), want);
}

// The program's name comes from whatever started the program: it heads the
// usage bounded and escaped like any value from outside, so the usage's
// first line stays one short line of printable text.
TEST(Flags, UsageShowsTheProgramNameBounded) {
  // Far longer than the 128-byte cut, so the first line keeps 128 bytes and then the length.
  const std::string huge(130000, 'q');
  struct Case {
    const char* name;
    std::string program;
    std::string first;  // the usage's first line
  };
  // Only a name that needs escaping is quoted. A plain path and the empty name stay bare, and the
  // cut name carries no quotes.
  const Case cases[] = {
      {"a plain path", "/usr/bin/quenbar-genesis", "Usage of /usr/bin/quenbar-genesis:"},
      {"a newline", "quen\nbar", "Usage of \"quen\\nbar\":"},
      {"escape bytes", "\x1b]0;owned\x07\x1b[2J", "Usage of \"\\x1b]0;owned\\a\\x1b[2J\":"},
      {"not UTF-8", "q\xffg", "Usage of \"q\\xffg\":"},
      {"130,000 bytes", huge, "Usage of " + huge.substr(0, 128) + "... (130000 bytes):"},
      {"empty", "", "Usage of :"},
  };
  // rest is everything after the first line of a plain name's usage, so each case checks that only
  // the first line changes.
  const std::string rest = Usage("x").substr(std::string("Usage of x:\n").size());
  for (const Case& c : cases) {
    EXPECT_EQ(Usage(c.program), c.first + "\n" + rest) << c.name;
  }
}

}  // namespace
}  // namespace quenbar::quenbar_genesis
