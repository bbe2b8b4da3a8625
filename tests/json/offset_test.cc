// Where a syntax error is placed: the length of the longest prefix of the
// text that can still begin a JSON text, except that a bad literal or number
// token is placed at its first byte and an invalid UTF-8 sequence at its
// first byte. Checked against a small recogniser of viable prefixes written
// here, over a table of documents and over random documents cut at every
// length and changed byte by byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace quenbar::json {
namespace {

// ---- the recogniser ----

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes that end a literal or number token.
bool IsDelimiter(char c) { return IsWhite(c) || (c != 0 && std::strchr("{}[],:\"", c) != nullptr); }

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}
bool IsLiteral(std::string_view s) { return s == "true" || s == "false" || s == "null"; }
// A token the end of the text may have cut short: some ending completes it.
bool CanComplete(std::string_view s) {
  for (std::string_view w : {"true", "false", "null"}) {
    if (w.starts_with(s)) return true;
  }
  return IsNumber(s) || IsNumber(std::string(s) + "0");
}

// Width of the UTF-8 sequence that the bytes at t[i] begin (i below
// t.size()): 0 when they cannot begin a valid one, SIZE_MAX when the text
// ends before it is complete but could complete it.
size_t Utf8Width(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  const size_t width = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (width == 0) return 0;
  auto valid = [&](std::string b) {
    uint32_t cp = static_cast<unsigned char>(b[0]) & (0x7f >> width);
    for (size_t k = 1; k < width; ++k) {
      const auto x = static_cast<unsigned char>(b[k]);
      if ((x & 0xc0) != 0x80) return false;
      cp = cp << 6 | (x & 0x3f);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= least[width] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
  };
  if (i + width <= t.size()) return valid(std::string(t.substr(i, width))) ? width : 0;
  // Cut short: viable when some continuation makes it valid.
  for (char second : {'\x80', '\x90', '\xa0'}) {
    std::string b(t.substr(i));
    if (b.size() == 1) b += second;
    while (b.size() < width) b += '\x80';
    if (valid(b)) return SIZE_MAX;
  }
  return 0;
}

// Scans the string at t[i] (its opening quote); true past it, or false with
// `fault` set.
bool String(std::string_view t, size_t& i, size_t& fault) {
  for (++i; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) {
      fault = i;
      return false;
    }
    if (c == '\\') {
      if (++i == t.size()) break;
      if (t[i] == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i == t.size()) break;
          if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
            fault = i;
            return false;
          }
        }
        if (i == t.size()) break;
        ++i;
      } else if (std::strchr("\"\\/bfnrt", t[i]) != nullptr && t[i] != 0) {
        ++i;
      } else {
        fault = i;
        return false;
      }
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t width = Utf8Width(t, i);
    if (width == SIZE_MAX) break;
    if (width == 0) {
      fault = i;
      return false;
    }
    i += width;
  }
  fault = t.size();
  return false;
}

// The offset the reader must report for `t`, nullopt when `t` is JSON.
std::optional<size_t> ExpectedOffset(std::string_view t) {
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose, kEnd };
  std::vector<char> open;
  Want want = Want::kValue;
  auto valueDone = [&] { want = open.empty() ? Want::kEnd : Want::kCommaOrClose; };
  size_t i = 0, fault = 0;
  for (;;) {
    while (i < t.size() && IsWhite(t[i])) ++i;
    if (i == t.size()) return want == Want::kEnd ? std::nullopt : std::optional<size_t>(i);
    const char c = t[i];
    switch (want) {
      case Want::kValue:
      case Want::kValueOrClose:
        if (c == '{' || c == '[') {
          open.push_back(c);
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          ++i;
        } else if (c == ']' && want == Want::kValueOrClose) {
          open.pop_back();
          ++i;
          valueDone();
        } else if (c == '"') {
          if (!String(t, i, fault)) return fault;
          valueDone();
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c)) || c == 't' || c == 'f' ||
                   c == 'n') {
          size_t end = i;
          while (end < t.size() && !IsDelimiter(t[end])) ++end;
          const std::string_view token = t.substr(i, end - i);
          if (!IsNumber(token) && !IsLiteral(token)) {
            return end == t.size() && CanComplete(token) ? t.size() : i;
          }
          i = end;
          valueDone();
        } else {
          return i;
        }
        break;
      case Want::kKey:
      case Want::kKeyOrClose:
        if (c == '}' && want == Want::kKeyOrClose) {
          open.pop_back();
          ++i;
          valueDone();
        } else if (c == '"') {
          if (!String(t, i, fault)) return fault;
          want = Want::kColon;
        } else {
          return i;
        }
        break;
      case Want::kColon:
        if (c != ':') return i;
        ++i;
        want = Want::kValue;
        break;
      case Want::kCommaOrClose:
        if (c == ',') {
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          valueDone();
        } else {
          return i;
        }
        ++i;
        break;
      case Want::kEnd:
        return i;
    }
  }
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
// reports a syntax error at the expected offset.
void ExpectPlaced(std::string_view text) {
  const std::optional<size_t> want = ExpectedOffset(text);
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
    EXPECT_EQ(OffsetIn(r.error()), want) << name << " on " << testing::PrintToString(std::string(text)) << ": "
                                         << r.error().Message();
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

// A fault inside a value that a value type reads from its raw text is
// counted from the start of the whole text, not of that value.
TEST(JsonSyntaxOffset, NestedReadsCountFromTheOutermostText) {
  const std::string doc = R"({"config": {"chainId": 1, "section": {"spacing": 6x}}})";
  const size_t x = doc.find("6x");
  for (bool checkSkipped : {true, false}) {
    auto r = Parse(
        doc,
        [](Value& root) {
          return root.ForEachMember([](std::string_view, Value& config) {
            return config.ForEachMember([](std::string_view key, Value& m) -> Result<void> {
              if (key != "section") return m.Skip();
              ASSIGN_OR_RETURN(std::string_view raw, m.Raw());
              return Parse(raw, [](Value& v) { return v.Skip(); });
            });
          });
        },
        ParseOptions{.check_skipped = checkSkipped});
    ASSERT_FALSE(r);
    EXPECT_EQ(OffsetIn(r.error()), x) << r.error().Message();
  }
  // A text copied out of the document is a document of its own.
  auto r = Parse(R"({"a": 1})", [](Value& root) -> Result<void> {
    ASSIGN_OR_RETURN(std::string_view raw, root.Raw());
    (void)raw;
    return Parse(std::string(R"({"a": tru})"), [](Value& v) { return v.Skip(); });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(OffsetIn(r.error()), 6u) << r.error().Message();
}

// Random well-formed documents, each cut at every length and changed at
// single bytes; seeded, so a failure repeats.
std::string RandomValue(std::mt19937& rng, int depth) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const kScalars[] = {"0",    "-0",   "12",    "-3.25", "1e5",        "2.5E-3",
                                         "true", "false", "null", R"("")", R"("plain")",  R"("\u00e9\n")",
                                         R"("\ud83d\ude00")",     R"("\ud800")",         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
                                         R"("\"\\\/\b\f\r\t")"};
  static const char* const kKeys[] = {R"("a")", R"("key")", R"("\u0041b")", "\"\xc3\xa9\"", R"("\"q")"};
  static const char* const kSpace[] = {"", "", " ", "\n  "};
  const size_t kind = depth >= 3 ? 2 : pick(3);
  std::string out;
  if (kind == 0) {
    out += '{';
    const size_t n = pick(4);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      out += kSpace[pick(4)];
      out += kKeys[pick(std::size(kKeys))];
      out += kSpace[pick(4)];
      out += ':';
      out += kSpace[pick(4)];
      out += RandomValue(rng, depth + 1);
    }
    out += kSpace[pick(4)];
    out += '}';
  } else if (kind == 1) {
    out += '[';
    const size_t n = pick(4);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out += ',';
      out += kSpace[pick(4)];
      out += RandomValue(rng, depth + 1);
    }
    out += kSpace[pick(4)];
    out += ']';
  } else {
    out += kScalars[pick(std::size(kScalars))];
  }
  return out;
}

TEST(JsonSyntaxOffset, RandomTruncationsAndByteChanges) {
  std::mt19937 rng(20261215);
  static const char kBytes[] = {'"', '\\', ',', ':', '[', ']', '{', '}', ' ', '\n', '\x01', '\x1f', 'x', '0', '1',
                                '-', '.', 'e', 'u', 't', 'n', 'a', '\x80', '\xbf', '\xc0', '\xc3', '\xe2', '\xed',
                                '\xf0', '\xf5', '\xff'};
  for (int d = 0; d < 150; ++d) {
    const std::string doc = RandomValue(rng, 0);
    ASSERT_EQ(ExpectedOffset(doc), std::nullopt) << doc;
    for (size_t n = 0; n <= doc.size(); ++n) ExpectPlaced(std::string_view(doc).substr(0, n));
    for (int k = 0; k < 40; ++k) {
      std::string changed = doc;
      const size_t at = rng() % changed.size();
      switch (rng() % 3) {
        case 0:
          changed[at] = kBytes[rng() % sizeof kBytes];
          break;
        case 1:
          changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), kBytes[rng() % sizeof kBytes]);
          break;
        default:
          changed.erase(at, 1);
          break;
      }
      ExpectPlaced(changed);
    }
    if (HasFailure()) return;  // one document's report is enough
  }
}

}  // namespace
}  // namespace quenbar::json
