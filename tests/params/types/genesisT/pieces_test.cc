// The readers of a genesis file in pieces (object_text.h, member_runs.h)
// against plain models: whatever the pieces, each gives what the JSON
// reader, or the hex reader, makes of the whole text.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/hexutil/json.h"
#include "json/check.h"
#include "json/json.h"
#include "json/record.h"
#include "params/confp/generic/generic.h"
#include "params/types/genesisT/member_runs.h"
#include "params/types/genesisT/object_text.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"
#include "testutil/json_random.h"

namespace quenbar::genesisT {
namespace {

// Random pieces of `text`, of one byte to a few hundred.
std::vector<std::string_view> Pieces(std::mt19937& rng, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min(text.size() - at, size_t{1} + rng() % (rng() % 4 == 0 ? 400 : 8));
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

// Where a walk over JSON text stands, byte by byte: in a string or not,
// and the brackets open outside strings.
struct Walk {
  bool inString = false, escape = false;
  int depth = 0;
  // Steps over `c`: whether it stands outside strings and their quotes.
  bool Step(char c) {
    if (inString) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      return false;
    }
    if (c == '"') {
      inString = true;
      return false;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    return true;
  }
};

// The members of an object as the JSON reader reads them: names unescaped,
// values as written.
std::vector<std::pair<std::string, std::string>> MembersOf(std::string_view object) {
  std::vector<std::pair<std::string, std::string>> members;
  auto read = json::Parse(object, [&](json::Value& v) {
    return v.ForEachMember([&](std::string_view name, json::Value& m) -> Result<void> {
      ASSIGN_OR_RETURN(std::string_view raw, m.Raw());
      members.emplace_back(std::string(name), std::string(raw));
      return {};
    });
  });
  EXPECT_TRUE(read) << read.error().Message() << "\n" << object;
  return members;
}

// The names some reader takes at the root, written out again here: the
// genesis record's, either layout's (folded), and the detection paths'
// first names (as they are).
bool TakenAtTheRoot(const std::string& name) {
  auto fold = [](std::string_view s) { return json::detail::FoldName(s); };
  const std::string folded = fold(name);
  for (std::string_view key : GenesisFieldKeys()) {
    if (fold(key) == folded) return true;
  }
  for (const auto& f : selvane::SelvaneChainConfig::JsonRecord().Fields()) {
    if (fold(f.key) == folded) return true;
  }
  for (const auto& f : torvane::ChainConfig::JsonRecord().Fields()) {
    if (fold(f.key) == folded) return true;
  }
  for (auto paths : {std::span<const std::string_view>(generic::selvaneSchemaSuffice),
                     std::span<const std::string_view>(generic::selvaneSchemaMustNot),
                     std::span<const std::string_view>(generic::torvaneSchemaSuffice),
                     std::span<const std::string_view>(generic::torvaneSchemaMustNot)}) {
    for (std::string_view path : paths) {
      if (path.substr(0, path.find('.')) == name) return true;
    }
  }
  return false;
}

// A root object of members some reader takes and members none takes,
// names written plainly, with escapes, with a folded letter or far longer
// than any name, values of every kind, white space around everything, and
// allocations (whose members ObjectText hands over; here empty, or null).
std::string RandomRoot(std::mt19937& rng) {
  static const char* const kNames[] = {
      "config",   "gasLimit",       "GASLIMIT", "ga\u017fLimit", R"(g\u0061sLimit)", "difficulty", "engine",
      "genesis",  "networkId",      "chainId",  "tamber",        "note",              "extraDatum", "eip158Block",
      "EIP1108FBlock", R"(\u0065ngine)", "baseFeePerGas", "x", "alloc", R"(\u0041LLOC)"};
  const std::string space[] = {"", " ", "\n  ", "\t \r\n"};
  auto ws = [&] { return space[rng() % 4]; };
  std::string out = ws() + "{";
  const size_t n = rng() % 8;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ws() + ",";
    std::string name = kNames[rng() % std::size(kNames)];
    if (rng() % 10 == 0) name = std::string(200 + rng() % 300, 'q');
    out += ws() + "\"" + name + "\"" + ws() + ":" + ws();
    const bool alloc = name == "alloc" || name == R"(\u0041LLOC)";
    out += alloc ? (rng() % 2 ? "{}" : "null") : testutil::RandomJsonValue(rng, 1);
  }
  return out + ws() + "}" + ws();
}

// Feeds `text` to an ObjectText in the pieces given: allocations handed
// over are empty objects, read past and stood for by "{}".
std::string ReadInPieces(ObjectText::Roles roles, const std::vector<std::string_view>& pieces) {
  ObjectText object(roles);
  for (std::string_view piece : pieces) {
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    for (size_t i = 0; i < piece.size();) {
      if (object.Handed() != ObjectText::kNone) {
        // Only empty allocations are handed over here: their closing brace.
        if (p[i] == '}') object.EndHand("{}");
        ++i;
        continue;
      }
      i += object.Feed(p + i, piece.size() - i);
      (void)object.TakeBegun();
      if (object.Ended()) break;
    }
  }
  EXPECT_TRUE(object.Ended());
  return object.Text();
}

// The root's members that some reader takes are kept, their values as
// written (white space and all: a reader may quote a value whole), in their
// order, and no other; whatever the pieces.
TEST(ObjectText, KeepsWhatSomeReaderTakesAtTheRoot) {
  std::mt19937 rng(71);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = RandomRoot(rng);
    SCOPED_TRACE(text);
    const std::string kept = ReadInPieces(ObjectText::Root(), Pieces(rng, text));
    std::vector<std::pair<std::string, std::string>> want;
    for (auto& [name, value] : MembersOf(text)) {
      if (TakenAtTheRoot(name)) want.emplace_back(name, value);
    }
    EXPECT_EQ(MembersOf(kept), want);
  }
  // A root that is not an object stands as a value with no layout in it.
  EXPECT_EQ(ReadInPieces(ObjectText::Root(), {" [1, {\"config\": {}}]"}), "0");
}

// An account's storage, code and secret key, when of the kinds read on,
// are handed over with their first byte; its balance and nonce are kept,
// and so are those three when of another kind (told by TakeBegun); every
// other member is dropped.
TEST(ObjectText, HandsOverAnAccountsStorageCodeAndSecretKey) {
  const std::string text =
      R"( {"note": {"code": "x"}, "balance" : "0x1", "st\u006frage": {"0x01": "0x02"}, "CODE": "0x60",)"
      R"( "code": null, "secretKey": "0xab", "nonce": 7, "ſtorage": null, "other": [1, 2]} )";
  ObjectText account(ObjectText::Account());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<std::string> events;
  for (size_t i = 0; !account.Ended();) {
    if (const int tag = account.Handed(); tag != ObjectText::kNone) {
      // Read past the value handed over (a storage holds no brace of its
      // own here, a string no escaped quote), and stand for it with a mark
      // of its tag.
      events.push_back(fmt::format("handed {}", tag));
      while (p[i] != (tag == ObjectText::kStorage ? '}' : '"')) ++i;
      ++i;
      account.EndHand(fmt::format("{}", tag));
      continue;
    }
    i += account.Feed(p + i, text.size() - i);
    if (const auto begun = account.TakeBegun()) events.push_back(fmt::format("began {} {}", begun->tag, char(begun->first)));
  }
  const std::vector<std::string> want = {"began 5 \"", "began 2 {", "handed 2",  "began 3 \"", "handed 3",
                                         "began 3 n",  "began 4 \"", "handed 4", "began 6 7",  "began 2 n"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(account.Text(), R"({"balance":"0x1","st\u006frage":2,"CODE":3,"code":null,"secretKey":4,"nonce":7,"ſtorage":null})");
}

// The members of an object cut into runs, whatever the pieces: the runs'
// members are the object's, each as written, in order; a member larger
// than the bound whose value is an object is handed out by its head.
TEST(MemberRuns, RunsHoldTheObjectsMembers) {
  std::mt19937 rng(72);
  for (int round = 0; round < 2000; ++round) {
    std::string text = "{";
    const size_t n = rng() % 12;
    std::vector<bool> large(n);
    for (size_t k = 0; k < n; ++k) {
      text += (k ? "," : "") + std::string(rng() % 3, ' ') + "\"m" + std::to_string(k) + "\\\"\"" +
              std::string(rng() % 2, '\n') + ":";
      std::string value = testutil::RandomJsonValue(rng, 1);
      large[k] = rng() % 8 == 0;
      if (large[k]) value = "{\"pad\": \"" + std::string(300, 'x') + "\", \"v\": " + value + "}";
      text += value;
    }
    text += " }";
    SCOPED_TRACE(text);
    const size_t chunk = 1 + rng() % 200;
    MemberRuns runs(chunk, 250);
    std::vector<std::pair<std::string, std::string>> got;
    auto take = [&] {
      for (const auto& [at, size] : runs.Members()) {
        const std::string member(runs.Run().substr(at, size));
        for (auto& m : MembersOf("{" + member + "}")) got.push_back(std::move(m));
      }
      EXPECT_TRUE(json::CheckSyntax(runs.Run()) == std::nullopt) << runs.Run();
      runs.Clear();
    };
    std::string largeRest;  // a large member's text, its head and what follows
    bool inLarge = false;
    Walk walk;  // over a large member's value
    for (std::string_view piece : Pieces(rng, std::string_view(text).substr(1))) {
      const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
      for (size_t i = 0; i < piece.size();) {
        if (inLarge) {
          const char c = piece[i++];
          largeRest += c;
          walk.Step(c);
          if (walk.depth == 0) {
            inLarge = false;
            for (auto& m : MembersOf("{" + largeRest + "}")) got.push_back(std::move(m));
            runs.EndLarge();
          }
          continue;
        }
        i += runs.Feed(p + i, piece.size() - i);
        if (runs.Ready()) take();
        if (runs.Large()) {
          const std::string_view head = runs.LargeHead();
          largeRest.assign(head);
          walk = Walk();
          for (char c : head.substr(runs.LargeValueAt())) walk.Step(c);
          inLarge = true;
        }
      }
    }
    EXPECT_TRUE(runs.Ended());
    EXPECT_EQ(got, MembersOf(text));
  }
}

// A member grows past the bound inside a long string of its value (a
// large code): it is handed out there, not once the string has ended, so
// that what is held stays near the bound.
TEST(MemberRuns, AMemberIsHandedOutWithinALongString) {
  const std::string text = R"("a": {"balance": "0x1"}, "b": {"code": "0x)" + std::string(size_t{1} << 20, '6') + R"("}})";
  MemberRuns runs(100, 1000);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  while (!runs.Large()) {
    ASSERT_LT(i, text.size());
    i += runs.Feed(p + i, std::min<size_t>(64, text.size() - i));
    if (runs.Ready()) {
      EXPECT_EQ(runs.Run(), R"({"a": {"balance": "0x1"}})");
      runs.Clear();
    }
  }
  EXPECT_TRUE(runs.LargeHead().starts_with(R"("b": {"code": "0x666)"));
  EXPECT_LT(runs.LargeHead().size(), size_t{2000});
  EXPECT_LT(i, size_t{2100});
}

// The few characters HexText keeps are read by hexutil::Bytes as it reads
// the whole text: empty, prefixed or not, odd or even, with a character
// that is not a digit anywhere or none; fed in any pieces.
TEST(HexText, StandsForTheWholeTextToItsReader) {
  std::mt19937 rng(73);
  static constexpr std::string_view kChars = "0123456789abcdefABCDEFxXg \\\"u\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (rng() % 2 == 0) text = rng() % 4 == 0 ? "0X" : "0x";
    const size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) {
      text += rng() % 5 == 0 ? kChars[rng() % kChars.size()] : "0123456789abcdef"[rng() % 16];
    }
    HexText hex;
    for (std::string_view piece : Pieces(rng, text)) hex.Feed(piece);
    const std::string standing = hex.Standing();
    EXPECT_LE(standing.size(), 4u);
    hexutil::Bytes whole, stood;
    const auto a = whole.UnmarshalText(text), b = stood.UnmarshalText(standing);
    ASSERT_EQ(a.has_value(), b.has_value()) << text << " stands as " << standing;
    if (!a) {
      EXPECT_EQ(a.error().Message(), b.error().Message()) << text << " stands as " << standing;
    }
  }
}

}  // namespace
}  // namespace quenbar::genesisT
