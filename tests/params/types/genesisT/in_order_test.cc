// Genesis::FaultInOrder against the ordinary read of the whole text: its
// answer is the whole read's, its message byte for byte, and found within
// the budget where the fault allows.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/platform/fs.h"
#include "json/errors.h"
#include "params/confp/generic/generic.h"
#include "params/types/genesisT/genesis.h"
#include "testutil/json_model.h"
#include "testutil/testutil.h"

namespace quenbar::genesisT {
namespace {

// A budget whose share for the reduced text (an eighth) is 8 KiB.
constexpr size_t kTinyBudget = size_t{64} << 10;

constexpr std::string_view kHead =
    R"({"config": {"networkId": 66372, "chainId": 66372, "eip155Block": 0}, "nonce": "0x42", )"
    R"("gasLimit": "0x1c9c380", "difficulty": "0x1", "alloc": {)";
constexpr std::string_view kTail = R"(}, "number": "0x0", "baseFeePerGas": "0x3b9aca00"})";

// An allocation member that reads without fault; one in four a contract
// with code, storage and a nonce.
std::string Member(std::mt19937_64& rng) {
  const uint64_t a = rng(), b = rng();
  std::string m = fmt::format(R"("{:016x}{:016x}{:08x}": {{)", a, b, static_cast<uint32_t>(rng()));
  if (rng() % 4 == 0) {
    m += R"("code": "0x6001600155", "storage": {)";
    const int slots = static_cast<int>(rng() % 3) + 1;
    for (int k = 0; k < slots; ++k) {
      const uint64_t key = rng(), value = rng() % 1000;
      m += fmt::format(R"({}"0x{:064x}": "0x{:064x}")", k ? ", " : "", key, value);
    }
    m += fmt::format(R"(}}, "nonce": "0x{:x}", )", rng() % 100);
  }
  m += fmt::format(R"("balance": "0x{:x}"}})", rng());
  return m;
}

std::string Members(std::mt19937_64& rng, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",\n  ";
    out += Member(rng);
  }
  return out;
}

struct Compared {
  bool answered;  // the read in order gave a message, within the budget
  std::string whole;
};

// Takes every account the block reader hands over, and forgets it.
class Discard final : public AllocStreamReceiver {
 public:
  bool Take(std::span<TakenAccount>) override { return true; }
  void DropBefore(uint64_t) override {}
  std::unique_ptr<StorageStream> TakeLargeStorage() override { return std::make_unique<Stream>(); }

 private:
  struct Stream final : StorageStream {
    bool Take(std::span<const std::pair<common::Hash, common::Hash>>) override { return true; }
    bool EmptyStorage() override { return true; }
    bool TakeCode(common::BytesView, bool) override { return true; }
    bool End(TakenAccount&) override { return true; }
  };
};

// Reads `doc` whole and, from a file, in order; the answer in order must be
// the whole read's, its error or none. The whole read refuses for its
// syntax exactly the texts the model of the syntax rule refuses, with
// layout detection's error or the model's fault; the block reader takes
// none of them, nor anything the whole read refuses.
Compared Compare(const std::string& doc, size_t budget = kTinyBudget) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/genesis.json";
  EXPECT_TRUE(
      platform::ReplaceFile(path, std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
  Genesis g;
  auto whole = g.UnmarshalJSON(doc);
  if (const auto fault = testutil::JsonModel::Check(doc)) {
    const std::string want = generic::DetectLayout(doc)
                                 ? fmt::format("json: malformed JSON at offset {}: expected {}", fault->offset,
                                               fault->expected)
                                 : std::string(generic::ErrInvalidConfiguratorSchema.Message());
    EXPECT_EQ(whole ? "no error" : whole.error().Message(), want);
  } else if (!whole) {
    EXPECT_FALSE(whole.error().Is(json::ErrSyntax)) << whole.error().Message();
  }
  Discard discard;
  Genesis blocks;
  if (blocks.UnmarshalJSONInBlocks(path, discard, budget / 4)) {
    EXPECT_TRUE(whole) << "the block reader took what the whole read refuses: " << whole.error().Message();
  }
  bool bounded = false;
  std::optional<Error> inOrder = Genesis::FaultInOrder(path, budget, nullptr, &bounded);
  EXPECT_EQ(inOrder.has_value(), !whole) << (inOrder ? inOrder->Message() : whole.error().Message());
  if (inOrder && !whole) {
    EXPECT_EQ(inOrder->Message(), whole.error().Message());
  }
  return {inOrder.has_value() && bounded, whole ? std::string() : whole.error().Message()};
}

// Faults of every kind in one account among many clean ones, which leave
// the file far larger than the budget's share: each is answered, with the
// whole read's message, wherever the account stands.
TEST(FaultInOrder, AnAccountsFaultAmongManyIsAnsweredInBoundedMemory) {
  std::mt19937_64 rng(57);
  const std::string before = Members(rng, 1000), after = Members(rng, 1000);
  ASSERT_GT(before.size(), kTinyBudget);
  const std::string aa = R"("00000000000000000000000000000000000000aa": )";
  const std::pair<const char*, std::string> faulty[] = {
      {"balance over 2^256-1",
       aa + R"({"balance": "0x10000000000000000000000000000000000000000000000000000000000000000"})"},
      {"negative balance", aa + R"({"balance": "-1"})"},
      {"balance quoting an offset", aa + R"({"balance": "json: malformed JSON at offset 99999: x"})"},
      {"balance of the wrong type", aa + R"({"balance": []})"},
      {"nonce of the wrong type", aa + R"({"balance": "1", "nonce": true})"},
      {"no balance", aa + R"({"nonce": "0x1"})"},
      {"account null", aa + "null"},
      {"bad address", R"("zz": {"balance": "1"})"},
      {"bad storage key", aa + R"({"balance": "1", "storage": {"zz": "0x1"}})"},
      {"bad code", aa + R"({"balance": "1", "code": "0xzz"})"},
      {"bad literal", aa + R"({"balance": "1", "x": tru})"},
      {"value refused before a colon", aa + R"({"balance": "a": "b"})"},
      {"comma missing", aa + R"({"balance": "1" "nonce": "1"})"},
      {"bracket for a brace", aa + R"({"balance": "1"])"},
      {"nested past the limit",
       aa + R"({"balance": "1", "x": )" + std::string(1030, '[') + std::string(1030, ']') + "}"},
  };
  for (const auto& [name, account] : faulty) {
    SCOPED_TRACE(name);
    const std::string docs[] = {
        std::string(kHead) + account + ",\n  " + before + std::string(kTail),
        std::string(kHead) + before + ",\n  " + account + ",\n  " + after + std::string(kTail),
        std::string(kHead) + before + ",\n  " + account + std::string(kTail),
    };
    for (const std::string& doc : docs) {
      const Compared c = Compare(doc);
      EXPECT_FALSE(c.whole.empty());
      EXPECT_TRUE(c.answered) << c.whole;
    }
  }
}

// Two faults: the whole read's precedence (a fault of the grammar over a
// value refused before it, the first type error when nothing ends the
// read) holds in the reduced text.
TEST(FaultInOrder, PrecedenceOfSeveralFaults) {
  std::mt19937_64 rng(58);
  const std::string clean = Members(rng, 200);
  const std::string aa = R"("00000000000000000000000000000000000000aa": )";
  const std::string bb = R"("00000000000000000000000000000000000000bb": )";
  const std::pair<const char*, std::string> cases[] = {
      {"value refused, then text cut short", aa + R"({"balance": "x"}, )" + clean + ", " + bb + R"({"bal)"},
      {"two type errors", aa + R"({"balance": "1", "storage": []}, )" + clean + ", " + bb +
                              R"({"balance": "1", "storage": 5})" + std::string(kTail)},
      {"type error, then value refused", aa + R"({"balance": "1", "storage": []}, )" + clean + ", " + bb +
                                             R"({"balance": "-1"})" + std::string(kTail)},
      {"value refused, then type error", aa + R"({"balance": "-1"}, )" + clean + ", " + bb +
                                             R"({"balance": "1", "storage": []})" + std::string(kTail)},
      {"type error, then text cut short",
       aa + R"({"balance": "1", "storage": []}, )" + clean + ", " + bb + R"({"bal)"},
      {"value refused, then a fault after the allocation",
       aa + R"({"balance": "-1"}, )" + clean + R"(}, "number": 1 2})"},
      {"value refused, then trailing text",
       aa + R"({"balance": "-1"}, )" + clean + std::string(kTail) + " {}"},
      {"difficulty refused before the accounts",
       clean + ", " + bb + R"({"balance": "-1"})" + std::string(kTail)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    std::string head(kHead);
    if (std::string_view(name).starts_with("difficulty")) head.replace(head.find("\"0x1\""), 5, "\"x\"");
    const Compared c = Compare(head + body);
    EXPECT_FALSE(c.whole.empty());
    EXPECT_TRUE(c.answered) << c.whole;
  }
}

// What the block reader leaves to the in-order read, alone and after many
// clean accounts: a bounded answer is the whole read's error, and a file
// that reads without error has none.
TEST(FaultInOrder, WhatTheBlockReaderLeavesAgreesWithTheWholeRead) {
  std::mt19937_64 rng(59);
  const std::string clean = Members(rng, 300) + ", ";
  const std::string account = R"("00000000000000000000000000000000000000aa": {"balance": "1"})";
  auto document = [](const std::string& members) {
    return std::string(kHead) + members + std::string(kTail);
  };
  std::string large = R"("00000000000000000000000000000000000000aa": {"balance": "1", "storage": {)";
  for (int k = 0; k < 3000; ++k) large += fmt::format(R"({}"0x{:064x}": "0x01")", k ? "," : "", k + 1);
  large += "}}";
  const std::string head = R"({"difficulty": "1", "gasLimit": 1, )";
  struct Case {
    const char* name;
    std::string doc;
    bool valid;
  };
  const Case cases[] = {
      {"a second allocation", head + R"("alloc": {}, "alloc": {)" + account + "}}", true},
      {"a second allocation before the first", head + R"("alloc": {)" + account + R"(}, "alloc": {}})", true},
      {"an allocation given as null", head + R"("alloc": null})", false},
      {"no allocation", head.substr(0, head.size() - 2) + "}", false},
      {"an account given as null", document(R"("00000000000000000000000000000000000000aa": null)"), false},
      {"a type fault",
       document(R"("00000000000000000000000000000000000000aa": {"balance": "1", "nonce": true})"), false},
      {"a malformed address", document(R"("00aa": {"balance": "1"})"), false},
      {"an escaped address", document(R"("\u0030000000000000000000000000000000000000aa": {"balance": "1"})"),
       false},
      {"an escaped allocation name", head + R"("\u0061lloc": {)" + account + "}}", true},
      {"a missing comma between members", document(account + " " + account), false},
      {"a comma after the last member", document(account + ","), false},
      {"a cut account", document(account).substr(0, document(account).find(account) + 30), false},
      {"text after the document", document(account) + " {}", false},
      {"an array", "[" + document(account) + "]", false},
      {"an account larger than the budget's share", document(large), true},
      {"an empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> docs = {c.doc};
    // The same after many clean accounts, where the allocation has some.
    if (const size_t at = c.doc.find(R"("alloc": {")"); at != std::string::npos) {
      docs.push_back(c.doc.substr(0, at + 10) + clean + c.doc.substr(at + 10));
    }
    for (const std::string& doc : docs) {
      for (size_t budget : {kTinyBudget, size_t{64} << 20}) {
        const Compared r = Compare(doc, budget);
        EXPECT_EQ(r.whole.empty(), c.valid) << r.whole;
        if (c.valid) {
          EXPECT_FALSE(r.answered);
        }
      }
    }
  }
}

// Accounts whose strings hold escapes, brackets and quotes, over several of
// the pieces the file is read in, shifted so that each kind of byte falls
// at a piece's edge: every clean one is left out, and the fault after them
// answered as the whole read answers it.
TEST(FaultInOrder, EscapesAndBracketsAtThePiecesEdges) {
  std::string members;
  for (int i = 0; members.size() < (size_t{160} << 10); ++i) {
    members += fmt::format(
        R"("{:040x}": {{"balance": "0x{:x}", "x": ["\\\"]}}[\\\\", {{"y": "\\u005d"}}]}}, )", i + 1, i);
  }
  const std::string last = R"("00000000000000000000000000000000000000aa": {"balance": "-1", "x": "\\"})";
  for (size_t shift = 0; shift < 24; ++shift) {
    SCOPED_TRACE(shift);
    const std::string doc =
        std::string(shift, ' ') + std::string(kHead) + members + last + std::string(kTail);
    const Compared c = Compare(doc);
    EXPECT_TRUE(c.answered) << c.whole;
  }
}

// One corruption of `doc` at `at`: the byte there replaced by `b`, one to
// three bytes deleted, `b` inserted, or the text cut short.
enum class Corruption { kReplace, kDelete, kInsert, kCut };
void Corrupt(std::string& doc, size_t at, char b, Corruption kind, std::mt19937_64& rng) {
  switch (kind) {
    case Corruption::kReplace:
      doc[at] = b;
      break;
    case Corruption::kDelete:
      doc.erase(at, 1 + rng() % 3);
      break;
    case Corruption::kInsert:
      doc.insert(at, 1, b);
      break;
    case Corruption::kCut:
      doc.resize(at);
      break;
  }
}

// Seeded random corruptions of a valid genesis: a byte flipped, deleted or
// inserted at random places inside and outside the allocation, and the
// text cut short. Every fault is answered, with the whole read's message.
TEST(FaultInOrder, RandomCorruptionsAgreeWithTheWholeRead) {
  std::mt19937_64 rng(5757);
  const std::string valid = std::string(kHead) + Members(rng, 300) + std::string(kTail);
  {
    Genesis g;
    auto r = g.UnmarshalJSON(valid);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(Compare(valid).answered);
  }
  const std::string_view bytes = "\"\\{}[],:0x1 \n\xff\xc3tfn-.eE";
  size_t answered = 0, tried = 0;
  for (int round = 0; round < 600; ++round) {
    std::string doc = valid;
    const size_t at = rng() % doc.size();
    Corrupt(doc, at, bytes[rng() % bytes.size()], static_cast<Corruption>(round % 4), rng);
    SCOPED_TRACE(fmt::format("round {}, at {}", round, at));
    const Compared c = Compare(doc);
    ++tried;
    if (c.answered) ++answered;
    if (!c.whole.empty()) {
      EXPECT_TRUE(c.answered) << c.whole;
    }
  }
  // Recorded for the reader of the log: how many faults had a bounded answer.
  std::printf("answered in bounded memory: %zu of %zu\n", answered, tried);
}

// Faults of the grammar early in a file far larger than the budget's share
// (a string left open, a control character in a string, bytes that are not
// UTF-8, a late change after them, and faults that leave every string
// closed): each answered as the whole read answers it, in bounded memory.
TEST(FaultInOrder, EarlyFaultsOfTheGrammarAreAnswered) {
  std::mt19937_64 rng(5758);
  const std::string before = Members(rng, 5), after = Members(rng, 3000);
  ASSERT_GT(after.size(), 40 * (kTinyBudget / 8));
  const std::string aa = R"("00000000000000000000000000000000000000aa": )";
  const std::string clean = std::string(kHead) + before + ",\n  " + aa + R"({"balance": "0x1"},)" + "\n  ";
  // The rest: the accounts after, with a late change.
  auto rest = [&](std::string_view late) {
    std::string r = after;
    if (!late.empty()) r.insert(r.find(",\n  ", r.size() / 2) + 4, late);
    return r + std::string(kTail);
  };
  struct Case {
    const char* name;
    std::string early;  // replaces the account aa
    std::string late;   // put between two members far after it
  };
  const std::string balance = R"({"balance": "0x1"})";
  const Case cases[] = {
      {"a quote left out", aa + R"({"balance: "0x1"})", ""},
      {"a quote put in", aa + R"({"bal"ance": "0x1"})", ""},
      {"a quote escaped", aa + R"({"balance": "0x1\"})", ""},
      // A backslash escapes a quote outside strings as well.
      {"a backslash before a string", aa + R"({"balance": \"0x1"})", ""},
      {"a backslash before a quote outside strings", aa + R"({"balance": "0x1" \"})", ""},
      {"a control character in a string", aa + "{\"balance\": \"0x\x01" "1\"}", ""},
      {"a new line in a string", aa + "{\"balance\": \"0x\n1\"}", ""},
      {"an escaped control character", aa + "{\"balance\": \"0x\\\x01" "1\"}", ""},
      {"a byte that is not UTF-8 in a string", aa + "{\"balance\": \"0x\xff" "1\"}", ""},
      {"a byte that is not UTF-8 outside strings", aa + "\xff" + balance, ""},
      {"a sequence cut short", aa + "{\"balance\": \"0x\xc3" "1\"}", ""},
      {"a control character outside strings", aa + "\x01" + balance, ""},
      {"a stray bracket", aa + R"({"balance": "0x1"]})", ""},
      {"a comma left out", aa + R"({"balance": "0x1" "nonce": "0x1"})", ""},
      {"a bad literal", aa + R"({"balance": tru})", ""},
      // A fault that leaves the strings closed, and one far after it that
      // does not. The stray bracket ends the allocation early for
      // detection's scan, whose pass over the root then ends elsewhere.
      {"a stray bracket, then a string left open", aa + R"({"balance": "0x1"]})", R"(", )"},
      {"a comma left out, then a control character",
       aa + R"({"balance": "0x1" "nonce": "0x1"})", "\"\x02\": 1, "},
      {"a bad literal, then a byte that is not UTF-8", aa + R"({"balance": tru})", "\"\xfe\": 1, "},
      // Faults in strings, the early and the late.
      {"not UTF-8, then a control character", aa + "\xff" + balance, "\"\x02\": 1, "},
      {"a control character, then a string left open", aa + "{\"balance\": \"0x\x01" "1\"}", R"(", )"},
      // Closed far after: the new lines between are in a string.
      {"a string left open, then closed far after", aa + R"({"balance: "0x1"})", R"(", )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is cut at the end of a piece the file is read in: shifted,
    // the cut falls inside a string and outside one.
    for (size_t shift = 0; shift < 8; ++shift) {
      SCOPED_TRACE(shift);
      const std::string doc = std::string(shift * 7, ' ') + clean + c.early + ",\n  " + rest(c.late);
      const Compared r = Compare(doc);
      EXPECT_TRUE(r.whole.starts_with("json: malformed JSON at offset ")) << r.whole;
      EXPECT_TRUE(r.answered) << r.whole;
    }
  }
}

// A long run of backslashes before the allocation, ending at every parity
// on either side of the budget's share, after a control character: the
// fault is answered as the whole read answers it. (Written when a fault's
// text was cut there.)
TEST(FaultInOrder, ACutAfterABackslash) {
  std::mt19937_64 rng(5761);
  const std::string members = Members(rng, 1000);
  // The configuration's names before the backslashes.
  const std::string head = R"({"config": {"networkId": 66372, "chainId": 66372}, "difficulty": "0x1", )"
                           "\"nonce\": \"0x\x01" "1\", \"extraData\": \"" + std::string(20000, '\\') +
                           R"(", "gasLimit": "0x1c9c380", "alloc": {)";
  const size_t cut = kTinyBudget / 8 + 1;
  size_t escaped = 0;
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    const std::string doc = std::string(shift, ' ') + head + members + std::string(kTail);
    size_t run = 0;
    while (doc[cut - 1 - run] == '\\') ++run;
    if (run % 2 == 1) ++escaped;
    const Compared c = Compare(doc);
    EXPECT_TRUE(c.answered) << c.whole;
  }
  EXPECT_GT(escaped, 0U);
}

// The same faults at the head, before the allocation, and names of the
// configuration far after them, which layout detection's scan, fed the
// whole file, takes into its answer.
TEST(FaultInOrder, FaultsBeforeTheAllocationAndNamesAfterTheCut) {
  std::mt19937_64 rng(5759);
  const std::string members = Members(rng, 3000);
  const std::string head(kHead);
  const std::pair<const char*, std::string> heads[] = {
      {"a control character in the nonce", std::string(head).replace(head.find("0x42"), 4, "0x\x01" "42")},
      {"a quote left out", std::string(head).replace(head.find("\"0x42\""), 1, "")},
      {"not UTF-8", std::string(head).replace(head.find("0x42"), 4, "0x\xc0" "42")},
  };
  for (const auto& [name, faulty] : heads) {
    SCOPED_TRACE(name);
    const Compared r = Compare(faulty + members + std::string(kTail));
    EXPECT_TRUE(r.answered) << r.whole;
  }
  // The layout named only after the allocation.
  const std::string late = R"({"difficulty": "0x1", "alloc": {)";
  const std::string config = R"(}, "config": {"chainId": 1, "networkId": 1}})";
  const std::string early =
      R"("00000000000000000000000000000000000000aa": {"balance": "0x)" "\x01" R"(1"}, )";
  {
    SCOPED_TRACE("the configuration after the allocation");
    const Compared r = Compare(late + early + members + config);
    EXPECT_TRUE(r.answered) << r.whole;
  }
  {
    SCOPED_TRACE("a name spelled with escapes after the allocation");
    std::string escaped = config;
    escaped.replace(escaped.find("config"), 6, R"(\u0063onfig)");
    escaped.replace(escaped.find("chainId"), 7, R"(\u0063hainId)");
    escaped.replace(escaped.find("networkId"), 9, R"(\u006eetworkId)");
    const Compared r = Compare(late + early + members + escaped);
    EXPECT_TRUE(r.answered) << r.whole;
  }
}

// A text that is not JSON has its layout decided by detection's scan,
// which counts names inside "config" only where its pass over the root's
// members ends as a whole object. Here an early byte that is not UTF-8, then
// a quote put in before a later member's name: over the whole text the pass
// ends elsewhere than over the text up to the first fault, and no layout is
// found; the scan fed the whole file as it is read finds none either,
// within the budget. (A case the fuzz target found.)
TEST(FaultInOrder, TheLayoutScansPassOverTheRootIsTheWholeTexts) {
  const std::string doc =
      "{\"config\":{\"networkId\":66372,\"chainId\":66372},\"diffibulty\":\"0x1\",\"gasLimit\":\"0x1\",\""
      "alloc\":{\"0000000000000000000000000000000000000001\":{\"balance\":\"\xc0" " 0xbc4a0480ae5963*5\","
      "\"code\":\"0x6001\",\"storage\":{\"0x0000000000000000000000000000000000000000000000000000000000000"
      "000\":\"0x01\"}},\n"
      "\"0000000000000000000000000000000000000002\":{\"balance\":\"0x732053604f18db9\"},\n"
      "\"0000000000000000000000000000000000000003\":{\"balance\":\"0xa476f08839dc54e\"},\n"
      "\"0000000000000000000000000000000000000004\":{\"balance\":\"0xf4687f1fa057b26\"},\n"
      "\"0000000000000000000000000000000000000005\":{\"balance\":\"0xdfc374af96678d0\"},\n"
      "\"0000000000000000000000000000000000000006\":{\"balance\":\"0xc185cd4e24cfa40\",\"code\":\"0x6001"
      "\",\"storage\":{\"0x0000000000000000000000000000000000000000000000000000000000000005\":\"0x01\"}},"
      "\n"
      "\"000000000000xbe60c792881b9f\",\"code\":\"0x6001\",\"storage\":{\"0x00000000000000000000000000000"
      "00000000000000000000000000000000019\":\"0x01\"}},\n"
      "\"000000000000000000000000000000000000001b\":{\"balance\":\"0x324234dcb932c\"},\n"
      "\"000000000000000000000000000000000000001c\":{\"balance\":\"0x9955759fe6f59d9\"},\n"
      "\"00000\"0000000000000000000000000000000000000026\":{\"balance\":\"0x69eb1d250b18d3b\"},\n"
      "\"0000000000000000000000000000000000000027\":{\"balance\":\"0x4fcbff2ac45b801\"},\n"
      "\"0000000000000000000000000000000000000028\":{\"balance\":\"0x5be3b968c222109\"}}}";
  const Compared c = Compare(doc, size_t{4} << 10);
  EXPECT_EQ(c.whole, "invalid configurator schema");
  EXPECT_TRUE(c.answered);
}

// Seeded random corruptions early in a large file: every fault is
// answered, with the whole read's message.
TEST(FaultInOrder, EarlyRandomCorruptionsOfALargeFile) {
  std::mt19937_64 rng(5760);
  const std::string valid = std::string(kHead) + Members(rng, 3000) + std::string(kTail);
  ASSERT_GT(valid.size(), 40 * (kTinyBudget / 8));
  const std::string_view bytes = "\"\\{}[],:0x1 \n\x01\xff\xc3\xe2\x80tfn-.eE";
  size_t answered = 0;
  for (int round = 0; round < 300; ++round) {
    std::string doc = valid;
    const size_t at = rng() % (valid.size() / 50);
    Corrupt(doc, at, bytes[rng() % bytes.size()], static_cast<Corruption>(round % 3), rng);
    SCOPED_TRACE(fmt::format("round {}, at {}", round, at));
    const Compared c = Compare(doc);
    if (c.answered) ++answered;
    if (!c.whole.empty()) {
      EXPECT_TRUE(c.answered) << c.whole;
    }
  }
  std::printf("answered in bounded memory: %zu of 300\n", answered);
}

// An allocation member in one of the forms a file may hold: mostly plain
// (a name of 40 hex digits with a letter among them, plain strings); one
// in 400 not: a name of digits alone, or strings with brackets, colons and
// commas, which a walk whose strings an escaped quote has flipped would
// see as structure.
std::string VariedMember(std::mt19937_64& rng) {
  int form = static_cast<int>(rng() % 20);
  if ((form == 0 || form == 3) && rng() % 40 != 0) form = 10;
  std::string name = fmt::format("{:016x}{:016x}{:08x}", rng(), rng(), static_cast<uint32_t>(rng()));
  if (form == 0) name = fmt::format("{:040}", rng() % 1000);
  if (form == 1) name = "0x" + name;
  if (form == 2) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string m = "\"" + name + "\": {";
  if (form == 3) m += rng() % 2 ? R"("note": "a, [b]: {c}", )" : R"("note": "a, [[b: {c", )";
  if (form == 4) m += R"("nonce": 7, )";
  if (form == 5) m += R"("storage": {}, )";
  if (form >= 6 && form < 10) {
    m += fmt::format(R"("code": "0x6001600155", "storage": {{"0x{:064x}": "0x{:064x}"}}, )", rng(), rng() % 999);
  }
  return m + fmt::format(R"("balance": "0x{:x}"}})", rng());
}

// Faults of the grammar that leave every string closed (a stray bracket, a
// comma or colon left out, a bad literal, quotes escaped outside strings
// in pairs), early, in the middle, at the allocation's end and several at
// once, in large files: each answered in bounded memory (within an eighth
// of a budget, which the file outgrows 25 times) with the whole read's
// message, whatever the accounts after the fault hold.
TEST(FaultInOrder, FaultsOfTheGrammarThatTheFirstStagePassesAreAnswered) {
  std::mt19937_64 rng(5762);
  constexpr size_t kCount = 4000;
  // The reduced text's share is 16 KiB, in a file that outgrows it 25
  // times.
  constexpr size_t kBudget = 2 * kTinyBudget;
  std::vector<std::string> members;
  for (size_t i = 0; i < kCount; ++i) members.push_back(VariedMember(rng));
  // One fault at member i, made by a change to the text of the members.
  enum Kind {
    kStrayCloseAfter,   // "}]," after an account
    kStrayBraceAfter,   // "}}," after an account: the allocation ends there
    kStrayOpenBefore,   // "[" before an account's name
    kStrayOpenValue,    // an account's value opened by "[{"
    kStrayCloseInside,  // "]" inside an account
    kCommaLeftOut,      // between two accounts
    kColonLeftOut,      // after an account's name
    kBadLiteral,        // a balance "tru"
    kEscapedQuotes,     // a backslash before a balance's quote, twice
    kKinds,
  };
  auto fault = [&](std::vector<std::string>& ms, Kind kind, size_t i) {
    std::string& m = ms[i];
    const size_t balance = m.rfind("\"balance\": \"");
    switch (kind) {
      case kStrayCloseAfter:
        m += "]";
        break;
      case kStrayBraceAfter:
        m += "}";
        break;
      case kStrayOpenBefore:
        m.insert(0, "[");
        break;
      case kStrayOpenValue:
        m.insert(m.find(": {") + 2, "[");
        break;
      case kStrayCloseInside:
        m.insert(m.size() - 1, "]");
        break;
      case kCommaLeftOut:
        m.insert(0, "\x7f");  // the separator before it loses its comma
        break;
      case kColonLeftOut:
        m.erase(m.find(": {"), 1);
        break;
      case kBadLiteral:
        m.replace(balance + 11, m.size() - 1 - (balance + 11), "tru");
        break;
      case kEscapedQuotes: {
        m.insert(balance + 11, "\\");
        // A second member farther on, so that the quotes pair up again
        // for a walk that does not know escapes; the strings between are
        // flipped for it.
        const size_t j = std::min(ms.size() - 1, i + 1 + rng() % 200);
        ms[j].insert(ms[j].rfind("\"balance\": \"") + 11, "\\");
        // Brackets in a string between, outside strings for such a walk.
        if (j > i + 4) {
          std::string& k = ms[i + 4 + rng() % (j - i - 4)];
          k.insert(k.find(": {") + 3, R"("note": "a, [[b: {c", )");
        }
        break;
      }
      case kKinds:
        break;
    }
  };
  // Indented members, or compact ones with a new line after one comma in
  // 37, which strings flipped by an escaped quote would hold.
  auto join = [](const std::vector<std::string>& ms, bool compact) {
    std::string out;
    for (size_t i = 0; i < ms.size(); ++i) {
      const std::string_view sep = !compact || i % 37 == 0 ? ",\n  " : ",";
      if (i > 0) {
        // A member marked with \x7f has no comma before it.
        if (ms[i].starts_with('\x7f')) {
          out += sep.substr(1);
          out += ms[i].substr(1);
          continue;
        }
        out += sep;
      }
      out += ms[i];
    }
    return out;
  };
  const std::string configLate = R"(}, "config": {"chainId": 1, "networkId": 1, "eip155Block": 0}})";
  size_t answered = 0, tried = 0;
  // Each kind at each place, in each form of the file.
  for (int round = 0; round < 4 * kKinds * 4; ++round) {
    std::vector<std::string> ms = members;
    std::vector<std::pair<Kind, size_t>> faults;
    const int where = round % 4;
    const int count = where == 3 ? 2 + static_cast<int>(rng() % 2) : 1;
    for (int k = 0; k < count; ++k) {
      const auto kind = static_cast<Kind>(where == 3 ? rng() % kKinds : (round / 4) % kKinds);
      size_t i = 0;
      switch (where) {
        case 0:
          i = rng() % 4;
          break;
        case 1:
          i = kCount / 2 - 20 + rng() % 40;
          break;
        case 2:
          i = kCount - 1 - rng() % 4;
          break;
        default:
          i = rng() % kCount;
          break;
      }
      faults.emplace_back(kind, i);
      fault(ms, kind, i);
    }
    // Compact or indented; the configuration before the allocation or
    // after it (where a cut text would not hold it).
    const int form = round / (4 * kKinds);
    const bool compact = form % 2 == 0;
    const bool late = form / 2 == 1;
    const std::string doc = late ? R"({"difficulty": "0x1", "gasLimit": "0x1c9c380", "alloc": {)" +
                                       join(ms, compact) + configLate
                                 : std::string(kHead) + join(ms, compact) + std::string(kTail);
    ASSERT_GT(doc.size(), 25 * (kBudget / 8));
    std::string trace = fmt::format("round {}:", round);
    for (const auto& [kind, i] : faults) trace += fmt::format(" kind {} at {}", static_cast<int>(kind), i);
    SCOPED_TRACE(trace);
    const Compared c = Compare(doc, kBudget);
    ++tried;
    EXPECT_TRUE(c.whole.starts_with("json: malformed JSON")) << c.whole;
    if (c.answered) ++answered;
    EXPECT_TRUE(c.answered) << c.whole;
  }
  std::printf("answered in bounded memory: %zu of %zu\n", answered, tried);
}

// A second allocation after the first, which the reader reads on into the
// same map: past the first one's end the reader's walk is not followed, but
// the accounts of a run are still read alone before they are left out, so
// that a balance refused among them, which ends the whole read, is kept.
TEST(FaultInOrder, ASecondAllocationsAccountsAreReadBeforeTheyAreLeftOut) {
  std::mt19937_64 rng(5763);
  std::string second;
  for (int i = 0; i < 400; ++i) second += fmt::format(R"("a{:039x}": {{"balance": "0x{:x}"}}, )", i, rng());
  const std::string refused =
      R"("b000000000000000000000000000000000000001": {"balance": "0x1)" + std::string(64, '0') + R"("}, )";
  const std::string typed = R"("b000000000000000000000000000000000000002": {"balance": []})";
  const std::string doc = std::string(kHead) + Members(rng, 20) + R"(}, "alloc": {)" + second + refused +
                          second + typed + "}}";
  const Compared c = Compare(doc);
  EXPECT_TRUE(c.whole.starts_with("invalid hex or decimal integer")) << c.whole;
  EXPECT_TRUE(c.answered) << c.whole;
}

}  // namespace
}  // namespace quenbar::genesisT

namespace quenbar::genesisT {
namespace {

// The budgets of the tests below: a storage of some 1 MB outgrows their
// reduced text's share (an eighth) four to eight times.
constexpr size_t kBudgets[] = {size_t{1} << 20, size_t{2} << 20};

// An account with `slots` storage slots, laid out as a generated file lays
// them out; `balance` false leaves its balance out.
std::string LargeAccount(std::mt19937_64& rng, size_t slots, bool balance = true) {
  std::string m = R"("00000000000000000000000000000000000000bb": {)";
  if (balance) m += R"("balance": "0x1", )";
  m += R"("code": "0x6001600155", "storage": {)";
  for (size_t k = 0; k < slots; ++k) {
    m += fmt::format(R"({}
      "0x{:064x}": "0x{:016x}")",
                     k ? "," : "", k + 1, rng());
  }
  return m + "\n    }}";
}

// Faults in an account whose storage outgrows the budget's share, after it,
// and its balance left out: the storage's clean slots are left out as clean
// accounts are (past a fault of the grammar in it, but for the first two of
// each run), so each is answered within the budget, with the whole read's
// message.
TEST(FaultInOrder, FaultsInAndAfterALargeStorage) {
  std::mt19937_64 rng(5764);
  const std::string large = LargeAccount(rng, 10000);
  ASSERT_GT(large.size(), 3 * (kBudgets[1] / 8));
  const std::string before = Members(rng, 50), after = Members(rng, 2000);
  const std::string last =
      R"("00000000000000000000000000000000000000cc": {"balance": "0x1)" + std::string(64, '0') + R"("})";
  // A slot's value far into the storage (its quotes and 18 characters),
  // replaced.
  auto slotValue = [&](std::string text, std::string_view with) {
    const size_t at = text.find(R"(": "0x)", text.size() / 2) + 3;
    return text.replace(at, 20, with);
  };
  const std::pair<const char*, std::string> cases[] = {
      {"a balance over 2^256-1 in the last account", before + ",\n  " + large + ",\n  " + after + ",\n  " + last},
      {"a bad hex digit in a slot's value", before + ",\n  " + slotValue(large, R"("0xzz00000000000000")") + ",\n  " + after},
      {"a slot's value of the wrong type", before + ",\n  " + slotValue(large, "5") + ",\n  " + after},
      {"a comma missing between two slots",
       before + ",\n  " + std::string(large).erase(large.find(",", large.size() / 2), 1) + ",\n  " + after},
      {"a slot's value not closed", before + ",\n  " + slotValue(large, R"("0x12, )") + ",\n  " + after},
      {"the large account's balance left out", before + ",\n  " + LargeAccount(rng, 10000, false) + ",\n  " + after},
      {"the large account the last, its balance left out", before + ",\n  " + LargeAccount(rng, 10000, false)},
      {"a negative balance, then the large account", R"("00000000000000000000000000000000000000aa": )"
                                                     R"({"balance": "-1"},)" "\n  " + large + ",\n  " + after},
  };
  for (const auto& [name, members] : cases) {
    SCOPED_TRACE(name);
    for (size_t budget : kBudgets) {
      SCOPED_TRACE(budget);
      const Compared c = Compare(std::string(kHead) + members + std::string(kTail), budget);
      EXPECT_FALSE(c.whole.empty());
      EXPECT_TRUE(c.answered) << c.whole;
    }
  }
}

// A member of the kind a generated file holds: its 40 digits pseudo-random,
// one in ten a contract with three storage slots, laid out over lines.
std::string GeneratedMember(std::mt19937_64& rng, size_t i) {
  std::string m = fmt::format(R"(
    "{:016x}{:016x}{:08x}": {{
      "balance": "0x{:x}")",
                              rng(), rng(), static_cast<uint32_t>(rng()), rng() >> 8);
  if (i % 10 == 0) {
    m += R"(,
      "code": "0x6080604052600080fd",
      "storage": {)";
    for (int s = 0; s < 3; ++s) m += fmt::format(R"({}
        "0x{:064x}": "0x{:016x}")", s ? "," : "", s + 1, rng());
    m += "\n      }";
  }
  return m + "\n    }";
}

// A fault of the grammar before the allocation of a file far larger than the
// budget's share: the accounts after it are left out but for the first two
// of each run, so that the fault is answered within the budget.
TEST(FaultInOrder, AFaultBeforeTheAccountsIsAnsweredInBoundedMemory) {
  std::mt19937_64 rng(5765);
  std::string members;
  for (size_t i = 0; i < 12000; ++i) members += (i ? "," : "") + GeneratedMember(rng, i);
  ASSERT_GT(members.size(), 4 * (kBudgets[1] / 8));
  const std::string head =
      R"({"config": {"networkId": 66372, "chainId": 66372, "eip155Block": 0}, "nonce": "0x42", )"
      R"("gasLimit": "0x1c9c380", "difficulty": "0x1", "alloc": {)";
  const std::pair<const char*, std::string> heads[] = {
      {"the comma before the allocation a digit", std::string(head).replace(head.find(R"(, "alloc")"), 1, "0")},
      {"the comma before the allocation left out", std::string(head).replace(head.find(R"(, "alloc")"), 1, "")},
  };
  for (const auto& [name, faulty] : heads) {
    SCOPED_TRACE(name);
    for (size_t budget : kBudgets) {
      SCOPED_TRACE(budget);
      const Compared c = Compare(faulty + members + "\n  }\n}\n", budget);
      EXPECT_TRUE(c.whole.starts_with("json: malformed JSON at offset ")) << c.whole;
      EXPECT_TRUE(c.answered) << c.whole;
    }
  }
}

// Texts the fault finder cannot answer within the budget, and one it need
// not read through: each answered as the whole read answers it.
TEST(FaultInOrder, WhatOutgrowsTheBudgetIsStillTheWholeReadsAnswer) {
  std::mt19937_64 rng(5766);
  const std::string members = Members(rng, 3000);
  const size_t budget = kBudgets[0];
  // A member name several times the budget.
  const std::string name(4 * budget, 'a');
  const std::pair<const char*, std::string> docs[] = {
      {"a huge member name", std::string(kHead) + members + ",\n  \"" + name + R"(": {"balance": "1"})" +
                                 std::string(kTail)},
      {"a huge name before the allocation", R"({")" + name + R"(": 1, )" + std::string(kHead).substr(1) +
                                                members + R"(, "00000000000000000000000000000000000000aa": )"
                                                R"({"balance": "-1"})" + std::string(kTail)},
      {"text that begins no value", std::string(4 * budget, '\0')},
      {"white space, then text that begins no value", std::string(4 * budget, ' ') + "x" + std::string(kHead)},
  };
  for (const auto& [what, doc] : docs) {
    SCOPED_TRACE(what);
    Compare(doc, budget);
  }
}

// A value refused by a reader that quotes it whole, white space and all
// (a configuration's section given an object where a number belongs), is
// answered with it as written.
TEST(FaultInOrder, AValueQuotedWholeKeepsItsWhiteSpace) {
  std::mt19937_64 rng(5772);
  const std::string doc = R"({"config": {"networkId": 66372, "chainId": 66372, "tamber": {"maxSupply": {"a" :  [1 ,)"
                          "\n 2] }}},\n  \"difficulty\": \"0x1\", \"gasLimit\": 1, \"alloc\": {" +
                          Members(rng, 300) + "}}";
  const Compared c = Compare(doc);
  EXPECT_TRUE(c.whole.starts_with("tamber: maxSupply ")) << c.whole;
  EXPECT_TRUE(c.answered) << c.whole;
}

// Well-formed documents with value faults placed at random: in accounts
// (type errors, which the reading notes and goes on, and errors that end
// it), in the slots of accounts larger than a batch, in long codes and
// secret keys, and outside the accounts, among members no reader takes and
// allocations given again or as null. The reduced text must give the whole
// read's answer, error or none, within the budget, at a budget where most
// accounts are larger than a batch and at one where few are.
TEST(FaultInOrder, ValueFaultsPlacedAtRandomGetTheWholeReadsAnswer) {
  std::mt19937_64 rng(5771);
  // Members of an account: clean, a type error, an error that ends the
  // reading.
  const std::vector<std::string> clean = {
      R"("nonce": "0x7")", R"("code": "0x6001600155")", R"("secretKey": "0x01")",
      R"("storage": {"0x01": "0x02", "03": "0x"})", R"("other": [1, {"balance": []}])", R"("code": null)"};
  const std::vector<std::string> typeErrors = {R"("nonce": true)", R"("code": 5)", R"("storage": "x")",
                                               R"("storage": {"0x01": 1})", R"("secretKey": [])"};
  const std::vector<std::string> endErrors = {
      R"("nonce": "zz")",         R"("code": "0xzz")",   R"("code": "0x1")",
      R"("storage": {"zz": "0x01"})", R"("storage": {"0x01": "0x1"})", R"("secretKey": "1")",
      R"("balance": "-1")"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  // A long hex text, clean or with a fault of the hex reader's somewhere.
  auto longHex = [&](size_t n) {
    std::string text = "0x" + std::string(2 * n, '6');
    switch (rng() % 4) {
      case 0:
        text[2 + rng() % (2 * n)] = 'g';
        break;
      case 1:
        text += '6';
        break;
      default:
        break;
    }
    return text;
  };
  auto account = [&](size_t faults) {
    std::vector<std::string> members;
    if (rng() % 8 != 0) members.push_back(fmt::format(R"("balance": "0x{:x}")", rng()));
    for (size_t k = rng() % 3; k > 0; --k) members.push_back(pick(clean));
    for (size_t k = 0; k < faults; ++k) members.push_back(rng() % 2 ? pick(typeErrors) : pick(endErrors));
    if (rng() % 6 == 0) {
      // Larger than a batch: slots, some faulty, a long code or secret key.
      std::string slots;
      const size_t n = 50 + rng() % 200;
      for (size_t k = 0; k < n; ++k) {
        std::string slot = fmt::format(R"("0x{:064x}": "0x{:02x}")", rng(), k % 256);
        if (rng() % 100 == 0) slot = rng() % 2 ? R"("0xzz": "0x01")" : R"("0x02": 7)";
        slots += (k ? ", " : "") + slot;
      }
      members.push_back(R"("storage": {)" + slots + "}");
      members.push_back(fmt::format(R"("{}": "{}")", rng() % 2 ? "code" : "secretKey", longHex(300)));
    }
    std::shuffle(members.begin(), members.end(), rng);
    std::string body;
    for (const std::string& m : members) body += (body.empty() ? "" : ", ") + m;
    const std::string name = rng() % 50 == 0 ? "\"00zz\"" : fmt::format(R"("{:016x}{:016x}{:08x}")", rng(), rng(), 7u);
    return name + ": " + (rng() % 60 == 0 ? std::string("null") : "{" + body + "}");
  };
  const std::vector<std::string> outside = {
      R"("note": {"alloc": [1, "}"], "x": "\"{"})", R"("gasUsed": "0x1")", R"("number": [])", R"("gasLimit": "zz")",
      R"("alloc": null)", R"("alloc": {})", R"("timestamp": true)", R"("Nonce": "0x42")",
      R"("q)" + std::string(3000, 'q') + R"(": 1)"};
  size_t faulty = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> parts = {R"("config": {"networkId": 66372, "chainId": 66372})",
                                      R"("difficulty": "0x1")", R"("gasLimit": "0x1c9c380")"};
    const size_t allocations = 1 + rng() % 2;
    for (size_t a = 0; a < allocations; ++a) {
      std::string alloc;
      const size_t n = rng() % 60;
      for (size_t k = 0; k < n; ++k) {
        alloc += (k ? ",\n  " : "") + account(rng() % 25 == 0 ? 1 + rng() % 2 : 0);
      }
      parts.push_back(R"("alloc": {)" + alloc + "}");
    }
    for (size_t k = rng() % 3; k > 0; --k) parts.push_back(pick(outside));
    std::shuffle(parts.begin() + 1, parts.end(), rng);
    std::string doc = "{";
    for (const std::string& p : parts) doc += (doc.size() > 1 ? ",\n" : "") + p;
    doc += "}";
    SCOPED_TRACE(fmt::format("round {}", round));
    for (size_t budget : {kTinyBudget, size_t{4} << 20}) {
      const Compared c = Compare(doc, budget);
      if (!c.whole.empty()) ++faulty;
      // What is kept outside the accounts is small: always within the share.
      EXPECT_TRUE(c.whole.empty() || c.answered) << c.whole;
    }
  }
  // Most documents hold a fault somewhere.
  EXPECT_GT(faulty, 300u);
}

}  // namespace
}  // namespace quenbar::genesisT
