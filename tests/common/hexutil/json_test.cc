/*
 * Exercises the JSON-facing hex readers. Big, Uint64 and Uint read number text and Bytes reads
 * byte text, each also through UnmarshalJSON and UnmarshalGraphQL forms built on the text readers.
 * Tables run one input through several readers at once, so their different limits and check orders
 * show side by side. Targets start from a known value to show that failures leave them unchanged.
 */
#include "common/hexutil/json.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "testutil/testutil.h"

namespace quenbar::hexutil {
namespace {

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

// Requires the bare kind: Is finds the kind, and the equal message rules out any Context prefix or
// formatted detail.
void ExpectError(const Error& err, const ErrorKind* want, const std::string& what) {
  EXPECT_TRUE(err.Is(*want)) << what << ": got " << err.Message();
  EXPECT_EQ(err.Message(), want->Message()) << what;
}

TEST(NumberReaders, TextTable) {
  const std::string f16(16, 'f'), f64(64, 'f');
  // For "0x0g" the leading zero is reported before the g is read. "0x-1" and "0x1 " pass the
  // prefix and leading-zero checks and fail on a character. The 65-digit row ending in g shows the
  // big reader refuses on length before reading digits.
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
    Big b(big::Int(7));
    Uint64 u(7);
    Uint w(7);
    auto rb = b.UnmarshalText(c.in);
    auto ru = u.UnmarshalText(c.in);
    auto rw = w.UnmarshalText(c.in);
    // Rows that name a value are all successes for the big reader. For the others want stays 7,
    // and failing branches compare against 7 directly.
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
      // A failed Uint64 read must leave the earlier 7 in place.
      EXPECT_EQ(u, 7u) << c.name << ": value changed";
    } else {
      ASSERT_TRUE(ru.has_value()) << c.name << ": " << ru.error().Message();
      EXPECT_EQ(big::Int(uint64_t{u}), want) << c.name;
    }
    if (c.uint_err) {
      ASSERT_FALSE(rw.has_value()) << c.name;
      ExpectError(rw.error(), c.uint_err, c.name + std::string(" uint"));
      // The 64-bit reader's range kind shares its text with ErrUintRange, so only Is can tell them
      // apart here.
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
  // Reading accepts an uppercase prefix and digits, but writing is lowercase, so "0X1A" comes back
  // as "0x1a".
  ASSERT_TRUE(u.UnmarshalText("0X1A").has_value());
  EXPECT_EQ(u, 26u);
  EXPECT_EQ(u.MarshalText(), "0x1a");
  EXPECT_EQ(u.Big(), 26);

  Big b;
  ASSERT_TRUE(b.UnmarshalText("0x" + std::string(64, 'f')).has_value());
  EXPECT_EQ(b.ToInt(), (big::Int(1) << 256) - 1);
  EXPECT_EQ(b.String(), "0x" + std::string(64, 'f'));
  b.ToInt() = -255;  // ToInt is the value itself
  // The sign goes before the prefix.
  EXPECT_EQ(b.MarshalText(), "-0xff");
  EXPECT_EQ(Uint(0).MarshalText(), "0x0");
}

TEST(BytesReader, TextTable) {
  struct Case {
    const char* in;
    const ErrorKind* err;
    const char* want;
  };
  // The empty text and "0x" both give empty bytes. A parity failure wins over bad characters, so
  // only even-length text reaches the digit check.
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
    // Starting from {1, 2, 3} shows that a failed read keeps the old bytes, and that a successful
    // one replaces them wholly rather than appending.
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
  // Every non-string raw value, whatever its kind, gets the same "non-string" text. Hex faults
  // inside a string keep their own text, and the string body is read without resolving escapes.
  for (const auto& c : cases) {
    Bytes bytes;
    Big big;
    Uint64 u64;
    Uint u;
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
      // Every failure in the table, prefix and syntax faults included, carries ErrJSONType, so
      // callers can test for a type error without matching text.
      EXPECT_TRUE(r.error().Is(common::ErrJSONType)) << c.name;
    }
  }
  // Reader-specific errors reach the JSON form too.
  Uint u;
  // 17 hex digits exceed 64 bits, so the reader's range text is carried inside the JSON type
  // message.
  auto r = u.UnmarshalJSON("\"0x10000000000000000\"");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal hex number > 64 bits into Go value of type hexutil.Uint");
  Uint64 v;
  ASSERT_TRUE(v.UnmarshalJSON("\"0x1a\"").has_value());
  EXPECT_EQ(v, 26u);
  // The rejected leading-zero text leaves v at 26 from the read above.
  ASSERT_FALSE(v.UnmarshalJSON("\"0x01\"").has_value());
  EXPECT_EQ(v, 26u);
}

TEST(GraphQLInputs, TextsIntegersAndOtherKinds) {
  using common::AnyValue;
  Bytes b;
  ASSERT_TRUE(b.UnmarshalGraphQL(AnyValue{std::string("0x0102")}).has_value());
  EXPECT_EQ(common::Bytes(b), (common::Bytes{1, 2}));
  auto r = b.UnmarshalGraphQL(AnyValue{std::string("")});  // Decode refuses the empty text
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEmptyString));
  // An int32 is refused for Bytes, and the bytes read from "0x0102" stay in place.
  r = b.UnmarshalGraphQL(AnyValue{int32_t{1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type int32 for Bytes");
  EXPECT_EQ(common::Bytes(b), (common::Bytes{1, 2}));

  Big n;
  // Big takes a negative int32 as it is and a hex string through the text reader, but refuses
  // int64 with its GraphQL name in the message.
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
  // A float is refused, with its kind named float64 and the GraphQL name Long.
  r = u.UnmarshalGraphQL(AnyValue{1.5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unexpected type float64 for Long");
  // Each type answers true only for its own GraphQL name.
  EXPECT_TRUE(Bytes::ImplementsGraphQLType("Bytes"));
  EXPECT_TRUE(Big::ImplementsGraphQLType("BigInt"));
  EXPECT_TRUE(Uint64::ImplementsGraphQLType("Long"));
  EXPECT_FALSE(Uint64::ImplementsGraphQLType("BigInt"));
}

}  // namespace
}  // namespace quenbar::hexutil
