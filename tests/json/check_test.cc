// The syntax check: where a text stops being one JSON document and what was
// expected there, the same whether the text comes whole or in pieces, and
// the same as the model written in the tests (testutil/json_model.h).
#include "json/check.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/errors.h"
#include "json/value.h"
#include "testutil/json_model.h"
#include "testutil/json_random.h"

namespace quenbar::json {

void PrintTo(const SyntaxFault& f, std::ostream* os) {
  *os << "{offset " << f.offset << ": expected " << f.expected << "}";
}

namespace {

using testutil::JsonModel;
using testutil::JsonModelFault;

std::optional<JsonModelFault> Checked(std::string_view text, size_t outerDepth = 0) {
  auto f = CheckSyntax(text, outerDepth);
  if (!f) return std::nullopt;
  return JsonModelFault{static_cast<size_t>(f->offset), std::string(f->expected)};
}

std::string Printable(std::string_view text) {
  return testing::PrintToString(std::string(text.substr(0, 200))) + (text.size() > 200 ? "..." : "");
}

std::string Nested(size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonSyntaxCheck, FaultsAndTheirMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> offset;  // nullopt: well-formed
    std::string expected;
  };
  const std::string deepArrays = Nested(1025, "[", "]");
  const std::string deepObjects = Nested(1025, R"({"a":)", "}", "1");
  const Case cases[] = {
      // Well-formed texts, of each kind of value.
      {"object with every kind of value",
       " {\"a\": [1, -0.5e-7, true, false, null, \"s\\u00e9\\n\\/\"], \"\xc3\xa9\": {}}\r\n", std::nullopt,
       ""},
      {"scalar document", "  -12.5E+3 ", std::nullopt, ""},
      {"lone surrogate escapes", R"(["\ud800", "\udc00x", "\ud800\ud800"])", std::nullopt, ""},
      {"every UTF-8 width and bound",
       "[\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"]",
       std::nullopt, ""},
      {"1024 nested arrays", Nested(1024, "[", "]"), std::nullopt, ""},
      {"1024 nested objects", Nested(1024, R"({"a":)", "}", "1"), std::nullopt, ""},
      // The grammar, at the start, in the middle and at the end.
      {"empty text", "", 0, "a value before the end of the text"},
      {"white space only", " \n\t\r", 4, "a value before the end of the text"},
      {"byte order mark", "\xef\xbb\xbf{}", 0, "a value"},
      {"no value at the start", "x", 0, "a value"},
      {"close first in an array", "[}", 1, "a value or ']'"},
      {"element after a comma", "[1,]", 3, "a value"},
      {"close first in an object", "{]", 1, "a member name or '}'"},
      {"name without quotes", R"({"a": 1, b: 2})", 9, "a member name"},
      {"comma before the close", R"({"a": 1,})", 8, "a member name"},
      {"colon left out", R"({"a" 1})", 5, "':'"},
      {"comma left out between members", R"({"a": 1 "b": 2})", 8, "',' or '}'"},
      {"comma left out between elements", "[1 2]", 3, "',' or ']'"},
      {"object closed by a bracket", R"({"a": [1}})", 8, "',' or ']'"},
      {"array closed by a brace", R"([{"a": 1]])", 8, "',' or '}'"},
      {"number then a string", R"([1"a"])", 2, "',' or ']'"},
      {"string value followed by a colon", R"({"a": [1], "b": "c" :{}, "d": 1})", 20, "',' or '}'"},
      {"text after the value", "{} x", 3, "the end of the text"},
      {"scalar followed by another", "true false", 5, "the end of the text"},
      {"ends after an open brace", "{", 1, "a member name or '}' before the end of the text"},
      {"ends after an open bracket", "[ ", 2, "a value or ']' before the end of the text"},
      {"ends after a name", R"({"a")", 4, "':' before the end of the text"},
      {"ends after a colon", R"({"a":)", 5, "a value before the end of the text"},
      {"ends after a member", R"({"a": 1)", 7, "',' or '}' before the end of the text"},
      {"ends after a comma in an object", R"({"a": 1,)", 8, "a member name before the end of the text"},
      {"ends after an element", "[[1]", 4, "',' or ']' before the end of the text"},
      {"ends after a comma in an array", "[1,", 3, "a value before the end of the text"},
      // Strings: control characters, escapes and UTF-8, in values and names.
      {"control character in a value", "[\"ab\x01\"]", 4,
       "a string's closing quote (a control character must be escaped)"},
      {"line break in a name", "{\"a\nb\": 1}", 3,
       "a string's closing quote (a control character must be escaped)"},
      {"opening quote left out", "{\"a\": \"x\",\n \"b\": y\",\n \"c\": \"z\"}", 17, "a value"},
      {"closing quote left out", "{\"a\": \"x,\n \"b\": \"y\"}", 9,
       "a string's closing quote (a control character must be escaped)"},
      {"bad escape in a value", R"(["a\x"])", 4, "an escape character"},
      {"bad escape in a nested name", R"({"a": {"b": {"c\q": 1}}})", 16, "an escape character"},
      {"bad unicode escape in a name", R"({"\u12g4": 1})", 6, "four hex digits after \\u"},
      {"ends inside a string", R"(["abc)", 5, "a string's closing quote before the end of the text"},
      {"ends after a backslash", R"({"a\)", 4, "an escape character before the end of the text"},
      {"ends inside a unicode escape", R"(["\u00e)", 7,
       "the rest of a \\u escape before the end of the text"},
      {"byte that begins no sequence", "[\"a\xff\"]", 3, "valid UTF-8"},
      {"continuation byte alone", "{\"\x80\": 1}", 2, "valid UTF-8"},
      {"sequence broken in the middle", "[\"a\xe2\x82x\"]", 3, "valid UTF-8"},
      {"overlong form", "[\"\xc0\x80\"]", 2, "valid UTF-8"},
      {"overlong three-byte form", "[\"\xe0\x9f\xbf\"]", 2, "valid UTF-8"},
      {"surrogate in UTF-8", "[\"\xed\xa0\x80\"]", 2, "valid UTF-8"},
      {"beyond U+10FFFF", "[\"\xf4\x90\x80\x80\"]", 2, "valid UTF-8"},
      {"sequence cut short by the end", "[\"a\xe2\x82", 5,
       "the rest of a UTF-8 sequence before the end of the text"},
      {"four-byte sequence cut short by the end", "[\"\xf0\x9f", 4,
       "the rest of a UTF-8 sequence before the end of the text"},
      {"cut short but already wrong", "[\"\xe0\x80", 2, "valid UTF-8"},
      // Literals and numbers are placed at their first byte.
      {"literal cut", R"({"a": tru, "b": 1})", 6, "the literal true"},
      {"literal running on", R"({"a": truex})", 6, "the literal true"},
      {"literal of another kind", "[nul1]", 1, "the literal null"},
      {"top-level literal running on", "falsey", 0, "the literal false"},
      {"literal cut by the end", "[fals", 5, "the rest of the literal false before the end of the text"},
      {"leading zero", "[01]", 1, "a well-formed number"},
      {"fraction without digits", "[1.]", 1, "a well-formed number"},
      {"sign alone", "[-, 1]", 1, "a well-formed number"},
      {"exponent without digits", "[1e+]", 1, "a well-formed number"},
      {"number running on", R"({"a": 6x})", 6, "a well-formed number"},
      {"two points", "[1.5.2]", 1, "a well-formed number"},
      {"plus sign", "[+1]", 1, "a value or ']'"},
      {"number cut by the end", "[1e+", 4, "a digit before the end of the text"},
      {"top-level sign cut by the end", "-", 1, "a digit before the end of the text"},
      // Nesting.
      {"1025 nested arrays", deepArrays, 1024, "at most 1024 nested objects and arrays"},
      {"1025 nested objects", deepObjects, deepObjects.find("1") - 5,
       "at most 1024 nested objects and arrays"},
      {"1025 levels after a fault would show", Nested(1025, "[", "", "x"), 1024,
       "at most 1024 nested objects and arrays"},
      {"a fault before the 1025th level", Nested(1000, "[", "", "x") + Nested(25, "[", "]"), 1000,
       "a value or ']'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<JsonModelFault> want =
        c.offset ? std::optional<JsonModelFault>(JsonModelFault{*c.offset, c.expected}) : std::nullopt;
    EXPECT_EQ(JsonModel::Check(c.text), want) << "the model disagrees with the table";
    EXPECT_EQ(Checked(c.text), want);
    // The whole reader refuses the text with the check's error.
    auto read = Parse(c.text, [](Value& v) { return v.Skip(); });
    EXPECT_EQ(read.has_value(), !c.offset);
    if (!c.offset) continue;
    const Error e = CheckSyntax(c.text)->ToError();
    EXPECT_TRUE(e.Is(ErrSyntax));
    EXPECT_EQ(e.Message(),
              "json: malformed JSON at offset " + std::to_string(*c.offset) + ": expected " + c.expected);
    if (!read) {
      EXPECT_EQ(read.error().Message(), e.Message());
    }
  }
}

// A part of a document read apart counts its nesting from the levels around
// it, so it meets the limit where the whole document does.
TEST(JsonSyntaxCheck, OuterLevelsCountTowardTheLimit) {
  struct Case {
    const char* name;
    size_t outer;
    size_t levels;
    std::optional<size_t> offset;
  };
  const Case cases[] = {
      {"none around, 1024 inside", 0, 1024, std::nullopt},
      {"3 around, 1021 inside", 3, 1021, std::nullopt},
      {"3 around, 1022 inside", 3, 1022, 1021},
      {"1023 around, 1 inside", 1023, 1, std::nullopt},
      {"1024 around, a scalar", 1024, 0, std::nullopt},
      {"1024 around, 1 inside", 1024, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Nested(c.levels, "[", "]", c.levels == 0 ? "1" : "");
    const std::optional<JsonModelFault> want = c.offset
                                                   ? std::optional<JsonModelFault>(JsonModelFault{
                                                         *c.offset, "at most 1024 nested objects and arrays"})
                                                   : std::nullopt;
    EXPECT_EQ(JsonModel::Check(text, c.outer), want);
    EXPECT_EQ(Checked(text, c.outer), want);
  }
}

// The check fed in pieces: `text` cut at `cuts` (ascending), with a copy of
// the check taken at each cut that goes on with the rest in one piece. At
// each cut the check is in the state of a check fed the whole prefix at
// once; every copy ends with the same fault.
void ExpectSameInPieces(std::string_view text, const std::vector<size_t>& cuts) {
  const auto whole = CheckSyntax(text);
  SyntaxCheck pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    const bool fed = pieces.Feed(text.substr(from, cut - from));
    from = cut;
    SyntaxCheck prefix;
    const bool fedAtOnce = prefix.Feed(text.substr(0, cut));
    ASSERT_EQ(fed, fedAtOnce) << "cut at " << cut << " of " << Printable(text);
    ASSERT_TRUE(pieces.SameState(prefix)) << "cut at " << cut << " of " << Printable(text);
    ASSERT_EQ(pieces.Offset(), cut);
    ASSERT_EQ(pieces.Depth(), prefix.Depth());
    ASSERT_EQ(pieces.Fault(), prefix.Fault());
    SyntaxCheck copy = pieces;
    copy.Feed(text.substr(cut));
    ASSERT_EQ(copy.End(), whole) << "copy taken at " << cut << " of " << Printable(text);
  }
  pieces.Feed(text.substr(from));
  ASSERT_EQ(pieces.End(), whole) << Printable(text);
  ASSERT_EQ(pieces.End(), whole) << "End twice";
}

// Random documents, plain and shaped like a genesis file, each cut at every
// length and changed at single bytes; each text is also checked in random
// pieces. Seeded, so a failure repeats.
TEST(JsonSyntaxCheck, AgreesWithTheModelOnRandomTexts) {
  std::mt19937 rng(20261217);
  const int documents = 300;
  for (int d = 0; d < documents; ++d) {
    const std::string doc =
        d % 3 == 0 ? testutil::RandomGenesisText(rng, 3) : testutil::RandomJsonValue(rng, 0);
    ASSERT_EQ(JsonModel::Check(doc), std::nullopt) << Printable(doc);
    std::vector<std::string> texts;
    for (size_t n = 0; n <= doc.size(); n += 1 + doc.size() / 200) texts.emplace_back(doc.substr(0, n));
    for (int k = 0; k < 40; ++k) texts.push_back(testutil::CorruptJsonText(rng, doc));
    for (const std::string& text : texts) {
      const auto want = JsonModel::Check(text);
      ASSERT_EQ(Checked(text), want) << Printable(text);
      // The whole reader answers with the check.
      auto read = Parse(text, [](Value& v) { return v.Skip(); });
      ASSERT_EQ(read.has_value(), !want) << Printable(text);
      if (want) {
        ASSERT_EQ(read.error().Message(), CheckSyntax(text)->ToError().Message());
      }
      std::vector<size_t> cuts;
      for (size_t at = 0; at < text.size(); at += 1 + rng() % 23) cuts.push_back(at);
      ExpectSameInPieces(text, cuts);
    }
  }
}

// Bytes fed one at a time, so that every state of the automaton stands at
// the end of a piece.
TEST(JsonSyntaxCheck, OneByteAtATime) {
  std::mt19937 rng(71);
  for (int d = 0; d < 60; ++d) {
    std::string text = testutil::RandomJsonValue(rng, 0);
    if (d % 2 == 1) text = testutil::CorruptJsonText(rng, text);
    std::vector<size_t> cuts;
    for (size_t at = 0; at < text.size(); ++at) cuts.push_back(at);
    ExpectSameInPieces(text, cuts);
  }
}

TEST(JsonSyntaxCheck, SameStateTellsStatesApart) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"offsets aside", "[1, ", R"(  [ "long string" ,)", true},
      {"inside a number, the same grammar state", "[12", "[-7", true},
      {"inside a number, another grammar state", "[1.", "[1", false},
      {"a name and a value", R"({"ab)", R"({"a": "ab)", false},
      {"a name and a value after an escape", R"({"a\)", R"({"a": "a\)", false},
      {"open brackets differ deep down", Nested(70, "[", "") + "{", "[" + Nested(69, "{\"a\":", "") + "{",
       false},
      {"brackets closed beyond the depth do not count", Nested(100, "{\"a\":", "", "[]"),
       Nested(100, "{\"a\":", "", "{}"), true},
      {"inside an escape and a plain string", R"(["\)", R"([")", false},
      {"hex digits still to come", R"(["\u1)", R"(["\u12)", false},
      {"UTF-8 bytes still to come", "[\"\xe2", "[\"\xe2\x82", false},
      {"the same literal", "[tr", "[  tr", true},
      {"another literal", "[nu", "[tr", false},
      {"both at fault, same expectation", "[1, x", "{\"a\": x", true},
      {"both at fault, other expectations", "[x", "{x", false},
  };
  for (const Case& c : cases) {
    SyntaxCheck a, b;
    a.Feed(c.a);
    b.Feed(c.b);
    EXPECT_EQ(a.SameState(b), c.same) << c.name;
    EXPECT_EQ(b.SameState(a), c.same) << c.name;
  }
  // Checks of parts read apart refuse nesting at other depths.
  SyntaxCheck inside(3), outside;
  EXPECT_FALSE(inside.SameState(outside));
}

// A stand-in counted as the real bytes it stands for: the check goes on
// from the state the real bytes leave, and a fault after them is placed in
// the real text.
TEST(JsonSyntaxCheck, FeedAsCountsTheRealBytes) {
  const std::string real = R"({"alloc": {"aa": {"balance": "0x1234"}, "bb": {"balance": "1"}, )";
  const std::string standIn = R"({"alloc": {"a": 0, )";
  SyntaxCheck byStandIn, byReal;
  ASSERT_TRUE(byStandIn.FeedAs(standIn, real.size()));
  ASSERT_TRUE(byReal.Feed(real));
  EXPECT_TRUE(byStandIn.SameState(byReal));
  EXPECT_EQ(byStandIn.Offset(), real.size());
  for (SyntaxCheck* c : {&byStandIn, &byReal}) {
    c->Feed(R"("cc": tru})");
    EXPECT_EQ(c->End(), (SyntaxFault{real.size() + 6, "the literal true"}));
  }
  // A token still open at the stand-in's end began as far before the end
  // of the real bytes.
  SyntaxCheck open;
  ASSERT_TRUE(open.FeedAs("[12", 1000));
  open.Feed("x]");
  EXPECT_EQ(open.End(), (SyntaxFault{998, "a well-formed number"}));
  // After a fault the bytes are counted, not looked at.
  SyntaxCheck faulted;
  EXPECT_FALSE(faulted.Feed("]"));
  EXPECT_FALSE(faulted.FeedAs("[", 10));
  EXPECT_EQ(faulted.Offset(), 11u);
  EXPECT_EQ(faulted.End(), (SyntaxFault{0, "a value"}));
}

TEST(JsonSyntaxCheckDeathTest, AStandInThatFaultsStopsTheProcess) {
  EXPECT_EXIT(
      {
        SyntaxCheck c;
        c.Feed("[");
        (void)c.FeedAs("}", 100);
      },
      testing::ExitedWithCode(2), "stand-in");
}

}  // namespace
}  // namespace quenbar::json
