/*
 * Tests for the JSON layer: reading records with Unmarshal, Parse and ParseEach, writing with
 * Marshal, MarshalIndent, Indent and Compact, mirror take-over, and the token and float helpers.
 * Most reading tests start from Filled() or a default Sample, so any field a read leaves alone
 * keeps a known value. Table-driven cases use SCOPED_TRACE so a failure names its case. Error
 * messages are compared as whole strings because their wording and offsets are part of what is
 * tested.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/hexutil/json.h"
#include "common/math/math.h"
#include "common/types.h"
#include "json/bigint.h"
#include "json/writer.h"

namespace quenbar::json {
namespace {

// The nested record behind Sample::Sub; its name "test.Inner" is the type the refusals report when
// Sub gets a value of the wrong kind.
struct Inner {
  uint64_t N = 0;
  static const Record<Inner>& JsonRecord() {
    static const Record<Inner> r("test.Inner", {Field<&Inner::N>("n")});
    return r;
  }
};

// A record with one field of every kind the layouts use.
struct Sample {
  uint64_t Num = 0;
  uint8_t Small = 0;
  std::optional<uint64_t> Opt;
  std::string Name;
  bool Flag = false;
  std::vector<uint64_t> List;
  std::map<std::string, uint64_t> Names;
  std::map<uint64_t, std::string> Numbers;
  math::HexOrDecimal64 Hex;
  std::optional<big::Int> Big;
  std::optional<Inner> Sub;
  // Code goes through Via<hexutil::Bytes>, so it is read and written as a 0x-prefixed hex string,
  // and a non-string is refused with that type's name.
  common::Bytes Code;
  // Raw keeps the text of an object or array exactly as read; on write it is compacted, so "[1,
  // 2]" comes out as [1,2].
  RawMessage Raw;

  static const Record<Sample>& JsonRecord() {
    // Table order is write order. Num is the only field without kOmitEmpty, so a default Sample
    // writes as {"num":0}.
    static const Record<Sample> r("test.Sample",
                                  {
                                      Field<&Sample::Num>("num"),
                                      Field<&Sample::Small>("small", kOmitEmpty),
                                      Field<&Sample::Opt>("opt", kOmitEmpty),
                                      Field<&Sample::Name>("name", kOmitEmpty),
                                      Field<&Sample::Flag>("flag", kOmitEmpty),
                                      Field<&Sample::List>("list", kOmitEmpty),
                                      Field<&Sample::Names>("names", kOmitEmpty),
                                      Field<&Sample::Numbers>("numbers", kOmitEmpty),
                                      Field<&Sample::Hex>("hex", kOmitEmpty),
                                      Field<&Sample::Big>("big", kOmitEmpty),
                                      Field<&Sample::Sub>("sub", kOmitEmpty),
                                      Field<&Sample::Code, Via<hexutil::Bytes>>("code", kOmitEmpty),
                                      Field<&Sample::Raw>("raw", kOmitEmpty),
                                  });
    return r;
  }
};

// Two keys that differ only in letter case: an exact name picks its own
// field, any other spelling the first of them.
struct TwoCases {
  uint64_t Lower = 0;
  uint64_t Upper = 0;
  static const Record<TwoCases>& JsonRecord() {
    static const Record<TwoCases> r("test.TwoCases",
                                    {Field<&TwoCases::Lower>("value"), Field<&TwoCases::Upper>("VALUE")});
    return r;
  }
};

// Num = 7 is the value that the "missing member" and "null" cases expect to survive a read.
Sample Filled() {
  Sample s;
  s.Num = 7;
  s.Opt = 8;
  s.Name = "x";
  s.List = {1, 2};
  s.Names = {{"a", 1}};
  s.Numbers = {{1, "one"}};
  s.Big = big::Int(9);
  s.Code = {0xab};
  return s;
}

TEST(JsonRead, MembersMatchByNameThenLetterCase) {
  struct Case {
    const char* name;
    const char* doc;
    uint64_t num;
  };
  const Case cases[] = {
      {"exact", R"({"num": 5})", 5},
      {"letter case", R"({"NUM": 5})", 5},
      {"mixed case", R"({"nUm": 5})", 5},
      {"escaped name", R"({"n\u0075m": 5})", 5},
      {"later duplicate wins", R"({"num": 5, "num": 6})", 6},
      {"later duplicate in other case wins", R"({"num": 5, "Num": 6})", 6},
      {"unknown members ignored", R"({"other": {"deep": [1, null, "x"]}, "num": 5})", 5},
      {"missing member keeps value", R"({})", 7},
      {"null leaves a plain field unchanged", R"({"num": null})", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s = Filled();
    ASSERT_TRUE(Unmarshal(c.doc, s)) << c.doc;
    EXPECT_EQ(s.Num, c.num);
  }

  // "VALUE" sets Upper to 1 and "value" sets Lower to 2. "Value" matches neither exactly, so it
  // goes to the first field in table order, Lower, and overwrites the 2 with 3.
  TwoCases t;
  ASSERT_TRUE(Unmarshal(R"({"VALUE": 1, "value": 2, "Value": 3})", t));
  EXPECT_EQ(t.Upper, 1u);
  EXPECT_EQ(t.Lower, 3u);
}

TEST(JsonRead, NullMakesAbsentableFieldsAbsent) {
  // Filled sets every field checked here, so each EXPECT shows whether null cleared the field or
  // left it alone.
  Sample s = Filled();
  ASSERT_TRUE(Unmarshal(
      R"({"opt": null, "name": null, "list": null, "names": null, "big": null, "sub": null, "code": null, "flag": null})",
      s));
  EXPECT_FALSE(s.Opt.has_value());
  EXPECT_FALSE(s.Big.has_value());
  EXPECT_FALSE(s.Sub.has_value());
  EXPECT_TRUE(s.List.empty());
  EXPECT_TRUE(s.Names.empty());
  EXPECT_EQ(s.Name, "x");                      // a string cannot be absent
  EXPECT_EQ(s.Code, common::Bytes({0xab}));  // nor can a byte string
}

TEST(JsonRead, ValuesOfEveryKind) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"num": 18446744073709551615, "small": 255, "opt": 0, "name": "a\"\u00e9\n",
      "flag": true, "list": [3, 4], "names": {"b": 2, "a": 1}, "numbers": {"10": "ten", "9": "nine"},
      "hex": "0x10", "big": -123456789012345678901234567890, "sub": {"n": 3}, "code": "0x0102",
      "raw": [1, {"a": null}]})",
                        s));
  EXPECT_EQ(s.Num, UINT64_MAX);
  EXPECT_EQ(s.Small, 255);
  EXPECT_EQ(s.Opt, 0u);
  EXPECT_EQ(s.Name, "a\"\xc3\xa9\n");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.List, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(s.Names, (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(s.Numbers, (std::map<uint64_t, std::string>{{9, "nine"}, {10, "ten"}}));
  EXPECT_EQ(uint64_t(s.Hex), 16u);
  EXPECT_EQ(big::ToDecimal(*s.Big), "-123456789012345678901234567890");
  EXPECT_EQ(s.Sub->N, 3u);
  EXPECT_EQ(s.Code, common::Bytes({1, 2}));
  // Raw keeps the spacing inside the value exactly as written.
  EXPECT_EQ(s.Raw.text, R"([1, {"a": null}])");
}

// Names and strings with and without escapes, side by side: plain ones are
// taken from the document's text, escaped ones unescaped.
TEST(JsonRead, NamesAndStringsPlainAndEscaped) {
  std::map<std::string, std::string> m;
  ASSERT_TRUE(Unmarshal(R"({"a": "x", "b\u0041": "y\"z", "": "", "c\\": "\\", "d": "w\u00e9",
      "e": "\"", "f": "plain"})",
                        m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "x"},
                                                    {"bA", "y\"z"},
                                                    {"", ""},
                                                    {"c\\", "\\"},
                                                    {"d", "w\xc3\xa9"},
                                                    {"e", "\""},
                                                    {"f", "plain"}}));
}

// Every refusal names its cause exactly.
TEST(JsonRead, Refusals) {
  struct Case {
    const char* name;
    const char* doc;
    const char* message;
  };
  // Messages follow the form "Go struct field <record>.<path>". The record part drops the "test."
  // prefix, while a record's full name appears as the type. Big-integer refusals quote the value's
  // raw JSON text, and a value type's own error ("invalid hex…") passes through unchanged.
  const Case cases[] = {
      {"string for a number", R"({"num": "5"})",
       "json: cannot unmarshal string into Go struct field Sample.num of type uint64"},
      {"fraction", R"({"num": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Sample.num of type uint64"},
      {"negative", R"({"num": -1})",
       "json: cannot unmarshal number -1 into Go struct field Sample.num of type uint64"},
      {"beyond 64 bits", R"({"num": 18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Sample.num of type uint64"},
      {"beyond 8 bits", R"({"small": 256})",
       "json: cannot unmarshal number 256 into Go struct field Sample.small of type uint8"},
      {"object for a list", R"({"list": {}})",
       "json: cannot unmarshal object into Go struct field Sample.list of type []uint64"},
      {"number for a record", R"({"sub": 1})",
       "json: cannot unmarshal number 1 into Go struct field Sample.sub of type test.Inner"},
      {"nested field path", R"({"sub": {"n": true}})",
       "json: cannot unmarshal bool into Go struct field Inner.sub.n of type uint64"},
      {"map key not a number", R"({"numbers": {"x": "y"}})",
       "json: cannot unmarshal number x into Go struct field Sample.numbers of type uint64"},
      {"array for the document", R"([1])", "json: cannot unmarshal array into Go value of type test.Sample"},
      {"big integer quoted", R"({"big": "5"})", R"(math/big: cannot unmarshal "\"5\"" into a *big.Int)"},
      {"big integer fraction", R"({"big": 5.0})", R"(math/big: cannot unmarshal "5.0" into a *big.Int)"},
      {"big integer exponent", R"({"big": 5e3})", R"(math/big: cannot unmarshal "5e3" into a *big.Int)"},
      {"big integer object", R"({"big": {"a": 1}})",
       R"(math/big: cannot unmarshal "{\"a\": 1}" into a *big.Int)"},
      {"value type refuses its text", R"({"hex": "12z"})", R"(invalid hex or decimal integer "12z")"},
      {"hex text type given a number", R"({"code": 5})",
       "json: cannot unmarshal non-string into Go struct field Sample.code of type hexutil.Bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    auto r = Unmarshal(c.doc, s);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// A type error carries ErrJSONType and a TypeErrorContext, so callers can inspect its parts
// without parsing the message.
TEST(JsonRead, TypeErrorsIdentifyThemselves) {
  Sample s;
  auto r = Unmarshal(R"({"num": "5"})", s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(common::ErrJSONType));
  const auto* ctx = r.error().As<TypeErrorContext>();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->value, "string");
  EXPECT_EQ(ctx->type, "uint64");
  EXPECT_EQ(ctx->record, "Sample");
  EXPECT_EQ(ctx->field, "num");
}

// A wrong JSON kind does not stop the read: later members are still read, and
// a graver error found later is what the read reports.
TEST(JsonRead, TypeErrorIsReportedAfterTheRest) {
  Sample s;
  // Both num and small are type errors; the first one is what gets reported, and reading still
  // continues, so name is still set to "read".
  auto r = Unmarshal(R"({"num": "5", "small": "6", "name": "read"})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal string into Go struct field Sample.num of type uint64");
  EXPECT_EQ(s.Name, "read");

  // A value type's own refusal (hex "bad") outranks the earlier type error on num.
  r = Unmarshal(R"({"num": "5", "hex": "bad"})", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(invalid hex or decimal integer "bad")");

  // A syntax fault later in the text outranks both kinds of refusal.
  r = Unmarshal(R"({"num": "5", "name": tru})", s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSyntax));
}

TEST(JsonRead, MalformedTextIsASyntaxError) {
  // Each document must fail with ErrSyntax, not a type error, even when a value earlier in the
  // text is refused first or a later duplicate member would replace a malformed one.
  const char* docs[] = {
      "",
      "   ",
      "{",
      R"({"num": 5,})",
      R"({"num": 5} x)",
      R"({"num": 5}})",
      R"({"num": 0x10})",
      R"({"num": 012})",
      R"({"num": 5 6})",
      R"({"other": tru})",
      R"({"other": [1, 2,]})",
      R"({"other": "bad \q escape"})",
      R"({"other": "short \u12"})",
      R"({"other": "bad \u12g4 digit"})",
      R"({"hex": "short \u12"})",
      R"({"hex": "tab	inside"})",
      R"({"name": "\ud800 \x"})",
      "{\"other\": \"\xff\"}",
      R"({"raw": nul})",
      // Raw text is read through before it is kept, even when a later
      // member of the same name would replace it.
      R"({"raw": [1 2 ,, tru], "raw": "1000"})",
      R"({"raw": {"a": 1 "b": 2}, "raw": null})",
      R"({"raw": [{"a": tru}]})",
      R"({"raw": ["bad \q escape"]})",
      // A value refused before the fault does not hide it.
      R"({"hex": "a": "b"})",
      R"({"hex": "12z", "other": [1,]})",
      R"({"big": 5.0, "num": 5,})",
      R"({"list": [1], "hex": "bad", "other": {"a" 1}})",
      R"({"hex": "12z"} x)",
      R"({"hex": "12z", "list": [1, 2)",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    Sample s;
    auto r = Unmarshal(doc, s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSyntax)) << r.error().Message();
  }
}

// The raw text of an object or array is well-formed JSON (malformed ones
// are in MalformedTextIsASyntaxError) and is kept exactly.
TEST(JsonRead, RawTextIsWellFormed) {
  // A value type given the raw text (a hash refuses anything but a string)
  // is not reached with a malformed one.
  for (const char* doc : {"[1 2 ,, tru]", R"({"a": 1 "b": 2})", R"([{"a": tru}])"}) {
    // A common::Hash as the root refuses anything but a string. These cases show that the syntax
    // check reaches each malformed text before the value type sees it.
    common::Hash h;
    auto r = Unmarshal(doc, h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSyntax)) << r.error().Message();
  }
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"raw": [1, {"a": [true, null]}, "x\u00e9"] })", s));
  EXPECT_EQ(s.Raw.text, R"([1, {"a": [true, null]}, "x\u00e9"])");
}

// RFC 8259 allows an escape of a lone surrogate; it reads as U+FFFD, in
// member names and strings alike.
TEST(JsonRead, LoneSurrogateEscapesReadAsReplacementCharacter) {
  Sample s;
  ASSERT_TRUE(Unmarshal(R"({"name": "a\ud800b\udc00\ud83d\ude00", "names": {"\ud800": 1}})", s))
      << "refused";
  EXPECT_EQ(s.Name, "a\xef\xbf\xbd" "b\xef\xbf\xbd" "\xf0\x9f\x98\x80");
  ASSERT_EQ(s.Names.size(), 1u);
  EXPECT_EQ(s.Names.begin()->first, "\xef\xbf\xbd");
  std::string top;
  ASSERT_TRUE(Unmarshal(R"("\ud800")", top));
  EXPECT_EQ(top, "\xef\xbf\xbd");
}

TEST(JsonRead, SyntaxErrorsNameWhereTheTextStopsBeingJSON) {
  // The offset is the first byte that cannot continue a JSON text, or the
  // text's length when it ends too early; never the start of the object
  // around the fault, which for the root is always 0.
  const std::string longArray = "[" + std::string(100000, '1') + ", 2, 3";
  struct Case {
    const char* name;
    std::string doc;
    size_t offset;
  };
  // Worked offsets: in {"a" 1} the 1 at offset 5 stands where a colon must be; in {"a": 1,} the }
  // at 8 follows the comma; in the overlong case, bytes [0..14] are "[1, 2, \"ok\", \"x", so the
  // lead byte \xc0 is at 15.
  const Case cases[] = {
      {"empty", "", 0},
      {"white space only", "  \n", 3},
      {"truncated object", R"({"a": 1)", 7},
      {"truncated inside a nested array", R"({"a": {"b": [1, 2)", 17},
      {"truncated after a comma", "[1, 2,", 6},
      {"truncated inside a string", R"({"a": "bc)", 9},
      {"a nested object left open", R"({"a": {"b": 1})", 14},
      {"truncated after a long prefix", longArray, longArray.size()},
      {"missing comma between members", R"({"a": 1 "b": 2})", 8},
      {"missing comma between elements", R"({"a": [1 2]})", 9},
      {"missing colon", R"({"a" 1})", 5},
      {"array closed by a brace", R"({"a": [1, 2}})", 11},
      {"trailing comma in an object", R"({"a": 1,})", 8},
      {"key without a value after nested values", R"({"x": [1, 2], "a": {"b": [1, 2, 3]}, "c"})", 40},
      {"closing bracket first", "  ]", 2},
      {"comma first", ",", 0},
      {"invalid UTF-8 in a string", "{\"a\": \"\xff\"}", 7},
      {"overlong UTF-8 after valid text", "[1, 2, \"ok\", \"x\xc0\x80\"]", 15},
      {"raw tab in a string", "{\"a\": \"b\tc\"}", 8},
  };
  for (const Case& c : cases) {
    // Skip passes over every value, so only the syntax is tested, with no record or type rules
    // involved.
    auto r = Parse(c.doc, [](Value& v) { return v.Skip(); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrSyntax)) << c.name;
    const std::string want = "json: malformed JSON at offset " + std::to_string(c.offset) + ": ";
    EXPECT_TRUE(r.error().Message().starts_with(want)) << c.name << ": " << r.error().Message();
  }
}

TEST(JsonRead, NestingIsBounded) {
  // Each level is read by a recursive call: 1024 levels are read, deeper
  // documents are refused by the check at the byte that opens the 1025th,
  // never a stack overflow.
  auto nested = [](size_t depth, char open, char close) {
    // The object counts as one level and adds depth-1 arrays, for depth levels in all.
    // "{\"other\": " is 10 bytes, so array k opens at offset 9+k at level k+1, and level 1025 (k =
    // 1024) opens at 1033.
    return R"({"other": )" + std::string(depth - 1, open) + std::string(depth - 1, close) + "}";
  };
  Sample s;
  EXPECT_TRUE(Unmarshal(nested(1024, '[', ']'), s));
  for (size_t depth : {size_t{1025}, size_t{200000}}) {
    auto r = Unmarshal(nested(depth, '[', ']'), s);
    ASSERT_FALSE(r) << depth;
    EXPECT_TRUE(r.error().Is(ErrSyntax));
    EXPECT_EQ(r.error().Message(),
              "json: malformed JSON at offset 1033: expected at most 1024 nested objects and arrays")
        << depth;
  }
  // 200,000 nested objects: only the kind of error is checked, not its offset.
  std::string objects = R"({"other": )";
  for (int i = 0; i < 200000; ++i) objects += R"({"a": )";
  objects += "1" + std::string(200000, '}') + "}";
  auto r = Unmarshal(objects, s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSyntax)) << r.error().Message();
}

TEST(JsonRead, ScalarDocuments) {
  uint64_t n = 0;
  // A scalar can be the whole document, with white space around it.
  ASSERT_TRUE(Unmarshal(" 42 ", n));
  EXPECT_EQ(n, 42u);
  std::string s;
  ASSERT_TRUE(Unmarshal(R"("a\tb")", s));
  EXPECT_EQ(s, "a\tb");
  math::HexOrDecimal64 h;
  ASSERT_TRUE(Unmarshal(R"("0x2a")", h));
  EXPECT_EQ(uint64_t(h), 42u);
  std::optional<uint64_t> o = 1;
  ASSERT_TRUE(Unmarshal("null", o));
  EXPECT_FALSE(o.has_value());

  // Two values, or a number running into a letter, are refused even though the target is a plain
  // integer.
  EXPECT_FALSE(Unmarshal("42 43", n));
  EXPECT_FALSE(Unmarshal("4x", n));
  auto r = Unmarshal("true", n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal bool into Go value of type uint64");
}

// Readings that share one parse each start from the root with their own
// rules and type errors, as separate parses of the text would.
TEST(JsonRead, EachReadingOfOneParseStartsAfresh) {
  Sample first, second;
  auto readFirst = [&](Value& v) { return ReadValue(v, first); };
  auto readSecond = [&](Value& v) { return ReadValue(v, second); };
  auto skipAll = [](Value& v) { return v.ForEachMember([](std::string_view, Value& m) { return m.Skip(); }); };

  const Reading both[] = {{readFirst}, {readSecond}};
  // Both readings see the same text; second also takes opt, and first's Num is still set on its
  // own.
  ASSERT_TRUE(ParseEach(R"({"num": 7, "opt": 9})", both));
  EXPECT_EQ(first.Num, 7u);
  EXPECT_EQ(second.Num, 7u);
  EXPECT_EQ(second.Opt, 9u);

  // The text is checked once, before any reading: a fault anywhere ends the
  // call before the first reading runs, whatever the readings pass over.
  int ran = 0;
  auto countThenSkip = [&](Value& v) {
    ++ran;
    return skipAll(v);
  };
  const Reading skipping[] = {{countThenSkip}, {countThenSkip}};
  auto faulty = ParseEach(R"({"other": 1, "more": tru})", skipping);
  ASSERT_FALSE(faulty);
  // In {"other": 1, "more": tru}, offset 21 is the t that starts the bad literal, not the end of
  // the token.
  EXPECT_EQ(faulty.error().Message(), "json: malformed JSON at offset 21: expected the literal true");
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(ParseEach(R"({"other": 1, "more": true})", skipping));
  EXPECT_EQ(ran, 2);

  // The first reading's type error ends the call; the second never runs.
  second = Sample{};
  // num gets a string, so the first reading stops with a type error and second keeps the Num of 0
  // just set.
  auto typed = ParseEach(R"({"num": "seven"})", both);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().Is(common::ErrJSONType)) << typed.error().Message();
  EXPECT_EQ(second.Num, 0u);
}

TEST(JsonWrite, RecordOrderOmitEmptyAndMapOrder) {
  Sample empty;
  // Every field except num carries kOmitEmpty and is empty here, so only num is written.
  EXPECT_EQ(Marshal(empty), R"({"num":0})");

  Sample s;
  s.Num = 1;
  s.Small = 2;
  s.Opt = 0;  // present, so written although zero
  s.Name = "n";
  s.Flag = true;
  s.List = {5};
  s.Names = {{"b", 2}, {"a", 1}, {"B", 3}};
  s.Numbers = {{9, "nine"}, {10, "ten"}, {100, "hundred"}};
  s.Hex = 255;
  s.Big = big::Int(-5);
  s.Sub = Inner{4};
  s.Code = {0xde, 0xad};
  s.Raw.text = "[1, 2]";
  // Map keys are written in byte order, so "B" (0x42) comes before "a". Integer keys are written
  // as strings and sorted as text: "10" < "100" < "9". Hex 255 is written as "0xff", and big as a
  // bare number.
  EXPECT_EQ(Marshal(s),
            R"({"num":1,"small":2,"opt":0,"name":"n","flag":true,"list":[5],"names":{"B":3,"a":1,"b":2},)"
            R"("numbers":{"10":"ten","100":"hundred","9":"nine"},"hex":"0xff","big":-5,"sub":{"n":4},)"
            R"("code":"0xdead","raw":[1,2]})");

  std::optional<uint64_t> absent;
  EXPECT_EQ(Marshal(absent), "null");
  std::vector<uint64_t> none;
  EXPECT_EQ(Marshal(none), "[]");
}

TEST(JsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9", "\"\xc3\xa9 \\u2028\\u2029\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Marshal(in), want);
  }
}

TEST(JsonWrite, IndentLikeTheSystemWriter) {
  // Braces, commas and colons inside the string value must not be treated as structure. Empty {}
  // and [] stay on one line.
  std::string compact = R"({"a":{},"b":[],"c":{"d":[1,{"e":"x{,}:[\"]"}]},"f":null})";
  EXPECT_EQ(Indent(compact, "", "  "),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": {\n"
            "    \"d\": [\n"
            "      1,\n"
            "      {\n"
            "        \"e\": \"x{,}:[\\\"]\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"f\": null\n"
            "}");
  // The prefix starts every line after the first, and the indent is repeated once per level of
  // depth.
  EXPECT_EQ(Indent("[1, 2]", ">", "\t"), "[\n>\t1,\n>\t2\n>]");
  EXPECT_EQ(Compact(" { \"a b\" : [ 1 , \" x \" ] } "), R"({"a b":[1," x "]})");
}

TEST(JsonRoundTrip, WrittenTextReadsBackAndWritesTheSameBytes) {
  Sample s = Filled();
  s.Sub = Inner{1};
  s.Hex = 1000;
  // Sub and Hex are set so that the round trip also covers a nested record and a hex value.
  std::string text = MarshalIndent(s, "", "  ");
  Sample back;
  ASSERT_TRUE(Unmarshal(text, back));
  EXPECT_EQ(MarshalIndent(back, "", "  "), text);
}

// A mirror and its target: a required field with the usual message, one
// with an error kind of its own, and values that change form when taken.
constexpr common::ErrorKind ErrNoLabel{"no label given"};

struct Plain {
  uint64_t Count = 0;
  std::string Label;
  uint8_t Low = 0;
  std::optional<big::Int> Amount;
};

// Every mirror field is optional, so an absent member can be told apart from a zero. Target names
// the record that TakeOver writes into.
struct PlainJSON {
  using Target = Plain;
  std::optional<uint64_t> Count;
  std::optional<std::string> Label;
  // Low reaches the uint8 Plain::Low through a 64-bit hex value; the first case expects "0x1ff" to
  // arrive as 0xff.
  std::optional<hexutil::Uint64> Low;
  std::optional<math::HexOrDecimal256> Amount;

  static const Record<PlainJSON>& JsonRecord() {
    static const Record<PlainJSON> r(
        "test.Plain", {
                          Mirror<&PlainJSON::Count, &Plain::Count>("count", kRequired),
                          Mirror<&PlainJSON::Label, &Plain::Label>("label", kRequired, &ErrNoLabel),
                          Mirror<&PlainJSON::Low, &Plain::Low>("low"),
                          Mirror<&PlainJSON::Amount, &Plain::Amount>("amount"),
                      });
    return r;
  }
};

// TakeOver copies in table order and stops at the first required field that is absent or null.
// Fields before it are already written (count 3 in the last case), and fields after it keep their
// old values.
TEST(JsonMirror, TakeOverInTableOrderStopsAtTheFirstMissingRequiredField) {
  struct Case {
    const char* name;
    const char* doc;
    const char* error;      // nullptr: taken over
    const ErrorKind* kind;  // the error's own kind, if it has one
    uint64_t count;         // the target's fields afterwards
    const char* label;
    uint8_t low;
  };
  const Case cases[] = {
      {"all present", R"({"label":"a","count":3,"low":"0x1ff","amount":"-5"})", nullptr, nullptr, 3, "a",
       0xff},
      {"optional absent keeps the old value", R"({"count":3,"label":"a"})", nullptr, nullptr, 3, "a", 9},
      {"first required missing", R"({"label":"a","low":"0x1"})", "missing required field 'count' for Plain",
       nullptr, 1, "old", 9},
      {"first required null", R"({"count":null,"label":"a"})", "missing required field 'count' for Plain",
       nullptr, 1, "old", 9},
      {"both missing: the first in table order", R"({"low":"0x1"})",
       "missing required field 'count' for Plain", nullptr, 1, "old", 9},
      {"second required missing, the first taken", R"({"count":3,"low":"0x1"})", "no label given",
       &ErrNoLabel, 3, "old", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainJSON mirror;
    ASSERT_TRUE(Unmarshal(c.doc, mirror));
    // The target starts at 1, "old" and 9, so any field TakeOver skipped shows its old value.
    Plain target{1, "old", 9, std::nullopt};
    auto r = PlainJSON::JsonRecord().TakeOver(mirror, target);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      if (c.kind != nullptr) {
        EXPECT_TRUE(r.error().Is(*c.kind));
      }
    }
    EXPECT_EQ(target.Count, c.count);
    EXPECT_EQ(target.Label, c.label);
    EXPECT_EQ(target.Low, c.low);
  }
  PlainJSON mirror;
  // A count of 0 and an empty label are present, so the required fields are met even though their
  // values are zero.
  ASSERT_TRUE(Unmarshal(R"({"count":0,"label":"","amount":"-5"})", mirror));
  Plain target;
  ASSERT_TRUE(PlainJSON::JsonRecord().TakeOver(mirror, target));
  EXPECT_EQ(target.Amount, big::Int(-5));
}

TEST(JsonTokens, NumberGrammar) {
  for (const char* ok : {"0", "-0", "12", "1.5", "-1.5e10", "1E+2", "0.0e-0"}) {
    EXPECT_TRUE(IsNumberToken(ok)) << ok;
  }
  // Leading zeros, bare signs, a missing fraction or integer part, a leading '+' and hex are all
  // refused.
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "1x", "0x1", "--1", "1.5.2"}) {
    EXPECT_FALSE(IsNumberToken(bad)) << bad;
  }
  EXPECT_EQ(ParseUintToken("18446744073709551615"), UINT64_MAX);
  // 2^64 overflows the unsigned range and gives nullopt. "-0" is refused as unsigned, while
  // INT64_MIN is accepted as signed.
  EXPECT_EQ(ParseUintToken("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ParseUintToken("-0"), std::nullopt);
  EXPECT_EQ(ParseIntToken("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseIntToken("1.0"), std::nullopt);
}

TEST(AppendFloat, ShortestTextInTheWritersNotation) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain decimal form is used from 1e-6 up to below 1e21, and exponent form outside it, with a
  // '+' on positive exponents. 123456789012345678901 keeps its 17 shortest digits and pads with
  // zeros.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.5, "2.5"},
      {-3.75, "-3.75"},
      {0.1, "0.1"},
      {1.8400888292586466, "1.8400888292586466"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {12345.678, "12345.678"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // out starts with "x" to show that AppendFloat appends rather than overwrites, and that a
    // refused value leaves out unchanged.
    std::string out = "x";
    ASSERT_TRUE(AppendFloat(out, c.v)) << c.want;
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendFloat(out, bad));
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace quenbar::json
