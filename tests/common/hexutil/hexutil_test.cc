#include "common/hexutil/hexutil.h"

#include <gtest/gtest.h>

#include <array>

#include "common/json.h"
#include "testutil/testutil.h"

namespace quenbar::hexutil {
namespace {

TEST(Encode, CanonicalText) {
  EXPECT_EQ(Encode({}), "0x");
  EXPECT_EQ(Encode(testutil::Hex("00")), "0x00");
  EXPECT_EQ(Encode(testutil::Hex("0123456789abcdef")), "0x0123456789abcdef");
  EXPECT_EQ(Encode(testutil::Hex("FF")), "0xff");

  struct U64Case {
    uint64_t v;
    const char* want;
  };
  for (const auto& c : {U64Case{0, "0x0"}, U64Case{1, "0x1"}, U64Case{26, "0x1a"}, U64Case{0x100, "0x100"},
                        U64Case{UINT64_MAX, "0xffffffffffffffff"}}) {
    EXPECT_EQ(EncodeUint64(c.v), c.want) << c.v;
  }

  struct BigCase {
    big::Int v;
    std::string want;
  };
  const BigCase bigs[] = {
      {big::Int(0), "0x0"},
      {big::Int(1), "0x1"},
      {big::Int(-255), "-0xff"},
      {big::Int(0x1000), "0x1000"},
      {(big::Int(1) << 256) - 1, "0x" + std::string(64, 'f')},
      {big::Int(1) << 300, "0x1" + std::string(75, '0')},  // writing takes any size
  };
  for (const auto& c : bigs) EXPECT_EQ(EncodeBig(c.v), c.want) << c.v;
}

void ExpectOutcome(const Result<void>& r, const ErrorKind* want, std::string_view what) {
  if (want == nullptr) {
    EXPECT_TRUE(r.has_value()) << what << ": " << r.error().Message();
    return;
  }
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_TRUE(r.error().Is(*want)) << what << ": got " << r.error().Message();
  EXPECT_EQ(r.error().Message(), want->Message()) << what;
}

TEST(Decode, BytesAndErrors) {
  struct Case {
    const char* in;
    const ErrorKind* err;
    const char* want;  // hex without prefix, when no error
  };
  const Case cases[] = {
      {"", &ErrEmptyString, nullptr},
      {"0", &ErrMissingPrefix, nullptr},
      {"01", &ErrMissingPrefix, nullptr},
      {"0x", nullptr, ""},
      {"0X", nullptr, ""},
      {"0x00", nullptr, "00"},
      {"0x0aBc", nullptr, "0abc"},
      {"0xabc", &ErrOddLength, nullptr},
      {"0xg", &ErrSyntax, nullptr},      // the bad character is found before the odd length
      {"0x0g", &ErrSyntax, nullptr},
      {"0xzz00", &ErrSyntax, nullptr},
      {"0x00g", &ErrSyntax, nullptr},    // bad single last character of an odd text
      {"0x01 ", &ErrSyntax, nullptr},
      {"0x0x", &ErrSyntax, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, testutil::Hex(c.want)) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in << ": got " << r.error().Message();
      EXPECT_EQ(r.error().Message(), c.err->Message()) << c.in;
    }
  }
}

TEST(Errors, ExactTexts) {
  struct Case {
    const ErrorKind& kind;
    const char* text;
  };
  const Case cases[] = {
      {ErrEmptyString, "empty hex string"},
      {ErrSyntax, "invalid hex string"},
      {ErrMissingPrefix, "hex string without 0x prefix"},
      {ErrOddLength, "hex string of odd length"},
      {ErrEmptyNumber, "hex string \"0x\""},
      {ErrLeadingZero, "hex number with leading zero digits"},
      {ErrUint64Range, "hex number > 64 bits"},
      {ErrUintRange, "hex number > 64 bits"},
      {ErrBig256Range, "hex number > 256 bits"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind.Message(), c.text);
  EXPECT_EQ(ErrEmptyNumber.Message().size(), 15u);
  // Same text, different values.
  EXPECT_FALSE(Error(ErrUintRange).Is(ErrUint64Range));
  EXPECT_TRUE(IsDecError(ErrUintRange));
  EXPECT_FALSE(IsDecError(Error::Context("ctx", ErrSyntax)));
}

TEST(UnmarshalFixed, TextReaders) {
  const std::string digits64 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  struct Case {
    const char* name;
    std::string in;
    bool prefix_required;
    const ErrorKind* err;      // fixed error, or nullptr
    const char* length_error;  // the length message, or nullptr
  };
  const Case cases[] = {
      {"prefixed", "0x" + digits64, true, nullptr, nullptr},
      {"upper prefix and digits", "0X" + std::string(64, 'A'), true, nullptr, nullptr},
      {"missing prefix", digits64, true, &ErrMissingPrefix, nullptr},
      {"unprefixed accepted", digits64, false, nullptr, nullptr},
      {"unprefixed with prefix", "0x" + digits64, false, nullptr, nullptr},
      {"empty", "", true, nullptr, "hex string has length 0, want 64 for Hash"},
      {"empty unprefixed", "", false, nullptr, "hex string has length 0, want 64 for Hash"},
      {"prefix only", "0x", true, nullptr, "hex string has length 0, want 64 for Hash"},
      {"31 bytes", "0x" + digits64.substr(2), true, nullptr, "hex string has length 62, want 64 for Hash"},
      {"33 bytes", "0x" + digits64 + "00", true, nullptr, "hex string has length 66, want 64 for Hash"},
      {"odd before length", "0x" + digits64.substr(1), true, &ErrOddLength, nullptr},
      {"odd with bad digit", "0xg", true, &ErrOddLength, nullptr},
      {"bad digit", "0x" + digits64.substr(0, 63) + "g", true, &ErrSyntax, nullptr},
      {"short with bad digit", "0xgg", true, nullptr, "hex string has length 2, want 64 for Hash"},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> out;
    out.fill(0xee);
    auto r = c.prefix_required ? UnmarshalFixedText("Hash", c.in, out) : UnmarshalFixedUnprefixedText("Hash", c.in, out);
    if (c.err == nullptr && c.length_error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      std::string_view body = c.in;
      if (body.size() > 64) body.remove_prefix(2);
      EXPECT_EQ(common::Bytes(out.begin(), out.end()), testutil::Hex(body)) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.err != nullptr) {
      ExpectOutcome(r, c.err, c.name);
    } else {
      EXPECT_EQ(r.error().Message(), c.length_error) << c.name;
    }
    // A failed read never touches the output.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xee; })) << c.name;
  }
}

TEST(UnmarshalFixed, JSONReader) {
  std::array<uint8_t, 20> out{};
  const std::string digits40(40, 'a');
  struct Case {
    const char* name;
    std::string raw;
    const char* message;  // nullptr: success
    bool type_error;
  };
  const Case cases[] = {
      {"string", "\"0x" + digits40 + "\"", nullptr, false},
      {"number", "26", "json: cannot unmarshal non-string into Go value of type common.Address", true},
      {"null", "null", "json: cannot unmarshal non-string into Go value of type common.Address", true},
      {"lone quote", "\"", "json: cannot unmarshal non-string into Go value of type common.Address", true},
      {"unterminated", "\"0x12", "json: cannot unmarshal non-string into Go value of type common.Address", true},
      {"missing prefix", "\"" + digits40 + "\"",
       "json: cannot unmarshal hex string without 0x prefix into Go value of type common.Address", true},
      {"bad digit", "\"0x" + digits40.substr(1) + "z\"",
       "json: cannot unmarshal invalid hex string into Go value of type common.Address", true},
      {"length passes through", "\"0x1234\"", "hex string has length 4, want 40 for common.Address", false},
      {"escapes not resolved", "\"\\u0030x" + digits40 + "\"",
       "json: cannot unmarshal hex string without 0x prefix into Go value of type common.Address", true},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalFixedJSON("common.Address", c.raw, out);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_EQ(r.error().Is(common::ErrJSONType), c.type_error) << c.name;
    if (c.type_error) {
      const auto* d = r.error().As<common::JSONTypeError>();
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->type, "common.Address") << c.name;
    }
  }
}

TEST(CheckNumberText, OrderOfChecks) {
  struct Case {
    const char* in;
    const ErrorKind* err;
    const char* digits;
  };
  const Case cases[] = {
      {"", nullptr, ""},
      {"0x0", nullptr, "0"},
      {"0Xab", nullptr, "ab"},
      {"12", &ErrMissingPrefix, nullptr},
      {"-0x1", &ErrMissingPrefix, nullptr},
      {"0x", &ErrEmptyNumber, nullptr},
      {"0x00", &ErrLeadingZero, nullptr},
      {"0x0g", &ErrLeadingZero, nullptr},  // before any digit is validated
      {"0xg", nullptr, "g"},               // digits are the readers' business
  };
  for (const auto& c : cases) {
    auto r = CheckNumberText(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.digits) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(r.error().Is(*c.err)) << c.in;
    }
  }
}

}  // namespace
}  // namespace quenbar::hexutil
