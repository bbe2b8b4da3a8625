/*
 * Tests the genesis specification reader and writer: Read parses text into a Genesis through
 * UnmarshalJSON, Indented writes it back in two-space form, and the cases compare the results with
 * expected text, error messages and member values. The allocation is checked two ways, through the
 * whole specification read and through AllocOnly's record read in order, and ReadEachWay pairs
 * their outcomes so one expectation covers both. File tests write the text into a temporary folder
 * first. They then compare a file's read with the same text's read, check the counts reported
 * while reading, and check the head-only Verkle answer.
 */
#include "params/types/genesisT/genesis.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/fs.h"
#include "json/json.h"
#include "params/confp/generic/generic.h"
#include "params/types/selvane/selvane.h"
#include "params/types/torvane/torvane.h"
#include "testutil/testutil.h"

namespace quenbar::genesisT {
namespace {

using ctypes::ChainConfigurator;

// Wraps the member-function read in a Result so a test can assert on success and then reach the
// value; RETURN_IF_ERROR passes the reader's error back as it is, so the messages compared below
// are the reader's own.
Result<Genesis> Read(std::string_view text) {
  Genesis g;
  RETURN_IF_ERROR(g.UnmarshalJSON(text));
  return g;
}

// An empty prefix and a two-space indent give the layout of kWithAccounts, which lets the
// round-trip test compare whole strings.
std::string Indented(const Genesis& g) { return json::Indent(g.MarshalJSON(), "", "  "); }

// A specification in the writer's own form: every kind of account member,
// read and written back byte for byte.
constexpr std::string_view kWithAccounts = R"({
  "config": {
    "networkId": 66372,
    "chainId": 66372,
    "eip155Block": 0,
    "eip4895FTime": 0,
    "requireBlockHashes": null
  },
  "nonce": "0x42",
  "timestamp": "0x6553f100",
  "extraData": "0xdeadbeef",
  "gasLimit": "0x1c9c380",
  "difficulty": "0xffffff",
  "mixHash": "0x00000000000000000000000000000000000000000000000000000000000000aa",
  "coinbase": "0x00000000000000000000000000000000000000bb",
  "alloc": {
    "0000000000000000000000000000000000000001": {
      "balance": "0x1"
    },
    "00000000000000000000000000000000000000ff": {
      "code": "0x6001600155",
      "storage": {
        "0x0000000000000000000000000000000000000000000000000000000000000001": "0x00000000000000000000000000000000000000000000000000000000000000ff",
        "0xff00000000000000000000000000000000000000000000000000000000000000": "0x0000000000000000000000000000000000000000000000000000000000000002"
      },
      "balance": "0xde0b6b3a7640000",
      "nonce": "0x7",
      "secretKey": "0x4169ab050a423087a279f385a9654cb6018905f21af3e8557702707af5d93693"
    }
  },
  "number": "0x0",
  "gasUsed": "0x0",
  "parentHash": "0x0000000000000000000000000000000000000000000000000000000000000000",
  "baseFeePerGas": "0x3b9aca00",
  "excessBlobGas": "0x0",
  "blobGasUsed": "0x0"
})";

// The indented output must equal the input, so member order in kWithAccounts is the writer's
// order: code, storage, balance, nonce, secretKey within an account, and number through
// blobGasUsed after alloc. The hex header fields decode to the values asserted: 0x1c9c380 is
// 30000000 and 0x3b9aca00 is 1000000000.
TEST(Genesis, ReadsAndWritesBackByteForByte) {
  auto g = Read(kWithAccounts);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(Indented(*g), kWithAccounts);

  ASSERT_NE(dynamic_cast<selvane::SelvaneChainConfig*>(g->Config.get()), nullptr);
  // The network ID comes from the Selvane configuration that layout detection chose for a config
  // holding networkId.
  EXPECT_EQ(g->GetNetworkID(), 66372u);  // forwarded
  EXPECT_EQ(g->GasLimit, 30000000u);
  EXPECT_EQ(*g->BaseFee, 1000000000);
  EXPECT_EQ(g->ExcessBlobGas, 0u);
  ASSERT_EQ(g->Alloc->size(), 2u);
  // The alloc name 00…ff is found by HexToAddress("0xff"), so a short hex form names the same
  // left-padded address.
  const GenesisAccount& account = g->Alloc->at(common::HexToAddress("0xff"));
  EXPECT_EQ(account.Nonce, 7u);
  EXPECT_EQ(*account.Balance, big::Int(1000000000000000000ULL));
  EXPECT_EQ(account.Code, testutil::Hex("6001600155"));
  // Storage key 0x01 and value 0xff compare as right-aligned 32-byte hashes, the same padding the
  // written text shows.
  EXPECT_EQ(account.Storage->at(common::HexToHash("0x01")), common::HexToHash("0xff"));
  // The secretKey member reads into PrivateKey; only its length of 32 bytes is checked.
  EXPECT_EQ(account.PrivateKey.size(), 32u);
}

// Builds a specification in code and checks the compact writer. A configuration with no
// transitions writes only networkId, chainId and requireBlockHashes. The unset nonce, number,
// gasUsed, mixHash, coinbase and parentHash write as zeros, and the blob gas members are left out.
// The extra data 'h','i' writes as 0x6869.
TEST(Genesis, WritesTheMembersOfABuiltSpecification) {
  Genesis g;
  auto config = std::make_shared<selvane::SelvaneChainConfig>();
  config->NetworkID = 66372;
  config->ChainID = big::Int(66372);
  g.Config = config;
  g.Timestamp = 1700000000;
  g.ExtraData = {'h', 'i'};
  g.GasLimit = 30000000;
  g.Difficulty = big::Int(16777215);
  g.Alloc.emplace();
  g.BaseFee = big::Int(1000000000);
  EXPECT_EQ(
      g.MarshalJSON(),
      R"({"config":{"networkId":66372,"chainId":66372,"requireBlockHashes":null},"nonce":"0x0",)"
      R"("timestamp":"0x6553f100","extraData":"0x6869","gasLimit":"0x1c9c380","difficulty":"0xffffff",)"
      R"("mixHash":"0x0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("coinbase":"0x0000000000000000000000000000000000000000","alloc":{},"number":"0x0","gasUsed":"0x0",)"
      R"("parentHash":"0x0000000000000000000000000000000000000000000000000000000000000000",)"
      R"("baseFeePerGas":"0x3b9aca00"})");

  // Read back: the same header fields, a Selvane configuration.
  auto back = Read(json::Indent(g.MarshalJSON(), "", "  "));
  // The reread text must write the same compact text again, and its networkId config must again
  // detect as Selvane.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->MarshalJSON(), g.MarshalJSON());
  EXPECT_NE(dynamic_cast<selvane::SelvaneChainConfig*>(back->Config.get()), nullptr);

  // Absent pieces: null, and an absent allocation does not read back.
  Genesis empty;
  // A default Genesis writes null for its configuration, difficulty and allocation. Reading that
  // text back fails, and the error reported is the missing difficulty.
  EXPECT_EQ(empty.MarshalJSON().substr(0, 14), R"({"config":null)");
  EXPECT_NE(empty.MarshalJSON().find(R"("difficulty":null,)"), std::string::npos);
  EXPECT_NE(empty.MarshalJSON().find(R"("alloc":null,)"), std::string::npos);
  auto r = Read(empty.MarshalJSON());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMissingDifficulty));
  // String gives a labelled, indented form; only its start is checked.
  EXPECT_EQ(empty.String().substr(0, 20), "Genesis: {\n    \"conf");
}

// Each document differs from a readable one in one member, so each message belongs to one rule.
// gasLimit takes a JSON number, a decimal string or a 0x hex string, and null counts as missing.
// Negative values and balances of 2^256 or more are refused with the quoted text. An account that
// is null reports a missing balance, the same as an empty account object.
TEST(Genesis, RequiredMembersAndNumberForms) {
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // nullptr: reads, with gas limit 30000000
  };
  const Case cases[] = {
      {"number", R"({"config": {"networkId": 1}, "gasLimit": 30000000, "difficulty": "1", "alloc": {}})",
       nullptr},
      {"decimal string",
       R"({"config": {"networkId": 1}, "gasLimit": "30000000", "difficulty": 1, "alloc": {}})", nullptr},
      {"hex string",
       R"({"config": {"networkId": 1}, "gasLimit": "0x1c9c380", "difficulty": "0x1", "alloc": {}})", nullptr},
      {"letter after digits",
       R"({"config": {"networkId": 1}, "gasLimit": "30000000x", "difficulty": "1", "alloc": {}})",
       R"(invalid hex or decimal integer "30000000x")"},
      {"gasLimit and difficulty missing", R"({"config": {"networkId": 1}, "alloc": {}})",
       "missing required field 'gasLimit' for Genesis"},
      {"gasLimit null", R"({"config": {"networkId": 1}, "gasLimit": null, "difficulty": "1", "alloc": {}})",
       "missing required field 'gasLimit' for Genesis"},
      {"difficulty missing", R"({"config": {"networkId": 1}, "gasLimit": 1, "alloc": {}})",
       "missing required field 'difficulty' for Genesis"},
      {"alloc null", R"({"config": {"networkId": 1}, "gasLimit": 1, "difficulty": "1", "alloc": null})",
       "missing required field 'alloc' for Genesis"},
      {"no layout", R"({"gasLimit": 1, "alloc": {}})", "invalid configurator schema"},
      {"balance missing",
       R"({"difficulty": "1", "gasLimit": 1, "alloc": {"0000000000000000000000000000000000000001": {}}})",
       "missing required field 'balance' for GenesisAccount"},
      {"account null",
       R"({"difficulty": "1", "gasLimit": 1, "alloc": {"0000000000000000000000000000000000000001": null}})",
       "missing required field 'balance' for GenesisAccount"},
      {"negative balance",
       R"({"difficulty": "1", "gasLimit": 1, "alloc": {"0000000000000000000000000000000000000001": {"balance": "-5"}}})",
       "genesisT: negative balance -5 (an account holds 0 to 2^256-1)"},
      {"negative difficulty",
       R"({"config": {"networkId": 1}, "gasLimit": 1, "difficulty": "-1", "alloc": {}})",
       "genesisT: negative difficulty -1 (a block header holds no negative number)"},
      {"negative base fee",
       R"({"config": {"networkId": 1}, "gasLimit": 1, "difficulty": "1", "baseFeePerGas": "-16", "alloc": {}})",
       "genesisT: negative baseFeePerGas -16 (a block header holds no negative number)"},
      {"balance over 256 bits",
       R"({"difficulty": "1", "gasLimit": 1, "alloc": {"0000000000000000000000000000000000000001": {"balance": "0x10000000000000000000000000000000000000000000000000000000000000000"}}})",
       R"(invalid hex or decimal integer "0x10000000000000000000000000000000000000000000000000000000000000000")"},
      {"bad address", R"({"difficulty": "1", "gasLimit": 1, "alloc": {"0x01": {"balance": "1"}}})",
       "hex string has length 2, want 40 for UnprefixedAddress"},
      {"extra data without prefix", R"({"difficulty": "1", "gasLimit": 1, "alloc": {}, "extraData": "ab"})",
       "json: cannot unmarshal hex string without 0x prefix into Go struct field Genesis.extraData of type "
       "hexutil.Bytes"},
  };
  // Every case that reads must land gasLimit at 30000000, which shows the number forms agree. The
  // 'no layout' case reports the configurator schema error although its difficulty is missing too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Read(c.doc);
    if (c.error == nullptr) {
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_EQ(g->GasLimit, 30000000u);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Message(), c.error);
    }
  }
}

// Malformed text anywhere is refused, inside the allocation too.
TEST(Genesis, MalformedDocuments) {
  // Each text leaves JSON at a different place: a bad literal inside an account, a trailing comma
  // in an unknown member, and a second value after the document. Each must fail as ErrSyntax
  // rather than as a type or field error.
  for (
      const char* doc : {
          R"({"config": {"networkId": 1}, "difficulty": "1", "gasLimit": 1, "alloc": {"0000000000000000000000000000000000000001": {"balance": "1", "x": tru}}})",
          R"({"config": {"networkId": 1}, "difficulty": "1", "gasLimit": 1, "alloc": {}, "other": [1,]})",
          R"({"config": {"networkId": 1}, "difficulty": "1", "gasLimit": 1, "alloc": {}} {})",
      }) {
    SCOPED_TRACE(doc);
    auto g = Read(doc);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(json::ErrSyntax)) << g.error().Message();
  }
}

// The allocation read in order only, as a member of a record of its own.
struct AllocOnly {
  // The record names only 'alloc', so json::Unmarshal reads that member into GenesisAlloc through
  // the allocation's own reader; the tests below still expect it to report syntax faults found
  // elsewhere in the text.
  GenesisAlloc Alloc;
  static const json::Record<AllocOnly>& JsonRecord() {
    static const json::Record<AllocOnly> r("test.AllocOnly", {json::Field<&AllocOnly::Alloc>("alloc")});
    return r;
  }
};

// Each way a document's allocation is read: a specification (its accounts
// side by side, then in order when that fails) and the allocation in order.
struct Outcome {
  // ok is the read's success; message is empty on success and the error's text otherwise.
  bool ok;
  std::string message;
};
// Runs both reads on the same text and labels each outcome, so one loop can demand that the
// specification read and the allocation read agree.
std::vector<std::pair<const char*, Outcome>> ReadEachWay(const std::string& doc) {
  auto outcome = [](const Result<void>& r) { return r ? Outcome{true, ""} : Outcome{false, r.error().Message()}; };
  Genesis g;
  AllocOnly a;
  // The specification comes first, and NestingInAnAccountIsBoundedAsElsewhere relies on that order
  // when it takes ways[0] and ways[1].
  return {{"specification", outcome(g.UnmarshalJSON(doc))}, {"in order", outcome(json::Unmarshal(doc, a))}};
}

// A value refused early (or an account without its balance) does not hide a
// fault of the text after it: the syntax error, at the offset where the text
// stops being JSON, is what every read reports. "@" marks that offset.
TEST(Genesis, SyntaxFaultIsReportedBeforeAnEarlierValueError) {
  // One name unprefixed and one with 0x, so both spellings of a name come before a fault.
  const std::string a1 = R"("0000000000000000000000000000000000000001": )";
  const std::string a2 = R"("0x0000000000000000000000000000000000000002": )";
  const std::string head = R"({"config": {"networkId": 1}, "difficulty": "1", "gasLimit": 1, "alloc": {)";
  // Each case pairs an earlier refusable value, or a missing balance or a null account, with a
  // later syntax fault, and the syntax fault must be what is reported. The refusable values are a
  // balance, a storage key or value, a nonce, code, a secret key, an address, the difficulty or
  // the chain ID.
  const std::pair<const char*, std::string> cases[] = {
      {"balance followed by a colon", head + a1 + R"({"balance": "a"@: "b"}}})"},
      {"storage value followed by a colon", head + a1 + R"({"balance": "1", "storage": {"0x01": "zz"@: "b"}}}})"},
      {"storage key refused, comma missing", head + a1 + R"({"balance": "1", "storage": {"zz": "0x01" @"x": "1"}}}})"},
      {"nonce refused, trailing comma", head + a1 + R"({"nonce": "x", "balance": "1",@}}})"},
      {"code refused, comma missing", head + a1 + R"({"code": "0xzz", "balance": "1" @"nonce": "1"}}})"},
      {"secret key refused, bracket for a brace", head + a1 + R"({"balance": "1", "secretKey": "zz"@]}})"},
      {"balance missing, bad literal in the next account", head + a1 + R"({"nonce": "1"}, )" + a2 + R"({"balance": @tru}}})"},
      {"account null, bad byte after it", head + a1 + "null, " + a2 + "@x}}"},
      {"bad address, trailing comma", head + R"("zz": {"balance": "1"}, )" + a2 + R"({"balance": "1"},@}})"},
      {"balance refused, fault after the allocation", head + a1 + R"({"balance": "x"}}, "number": 1 @2})"},
      {"difficulty refused, fault in an account",
       R"({"config": {"networkId": 1}, "difficulty": "x", "gasLimit": 1, "alloc": {)" + a1 + R"({"balance": "1",@}}})"},
      {"chain ID refused, fault in an account",
       R"({"config": {"chainId": "x"}, "difficulty": "1", "gasLimit": 1, "alloc": {)" + a1 + R"({"balance": "1" @1}}})"},
      {"balance refused, text cut short", head + a1 + R"({"balance": "a"}, )" + a2 + R"({"balance": "1"})" + "@"},
  };
  // The '@' is cut out before reading, so its index in the marked text is the byte offset, in the
  // real document, of the first character after the valid prefix. In the first case that is the
  // ':' after the string "a".
  for (const auto& [name, marked] : cases) {
    SCOPED_TRACE(name);
    const size_t at = marked.find('@');
    const std::string doc = marked.substr(0, at) + marked.substr(at + 1);
    const std::string want = fmt::format("json: malformed JSON at offset {}: ", at);
    // Only the message start is fixed; the 'expected …' tail varies with the fault and is not
    // compared.
    for (const auto& [way, got] : ReadEachWay(doc)) {
      EXPECT_FALSE(got.ok) << way;
      EXPECT_TRUE(got.message.starts_with(want)) << way << ": " << got.message;
    }
  }
}

// Nesting is bounded at 1024 levels inside an account as anywhere else,
// whichever way the account is read.
TEST(Genesis, NestingInAnAccountIsBoundedAsElsewhere) {
  // The document, the allocation and the account are three levels; the
  // storage a fourth, whose values must be strings.
  auto nested = [](size_t levels, bool inStorage) {
    // around counts the objects that enclose the brackets: the document, alloc and the account,
    // and storage when inStorage. levels minus around arrays bring the total nesting to exactly
    // levels. For 1025 levels outside storage that is 1022 '[' followed by 1022 ']'.
    const size_t around = inStorage ? 4 : 3;
    std::string doc =
        R"({"difficulty": "1", "gasLimit": 1, "alloc": {"0000000000000000000000000000000000000001": {"balance": "1", )";
    doc += inStorage ? R"("storage": {"01": )" : R"("x": )";
    doc += std::string(levels - around, '[') + std::string(levels - around, ']');
    return doc + (inStorage ? "}}}}" : "}}}");
  };
  // At 1024 levels in storage the depth is allowed, but a storage value must be a string, so the
  // read fails with this type error instead.
  const std::string storageType =
      "json: cannot unmarshal array into Go struct field GenesisAccount.alloc.storage of type genesisT.storageJSON";
  struct Case {
    const char* name;
    std::string doc;
    std::optional<std::string> message;  // nullopt: accepted
  };
  // For 1025 levels the offset is the '[' that opens level 1025. Outside storage, three objects
  // precede the first '[', which opens level 4, so the fault is 1021 bytes past it. In storage the
  // first '[' opens level 5, so the fault is 1020 bytes past it.
  const Case cases[] = {
      {"account, 1024 levels", nested(1024, false), std::nullopt},
      {"account, 1025 levels", nested(1025, false),
       fmt::format("json: malformed JSON at offset {}: expected at most 1024 nested objects and arrays",
                   nested(1025, false).find('[') + 1021)},
      {"storage, 1024 levels", nested(1024, true), storageType},
      {"storage, 1025 levels", nested(1025, true),
       fmt::format("json: malformed JSON at offset {}: expected at most 1024 nested objects and arrays",
                   nested(1025, true).find('[') + 1020)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ways = ReadEachWay(c.doc);
    const Outcome& sideBySide = ways[0].second;
    const Outcome& inOrder = ways[1].second;
    // Success must match the absence of an expected message for each reader, and both must give
    // the same message, so the depth bound and the type check agree between the two ways of
    // reading.
    EXPECT_EQ(sideBySide.ok, !c.message) << sideBySide.message;
    EXPECT_EQ(inOrder.ok, !c.message) << inOrder.message;
    if (c.message) {
      EXPECT_EQ(sideBySide.message, *c.message);
      EXPECT_EQ(inOrder.message, *c.message);
    }
  }
}

// A null config keeps Config empty. Queries through the Genesis then answer empty values, and a
// setter fails with ErrUnsupportedConfigFatal.
TEST(Genesis, ConfigurationMember) {
  // "config": null leaves the specification without configuration.
  auto none = Read(R"({"config": null, "difficulty": "1", "gasLimit": 1, "alloc": {}})");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Config, nullptr);
  EXPECT_EQ(none->GetEIP155Transition(), std::nullopt);
  EXPECT_EQ(none->GetChainID(), nullptr);
  EXPECT_TRUE(none->SetEIP155Transition(1).error().Is(ctypes::ErrUnsupportedConfigFatal));
  EXPECT_FALSE(none->IsVerkle());

  // No "config": the empty configuration of the detected layout.
  auto missing = Read(R"({"difficulty": "1", "gasLimit": 1, "alloc": {}})");
  // Unlike an explicit null, a missing config member still yields a configuration object of the
  // detected layout, here torvane's.
  ASSERT_TRUE(missing);
  EXPECT_NE(dynamic_cast<torvane::ChainConfig*>(missing->Config.get()), nullptr);

  // chainId with londonBlock detects as torvane, whose EIP-1559 transition is block 3; IsEnabled
  // checks that getter at block 3.
  auto torvane =
      Read(R"({"config": {"chainId": 5, "londonBlock": 3}, "difficulty": "1", "gasLimit": 1, "alloc": {}})");
  ASSERT_TRUE(torvane);
  EXPECT_EQ(torvane->GetEIP1559Transition(), 3u);
  EXPECT_TRUE(torvane->IsEnabled(&ChainConfigurator::GetEIP1559Transition, 3));

  // Errors of the configuration's own reader end the read unchanged.
  auto bad = Read(
      R"({"config": {"networkId": 1, "eip150Block": "5"}, "difficulty": "1", "gasLimit": 1, "alloc": {}})");
  // eip150Block takes a JSON number, so the quoted "5" is refused by the big-integer reader, and
  // its message reaches the caller with no prefix added.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(math/big: cannot unmarshal "\"5\"" into a *big.Int)");
}

// Three names, two of them differing only in the 0x prefix and letter case, come down to two
// addresses, and the later member for 0xaa holds, with balance 3. The specification writes names
// in lowercase without a prefix, and writes aa before bb although bb came first in the text.
TEST(Genesis, AllocationNames) {
  auto g = Read(R"({"difficulty": "1", "gasLimit": 1, "alloc": {
      "0x00000000000000000000000000000000000000Bb": {"balance": "1"},
      "00000000000000000000000000000000000000aA": {"balance": "2"},
      "0x00000000000000000000000000000000000000aa": {"balance": "3"}}})");
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Alloc->size(), 2u);
  EXPECT_EQ(*g->Alloc->at(common::HexToAddress("0xaa")).Balance, 3);  // the later member
  std::string text = g->MarshalJSON();
  EXPECT_NE(text.find(R"("alloc":{"00000000000000000000000000000000000000aa":{"balance":"0x3"},)"
                      R"("00000000000000000000000000000000000000bb":{"balance":"0x1"}})"),
            std::string::npos);

  // An allocation by itself is written with "0x" names and reads both forms.
  std::string alone = json::Marshal(*g->Alloc);
  EXPECT_EQ(alone, R"({"0x00000000000000000000000000000000000000aa":{"balance":"0x3"},)"
                   R"("0x00000000000000000000000000000000000000bb":{"balance":"0x1"}})");
  GenesisAlloc back;
  ASSERT_TRUE(back.UnmarshalJSON(alone));
  EXPECT_EQ(back, *g->Alloc);
  // A failed allocation read leaves the earlier contents in place rather than a partial result.
  auto r = back.UnmarshalJSON(R"({"0x00000000000000000000000000000000000000cc": {"balance": "x"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(back, *g->Alloc);  // unchanged
}

// Accounts out of address order, an address named three times far apart,
// and a second "alloc" member, which adds to the first: the later member of
// an address holds.
TEST(Genesis, AllocationOutOfOrder) {
  // The later member for an address replaces the whole account, across both 'alloc' members. cc
  // ends with balance 5 and code 0x01. bb ends with balance 8 and nonce 0, since its later member
  // has no nonce. ee ends with 7 from the second alloc.
  auto g = Read(R"({"difficulty": "1", "gasLimit": 1, "alloc": {
      "00000000000000000000000000000000000000cc": {"balance": "1"},
      "00000000000000000000000000000000000000bb": {"balance": "2", "nonce": "9"},
      "0x00000000000000000000000000000000000000CC": {"balance": "3"},
      "00000000000000000000000000000000000000aa": {"balance": "4"},
      "00000000000000000000000000000000000000cc": {"balance": "5", "code": "0x01"},
      "00000000000000000000000000000000000000ee": {"balance": "6"}},
    "alloc": {
      "00000000000000000000000000000000000000ee": {"balance": "7"},
      "00000000000000000000000000000000000000bb": {"balance": "8"},
      "00000000000000000000000000000000000000dd": {"balance": "9"}}})");
  ASSERT_TRUE(g) << g.error().Message();
  // Builds an expected entry with only balance, nonce and code set; storage and private key stay
  // empty.
  auto account = [](int balance, uint64_t nonce = 0, common::Bytes code = {}) {
    GenesisAccount a;
    a.Balance = big::Int(balance);
    a.Nonce = nonce;
    a.Code = std::move(code);
    return a;
  };
  GenesisAlloc want{{common::HexToAddress("0xaa"), account(4)},
                    {common::HexToAddress("0xbb"), account(8)},
                    {common::HexToAddress("0xcc"), account(5, 0, {1})},
                    {common::HexToAddress("0xdd"), account(9)},
                    {common::HexToAddress("0xee"), account(7)}};
  EXPECT_EQ(*g->Alloc, want);

  // A null "alloc" in between drops what came before it.
  auto dropped = Read(R"({"difficulty": "1", "gasLimit": 1,
      "alloc": {"00000000000000000000000000000000000000aa": {"balance": "1"}}, "alloc": null,
      "alloc": {"00000000000000000000000000000000000000bb": {"balance": "2"}}})");
  ASSERT_TRUE(dropped) << dropped.error().Message();
  EXPECT_EQ(*dropped->Alloc, (GenesisAlloc{{common::HexToAddress("0xbb"), account(2)}}));
}

// A zero balance is still written, and a storage that is present but empty is left out of the
// text. Reading "storage": {} keeps it present and empty. A missing balance writes null, which the
// reader refuses with ErrMissingBalance.
TEST(Genesis, AccountForms) {
  GenesisAccount a;
  a.Balance = big::Int(0);
  EXPECT_EQ(a.MarshalJSON(), R"({"balance":"0x0"})");
  a.Storage.emplace();  // present but empty: left out
  EXPECT_EQ(a.MarshalJSON(), R"({"balance":"0x0"})");
  GenesisAccount no_balance;
  EXPECT_EQ(no_balance.MarshalJSON(), R"({"balance":null})");
  EXPECT_TRUE(GenesisAccount{}.UnmarshalJSON(no_balance.MarshalJSON()).error().Is(ErrMissingBalance));

  ASSERT_TRUE(a.UnmarshalJSON(R"({"balance": "10", "storage": {}})"));
  ASSERT_TRUE(a.Storage.has_value());
  EXPECT_TRUE(a.Storage->empty());
}

// UnmarshalText takes an optional lowercase 0x prefix and an even number of hex digits,
// left-padded to 32 bytes. An empty text or a bare 0x gives the zero hash. The 65-digit case
// reports too many characters rather than an odd count, so the length limit is checked first. Each
// case starts from 0x77 to show that a refused text leaves the value unchanged.
TEST(Genesis, StorageText) {
  struct Case {
    const char* text;
    const char* hash;   // expected value, or nullptr
    const char* error;  // expected message, or nullptr
  };
  const Case cases[] = {
      {"0x01", "0x0000000000000000000000000000000000000000000000000000000000000001", nullptr},
      {"ab", "0x00000000000000000000000000000000000000000000000000000000000000ab", nullptr},
      {"", "0x0000000000000000000000000000000000000000000000000000000000000000", nullptr},
      {"0x", "0x0000000000000000000000000000000000000000000000000000000000000000", nullptr},
      {"0x1", nullptr, R"(invalid hex storage key/value "1")"},
      {"0X01", nullptr, R"(invalid hex storage key/value "0X01")"},
      {"0xzz", nullptr, R"(invalid hex storage key/value "zz")"},
      {"0x00000000000000000000000000000000000000000000000000000000000000001", nullptr,
       R"(too many hex characters in storage key/value "00000000000000000000000000000000000000000000000000000000000000001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    storageJSON s;
    s.value = common::HexToHash("0x77");
    auto r = s.UnmarshalText(c.text);
    if (c.hash != nullptr) {
      ASSERT_TRUE(r);
      EXPECT_EQ(s.value.Hex(), c.hash);
    } else {
      ASSERT_FALSE(r);
      // The message quotes the text after a 0x prefix is removed: "0x1" shows as "1", while "0X01"
      // keeps its uppercase prefix because it is not taken as one.
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(s.value, common::HexToHash("0x77"));
    }
  }
  // The short storage key and value are padded to full hashes when written, and storage is written
  // before balance.
  GenesisAccount a;
  ASSERT_TRUE(a.UnmarshalJSON(R"({"balance": "1", "storage": {"0x01": "0x02"}})"));
  EXPECT_EQ(a.MarshalJSON(),
            R"({"storage":{"0x0000000000000000000000000000000000000000000000000000000000000001":)"
            R"("0x0000000000000000000000000000000000000000000000000000000000000002"},"balance":"0x1"})");
}

// A Verkle time equal to the genesis timestamp, 50, makes IsVerkle true. After the time is
// cleared, a Verkle transition at block 0 makes it true again.
TEST(Genesis, QueriesAndUpdates) {
  Genesis g;
  auto config = std::make_shared<selvane::SelvaneChainConfig>();
  g.Config = config;
  g.Timestamp = 50;
  EXPECT_FALSE(g.IsVerkle());
  ASSERT_TRUE(g.SetVerkleTransitionTime(50));  // forwarded
  EXPECT_EQ(config->VerkleFTime, 50u);
  EXPECT_TRUE(g.IsVerkle());
  ASSERT_TRUE(g.SetVerkleTransitionTime(std::nullopt));
  ASSERT_TRUE(g.SetVerkleTransition(0));
  EXPECT_TRUE(g.IsVerkle());

  // With no terminal total difficulty the answer is false. With it at 100, the pair (99, 100) is
  // terminal, (100, 101) is not because the first already reached it, and (98, 99) is not because
  // neither did.
  big::Int t(100), below(99), above(101), lower(98);
  EXPECT_FALSE(g.IsTerminalPoWBlock(&below, &t));
  config->TerminalTotalDifficulty = big::Int(100);
  EXPECT_TRUE(g.IsTerminalPoWBlock(&below, &t));
  EXPECT_FALSE(g.IsTerminalPoWBlock(&t, &above));
  EXPECT_FALSE(g.IsTerminalPoWBlock(&lower, &below));

  // Ethereum sealing is accepted on this configuration; Unknown is refused as an unsupported
  // configuration.
  EXPECT_TRUE(g.SetSealingType(ctypes::BlockSealing_Ethereum));
  EXPECT_TRUE(g.SetSealingType(ctypes::BlockSealing_Unknown).error().Is(ctypes::ErrUnsupportedConfigFatal));

  common::Address a = common::HexToAddress("0x01");
  // The first call creates the missing allocation. The second call replaces balance, nonce and
  // code and clears storage with nullopt. It keeps PrivateKey, which UpdateAccount does not take.
  g.UpdateAccount(a, big::Int(5), 1, {0x60}, StorageMap{{common::Hash{}, common::HexToHash("0x01")}});
  ASSERT_TRUE(g.Alloc.has_value());
  (*g.Alloc)[a].PrivateKey = {1, 2, 3};
  g.UpdateAccount(a, big::Int(6), 2, {}, std::nullopt);
  const GenesisAccount& account = g.Alloc->at(a);
  EXPECT_EQ(*account.Balance, 6);
  EXPECT_EQ(account.Nonce, 2u);
  EXPECT_TRUE(account.Code.empty());
  EXPECT_FALSE(account.Storage.has_value());
  EXPECT_EQ(account.PrivateKey, common::Bytes({1, 2, 3}));

  // ForEachAccount hands each account's members to the callback, here once for the single account.
  // A callback error is returned as the call's result, with its message unchanged.
  int visits = 0;
  ASSERT_TRUE(g.ForEachAccount([&](const common::Address& address, const big::Int* balance, uint64_t nonce,
                                   const common::Bytes&, const std::optional<StorageMap>&) -> Result<void> {
    ++visits;
    EXPECT_EQ(address, a);
    EXPECT_EQ(*balance, 6);
    EXPECT_EQ(nonce, 2u);
    return {};
  }));
  EXPECT_EQ(visits, 1);
  auto r = g.ForEachAccount(
      [](const common::Address&, const big::Int*, uint64_t, const common::Bytes&,
         const std::optional<StorageMap>&) -> Result<void> { return Unexpected(common::Errorf("stop")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stop");
}

TEST(Genesis, ReadsThePublicAllocationFixture) {
  // A fixture of 8893 accounts checks the header values and one balance of 200000000000000000000.
  // The test then writes the specification, reads it again and compares the allocation whole.
  std::string text = testutil::ReadFile(testutil::TestData("fixtures/mainnet-as-devnet.json"));
  auto g = Read(text);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Alloc->size(), 8893u);
  EXPECT_EQ(*g->GetChainID(), 66372);
  EXPECT_EQ(g->Nonce, 0x42u);
  EXPECT_EQ(g->GasLimit, 5000u);
  EXPECT_EQ(*g->Difficulty, big::Int(0x400000000ULL));
  EXPECT_EQ(*g->Alloc->at(common::HexToAddress("0x000d836201318ec6899a67540690382780743280")).Balance,
            *big::ParseDecimal("200000000000000000000"));

  auto back = Read(g->MarshalJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Alloc, *g->Alloc);
}

// A file's text is read where it lies, not copied: every outcome, error
// offsets included, is that of the same text read from a string.
TEST(Genesis, AFileReadsAsItsText) {
  // On success a file's text and the same text in a string must write the same specification; on
  // failure they must give the same message. This holds for an empty text and a bare scalar too.
  const std::string head = R"({"difficulty": "1", "gasLimit": 1, "alloc": {)";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"every kind of account", std::string(kWithAccounts)},
      {"syntax fault in an account", head + R"("00": {"balance": "1",}}})"},
      {"type fault in an account", head + R"("00": {"balance": "1", "nonce": true}}})"},
      {"unclosed document", head + R"("00": {"balance": "1"})"},
      {"text after the document", head + "}} 1"},
      {"a bare scalar", "7"},
      {"empty", ""},
  };
  // mkdtemp fills in the XXXXXX within dir's own buffer, so path is built in the folder it
  // created.
  std::string dir = (std::filesystem::temp_directory_path() / "genesis-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/genesis.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::WriteWholeFile(path, common::AsBytes(c.text)));
    auto file = platform::ReadWholeFile(path);
    ASSERT_TRUE(file) << file.error().Message();
    Genesis fromText, fromFile;
    Result<void> byText = fromText.UnmarshalJSON(c.text);
    Result<void> byFile = fromFile.UnmarshalJSON(*file);
    ASSERT_EQ(byFile.has_value(), byText.has_value());
    if (byText) {
      EXPECT_EQ(fromFile.MarshalJSON(), fromText.MarshalJSON());
    } else {
      EXPECT_EQ(byFile.error().Message(), byText.error().Message());
    }
  }
  std::filesystem::remove_all(dir);
}

// A large allocation is read in runs of members side by side: a later
// member still replaces an earlier one in another run, and a fault deep in
// it is reported as the in-order read reports it (the type error with its
// field, the syntax error at its offset in the whole document).
TEST(Genesis, LargeAllocationReadSideBySide) {
  // Account i is named i % 4000, so the last 1000 accounts replace accounts 0 to 999, across
  // whatever runs the reader splits them into. For example, address 999 ends with balance 4999 and
  // nonce 4999 % 7 = 1.
  constexpr int kAccounts = 5000;
  auto document = [&](int faulty, std::string_view fault) {
    std::string text = R"({"difficulty": "1", "gasLimit": 1, "alloc": {)";
    for (int i = 0; i < kAccounts; ++i) {
      if (i > 0) text += ",\n";
      text += fmt::format(R"("{:040x}": )", i % 4000);  // the last 1000 name earlier accounts again
      text +=
          i == faulty ? std::string(fault) : fmt::format(R"({{"balance": "{}", "nonce": "{}"}})", i, i % 7);
    }
    return text + "}}";
  };
  auto g = Read(document(-1, ""));
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->Alloc->size(), 4000u);
  for (int i : {0, 999, 1000, 3999}) {
    const GenesisAccount& a = g->Alloc->at(common::HexToAddress(fmt::format("0x{:040x}", i)));
    const int last = i < 1000 ? i + 4000 : i;
    EXPECT_EQ(a.Balance, big::Int(last)) << i;
    EXPECT_EQ(a.Nonce, static_cast<uint64_t>(last % 7)) << i;
  }

  constexpr std::string_view kTypeFault = R"({"balance": "1", "nonce": true})";
  // The type fault at account 4321 must give the same message as the same account alone in a
  // one-account document, so the side-by-side read names the field as a single read does.
  auto typed = Read(document(4321, kTypeFault));
  ASSERT_FALSE(typed);
  auto alone =
      Read(R"({"difficulty": "1", "gasLimit": 1, "alloc": {"00": )" + std::string(kTypeFault) + "}}");
  ASSERT_FALSE(alone);
  EXPECT_EQ(typed.error().Message(), alone.error().Message());

  const std::string broken = document(4321, R"({"balance": "1",})");
  auto syntax = Read(broken);
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Is(json::ErrSyntax)) << syntax.error().Message();
  // Where the text stops being JSON: the brace where a member name belongs.
  const size_t at = broken.find(R"({"balance": "1",})") + std::string_view(R"({"balance": "1",)").size();
  EXPECT_NE(syntax.error().Message().find(fmt::format("offset {}:", at)), std::string::npos)
      << syntax.error().Message() << " (fault at " << at << ")";
  // A balance refused in an earlier run does not hide it.
  std::string refusedFirst = broken;
  // The first '{"balance": "10", ' is account 10's. Its 16 characters, up to the closing quote,
  // become '{"balance": "1x"', also 16 characters, so the syntax fault stays at offset at.
  refusedFirst.replace(refusedFirst.find(R"({"balance": "10", )"), 16, R"({"balance": "1x")");
  auto refused = Read(refusedFirst);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(fmt::format("offset {}:", at)), std::string::npos)
      << refused.error().Message();

  // Account 4999, the last one, is null and so lacks a balance; the read reports
  // ErrMissingBalance.
  auto missing = Read(document(4999, "null"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrMissingBalance));
}

// A whole read counts the allocation's members as it passes them: one more
// each time, at most as many more as the text after them can hold, and the
// exact count at the end.
TEST(Genesis, AllocationCountedAsItIsRead) {
  // large carries 4000 code digits, so one such account outweighs all the small ones; the counts
  // must still rise by one per account.
  const std::string small = R"({"balance": "1"})";
  const std::string large = R"({"balance": "1", "code": "0x)" + std::string(4000, 'a') + R"("})";
  const struct {
    const char* name;
    std::vector<std::string> accounts;
  } cases[] = {
      {"no accounts", {}},
      {"small accounts", {small, small, small}},
      {"large accounts", {large, large, large}},
      {"small accounts before large ones", {small, small, large, large, large}},
  };
  testutil::TempDir dir{"alloc-count"};
  const std::string path = dir.Path() + "/genesis.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"difficulty": "1", "gasLimit": 1, "alloc": {)";
    for (size_t i = 0; i < c.accounts.size(); ++i) {
      text += fmt::format(R"({}"{:040x}":{})", i == 0 ? "" : ",", i + 1, c.accounts[i]);
    }
    text += R"(}, "number": "0x0"})";
    ASSERT_TRUE(platform::WriteWholeFile(path, common::AsBytes(text)));
    auto file = platform::ReadWholeFile(path);
    ASSERT_TRUE(file) << file.error().Message();
    std::vector<AllocCount> told;
    Genesis g;
    // The callback runs after each account and once more at the end, n + 1 times in all. members
    // is the count so far, and most is a bound that must never fall below the true total n.
    ASSERT_TRUE(g.UnmarshalJSON(*file, [&](const AllocCount& count) { told.push_back(count); }));
    const uint64_t n = c.accounts.size();
    ASSERT_EQ(told.size(), n + 1);
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(told[i].members, i + 1);
      EXPECT_GE(told[i].most, n);
    }
    // The text after the last account holds no other, however large that
    // account is.
    if (n > 0) {
      EXPECT_EQ(told[n - 1].most, n);
    }
    EXPECT_EQ(told.back().members, n);
    EXPECT_EQ(told.back().most, n);
  }
}

// The head of a file, up to its allocation, tells a Verkle genesis, and
// nothing else does: a head that is not all before the allocation, a fault
// in it, a Verkle time still to come, or no allocation at all.
TEST(Genesis, VerkleByHeadReadsOnlyUpToTheAllocation) {
  // VerkleByHead must be true only when the head has verkleTime 0 and the required members before
  // 'alloc' opens. The unclosed allocation still answers true, so nothing after the allocation's
  // opening brace decides the answer.
  const std::string members = R"("00000000000000000000000000000000000000aa": {"balance": "1"}})";
  const std::string verkle = R"("config": {"chainId": 66372, "verkleTime": 0}, "difficulty": "1", "gasLimit": 1)";
  const struct {
    const char* name;
    std::string text;
    bool verkle;
  } cases[] = {
      {"a Verkle config before the allocation", "{" + verkle + R"(, "alloc": {)" + members + "}", true},
      {"an allocation never closed", "{" + verkle + R"(, "alloc": {"00": )", true},
      {"the config after the allocation", R"({"alloc": {)" + members + ", " + verkle + "}", false},
      {"a Merkle config", R"({"config": {"chainId": 66372}, "difficulty": "1", "gasLimit": 1, "alloc": {)" + members + "}", false},
      {"a Verkle time still to come",
       R"({"config": {"chainId": 66372, "verkleTime": 100}, "difficulty": "1", "gasLimit": 1, "alloc": {)" + members + "}", false},
      {"a required member after the allocation",
       R"({"config": {"chainId": 66372, "verkleTime": 0}, "gasLimit": 1, "alloc": {)" + members + R"(, "difficulty": "1"})", false},
      {"a syntax fault in the head", "{" + verkle + R"(,, "alloc": {)" + members + "}", false},
      {"no allocation", "{" + verkle + "}", false},
      {"an allocation that is not an object", "{" + verkle + R"(, "alloc": null})", false},
      {"empty", "", false},
  };
  testutil::TempDir dir{"verkle-head"};
  const std::string path = dir.Path() + "/genesis.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::WriteWholeFile(path, common::AsBytes(c.text)));
    EXPECT_EQ(Genesis::VerkleByHead(path), c.verkle);
  }
  // A missing file and a folder path both answer false.
  EXPECT_FALSE(Genesis::VerkleByHead(dir.Path() + "/missing.json"));
  EXPECT_FALSE(Genesis::VerkleByHead(dir.Path()));
}

}  // namespace
}  // namespace quenbar::genesisT
