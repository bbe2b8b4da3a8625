/*
 * Tests the hex text layer. Encode and its number forms write lowercase 0x text; Decode and the
 * fixed-size, number and byte readers read it back; the JSON and GraphQL entry points wrap those
 * readers. Most tables pin both the error kind and its exact message. Many start the target at a
 * marker value so a failed read can be shown to leave it untouched. The order of each reader's
 * checks is under test, since it decides which error a text with several faults reports.
 */
#include "common/hexutil/hexutil.h"

#include <gtest/gtest.h>

#include <array>

#include "common/hexutil/json.h"
#include "common/json.h"
#include "testutil/testutil.h"

namespace quenbar::hexutil {
namespace {

TEST(Encode, CanonicalText) {
  // Bytes are always written as two lowercase digits each, so byte 0xff comes out as "ff" even
  // when the test wrote its hex in upper case.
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
    // Numbers drop leading zeros but keep one digit for zero, unlike Encode({}), which gives bare
    // "0x".
    EXPECT_EQ(EncodeUint64(c.v), c.want) << c.v;
  }

  struct BigCase {
    big::Int v;
    std::string want;
  };
  // EncodeBig writes the minus before the prefix and has no 256-bit limit: 1 << 300 gives a 1
  // followed by 75 zero digits, since 300 / 4 = 75.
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

// Checks a Result<void> against an expected kind, or against success when want is null. The
// streamed r.error() is evaluated only if the expectation fails, so it is not touched on success.
// Comparing the message as well ensures the error is the bare kind and not a wrapped or formatted
// one.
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
  // Decode refuses the empty text and text without a 0x or 0X prefix, but "0x" alone is zero
  // bytes. It scans characters before checking parity: "0xg" is a syntax error though also odd,
  // while "0xabc", whose digits are good, is ErrOddLength.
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
  // A length of 15 shows the quotes in this text are real characters, not escapes.
  EXPECT_EQ(ErrEmptyNumber.Message().size(), 15u);
  // Same text, different values.
  EXPECT_FALSE(Error(ErrUintRange).Is(ErrUint64Range));
  EXPECT_TRUE(IsDecError(ErrUintRange));
  // IsDecError accepts the bare kind but not one wrapped by Context, so unlike Is it does not look
  // through the chain.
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
  // The fixed reader checks the prefix, then odd length, then exact length, then digits. So "0xg"
  // fails as odd, and "0xgg" fails on length before its bad digits are read. With the prefix
  // required, the empty text still reports length rather than a missing prefix. The unprefixed
  // form accepts text with or without 0x. The length message uses the given type name and counts
  // digits after the prefix, twice the byte count.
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
      // Only prefixed inputs exceed 64 characters here, so dropping two characters strips the 0x
      // and leaves the 64 digits to compare.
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
  // CheckNumberText accepts the empty text as empty digits and otherwise returns the digits after
  // the prefix. It checks the prefix, then that some digit exists, then for a leading zero on more
  // than one digit, and leaves digit validity to the readers, so "0xg" passes.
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

// One text through the three number readers. A null error means success with
// the value given (as hex digits, for the big reader).
struct NumberCase {
  const char* name;
  std::string in;
  const ErrorKind* big_err;
  const ErrorKind* u64_err;
  const ErrorKind* uint_err;
  std::string value;  // hex digits of the value read
};

void ExpectError(const Error& err, const ErrorKind* want, const std::string& what) {
  EXPECT_TRUE(err.Is(*want)) << what << ": got " << err.Message();
  EXPECT_EQ(err.Message(), want->Message()) << what;
}

TEST(NumberReaders, TextTable) {
  const std::string f16(16, 'f'), f64(64, 'f');
  // The checks run in order: prefix, empty number, leading zero, range by digit count, then digit
  // validity. 16 digits fit 64 bits and 64 fit 256, so 17 digits overflow only the 64-bit readers,
  // and 65 overflow all three even with a bad digit after them. The last row has 21 characters:
  // within 256 bits, so the big reader finds the bad digit, but over 16, so the 64-bit readers
  // fail on range first.
  const NumberCase cases[] = {
      {"empty text is zero", "", nullptr, nullptr, nullptr, "0"},
      {"zero", "0x0", nullptr, nullptr, nullptr, "0"},
      {"upper prefix and digits", "0X1A", nullptr, nullptr, nullptr, "1a"},
      {"mixed case", "0xaBcD", nullptr, nullptr, nullptr, "abcd"},
      {"16 digits", "0x" + f16, nullptr, nullptr, nullptr, f16},
      {"17 digits", "0x1" + f16, nullptr, &ErrUint64Range, &ErrUintRange, "1" + f16},
      {"64 digits", "0x" + f64, nullptr, &ErrUint64Range, &ErrUintRange, f64},
      {"65 digits", "0x1" + f64, &ErrBig256Range, &ErrUint64Range, &ErrUintRange, ""},
      {"range before syntax", "0x1" + std::string(63, 'f') + "g", &ErrBig256Range, &ErrUint64Range,
       &ErrUintRange, ""},
      {"prefix only", "0x", &ErrEmptyNumber, &ErrEmptyNumber, &ErrEmptyNumber, ""},
      {"no prefix", "26", &ErrMissingPrefix, &ErrMissingPrefix, &ErrMissingPrefix, ""},
      {"negative", "-0xff", &ErrMissingPrefix, &ErrMissingPrefix, &ErrMissingPrefix, ""},
      {"leading zero", "0x00", &ErrLeadingZero, &ErrLeadingZero, &ErrLeadingZero, ""},
      {"leading zero 0001", "0x0001", &ErrLeadingZero, &ErrLeadingZero, &ErrLeadingZero, ""},
      {"leading zero before syntax", "0x0g", &ErrLeadingZero, &ErrLeadingZero, &ErrLeadingZero, ""},
      {"bad digit", "0x1g", &ErrSyntax, &ErrSyntax, &ErrSyntax, ""},
      {"sign after prefix", "0x-1", &ErrSyntax, &ErrSyntax, &ErrSyntax, ""},
      {"blank", "0x1 ", &ErrSyntax, &ErrSyntax, &ErrSyntax, ""},
      {"bad digit in low group", "0x" + std::string(20, '1') + "x", &ErrSyntax, &ErrUint64Range, &ErrUintRange,
       ""},
  };
  for (const auto& c : cases) {
    // Each target starts at 7 so failing rows can show the reader left it unchanged. want falls
    // back to 7 for rows without a value, and only failing branches meet those rows.
    Big b(big::Int(7));
    Uint64 u(7);
    Uint w(7);
    auto rb = b.UnmarshalText(c.in);
    auto ru = u.UnmarshalText(c.in);
    auto rw = w.UnmarshalText(c.in);
    big::Int want = c.value.empty() ? big::Int(7) : *big::ParseDigits(c.value, 16);
    if (c.big_err) {
      ASSERT_FALSE(rb.has_value()) << c.name;
      ExpectError(rb.error(), c.big_err, c.name + std::string(" big"));
      EXPECT_EQ(b.ToInt(), 7) << c.name << ": value changed";
    } else {
      ASSERT_TRUE(rb.has_value()) << c.name << ": " << rb.error().Message();
      EXPECT_EQ(b.ToInt(), want) << c.name;
    }
    if (c.u64_err) {
      ASSERT_FALSE(ru.has_value()) << c.name;
      ExpectError(ru.error(), c.u64_err, c.name + std::string(" uint64"));
      EXPECT_EQ(u, 7u) << c.name << ": value changed";
    } else {
      ASSERT_TRUE(ru.has_value()) << c.name << ": " << ru.error().Message();
      EXPECT_EQ(big::Int(uint64_t{u}), want) << c.name;
    }
    if (c.uint_err) {
      ASSERT_FALSE(rw.has_value()) << c.name;
      ExpectError(rw.error(), c.uint_err, c.name + std::string(" uint"));
      // Uint reports its own range kind, not ErrUint64Range, although both share one text.
      EXPECT_FALSE(rw.error().Is(ErrUint64Range)) << c.name;
      EXPECT_EQ(w, 7u) << c.name << ": value changed";
    } else {
      ASSERT_TRUE(rw.has_value()) << c.name << ": " << rw.error().Message();
      EXPECT_EQ(big::Int(uint64_t{w}), want) << c.name;
    }
  }
}

TEST(NumberReaders, RoundTrip) {
  Uint64 u;
  ASSERT_TRUE(u.UnmarshalText("0X1A").has_value());
  EXPECT_EQ(u, 26u);
  EXPECT_EQ(u.MarshalText(), "0x1a");
  EXPECT_EQ(u.Big(), 26);

  Big b;
  ASSERT_TRUE(b.UnmarshalText("0x" + std::string(64, 'f')).has_value());
  EXPECT_EQ(b.ToInt(), (big::Int(1) << 256) - 1);
  EXPECT_EQ(b.String(), "0x" + std::string(64, 'f'));
  b.ToInt() = -255;  // ToInt is the value itself
  EXPECT_EQ(b.MarshalText(), "-0xff");
  EXPECT_EQ(Uint(0).MarshalText(), "0x0");
}

TEST(BytesReader, TextTable) {
  struct Case {
    const char* in;
    const ErrorKind* err;
    const char* want;
  };
  // Unlike Decode, this reader takes the empty text as empty bytes and checks parity before
  // characters. So "0xg" is ErrOddLength here but ErrSyntax in Decode.
  const Case cases[] = {
      {"", nullptr, ""},
      {"0x", nullptr, ""},
      {"0x00", nullptr, "00"},
      {"0X0aBC", nullptr, "0abc"},
      {"00", &ErrMissingPrefix, nullptr},
      {"0x0", &ErrOddLength, nullptr},
      {"0xg", &ErrOddLength, nullptr},  // odd length is refused before characters are read
      {"0xgg", &ErrSyntax, nullptr},
      {"0x00zz", &ErrSyntax, nullptr},
  };
  for (const auto& c : cases) {
    Bytes b{1, 2, 3};
    auto r = b.UnmarshalText(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(common::Bytes(b), testutil::Hex(c.want)) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      ExpectError(r.error(), c.err, c.in);
      EXPECT_EQ(common::Bytes(b), (common::Bytes{1, 2, 3})) << c.in << ": value changed";
    }
  }
  EXPECT_EQ(Bytes{}.MarshalText(), "0x");
  EXPECT_EQ(Bytes(testutil::Hex("00ff")).String(), "0x00ff");
}

TEST(JSONReaders, TypeErrors) {
  struct Case {
    const char* name;
    std::string raw;
    std::string message;  // empty: success
  };
  // The expected message joins the row's fault text with the type name each reader reports; Big's
  // name carries a leading '*'.
  auto type_error = [](const char* value, const char* type) {
    return std::string("json: cannot unmarshal ") + value + " into Go value of type " + type;
  };
  // Each row runs through all four types; %s in the message is the type name.
  const Case cases[] = {
      {"number", "26", "non-string"},
      {"null", "null", "non-string"},
      {"bool", "true", "non-string"},
      {"object", "{}", "non-string"},
      {"missing prefix", "\"26\"", "hex string without 0x prefix"},
      {"syntax", "\"0xzz\"", "invalid hex string"},
      {"escape is not resolved", "\"\\u00300x12\"", "hex string without 0x prefix"},
      {"empty string", "\"\"", ""},
      {"value", "\"0x12\"", ""},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    Big big;
    Uint64 u64;
    Uint u;
    // All four readers run on the same raw text before any result is checked. An empty JSON string
    // succeeds for every type, including the number types, where empty text reads as zero.
    const std::pair<const char*, Result<void>> results[] = {
        {"hexutil.Bytes", bytes.UnmarshalJSON(c.raw)},
        {"*hexutil.Big", big.UnmarshalJSON(c.raw)},
        {"hexutil.Uint64", u64.UnmarshalJSON(c.raw)},
        {"hexutil.Uint", u.UnmarshalJSON(c.raw)},
    };
    for (const auto& [type, r] : results) {
      if (c.message.empty()) {
        EXPECT_TRUE(r.has_value()) << c.name << " " << type;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << c.name << " " << type;
      EXPECT_EQ(r.error().Message(), type_error(c.message.c_str(), type)) << c.name;
      EXPECT_TRUE(r.error().Is(common::ErrJSONType)) << c.name;
    }
  }
  // Reader-specific errors reach the JSON form too.
  Uint u;
  // A 1 followed by sixteen zeros is 17 digits, one more than 64 bits hold, so ErrUintRange's text
  // appears inside the JSON type message.
  auto r = u.UnmarshalJSON("\"0x10000000000000000\"");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal hex number > 64 bits into Go value of type hexutil.Uint");
  Uint64 v;
  ASSERT_TRUE(v.UnmarshalJSON("\"0x1a\"").has_value());
  EXPECT_EQ(v, 26u);
  // The leading-zero text fails, and v keeps 26 from the read above.
  ASSERT_FALSE(v.UnmarshalJSON("\"0x01\"").has_value());
  EXPECT_EQ(v, 26u);
}

TEST(GraphQLInputs, TextsIntegersAndOtherKinds) {
  using common::AnyValue;
  Bytes b;
  // Bytes takes only a string from GraphQL and refuses other kinds with a message naming the kind
  // and the GraphQL type. A refusal leaves the held bytes unchanged.
  ASSERT_TRUE(b.UnmarshalGraphQL(AnyValue{std::string("0x0102")}).has_value());
  EXPECT_EQ(common::Bytes(b), (common::Bytes{1, 2}));
  auto r = b.UnmarshalGraphQL(AnyValue{std::string("")});  // Decode refuses the empty text
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEmptyString));
  r = b.UnmarshalGraphQL(AnyValue{int32_t{1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type int32 for Bytes");
  EXPECT_EQ(common::Bytes(b), (common::Bytes{1, 2}));

  Big n;
  // Big accepts an int32 or a hex string but refuses int64; Uint64 takes int32 by sign extension,
  // so -1 becomes the largest uint64.
  ASSERT_TRUE(n.UnmarshalGraphQL(AnyValue{int32_t{-7}}).has_value());
  EXPECT_EQ(n.ToInt(), -7);
  ASSERT_TRUE(n.UnmarshalGraphQL(AnyValue{std::string("0x10")}).has_value());
  EXPECT_EQ(n.ToInt(), 16);
  r = n.UnmarshalGraphQL(AnyValue{int64_t{1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type int64 for BigInt");

  Uint64 u;
  ASSERT_TRUE(u.UnmarshalGraphQL(AnyValue{int32_t{-1}}).has_value());
  EXPECT_EQ(u, UINT64_MAX);  // sign-extended
  r = u.UnmarshalGraphQL(AnyValue{1.5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type float64 for Long");
  // ImplementsGraphQLType answers true only for the GraphQL name each type reports in its errors:
  // Bytes, BigInt and Long.
  EXPECT_TRUE(Bytes::ImplementsGraphQLType("Bytes"));
  EXPECT_TRUE(Big::ImplementsGraphQLType("BigInt"));
  EXPECT_TRUE(Uint64::ImplementsGraphQLType("Long"));
  EXPECT_FALSE(Uint64::ImplementsGraphQLType("BigInt"));
}

}  // namespace
}  // namespace quenbar::hexutil
