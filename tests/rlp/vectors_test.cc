// The public RLP test vectors: every valid case encodes to its "out" bytes
// and decodes back; every invalid input is refused.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>

#include "big/big.h"
#include "common/bytes.h"
#include "rlp/rlp.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Encodes a test input: strings as byte strings, numbers and "#<decimal>"
// texts as integers, arrays as lists. Also builds the tree a decoder yields.
void EncodeInput(element in, EncoderBuffer& w, Value& tree) {
  switch (in.type()) {
    case element_type::STRING: {
      std::string_view s = in.get_string().value();
      if (!s.empty() && s[0] == '#') {
        auto v = big::ParseDigits(s.substr(1), 10);
        ASSERT_TRUE(v.has_value()) << s;
        w.WriteBigInt(*v);
        tree = Value(big::ToBytes(*v));
      } else {
        w.WriteString(s);
        tree = Value(common::Bytes(s.begin(), s.end()));
      }
      return;
    }
    case element_type::INT64:
    case element_type::UINT64: {
      uint64_t v = in.type() == element_type::INT64 ? static_cast<uint64_t>(in.get_int64().value())
                                                    : in.get_uint64().value();
      w.WriteUint64(v);
      tree = Value(big::ToBytes(big::Int(v)));
      return;
    }
    case element_type::ARRAY: {
      size_t l = w.List();
      std::vector<Value> items;
      for (element e : in.get_array()) {
        items.emplace_back();
        EncodeInput(e, w, items.back());
      }
      w.ListEnd(l);
      tree = Value(std::move(items));
      return;
    }
    default:
      FAIL() << "unexpected input type";
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (common::Has0xPrefix(s)) s.erase(0, 2);
  return s;
}

TEST(Vectors, ValidEncodeAndDecodeBack) {
  simdjson::dom::parser parser;
  auto doc = parser.load(testutil::TestData("ethereum-tests/RLPTests/rlptest.json"));
  ASSERT_FALSE(doc.error());
  size_t cases = 0;
  for (auto [name, c] : doc.get_object()) {
    SCOPED_TRACE(std::string(name));
    ++cases;
    std::string out = Lower(std::string(c["out"].get_string().value()));
    EncoderBuffer w;
    Value want;
    EncodeInput(c["in"].value(), w, want);
    EXPECT_EQ(common::Bytes2Hex(w.ToBytes()), out);

    // Decoding gives the tree back, and the tree encodes to the same bytes.
    common::Bytes encoded = testutil::Hex(out);
    Value got;
    auto r = DecodeBytes(encoded, got);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(got == want);
    EXPECT_EQ(EncodeToBytes(got).value(), encoded);

    // Scalars also decode into their own types.
    element in = c["in"].value();
    if (in.is_string() && !in.get_string().value().starts_with("#")) {
      std::string s;
      ASSERT_TRUE(DecodeBytes(encoded, s));
      EXPECT_EQ(s, in.get_string().value());
      EXPECT_EQ(EncodeToBytes(s).value(), encoded);
    } else if (in.is_string()) {
      big::Int v;
      ASSERT_TRUE(DecodeBytes(encoded, v));
      EXPECT_EQ(big::ToDecimal(v), in.get_string().value().substr(1));
      EXPECT_EQ(EncodeToBytes(v).value(), encoded);
    } else if (in.is_int64()) {
      uint64_t v;
      ASSERT_TRUE(DecodeBytes(encoded, v));
      EXPECT_EQ(v, static_cast<uint64_t>(in.get_int64().value()));
      EXPECT_EQ(EncodeToBytes(v).value(), encoded);
    }
  }
  EXPECT_GT(cases, 20u);
}

TEST(Vectors, InvalidRefused) {
  simdjson::dom::parser parser;
  auto doc = parser.load(testutil::TestData("ethereum-tests/RLPTests/invalidRLPTest.json"));
  ASSERT_FALSE(doc.error());
  size_t cases = 0;
  for (auto [name, c] : doc.get_object()) {
    SCOPED_TRACE(std::string(name));
    ++cases;
    common::Bytes in = testutil::Hex(Lower(std::string(c["out"].get_string().value())));
    Value v;
    auto r = DecodeBytes(in, v);
    EXPECT_FALSE(r);
  }
  EXPECT_GT(cases, 20u);
}

TEST(Vectors, RandomValid) {
  simdjson::dom::parser parser;
  auto doc = parser.load(testutil::TestData("ethereum-tests/RLPTests/RandomRLPTests/example.json"));
  ASSERT_FALSE(doc.error());
  for (auto [name, c] : doc.get_object()) {
    SCOPED_TRACE(std::string(name));
    common::Bytes in = testutil::Hex(Lower(std::string(c["out"].get_string().value())));
    Value v;
    ASSERT_TRUE(DecodeBytes(in, v));
    EXPECT_EQ(EncodeToBytes(v).value(), in);
  }
}

}  // namespace
}  // namespace quenbar::rlp
