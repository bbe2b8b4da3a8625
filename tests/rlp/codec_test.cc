/*
 * Tests the rlp encoder and decoder. Enc renders an encoding as hex, so expected outputs are
 * written as hex strings, while MustDecode and ExpectDecodeErrors drive DecodeBytes through its
 * success and failure cases. The encoding tests cover scalars, fixed arrays, absent values, lists
 * with short and long headers, Value trees, types with their own EncodeRLP and DecodeRLP, and
 * writing to sinks. The decoding tests cover round trips, error messages naming the target type
 * and element path, reuse of target sequences, the nesting cap and reading from a Reader. The
 * public vector files are parsed from JSON, rebuilt through EncoderBuffer and checked against
 * their expected bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/types.h"
#include "json/value.h"
#include "rlp/rlp.h"
#include "rlp_testing.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

using testing::Enc;
using testing::ExpectDecodeErrors;
using testutil::Hex;

// Concatenates n copies of a hex fragment to build expected encodings with long runs of one byte.
// An n of 0 gives an empty string.
std::string Rep(std::string_view hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

TEST(Encode, ScalarsAndStrings) {
  EXPECT_EQ(Enc(std::string()), "80");
  EXPECT_EQ(Enc(std::string("dog")), "83646f67");
  // 55 bytes is the longest string with a one-byte header, 0x80 + 55 = 0xb7. At 56 the header
  // becomes b8 followed by the length byte 0x38.
  EXPECT_EQ(Enc(std::string(55, 'a')), "b7" + Rep("61", 55));
  EXPECT_EQ(Enc(std::string(56, 'a')), "b838" + Rep("61", 56));
  EXPECT_EQ(Enc(common::Bytes{}), "80");
  // A single byte below 0x80 is its own encoding, while 0x80 itself needs the 81 prefix.
  EXPECT_EQ(Enc(common::Bytes{0x7f}), "7f");
  EXPECT_EQ(Enc(common::Bytes{0x80}), "8180");
  // Zero encodes as the empty string 80, not as a 00 byte. Integers use their fewest big-endian
  // bytes, so 256 becomes 82 0100.
  EXPECT_EQ(Enc(uint64_t{0}), "80");
  EXPECT_EQ(Enc(uint8_t{127}), "7f");
  EXPECT_EQ(Enc(uint16_t{128}), "8180");
  EXPECT_EQ(Enc(uint32_t{256}), "820100");
  EXPECT_EQ(Enc(UINT64_MAX), "88ffffffffffffffff");
  // true is the byte 01 and false is the empty string, the same as the integers 1 and 0.
  EXPECT_EQ(Enc(true), "01");
  EXPECT_EQ(Enc(false), "80");
  // 1<<64 needs nine bytes, so the header is 0x80 + 9 = 0x89. big::Int and uint256::Int agree on
  // this.
  EXPECT_EQ(Enc(big::Int(1) << 64), "89010000000000000000");
  EXPECT_EQ(Enc(uint256::Int(1) << 64), "89010000000000000000");
  EXPECT_EQ(Enc(big::Int(0)), "80");
  // A RawValue is written out as it stands, with no header added around it.
  EXPECT_EQ(Enc(RawValue(Hex("c3010203"))), "c3010203");
}

TEST(Encode, FixedByteArraysAreStrings) {
  EXPECT_EQ(Enc(std::array<uint8_t, 0>{}), "80");
  // A one-byte array follows the single-byte rule: 05 stands alone, while ff gets the 81 prefix.
  EXPECT_EQ(Enc(std::array<uint8_t, 1>{0x05}), "05");
  EXPECT_EQ(Enc(std::array<uint8_t, 1>{0xff}), "81ff");
  // Zero bytes in fixed arrays are kept, unlike the leading zeros that integers drop.
  EXPECT_EQ(Enc(std::array<uint8_t, 2>{0, 0}), "820000");
  // The 32-byte hash gets the header 0x80 + 32 = 0xa0.
  EXPECT_EQ(Enc(common::Hash{}), "a0" + Rep("00", 32));
  EXPECT_EQ(Enc(common::HexToAddress("0x00000000000000000000000000000000000000ff")),
            "94" + Rep("00", 19) + "ff");
  EXPECT_EQ(Enc(common::FixedBytes<8>{}), "880000000000000000");
}

TEST(Encode, AbsentValues) {
  // The empty string for integers, texts and byte strings; the empty list
  // for the rest.
  EXPECT_EQ(Enc(std::optional<uint64_t>{}), "80");
  EXPECT_EQ(Enc(std::optional<std::string>{}), "80");
  EXPECT_EQ(Enc(std::optional<common::Hash>{}), "80");
  EXPECT_EQ(Enc(std::optional<common::Bytes>{}), "80");
  EXPECT_EQ(Enc(std::optional<bool>{}), "80");
  EXPECT_EQ(Enc(std::optional<big::Int>{}), "80");
  EXPECT_EQ(Enc(std::unique_ptr<uint256::Int>{}), "80");
  EXPECT_EQ(Enc(std::optional<std::vector<uint64_t>>{}), "c0");
  EXPECT_EQ(Enc(std::unique_ptr<Value>{}), "c0");
  EXPECT_EQ(Enc(std::shared_ptr<std::vector<std::string>>{}), "c0");
  // Present values are their element's encoding.
  EXPECT_EQ(Enc(std::optional<uint64_t>{1024}), "820400");
  EXPECT_EQ(Enc(std::make_unique<std::string>("dog")), "83646f67");
  EXPECT_EQ(Enc(std::optional<big::Int>{big::Int(5)}), "05");
}

TEST(Encode, Lists) {
  EXPECT_EQ(Enc(std::vector<uint64_t>{}), "c0");
  // Each of the three strings is four bytes, so the list content is 12 bytes and the header is
  // 0xc0 + 12 = 0xcc.
  EXPECT_EQ(Enc(std::vector<std::string>{"dog", "god", "cat"}), "cc83646f6783676f6483636174");
  EXPECT_EQ(Enc(std::array<uint16_t, 2>{1, 1024}), "c401820400");
  EXPECT_EQ(Enc(std::vector<std::vector<uint64_t>>{{}, {1}, {}}), "c4c0c101c0");
  // 55 bytes of content: short header; 56: long header.
  EXPECT_EQ(Enc(std::vector<uint8_t>(3, 1)), "83010101");
  EXPECT_EQ(Enc(std::vector<uint64_t>(55, 1)), "f7" + Rep("01", 55));
  EXPECT_EQ(Enc(std::vector<uint64_t>(56, 1)), "f838" + Rep("01", 56));
  // The inner list takes 2 + 56 = 58 bytes, so the outer header is f8 3a.
  EXPECT_EQ(Enc(std::vector<std::vector<uint64_t>>{std::vector<uint64_t>(56, 1)}),
            "f83af838" + Rep("01", 56));
}

TEST(Encode, ValueTrees) {
  // A Value built with no content encodes as an empty list, like the Value of an empty vector.
  // That gives c0 twice in the 7-byte body.
  Value tree(
      std::vector<Value>{Value(Hex("01")), Value(std::vector<Value>{}), Value(), Value(Hex("646f67"))});
  EXPECT_EQ(Enc(tree), "c701c0c083646f67");
  EXPECT_EQ(Enc(Value()), "c0");
}

TEST(Encode, NegativeBigIntFails) {
  // The negative value is refused whether it stands alone, sits in an optional or sits inside a
  // list.
  for (auto r : {EncodeToBytes(big::Int(-1)), EncodeToBytes(std::optional<big::Int>(big::Int(-5))),
                 EncodeToBytes(std::vector<big::Int>{big::Int(1), big::Int(-1)})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNegativeBigInt));
    EXPECT_EQ(r.error().Message(), "rlp: cannot encode negative big.Int");
  }
}

// A type that writes itself as a two-item list, partly through Encode.
struct Pair {
  uint64_t a = 0;
  std::string b;
  // Mixes a direct write with a nested Encode call. The offset returned by List has to reach
  // ListEnd so that the header can be sized once the body is known.
  Result<void> EncodeRLP(EncoderBuffer& w) const {
    size_t l = w.List();
    w.WriteUint64(a);
    RETURN_IF_ERROR(Encode(w, b));
    w.ListEnd(l);
    return {};
  }
  // Reads the two items in the order they were written, taking b as raw bytes.
  Result<void> DecodeRLP(Stream& s) {
    RETURN_IF_ERROR(s.List());
    ASSIGN_OR_RETURN(a, s.Uint64());
    ASSIGN_OR_RETURN(common::Bytes raw, s.Bytes());
    b.assign(raw.begin(), raw.end());
    return s.ListEnd();
  }
};

// A type whose encoder always fails.
inline constexpr ErrorKind ErrRefused{"test: refused"};
struct Refuses {
  Result<void> EncodeRLP(EncoderBuffer&) const { return Unexpected(ErrRefused); }
};

TEST(Encode, OwnEncoders) {
  // Nested in a list: the caller's list gets the right size.
  std::vector<Pair> v = {{1, "dog"}, {2, std::string(60, 'x')}};
  // In the second pair, 2 is one byte and the 60-byte string needs b8 3c plus its 60 bytes. That
  // makes a body of 63 = 0x3f, which takes the long header f8 3f.
  std::string want_second = "f8" + fmt::format("{:02x}", 1 + 2 + 60) + "02b83c" + Rep("78", 60);
  // The first pair c5 01 83646f67 is 6 bytes. Adding the second pair's 2-byte header and 63-byte
  // body gives 71 = 0x47 for the outer list.
  EXPECT_EQ(Enc(v), "f8" + fmt::format("{:02x}", 6 + 2 + 1 + 2 + 60) +
                        "c501"
                        "83646f67" +
                        want_second);

  std::vector<Pair> back;
  ASSERT_TRUE(DecodeBytes(EncodeToBytes(v).value(), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].b, std::string(60, 'x'));

  // An absent value is written as its nil kind, without calling its encoder.
  EXPECT_EQ(Enc(std::optional<Refuses>{}), "c0");
  // The encoder's own error kind comes back unchanged through the vector encoding.
  auto r = EncodeToBytes(std::vector<Refuses>(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRefused));
}

// A sink that accepts every write, with no result, and gathers it as hex.
struct Collect {
  std::string out;
  void Write(common::BytesView b) { out += common::Bytes2Hex(b); }
};

// A sink that counts its calls and refuses every write.
struct FailingSink {
  int calls = 0;
  Result<void> Write(common::BytesView) {
    ++calls;
    return Unexpected(ErrRefused);
  }
};

TEST(Encode, ToSinks) {
  Collect c;
  ASSERT_TRUE(Encode(c, std::vector<std::vector<uint64_t>>{{1, 2}, {}}));
  EXPECT_EQ(c.out, "c4c20102c0");

  FailingSink f;
  auto r = Encode(f, std::vector<uint64_t>{1, 2});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRefused));
  // One refused write ends the encoding, so the sink is never called a second time.
  EXPECT_EQ(f.calls, 1);

  // Nothing reaches the sink when encoding fails.
  Collect none;
  ASSERT_FALSE(Encode(none, big::Int(-1)));
  EXPECT_EQ(none.out, "");
}

// Decodes hex into a value-initialized T. A failure is recorded as a non-fatal test failure, and
// whatever was filled in is still returned.
template <class T>
T MustDecode(const std::string& hex) {
  T v{};
  auto r = DecodeBytes(Hex(hex), v);
  EXPECT_TRUE(r) << hex << ": " << r.error().Message();
  return v;
}

TEST(Decode, RoundTrips) {
  EXPECT_EQ(MustDecode<uint64_t>("820400"), 1024u);
  EXPECT_EQ(MustDecode<uint8_t>("81ff"), 255u);
  EXPECT_EQ(MustDecode<bool>("01"), true);
  EXPECT_EQ(MustDecode<std::string>("83646f67"), "dog");
  EXPECT_EQ(MustDecode<common::Bytes>("05"), common::Bytes{5});
  EXPECT_EQ(MustDecode<big::Int>("89010000000000000000"), big::Int(1) << 64);
  EXPECT_EQ(MustDecode<uint256::Int>("89010000000000000000"), uint256::Int(1) << 64);
  EXPECT_EQ(MustDecode<common::Hash>("a0" + Rep("11", 32)), common::HexToHash("0x" + Rep("11", 32)));
  EXPECT_EQ((MustDecode<std::array<uint8_t, 1>>("05")[0]), 5);
  EXPECT_EQ(MustDecode<RawValue>("c3010203"), RawValue(Hex("c3010203")));
  EXPECT_EQ(MustDecode<std::vector<std::string>>("cc83646f6783676f6483636174"),
            (std::vector<std::string>{"dog", "god", "cat"}));
  EXPECT_EQ((MustDecode<std::array<uint16_t, 2>>("c401820400")), (std::array<uint16_t, 2>{1, 1024}));
  EXPECT_EQ(*MustDecode<std::optional<uint64_t>>("80"), 0u);  // present and zero, not absent
  EXPECT_EQ(*MustDecode<std::unique_ptr<std::string>>("83646f67"), "dog");
  EXPECT_EQ(MustDecode<std::optional<big::Int>>("05"), big::Int(5));

  // c2 01 c0 is a list holding the byte 01 followed by an empty list.
  auto tree = MustDecode<Value>("c201c0");
  ASSERT_NE(tree.AsList(), nullptr);
  ASSERT_EQ(tree.AsList()->size(), 2u);
  EXPECT_EQ(*(*tree.AsList())[0].AsBytes(), common::Bytes{1});
  ASSERT_NE((*tree.AsList())[1].AsList(), nullptr);
  EXPECT_TRUE((*tree.AsList())[1].AsList()->empty());
}

TEST(Decode, ErrorMessagesNameTheType) {
  // The integer cases separate leading zero bytes (00, 820080) from a small single byte wrapped in
  // a header (8105), which must be written bare.
  ExpectDecodeErrors<uint64_t>({
      {"00", "rlp: non-canonical integer (leading zero bytes) for uint64_t"},
      {"8105", "rlp: non-canonical size information for uint64_t"},
      {"820080", "rlp: non-canonical integer (leading zero bytes) for uint64_t"},
      {"89010000000000000000", "rlp: input string too long for uint64_t"},
      {"c0", "rlp: expected input string or byte for uint64_t"},
      {"", "EOF"},
      {"8201", "rlp: value size exceeds available input length"},
      {"0102", "rlp: input contains more than one value"},
  });
  ExpectDecodeErrors<uint16_t>({{"83010000", "rlp: input string too long for uint16_t"}});
  ExpectDecodeErrors<bool>({{"02", "rlp: invalid boolean value: 2"}});
  ExpectDecodeErrors<std::string>({{"8161", "rlp: non-canonical size information for std::string"}});
  ExpectDecodeErrors<big::Int>({{"00", "rlp: non-canonical integer (leading zero bytes) for big::Int"},
                                {"c0", "rlp: expected input string or byte for big::Int"}});
  // 33 bytes is one more than uint256 can hold.
  ExpectDecodeErrors<uint256::Int>({{"a1" + Rep("01", 33), "rlp: value too large for uint256"}});
  ExpectDecodeErrors<common::Address>({
      {"93" + Rep("01", 19), "rlp: input string too short for common::Address"},
      {"95" + Rep("01", 21), "rlp: input string too long for common::Address"},
      {"c0", "rlp: expected input string or byte for common::Address"},
  });
  // Errors for fixed arrays name the array type together with its length.
  ExpectDecodeErrors<std::array<uint8_t, 1>>(
      {{"8105", "rlp: non-canonical size information for std::array<uint8_t, 1>"}});
  ExpectDecodeErrors<std::array<uint8_t, 0>>(
      {{"05", "rlp: input string too long for std::array<uint8_t, 0>"}});
  ExpectDecodeErrors<std::vector<uint64_t>>({
      {"05", "rlp: expected input list for std::vector<uint64_t>"},
      {"c3010080",
       "rlp: non-canonical integer (leading zero bytes) for uint64_t, decoding into "
       "(std::vector<uint64_t>)[1]"},
  });
  ExpectDecodeErrors<std::array<uint64_t, 2>>({
      {"c101", "rlp: input list has too few elements for std::array<uint64_t, 2>"},
      {"c3010203", "rlp: input list has too many elements for std::array<uint64_t, 2>"},
  });
  ExpectDecodeErrors<std::vector<std::vector<std::string>>>({
      {"c5c0c3c18105",
       "rlp: expected input string or byte for std::string, decoding into "
       "(std::vector<std::vector<std::string>>)[1][0]"},
  });
}

// The wrapped error still matches ErrCanonInt and exposes a DecodeError that holds the bare
// message and the type name separately.
TEST(Decode, DecodeErrorsKeepTheStreamError) {
  uint64_t v;
  auto r = DecodeBytes(Hex("00"), v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanonInt));
  const DecodeError* d = r.error().As<DecodeError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Msg, "non-canonical integer (leading zero bytes)");
  EXPECT_EQ(d->Type, "uint64_t");
}

TEST(Decode, SecondValueAfterTheFirst) {
  uint64_t v = 0;
  auto r = DecodeBytes(Hex("0102"), v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrMoreThanOneValue));
  EXPECT_EQ(v, 1u);  // the first value was decoded
}

// Decoding into a non-empty vector replaces its contents: the five 9s become {1, 2}, and c0
// empties the vector.
TEST(Decode, SequencesReuseAndTruncate) {
  std::vector<uint64_t> v = {9, 9, 9, 9, 9};
  ASSERT_TRUE(DecodeBytes(Hex("c20102"), v));
  EXPECT_EQ(v, (std::vector<uint64_t>{1, 2}));
  ASSERT_TRUE(DecodeBytes(Hex("c0"), v));
  EXPECT_TRUE(v.empty());
}

TEST(Decode, AbsentPointerStaysAbsentOnFailure) {
  std::unique_ptr<std::string> p;
  // A failed decode leaves an empty unique_ptr<std::string> null.
  ASSERT_FALSE(DecodeBytes(Hex("c0"), p));
  EXPECT_EQ(p, nullptr);
  // An integer pointer gets its zero value before the read, and keeps it.
  std::optional<big::Int> b;
  ASSERT_FALSE(DecodeBytes(Hex("c0"), b));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, 0);
}

TEST(Decode, NilTargetPointer) {
  // A null target pointer is refused with its own message.
  auto r = DecodeBytes(Hex("01"), static_cast<uint64_t*>(nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rlp: pointer given to Decode must not be nil");
}

TEST(Decode, ValueNestingIsCapped) {
  // Opens the given number of lists one inside another, then closes them innermost first so that
  // each header covers the lists it contains.
  auto nested = [](size_t levels) {
    EncoderBuffer w;
    std::vector<size_t> idx;
    for (size_t i = 0; i < levels; ++i) idx.push_back(w.List());
    for (size_t i = levels; i-- > 0;) w.ListEnd(idx[i]);
    return w.ToBytes();
  };
  Value v;
  // Exactly MaxListDepth levels decode and re-encode to the same bytes, and one level more is
  // refused with ErrTooDeep.
  common::Bytes ok = nested(MaxListDepth);
  ASSERT_TRUE(DecodeBytes(ok, v));
  EXPECT_EQ(EncodeToBytes(v).value(), ok);
  auto r = DecodeBytes(nested(MaxListDepth + 1), v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooDeep));
  // Far deeper input ends with the same error, not a stack overflow.
  r = DecodeBytes(nested(200000), v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooDeep));
}

TEST(Decode, FromReader) {
  struct Once : Reader {
    common::Bytes data;
    bool done = false;
    // Copies all of its data in the first call and returns EOF on every call after that.
    Result<size_t> Read(std::span<uint8_t> out) override {
      if (done) return Unexpected(ErrEOF);
      done = true;
      std::copy(data.begin(), data.end(), out.begin());
      return data.size();
    }
  } r;
  r.data =
      Hex("c483646f67"
          "ff");  // trailing bytes are not examined
  std::vector<std::string> v;
  // c4 83646f67 is a complete list holding one string, so decoding stops before the ff byte.
  ASSERT_TRUE(Decode(r, v));
  EXPECT_EQ(v, std::vector<std::string>{"dog"});
}

// The public RLP test vectors: every valid case encodes to its "out" bytes
// and decodes back; every invalid input is refused.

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
      // A text starting with # holds a decimal big integer. Its tree node takes big::ToBytes of
      // the value, which is the form a decoder yields for an integer.
      if (!s.empty() && s[0] == '#') {
        auto v = big::ParseDigits(s.substr(1), 10);
        if (!v) return Unexpected(common::Errorf("bad big integer {}", s));
        w.WriteBigInt(*v);
        tree = Value(big::ToBytes(*v));
      } else {
        w.WriteString(s);
        tree = Value(common::Bytes(s.begin(), s.end()));
        // Only the top-level call marks the case as text, because the nested calls for array
        // elements pass no flag.
        if (is_text != nullptr) *is_text = true;
      }
      return {};
    }
    case json::Kind::kNumber: {
      ASSIGN_OR_RETURN(std::string_view token, in.Raw());
      // Numbers are parsed from the raw JSON token as unsigned 64-bit values, and any other token
      // is refused.
      auto v = json::ParseUintToken(token);
      if (!v) return Unexpected(common::Errorf("bad number {}", token));
      w.WriteUint64(*v);
      tree = Value(big::ToBytes(big::Int(*v)));
      return {};
    }
    case json::Kind::kArray: {
      // Elements are written between List and ListEnd in the order they are visited, and their
      // trees are collected in that same order.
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
          // The expected hex is lowercased and its 0x prefix dropped so that it compares directly
          // with Bytes2Hex output.
          for (char& ch : tc.out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (common::Has0xPrefix(tc.out)) tc.out.erase(0, 2);
          return {};
        }
        // Only in and out matter; every other member is skipped.
        if (key != "in") return v.Skip();
        // String inputs are encoded only for rlptest.json. The other files are checked through
        // their out bytes alone.
        if (v.kind() == json::Kind::kString && file != "rlptest.json") return v.Skip();
        EncoderBuffer w;
        RETURN_IF_ERROR(EncodeInput(v, w, tc.tree, &tc.is_text));
        tc.encoded = w.ToBytes();
        return {};
      });
    });
  });
  // A read failure is recorded, but the cases read up to that point are still returned.
  EXPECT_TRUE(r) << file << ": " << r.error().Message();
  return cases;
}

TEST(Vectors, ValidEncodeAndDecodeBack) {
  std::vector<Case> cases = ReadCases("rlptest.json");
  // Requires more than 20 cases, so that a missing or truncated vector file cannot let the loop
  // pass with nothing checked.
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
    // Text inputs decode into std::string. The others were integers, so they decode into big::Int,
    // and into uint64_t as well when the value fits.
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
    // Every invalid input must fail to decode, even into a generic Value.
    EXPECT_FALSE(DecodeBytes(testutil::Hex(c.out), v));
  }
}

TEST(Vectors, RandomValid) {
  // Only the out bytes are used here: each one must decode into a Value that re-encodes to the
  // same bytes.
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
