// The public RLP test vectors: every valid case encodes to its "out" bytes
// and decodes back; every invalid input is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "big/big.h"
#include "common/bytes.h"
#include "json/value.h"
#include "rlp/rlp.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

// What one test case holds after reading.
struct Case {
  std::string name;
  common::Bytes encoded;  // what the test input encodes to here
  Value tree;             // what a decoder yields for it
  bool is_text = false;   // the input is a plain string
  std::string out;        // the expected encoding, hex
};

// Encodes a test input: strings as byte strings, numbers and "#<decimal>"
// texts as integers, arrays as lists; also builds the tree a decoder yields.
Result<void> EncodeInput(json::Value& in, EncoderBuffer& w, Value& tree, bool* is_text = nullptr) {
  switch (in.kind()) {
    case json::Kind::kString: {
      ASSIGN_OR_RETURN(std::string_view s, in.String());
      if (!s.empty() && s[0] == '#') {
        auto v = big::ParseDigits(s.substr(1), 10);
        if (!v) return Unexpected(common::Errorf("bad big integer {}", s));
        w.WriteBigInt(*v);
        tree = Value(big::ToBytes(*v));
      } else {
        w.WriteString(s);
        tree = Value(common::Bytes(s.begin(), s.end()));
        if (is_text != nullptr) *is_text = true;
      }
      return {};
    }
    case json::Kind::kNumber: {
      ASSIGN_OR_RETURN(std::string_view token, in.Raw());
      auto v = json::ParseUintToken(token);
      if (!v) return Unexpected(common::Errorf("bad number {}", token));
      w.WriteUint64(*v);
      tree = Value(big::ToBytes(big::Int(*v)));
      return {};
    }
    case json::Kind::kArray: {
      size_t l = w.List();
      std::vector<Value> items;
      RETURN_IF_ERROR(in.ForEachElement([&](json::Value& e) -> Result<void> {
        items.emplace_back();
        return EncodeInput(e, w, items.back());
      }));
      w.ListEnd(l);
      tree = Value(std::move(items));
      return {};
    }
    default:
      return Unexpected(common::Errorf("unexpected input kind"));
  }
}

// Reads every case of a vector file.
std::vector<Case> ReadCases(const std::string& file) {
  std::string text = testutil::ReadFile(testutil::TestData("ethereum-tests/RLPTests/" + file));
  std::vector<Case> cases;
  auto r = json::Parse(text, [&](json::Value& root) {
    return root.ForEachMember([&](std::string_view name, json::Value& c) {
      Case& tc = cases.emplace_back();
      tc.name = name;
      return c.ForEachMember([&](std::string_view key, json::Value& v) -> Result<void> {
        if (key == "out") {
          ASSIGN_OR_RETURN(std::string_view out, v.String());
          tc.out = std::string(out);
          for (char& ch : tc.out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (common::Has0xPrefix(tc.out)) tc.out.erase(0, 2);
          return {};
        }
        if (key != "in") return v.Skip();
        if (v.kind() == json::Kind::kString && file != "rlptest.json") return v.Skip();
        EncoderBuffer w;
        RETURN_IF_ERROR(EncodeInput(v, w, tc.tree, &tc.is_text));
        tc.encoded = w.ToBytes();
        return {};
      });
    });
  });
  EXPECT_TRUE(r) << file << ": " << r.error().Message();
  return cases;
}

TEST(Vectors, ValidEncodeAndDecodeBack) {
  std::vector<Case> cases = ReadCases("rlptest.json");
  EXPECT_GT(cases.size(), 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::Bytes2Hex(c.encoded), c.out);

    // Decoding gives the tree back, and the tree encodes to the same bytes.
    common::Bytes encoded = testutil::Hex(c.out);
    Value got;
    auto r = DecodeBytes(encoded, got);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(got == c.tree);
    EXPECT_EQ(EncodeToBytes(got).value(), encoded);

    // Scalars also decode into their own types and encode back.
    if (c.tree.AsList() != nullptr) continue;
    if (c.is_text) {
      std::string s;
      ASSERT_TRUE(DecodeBytes(encoded, s));
      EXPECT_EQ(common::AsBytes(s).size(), c.tree.AsBytes()->size());
      EXPECT_TRUE(std::equal(s.begin(), s.end(), c.tree.AsBytes()->begin()));
      EXPECT_EQ(EncodeToBytes(s).value(), encoded);
    } else {
      big::Int v;
      ASSERT_TRUE(DecodeBytes(encoded, v));
      EXPECT_EQ(big::ToBytes(v), *c.tree.AsBytes());
      EXPECT_EQ(EncodeToBytes(v).value(), encoded);
      if (big::IsUint64(v)) {
        uint64_t u;
        ASSERT_TRUE(DecodeBytes(encoded, u));
        EXPECT_EQ(EncodeToBytes(u).value(), encoded);
      }
    }
  }
}

TEST(Vectors, InvalidRefused) {
  std::vector<Case> cases = ReadCases("invalidRLPTest.json");
  EXPECT_GT(cases.size(), 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v;
    EXPECT_FALSE(DecodeBytes(testutil::Hex(c.out), v));
  }
}

TEST(Vectors, RandomValid) {
  for (const Case& c : ReadCases("RandomRLPTests/example.json")) {
    SCOPED_TRACE(c.name);
    common::Bytes in = testutil::Hex(c.out);
    Value v;
    ASSERT_TRUE(DecodeBytes(in, v));
    EXPECT_EQ(EncodeToBytes(v).value(), in);
  }
}

}  // namespace
}  // namespace quenbar::rlp
