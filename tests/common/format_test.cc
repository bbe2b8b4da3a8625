/*
 * Table tests for the text helpers. They cover Quote escaping, the 128-byte one-line prefix of
 * Bounded and QuoteBounded, the hex and absent-value placeholders, JSON string unquoting and kind
 * naming, and the storage-size and duration texts. Each row's name or input is streamed into its
 * failure message.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/display.h"
#include "common/json.h"

namespace quenbar::common {
namespace {

TEST(Quote, EscapesLikeQuotedText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"printable utf-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
      {"invalid utf-8", "\xff\xc3", "\"\\xff\\xc3\""},
      {"overlong encoding", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"c1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"private use plane", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"emoji prints", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(Bounded, ShowsAShortPrefixOnOneLine) {
  const std::string longText = std::string(200, 'a') + "\n";
  struct Case {
    const char* name;
    std::string in;
    std::string bounded, quoteBounded;
  };
  // Bounded keeps at most 128 bytes and appends "... (N bytes)" with the full input length. The
  // prefix is raw only when it needs no escapes, otherwise it is quoted. A cut never splits a
  // UTF-8 sequence: 127 'a' plus a two-byte sequence would end at byte 129, so only the 127 'a'
  // are kept.
  const Case cases[] = {
      {"short plain text as it is", "a \"b\" c\\", "a \"b\" c\\", "\"a \\\"b\\\" c\\\\\""},
      {"printable utf-8 as it is", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"long text cut", std::string(129, 'a'), std::string(128, 'a') + "... (129 bytes)",
       "\"" + std::string(128, 'a') + "\"... (129 bytes)"},
      {"a cut before a sequence that would not fit", std::string(127, 'a') + "\xc3\xbc",
       std::string(127, 'a') + "... (129 bytes)", "\"" + std::string(127, 'a') + "\"... (129 bytes)"},
      {"a newline quoted", "a\nb", "\"a\\nb\"", "\"a\\nb\""},
      {"an escape sequence quoted", "\x1b[2J", "\"\\x1b[2J\"", "\"\\x1b[2J\""},
      {"invalid utf-8 quoted", "\xff", "\"\\xff\"", "\"\\xff\""},
      {"a control past the cut is not shown", longText, std::string(128, 'a') + "... (201 bytes)",
       "\"" + std::string(128, 'a') + "\"... (201 bytes)"},
      {"a control inside the cut quotes the prefix", "\t" + std::string(200, 'a'),
       "\"\\t" + std::string(127, 'a') + "\"... (201 bytes)", "\"\\t" + std::string(127, 'a') + "\"... (201 bytes)"},
  };
  // QuoteBounded always quotes the kept prefix and puts the length note after the closing quote.
  // Only kept bytes decide whether Bounded quotes, so a newline at byte 201 leaves the output
  // plain.
  for (const Case& c : cases) {
    EXPECT_EQ(Bounded(c.in), c.bounded) << c.name;
    EXPECT_EQ(QuoteBounded(c.in), c.quoteBounded) << c.name;
  }
}

TEST(Placeholders, HexAndAbsentValues) {
  // Hex08 pads to at least eight digits and grows for wider values, as the ten-digit case shows.
  EXPECT_EQ(Hex08(0x1), "0x00000001");
  EXPECT_EQ(Hex08(0xdeadbeef), "0xdeadbeef");
  EXPECT_EQ(Hex08(0x123456789a), "0x123456789a");

  const int* none = nullptr;
  int five = 5;
  // V gives "<nil>" for a null pointer, an empty optional or a null C string, and otherwise the
  // value pointed to or held.
  EXPECT_EQ(V(none), "<nil>");
  EXPECT_EQ(V(&five), "5");
  EXPECT_EQ(V(std::optional<int>()), "<nil>");
  EXPECT_EQ(V(std::optional<int>(7)), "7");
  EXPECT_EQ(V(static_cast<const char*>(nullptr)), "<nil>");
  EXPECT_EQ(V("text"), "text");
}

TEST(JSONString, Unquote) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: ErrJSONString
  };
  // A lone high-surrogate escape does not fail but yields three bytes, while a pair combines into
  // one four-byte sequence. Raw control characters, unknown escapes, bad hex digits, a backslash
  // before the closing quote, an unescaped inner quote and non-string input all give
  // ErrJSONString.
  const Case cases[] = {
      {"\"\"", ""},
      {"\"0xab\"", "0xab"},
      {"\"\\u0030x\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "0x\"\\/\b\f\n\r\t"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\ud83d\"", "\xef\xbf\xbd"},
      {"\"\\x41\"", nullptr},
      {"\"\\u00g0\"", nullptr},
      {"\"tab\there\"", nullptr},
      {"\"trailing\\\"", nullptr},
      {"\"a\"b\"", nullptr},
      {"26", nullptr},
  };
  for (const auto& c : cases) {
    auto r = UnquoteJSONString(c.raw);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.raw;
      EXPECT_TRUE(r.error().Is(ErrJSONString)) << c.raw;
    } else {
      ASSERT_TRUE(r.has_value()) << c.raw;
      EXPECT_EQ(*r, c.want) << c.raw;
    }
  }
  EXPECT_EQ(JSONKind("\"x\""), "string");
  EXPECT_EQ(JSONKind("-1"), "number");
  EXPECT_EQ(JSONKind("false"), "bool");
  EXPECT_EQ(JSONKind("[1]"), "array");
}

TEST(StorageSize, UnitsAboveTheirSize) {
  struct Case {
    double bytes;
    const char* text;
    const char* terminal;
  };
  // A unit is chosen only once the value exceeds 1024 of the unit below: 1024 stays "1024.00 B"
  // and 1025 becomes "1.00 KiB". TiB is the largest unit, so 2048 TiB stays TiB. TerminalString
  // drops the space.
  const Case cases[] = {
      {0, "0.00 B", "0.00B"},
      {1024, "1024.00 B", "1024.00B"},
      {1025, "1.00 KiB", "1.00KiB"},
      {1536, "1.50 KiB", "1.50KiB"},
      {1048576, "1024.00 KiB", "1024.00KiB"},
      {1048577, "1.00 MiB", "1.00MiB"},
      {3.5 * 1073741824.0, "3.50 GiB", "3.50GiB"},
      {1099511627776.0 * 2048, "2048.00 TiB", "2048.00TiB"},
      {1.005 * 1024 * 1024 * 1024 * 1024 * 10, "10.05 TiB", "10.05TiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorageSize{c.bytes}.String(), c.text) << c.bytes;
    EXPECT_EQ(StorageSize{c.bytes}.TerminalString(), c.terminal) << c.bytes;
  }
}

TEST(PrettyDuration, DurationTextWithCutFraction) {
  constexpr int64_t kMs = 1000000, kS = 1000000000;
  struct Case {
    int64_t ns;
    const char* plain;
    const char* pretty;
  };
  // DurationString keeps every fractional digit, while PrettyDuration cuts the fraction to three
  // digits without rounding. INT64_MIN, which has no positive int64 counterpart, still prints its
  // full magnitude.
  const Case cases[] = {
      {0, "0s", "0s"},
      {1, "1ns", "1ns"},
      {999, "999ns", "999ns"},
      {1500, "1.5\xc2\xb5s", "1.5\xc2\xb5s"},
      {1234567, "1.234567ms", "1.234ms"},
      {1999999, "1.999999ms", "1.999ms"},  // cut, not rounded
      {kS + kS / 2, "1.5s", "1.5s"},
      {61 * kS, "1m1s", "1m1s"},
      {3600 * kS, "1h0m0s", "1h0m0s"},
      {3723 * kS + 456789, "1h2m3.000456789s", "1h2m3.000s"},
      {-1234567, "-1.234567ms", "-1.234ms"},
      {INT64_MIN, "-2562047h47m16.854775808s", "-2562047h47m16.854s"},
      {5 * kMs, "5ms", "5ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.ns), c.plain) << c.ns;
    EXPECT_EQ(PrettyDuration{c.ns}.String(), c.pretty) << c.ns;
  }
}

}  // namespace
}  // namespace quenbar::common
