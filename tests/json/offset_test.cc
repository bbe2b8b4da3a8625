// Where the reader places a syntax error and what it says was expected: the
// length of the longest prefix of the text that can still begin a JSON text,
// except that a bad literal or number token is placed at its first byte and
// an invalid UTF-8 sequence at its first byte. Read in several ways (values
// passed over, parts read again from their raw text, a value refused before
// the fault), checked against the model of the rule (testutil/json_model.h),
// over a table of documents and over random documents cut at every length
// and changed byte by byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "testutil/json_model.h"
#include "testutil/json_random.h"

namespace quenbar::json {
namespace {

// The offset the reader must report for `t`, nullopt when `t` is JSON: the
// model's.
std::optional<size_t> ExpectedOffset(std::string_view t) {
  if (auto f = testutil::JsonModel::Check(t)) return f->offset;
  return std::nullopt;
}

// ---- the reader ----

// The offset in a syntax error's message.
std::optional<size_t> OffsetIn(const Error& e) {
  constexpr std::string_view kHead = "json: malformed JSON at offset ";
  const std::string m = e.Message();
  if (!m.starts_with(kHead)) return std::nullopt;
  size_t n = 0;
  std::from_chars(m.data() + kHead.size(), m.data() + m.size(), n);
  return n;
}

// The text read three ways: every value skipped; the root taken as raw text
// and that text read again by a nested parse; the root's members and
// elements each taken as raw text and read again.
Result<void> SkipAll(std::string_view text) {
  return Parse(text, [](Value& v) { return v.Skip(); });
}
Result<void> RawThenNested(std::string_view text) {
  return Parse(text, [](Value& v) -> Result<void> {
    ASSIGN_OR_RETURN(std::string_view raw, v.Raw());
    return SkipAll(raw);
  });
}
Result<void> RawOfEachPart(std::string_view text) {
  auto part = [](Value& m) -> Result<void> {
    ASSIGN_OR_RETURN(std::string_view raw, m.Raw());
    return SkipAll(raw);
  };
  return Parse(text, [&](Value& v) -> Result<void> {
    if (v.kind() == Kind::kObject) return v.ForEachMember([&](std::string_view, Value& m) { return part(m); });
    if (v.kind() == Kind::kArray) return v.ForEachElement(part);
    return v.Skip();
  });
}

// Two readers that refuse the first string value they read, as a value
// type refuses its text: one in the document itself, one in a part read
// again from its raw text. Whatever follows that value is not looked at by
// the reader, yet a fault there must still be what the read reports.
constexpr common::ErrorKind kRefused{"value refused"};
Result<void> RefuseFirstString(Value& v) {
  switch (v.kind()) {
    case Kind::kObject:
      return v.ForEachMember([](std::string_view, Value& m) { return RefuseFirstString(m); });
    case Kind::kArray:
      return v.ForEachElement([](Value& e) { return RefuseFirstString(e); });
    case Kind::kString:
      RETURN_IF_ERROR(v.String());
      return Unexpected(kRefused);
    default:
      return v.Skip();
  }
}
Result<void> RefuseInDocument(std::string_view text) {
  return Parse(text, [](Value& v) { return RefuseFirstString(v); });
}
Result<void> RefuseInParts(std::string_view text) {
  auto part = [](Value& m) -> Result<void> {
    ASSIGN_OR_RETURN(std::string_view raw, m.Raw());
    return Parse(raw, [](Value& v) { return RefuseFirstString(v); });
  };
  return Parse(text, [&](Value& v) -> Result<void> {
    if (v.kind() == Kind::kObject) return v.ForEachMember([&](std::string_view, Value& m) { return part(m); });
    if (v.kind() == Kind::kArray) return v.ForEachElement(part);
    return RefuseFirstString(v);
  });
}

// Each way of reading `text` accepts it exactly when it is JSON (the
// refusing readers: refuse a value of it or accept it), and otherwise
// reports the model's fault as a syntax error.
void ExpectPlaced(std::string_view text) {
  const std::optional<testutil::JsonModelFault> want = testutil::JsonModel::Check(text);
  const std::pair<const char*, Result<void> (*)(std::string_view)> readers[] = {
      {"skip", SkipAll},
      {"raw then nested", RawThenNested},
      {"raw of each part", RawOfEachPart},
      {"refusing a value", RefuseInDocument},
      {"refusing a value in a part", RefuseInParts}};
  for (const auto& [name, read] : readers) {
    auto r = read(text);
    if (!want) {
      EXPECT_TRUE(r || r.error().Is(kRefused))
          << name << " refused " << testing::PrintToString(std::string(text)) << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << name << " accepted " << testing::PrintToString(std::string(text));
    EXPECT_TRUE(r.error().Is(ErrSyntax)) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              "json: malformed JSON at offset " + std::to_string(want->offset) + ": expected " + want->expected)
        << name << " on " << testing::PrintToString(std::string(text));
  }
}

TEST(JsonSyntaxOffset, TableOfDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::optional<size_t> offset;  // nullopt: well-formed
  };
  const Case cases[] = {
      {"bad escape in a member name", R"({"a": 1, "b\x": 2})", 12},
      {"bad escape in a nested member name", R"({"a": {"b": {"c\q": 1}}})", 16},
      {"bad unicode escape in a member name", R"({"\u12g4": 1})", 6},
      // The opening quote left out: what follows is read as a string up to
      // the line break, which no string may hold.
      {"opening quote left out", "{\"a\": \"x\",\n \"b\": y\",\n \"c\": \"z\"}", 17},
      {"closing quote left out", "{\"a\": \"x,\n \"b\": \"y\"}", 9},
      {"opening quote of a name left out", "{\"a\": 1,\n b\": 2,\n \"c\": \"long text\"}", 10},
      {"raw control character ends a string", "[\"ab\x01\"]", 4},
      {"lone high surrogate", R"(["\ud800"])", std::nullopt},
      {"lone low surrogate in a name", R"({"\udc00x": 1})", std::nullopt},
      {"high surrogate before a plain escape", R"(["\ud800\u0041", "\ud800\ud800"])", std::nullopt},
      {"bad literal", R"({"a": tru, "b": 1})", 6},
      {"literal running on", R"({"a": truex})", 6},
      {"number running on", R"({"a": 6x})", 6},
      {"leading zero", R"([01])", 1},
      {"fraction without digits", R"([1.])", 1},
      {"number then a string", R"([1"a"])", 2},
      {"literal cut by the end", R"([tr)", 3},
      {"number cut by the end", R"([1e+)", 4},
      {"invalid UTF-8 continuation", "[\"a\xe2\x82x\"]", 3},
      {"surrogate in UTF-8", "[\"\xed\xa0\x80\"]", 2},
      {"UTF-8 cut by the end", "[\"a\xe2\x82", 5},
      {"scalar followed by another", "true false", 5},
      {"string value followed by a colon", R"({"a": [1], "b": "c" :{}, "d": 1})", 20},
      {"missing comma inside an array member", R"({"a": [1 2 ,, tru], "a": "1000"})", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ExpectedOffset(c.doc), c.offset) << "the recogniser disagrees with the table";
    ExpectPlaced(c.doc);
  }
}

// A fault in a text that a value type reads from inside the document (here
// the content of a string) is counted from the start of the whole text, not
// of that value.
TEST(JsonSyntaxOffset, NestedReadsCountFromTheOutermostText) {
  const std::string doc = R"({"config": {"chainId": 1, "section": "[1, tru]"}})";
  auto r = Parse(doc, [](Value& root) {
    return root.ForEachMember([](std::string_view, Value& config) {
      return config.ForEachMember([](std::string_view key, Value& m) -> Result<void> {
        if (key != "section") return m.Skip();
        ASSIGN_OR_RETURN(std::string_view raw, m.Raw());
        return Parse(raw.substr(1, raw.size() - 2), [](Value& v) { return v.Skip(); });
      });
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "json: malformed JSON at offset " + std::to_string(doc.find("tru")) + ": expected the literal true");
  // A text copied out of the document is a document of its own.
  r = Parse(R"({"a": 1})", [](Value& root) -> Result<void> {
    ASSIGN_OR_RETURN(std::string_view raw, root.Raw());
    (void)raw;
    return Parse(std::string(R"({"a": tru})"), [](Value& v) { return v.Skip(); });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(OffsetIn(r.error()), 6u) << r.error().Message();
}

// Random well-formed documents, each cut at every length and changed at
// single bytes; seeded, so a failure repeats.
TEST(JsonSyntaxOffset, RandomTruncationsAndByteChanges) {
  std::mt19937 rng(20261215);
  for (int d = 0; d < 150; ++d) {
    const std::string doc = testutil::RandomJsonValue(rng, 0);
    ASSERT_EQ(ExpectedOffset(doc), std::nullopt) << doc;
    for (size_t n = 0; n <= doc.size(); ++n) ExpectPlaced(std::string_view(doc).substr(0, n));
    for (int k = 0; k < 40; ++k) ExpectPlaced(testutil::CorruptJsonText(rng, doc));
    if (HasFailure()) return;  // one document's report is enough
  }
}

}  // namespace
}  // namespace quenbar::json
