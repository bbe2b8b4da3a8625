/*
 * Checks the fixed-size byte types Hash, Address and UnprefixedAddress in every form they take:
 * checksummed and plain hex, lenient hex conversion, text and JSON readers with their exact error
 * messages, format verbs, database scanning, GraphQL input, big-integer values and byte ordering.
 * Each test builds values with HexToAddress or HexToHash, passes them through one form and
 * compares exact strings or bytes, so any change in wording or rendering shows up here. Failing
 * readers are also checked to leave their target as it was. The tests share no state.
 */
#include "common/types.h"

#include <gtest/gtest.h>

#include "common/anyvalue.h"
#include "common/big.h"
#include "common/hexutil/hexutil.h"
#include "common/json.h"
#include "testutil/testutil.h"

namespace quenbar::common {
namespace {

TEST(Address, EIP55ChecksumVectors) {
  // The examples of EIP-55: mixed case, all upper, all lower.
  const char* vectors[] = {
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
  };
  // Each vector goes in all lower case, so the mixed case of Hex and String comes from the
  // checksum alone, not from the input.
  for (const char* v : vectors) {
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Address a = HexToAddress(lower);
    EXPECT_EQ(a.Hex(), v);
    EXPECT_EQ(a.String(), v);
    EXPECT_EQ(fmt::format("{}", a), v);
    EXPECT_EQ(a.MarshalText(), lower);  // the text form never has the checksum
    Address read;
    ASSERT_TRUE(read.UnmarshalText(v).has_value()) << v;  // the checksum is not verified
    EXPECT_EQ(read, a);
  }
}

TEST(HexConversions, LenientAndRightAligned) {
  // A short input is right-aligned: 0x1 becomes nineteen zero bytes followed by 0x01.
  Address one = HexToAddress("0x1");
  EXPECT_EQ(one.Bytes(), testutil::Hex("0000000000000000000000000000000000000001"));
  // Too long an input keeps only its last 40 digits, so the four leading 'a's are dropped.
  EXPECT_EQ(HexToAddress("0x" + std::string(4, 'a') + "1122334455667788990011223344556677889900").LowerHex(),
            "0x1122334455667788990011223344556677889900");
  // A bad character in the third pair ends decoding after two bytes.
  EXPECT_EQ(HexToHash("0x1234zz5678").Hex(), "0x" + std::string(60, '0') + "1234");
  // With no valid pair at all, nothing is decoded and the hash stays zero.
  EXPECT_EQ(HexToHash("zz").IsZero(), true);

  Hash h = HexToHash("0x" + std::string(64, '1'));
  h.SetBytes(testutil::Hex("ffff"));  // bytes in front are left as they were
  EXPECT_EQ(h.Hex(), "0x" + std::string(60, '1') + "ffff");

  struct Case {
    std::string in;
    bool want;
  };
  const std::string d40(40, 'A');
  // Exactly 40 digits, with or without a 0x or 0X prefix, counts as an address; 39 or 41 digits, a
  // non-hex digit or a doubled prefix does not.
  for (const auto& c : {Case{d40, true}, Case{"0x" + d40, true}, Case{"0X" + d40, true}, Case{d40.substr(1), false},
                        Case{d40 + "a", false}, Case{"0x" + d40.substr(1) + "g", false}, Case{"0x0x" + d40, false}}) {
    EXPECT_EQ(IsHexAddress(c.in), c.want) << c.in;
  }
  // MaxAddress and MaxHash have every byte set to 0xff.
  EXPECT_EQ(MaxAddress, HexToAddress("0x" + std::string(40, 'f')));
  EXPECT_EQ(MaxHash, HexToHash("0x" + std::string(64, 'f')));
}

TEST(TextForms, ReadersAndTheirErrors) {
  const std::string d40 = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  const std::string d64 = "d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3";
  struct Case {
    const char* name;
    std::function<Result<void>()> read;
    std::string message;  // empty: success
  };
  Hash h;
  Address a;
  UnprefixedAddress u;
  // UnmarshalText messages name the bare type, while UnmarshalJSON messages add a json: prefix and
  // the qualified type. UnprefixedAddress accepts input with or without 0x, and JSON escapes are
  // resolved before the hex is read.
  const Case cases[] = {
      {"hash", [&] { return h.UnmarshalText("0x" + d64); }, ""},
      {"hash 31 bytes", [&] { return h.UnmarshalText("0x" + d64.substr(2)); },
       "hex string has length 62, want 64 for Hash"},
      {"hash json 31 bytes", [&] { return h.UnmarshalJSON("\"0x" + d64.substr(2) + "\""); },
       "hex string has length 62, want 64 for common.Hash"},
      {"hash json number", [&] { return h.UnmarshalJSON("1"); },
       "json: cannot unmarshal non-string into Go value of type common.Hash"},
      {"hash bad digit", [&] { return h.UnmarshalText("0x" + d64.substr(0, 63) + "x"); }, "invalid hex string"},
      {"address", [&] { return a.UnmarshalJSON("\"0x" + d40 + "\""); }, ""},
      {"address needs prefix", [&] { return a.UnmarshalText(d40); }, "hex string without 0x prefix"},
      {"address json needs prefix", [&] { return a.UnmarshalJSON("\"" + d40 + "\""); },
       "json: cannot unmarshal hex string without 0x prefix into Go value of type common.Address"},
      {"unprefixed", [&] { return u.UnmarshalText(d40); }, ""},
      {"unprefixed with prefix", [&] { return u.UnmarshalText("0x" + d40); }, ""},
      {"unprefixed short", [&] { return u.UnmarshalText(d40.substr(2)); },
       "hex string has length 38, want 40 for UnprefixedAddress"},
      {"unprefixed odd", [&] { return u.UnmarshalText(d40.substr(1)); }, "hex string of odd length"},
      {"unprefixed json escapes resolved", [&] { return u.UnmarshalJSON("\"\\u0030x" + d40 + "\""); }, ""},
      {"unprefixed json number", [&] { return u.UnmarshalJSON("12"); },
       "json: cannot unmarshal number into Go value of type common.UnprefixedAddress"},
  };
  for (const auto& c : cases) {
    // The cases run in order against the same h, a and u, so a value set by an earlier success is
    // what a later failure must leave untouched.
    Hash h_before = h;
    Address a_before = a;
    UnprefixedAddress u_before = u;
    auto r = c.read();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
      EXPECT_EQ(h, h_before) << c.name;
      EXPECT_EQ(a, a_before) << c.name;
      EXPECT_EQ(u, u_before) << c.name;
    }
  }
  // h still holds the first case's value. TerminalString keeps the first and last three bytes
  // around two dots.
  EXPECT_EQ(h.MarshalText(), "0x" + d64);
  EXPECT_EQ(h.TerminalString(), "d4e567..cb8fa3");
  EXPECT_EQ(u.MarshalText(), d40);
  // ToAddress gives back the checksummed form, just as Address::Hex does.
  EXPECT_EQ(u.ToAddress().Hex(), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  Address plain;
  // Unlike UnprefixedAddress, Address refuses digits without 0x, and the error matches the hexutil
  // sentinel.
  auto r = plain.UnmarshalText(d40);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(hexutil::ErrMissingPrefix));
}

TEST(Format, Verbs) {
  Hash h = HexToHash("0x0102030000000000000000000000000000000000000000000000000000abcdef");
  const std::string digits = "0102030000000000000000000000000000000000000000000000000000abcdef";
  Address a = HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  struct Case {
    char verb;
    bool alternate;
    std::string hash;
    std::string address;
  };
  // For v and s, Address prints checksummed but Hash prints plain lower case. x drops 0x unless
  // alternate is set, d lists the bytes in decimal (ab cd ef become 171 205 239), and an unknown
  // verb yields a %!verb marker with lower-case digits.
  const Case cases[] = {
      {'v', false, "0x" + digits, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
      {'s', false, "0x" + digits, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
      {'q', false, "\"0x" + digits + "\"", "\"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\""},
      {'x', false, digits, "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
      {'x', true, "0x" + digits, "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
      {'X', false, "0102030000000000000000000000000000000000000000000000000000ABCDEF",
       "5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"},
      {'X', true, "0X0102030000000000000000000000000000000000000000000000000000ABCDEF",
       "0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"},
      {'d', false,
       "[1 2 3 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 171 205 239]",
       "[90 174 182 5 63 62 148 201 185 160 159 51 102 148 53 231 239 27 234 237]"},
      {'z', false, "%!z(hash=" + digits + ")", "%!z(address=5aaeb6053f3e94c9b9a09f33669435e7ef1beaed)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Format(c.verb, c.alternate), c.hash) << c.verb << c.alternate;
    EXPECT_EQ(a.Format(c.verb, c.alternate), c.address) << c.verb << c.alternate;
  }
  // The fmt formatter passes the same verbs and the # flag through to Format.
  EXPECT_EQ(fmt::format("{:#x}", h), "0x" + digits);
  EXPECT_EQ(fmt::format("{:x} {:q}", a, h), "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed \"0x" + digits + "\"");
}

TEST(DatabaseAndQueryForms, ScanValueGraphQL) {
  Hash h = HexToHash("0x01");
  struct Case {
    const char* name;
    AnyValue src;
    std::string message;  // empty: success
  };
  // Scan takes only a byte string of exactly 32 bytes; a string, an integer or null is refused by
  // its type, even text that would parse as hex.
  const Case cases[] = {
      {"32 bytes", {Bytes(32, 7)}, ""},
      {"31 bytes", {Bytes(31, 7)}, "can't scan []byte of len 31 into Hash, want 32"},
      {"text", {std::string("0x00")}, "can't scan string into Hash"},
      {"integer", {int64_t{5}}, "can't scan int64 into Hash"},
      {"nil", {nullptr}, "can't scan <nil> into Hash"},
  };
  for (const auto& c : cases) {
    // Each case starts from h, so a failure can be shown to leave the value unchanged.
    Hash got = h;
    auto r = got.Scan(c.src);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(got.Value(), Bytes(32, 7)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
      EXPECT_EQ(got, h) << c.name;
    }
  }
  Address a;
  // Address::Scan needs exactly 20 bytes and gives a message naming the length it got.
  auto r = a.Scan(AnyValue{Bytes(32, 1)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "can't scan []byte of len 32 into Address, want 20");
  // UnmarshalGraphQL refuses non-strings by their type name and reads a string as prefixed hex.
  r = a.UnmarshalGraphQL(AnyValue{3.5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type float64 for Address");
  ASSERT_TRUE(a.UnmarshalGraphQL(AnyValue{std::string("0x" + std::string(40, 'a'))}).has_value());
  EXPECT_EQ(a.LowerHex(), "0x" + std::string(40, 'a'));
  r = h.UnmarshalGraphQL(AnyValue{true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type bool for Hash");
  // Hash answers to the GraphQL type Bytes32 only, and Address to Address.
  EXPECT_TRUE(Hash::ImplementsGraphQLType("Bytes32"));
  EXPECT_FALSE(Hash::ImplementsGraphQLType("Address"));
  EXPECT_TRUE(Address::ImplementsGraphQLType("Address"));
}

TEST(BigForms, ValuesAndConstants) {
  // Big reads the bytes big-endian, so 0x0100 is 256.
  EXPECT_EQ(Big(HexToHash("0x0100")), 256);
  EXPECT_EQ(Big(MaxHash), (big::Int(1) << 256) - 1);
  EXPECT_EQ(Big(MaxAddress), (big::Int(1) << 160) - 1);
  EXPECT_EQ(Big0, 0);
  EXPECT_EQ(Big257, 257);
  EXPECT_EQ(U2560, 0);
  // Cmp returns -1 or 1 by byte order. 0x0100 is right-aligned to ...01 00 and 0xff to ...00 ff,
  // so the first is greater.
  EXPECT_EQ(HexToHash("0x01").Cmp(HexToHash("0x02")), -1);
  EXPECT_EQ(HexToHash("0x0100").Cmp(HexToHash("0xff")), 1);
}

// Ordering and equality follow the bytes, for every length (whole 8-byte
// words, an Address's 4-byte tail, values shorter than a word) and for a
// difference at every position, at compile time as at run time.
template <class T>
void ExpectByteOrder() {
  // At each position i, a gets a low byte and b a high one over a common fill of 0x5a. 0x7f
  // against 0x80 straddles the sign bit, so only an unsigned byte comparison orders them this way.
  for (size_t i = 0; i < T::size(); ++i) {
    for (uint8_t low : {0x00, 0x7f}) {
      for (uint8_t high : {0x80, 0xff}) {
        T a, b;
        a.b.fill(0x5a);
        b.b.fill(0x5a);
        a[i] = low;
        b[i] = high;
        if (i + 1 < T::size()) a[i + 1] = 0xff;  // a later byte must not decide
        EXPECT_TRUE(a < b) << i;
        EXPECT_TRUE(b > a) << i;
        EXPECT_FALSE(a == b) << i;
        EXPECT_EQ(a.Cmp(b), -1) << i;
        EXPECT_EQ(b.Cmp(a), 1) << i;
        // A copy must compare equal both by == and by the three-way operator.
        T c = a;
        EXPECT_TRUE(c == a);
        EXPECT_EQ(c <=> a, std::strong_ordering::equal);
      }
    }
  }
}

// The sizes 32, 20, 8 and 3 cover whole words, a 4-byte tail after whole words, and a value
// shorter than one word.
TEST(Types, OrderFollowsTheBytes) {
  ExpectByteOrder<Hash>();
  ExpectByteOrder<Address>();
  ExpectByteOrder<FixedBytes<8>>();
  ExpectByteOrder<FixedBytes<3>>();
  // Evaluating the comparisons in a static_assert requires them to be usable at compile time.
  static_assert(Address{} < MaxAddress && Hash{} < MaxHash && MaxHash == MaxHash);
}

}  // namespace
}  // namespace quenbar::common
