/*
 * Helpers the tests share: strict hex for fixtures, a slow-run switch read from the environment,
 * paths under the test data folder, whole-file reads, and JSON vector files turned into flat maps.
 * JSONCases reads a file, parses it with json::Parse, and hands each array element to ReadCases,
 * which flattens its members through ReadCaseValue.
 */
#include "testutil/testutil.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "json/value.h"

namespace quenbar::testutil {

common::Bytes Hex(std::string_view s) {
  if (common::Has0xPrefix(s)) s.remove_prefix(2);
  // The prefix goes first, so "0xabc" fails here on its three digits.
  if (s.size() % 2 != 0) common::Fatalf("testutil: odd hex fixture {}", s);
  common::Bytes out = common::Hex2Bytes(s);
  // Fatal unless the decoded bytes are exactly half as many as the digits.
  if (out.size() * 2 != s.size()) common::Fatalf("testutil: bad hex fixture {}", s);
  return out;
}

bool SlowRun() {
  const char* v = std::getenv("QUENBAR_SLOW");
  return v != nullptr && std::string_view(v) == "1";
}

std::string TestData(std::string_view relative) {
  return std::string(QUENBAR_TESTDATA) + "/" + std::string(relative);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) common::Fatalf("testutil: cannot open {}", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Nested objects recurse with a dotted name: {"a":{"b":"x"}} gives "a.b" -> "x". Strings are
// stored unescaped; every other kind, arrays included, as raw text.
Result<void> ReadCaseValue(json::Value& v, const std::string& name, JSONCase& out) {
  switch (v.kind()) {
    case json::Kind::kString: {
      ASSIGN_OR_RETURN(auto s, v.String());
      out[name] = std::string(s);
      return {};
    }
    case json::Kind::kObject:
      return v.ForEachMember([&](std::string_view key, json::Value& inner) {
        return ReadCaseValue(inner, name + "." + std::string(key), out);
      });
    default: {
      ASSIGN_OR_RETURN(auto raw, v.Raw());
      out[name] = std::string(raw);
      return {};
    }
  }
}

Result<void> ReadCases(json::Value& array, std::vector<JSONCase>& out) {
  return array.ForEachElement([&](json::Value& element) -> Result<void> {
    JSONCase c;
    RETURN_IF_ERROR(element.ForEachMember(
        [&](std::string_view key, json::Value& v) { return ReadCaseValue(v, std::string(key), c); }));
    out.push_back(std::move(c));
    return {};
  });
}

}  // namespace

std::vector<JSONCase> JSONCases(const std::string& path, std::string_view member) {
  std::string text = ReadFile(path);
  std::vector<JSONCase> cases;
  auto r = json::Parse(text, [&](json::Value& root) -> Result<void> {
    // With an empty `member`, the root itself is the array.
    if (member.empty()) return ReadCases(root, cases);
    return root.ForEachMember([&](std::string_view key, json::Value& v) -> Result<void> {
      if (key == member) return ReadCases(v, cases);
      // Members other than `member` are skipped without being read.
      return v.Skip();
    });
  });
  // Any parse error ends the program, naming the file.
  if (!r) common::Fatalf("testutil: {}: {}", path, r.error().Message());
  return cases;
}

}  // namespace quenbar::testutil
