// The streaming scan of layout detection against the scan it replaced, which
// read the whole text and went back to each parent's value after its pass
// over the root's members: kept here, as it was, as the reference. Fed in
// random pieces, the streaming scan gives the reference's answer for every
// key path and layout, on well-formed and corrupted documents alike.
#include "params/confp/generic/scan.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "json/writer.h"
#include "params/confp/generic/generic.h"
#include "testutil/json_random.h"

namespace quenbar::generic {
namespace {

// ---- the reference: the whole-text scan ----

using MemberMap = std::unordered_map<std::string_view, size_t>;
using NameSet = std::unordered_set<std::string_view>;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  bool Members(const NameSet& wanted, MemberMap& out) {
    SkipSpace();
    if (!Eat('{')) return false;
    for (;;) {
      SkipSpace();
      if (Eat('}')) return true;
      if (Peek() != '"') return false;
      size_t start = i_;
      if (!SkipString()) return false;
      std::string_view raw = s_.substr(start, i_ - start);
      std::string_view name = raw.substr(1, raw.size() - 2);
      if (name.find('\\') != std::string_view::npos) {
        if (auto unquoted = common::UnquoteJSONString(raw))
          name = unescaped_.emplace_back(std::move(*unquoted));
      }
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      if (wanted.contains(name)) out.try_emplace(name, i_);
      if (!SkipValue()) return true;
      SkipSpace();
      if (Eat(',')) continue;
      return true;
    }
  }

  void Seek(size_t pos) { i_ = pos; }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void SkipSpace() {
    while (i_ < s_.size() && common::IsJSONSpace(s_[i_])) ++i_;
  }
  bool SkipString() {
    i_ = json::StringTokenEnd(s_, i_);
    if (i_ != std::string_view::npos) return true;
    i_ = s_.size();
    return false;
  }
  bool SkipValue() {
    char c = Peek();
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r') {
      ++i_;
    }
    return i_ < s_.size();
  }

  std::string_view s_;
  size_t i_ = 0;
  std::deque<std::string> unescaped_;
};

struct PresentPaths {
  MemberMap top;
  std::unordered_map<std::string_view, MemberMap> nested;
  bool Has(std::string_view path) const {
    size_t dot = path.find('.');
    if (dot == std::string_view::npos) return top.contains(path);
    auto it = nested.find(path.substr(0, dot));
    return it != nested.end() && it->second.contains(path.substr(dot + 1));
  }
};

// Whether `path` is present by the reference scan.
bool ReferencePresent(std::string_view text, std::string_view path) {
  Scanner scanner(text);
  NameSet top, nested;
  const size_t dot = path.find('.');
  top.insert(path.substr(0, dot));
  if (dot != std::string_view::npos) nested.insert(path.substr(dot + 1));
  PresentPaths p;
  if (!scanner.Members(top, p.top)) return p.Has(path);
  if (dot != std::string_view::npos) {
    if (auto it = p.top.find(path.substr(0, dot)); it != p.top.end()) {
      scanner.Seek(it->second);
      scanner.Members(nested, p.nested[path.substr(0, dot)]);
    }
  }
  return p.Has(path);
}

std::optional<Layout> ReferenceLayout(std::string_view text) {
  auto any = [&](std::span<const std::string_view> paths) {
    for (std::string_view p : paths) {
      if (ReferencePresent(text, p)) return true;
    }
    return false;
  };
  if (any(selvaneSchemaSuffice) && !any(selvaneSchemaMustNot)) return Layout::kSelvane;
  if (any(torvaneSchemaSuffice) && !any(torvaneSchemaMustNot)) return Layout::kTorvane;
  return std::nullopt;
}

// ---- texts ----

// A root object of names and values that the cases turn on: every name the
// paths look for, as it is, escaped, in another letter case, cut or run on,
// and values of every kind, brackets and quotes inside strings, objects
// under the parents.
std::string DetectionText(std::mt19937& rng, int depth = 0) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char* const kNames[] = {
      R"("networkId")",
      R"("config")",
      R"("genesis")",
      R"("seal")",
      R"("difficulty")",
      R"("chainId")",
      R"("tamber")",
      R"("eip158Block")",
      R"("engine")",
      R"("byzantiumBlock")",
      R"("homesteadBlock")",
      R"("daoForkSupport")",
      R"("EIP1108FBlock")",
      R"("eip2FBlock")",
      R"("requireBlockHashes")",
      R"("supportedProtocolVersions")",
      R"("con\u0066ig")",
      R"("network\u0049d")",
      R"("NetworkId")",
      R"("networkI")",
      R"("networkIdd")",
      R"("chain\"Id")",
      R"("\u0063hainId\ud800")",
      R"("alloc")",
      R"("x\\")",
      R"("supportedProtocolVersionsAndMore")",
      "\"tam\xc3\xa9\"",
      R"("seal\")",
  };
  static const char* const kScalars[] = {"1",           "null",    "true",   R"("a")",
                                         R"("}]{[\"")", R"("\\")", "-2.5e3", "x"};
  static const char* const kSpace[] = {"", " ", "\n  "};
  std::string out = "{";
  const size_t n = pick(6);
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ',';
    out += kSpace[pick(3)];
    out += kNames[pick(std::size(kNames))];
    out += kSpace[pick(3)];
    out += ':';
    out += kSpace[pick(3)];
    const size_t kind = depth >= 2 ? 2 : pick(4);
    if (kind == 0) {
      out += DetectionText(rng, depth + 1);
    } else if (kind == 1) {
      out += "[" + DetectionText(rng, depth + 1) + ", " + kScalars[pick(std::size(kScalars))] + "]";
    } else {
      out += kScalars[pick(std::size(kScalars))];
    }
  }
  out += kSpace[pick(3)];
  out += '}';
  return out;
}

// Every path the cases look for.
std::vector<std::string_view> AllPaths() {
  std::vector<std::string_view> v;
  for (std::span<const std::string_view> list : {std::span<const std::string_view>(selvaneSchemaSuffice),
                                                 std::span<const std::string_view>(selvaneSchemaMustNot),
                                                 std::span<const std::string_view>(torvaneSchemaSuffice),
                                                 std::span<const std::string_view>(torvaneSchemaMustNot)}) {
    v.insert(v.end(), list.begin(), list.end());
  }
  return v;
}

std::string Printable(std::string_view text) { return testing::PrintToString(std::string(text)); }

// The streaming scans, fed `text` in random pieces, answer as the reference
// does for every path and for the layout; once Done, the rest changes
// nothing.
void ExpectAsTheReference(std::mt19937& rng, std::string_view text) {
  static const std::vector<std::string_view> paths = AllPaths();
  PathScan scan(paths);
  LayoutScan layout;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>(text.size() - at, rng() % 3 == 0 ? 1 : rng() % 40);
    scan.Feed(text.substr(at, n));
    layout.Feed(text.substr(at, n));
    at += n;
    if (layout.Done() && rng() % 4 == 0) break;  // the rest need not be fed
  }
  for (std::string_view path : paths) {
    ASSERT_EQ(scan.Present(path), ReferencePresent(text, path)) << path << " in " << Printable(text);
  }
  const std::optional<Layout> want = ReferenceLayout(text);
  auto streamed = layout.End();
  ASSERT_EQ(streamed ? std::optional<Layout>(*streamed) : std::nullopt, want) << Printable(text);
  auto whole = DetectLayout(text);
  ASSERT_EQ(whole ? std::optional<Layout>(*whole) : std::nullopt, want) << Printable(text);
}

TEST(DetectionScan, AnswersAsTheWholeTextScanOnRandomTexts) {
  std::mt19937 rng(20261217);
  for (int d = 0; d < 3000; ++d) {
    std::string text = d % 4 == 0 ? testutil::RandomGenesisText(rng, 2) : DetectionText(rng);
    ExpectAsTheReference(rng, text);
    for (int k = 0; k < 4; ++k) {
      text = testutil::CorruptJsonText(rng, text);
      ExpectAsTheReference(rng, text);
      ExpectAsTheReference(rng, std::string_view(text).substr(0, rng() % (text.size() + 1)));
    }
  }
}

// The cases of the detection tests, and edge cases of the scan, fed one
// byte at a time.
TEST(DetectionScan, EdgeCasesByteByByte) {
  const char* const texts[] = {
      R"({"config": {"networkId": 6637, "chainId": 6637, "tamber": {}}, "difficulty": "0x1", "alloc": {}})",
      R"({"config": {"chainId": 1, "homesteadBlock": 0, "eip158Block": 0, "byzantiumBlock": 0}})",
      R"({"config": {"chainId": 1, "supportedProtocolVersions": [68]}})",
      R"({"config": {"networkId": 1, "eip158Block": 0}})",
      R"({"config": {"tamber": null}})",
      R"({"config": {"NetworkId": 1, "networkID": 2}, "difficulty": "0x1"})",
      R"({"difficulty": "0x1", "alloc": {}})",
      R"({"engine": {}, "chainId": 1})",
      R"({"genesis": {"seal": {}}, "chainId": 1})",
      R"({"config": 1, "requireBlockHashes": null})",
      R"({"config": [{"networkId": 1}], "alloc": {}})",
      R"({"config": {"a": 1}, "config": {"networkId": 1}})",
      R"({"x": "\"networkId\": 1", "alloc": {"networkId": 1}})",
      "",
      "networkId",
      R"([{"networkId": 1}])",
      R"({"con\u0066ig": {"network\u0049d": 1}, "difficulty": "0x1"})",
      // The root's members end badly after a parent: its names do not count.
      R"({"config": {"networkId": 1}, "x" 1})",
      R"({"config": {"networkId": 1},)",
      // The parent's own scan ends elsewhere than the root's pass over it.
      R"({"config": {"a": [}], "networkId": 1}, "difficulty": 1})",
      R"({"config": {"a": 1 "networkId": 2}, "chainId": 1})",
      // Ends inside the parent: what was found stands.
      R"({"config": {"a": 1, "networkId": 2)",
      R"({"config": {"tamber": "open)",
      // A name's escapes cut by a quote.
      R"({"networ\u006"Id": 1})",
      R"({"\ud800networkId": 1})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::mt19937 rng(1);
    LayoutScan layout;
    const std::string_view t(text);
    for (size_t i = 0; i < t.size(); ++i) layout.Feed(t.substr(i, 1));
    const std::optional<Layout> want = ReferenceLayout(t);
    auto streamed = layout.End();
    EXPECT_EQ(streamed ? std::optional<Layout>(*streamed) : std::nullopt, want);
    ExpectAsTheReference(rng, t);
  }
}

}  // namespace
}  // namespace quenbar::generic
