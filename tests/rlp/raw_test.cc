/*
 * Checks the raw helpers that walk RLP bytes without decoding into types. Split reads one header
 * and returns the value's kind, its content and the bytes after it. SplitList and SplitString do
 * the same but also require a kind. CountValues steps through values one after another.
 * AppendUint64, ListSize and BytesSize produce integer encodings and encoded sizes.
 */
#include "rlp/raw.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

using testutil::Hex;

std::string H(common::BytesView b) { return common::Bytes2Hex(b); }

TEST(Split, KindsContentAndRest) {
  struct Case {
    const char* in;
    Kind kind;
    const char* content;
    const char* rest;
  };
  // A byte below 0x80 is its own content and has kind Byte. The header 83 announces three content
  // bytes, which leaves ff as the rest. Only one value is taken each time.
  const Case cases[] = {
      {"05", Kind::Byte, "05", ""},
      {"0506", Kind::Byte, "05", "06"},
      {"80", Kind::String, "", ""},
      {"8180", Kind::String, "80", ""},
      {"83646f67ff", Kind::String, "646f67", "ff"},
      {"c0", Kind::List, "", ""},
      {"c20102", Kind::List, "0102", ""},
      {"c3010203", Kind::List, "010203", ""},
  };
  for (const auto& c : cases) {
    common::Bytes in = Hex(c.in);
    auto r = Split(in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->kind, c.kind) << c.in;
    EXPECT_EQ(H(r->content), c.content) << c.in;
    EXPECT_EQ(H(r->rest), c.rest) << c.in;
  }
  // Long string: 56 bytes behind a two-byte header.
  common::Bytes long_string = Hex("b838");
  long_string.resize(2 + 56, 0xaa);
  long_string.push_back(0x01);
  auto r = Split(long_string);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content.size(), 56u);
  EXPECT_EQ(H(r->rest), "01");
}

TEST(Split, RefusesMalformedHeaders) {
  struct Case {
    const char* in;
    const ErrorKind& want;
  };
  // "81" announces one content byte that is not there, which is ErrValueTooLarge. "b8" lacks its
  // size byte itself, which is ErrUnexpectedEOF. "f800" uses the long list form for size 0.
  // "f90180" announces 0x0180 = 384 bytes, more than the input holds.
  const Case cases[] = {
      {"", ErrUnexpectedEOF},           {"8105", ErrCanonSize},  // one byte below 0x80 must stand alone
      {"81", ErrValueTooLarge},                                  // content missing
      {"b8", ErrUnexpectedEOF},                                  // size bytes missing
      {"b8050102030405", ErrCanonSize},                          // long form for a short size
      {"b90040", ErrCanonSize},                                  // size with a leading zero byte
      {"c3", ErrValueTooLarge},         {"f800", ErrCanonSize}, {"f90180", ErrValueTooLarge},
  };
  for (const auto& c : cases) {
    auto r = Split(Hex(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().Is(c.want)) << c.in << ": " << r.error().Message();
    // The message equals the kind's own message, so Split adds no context of its own.
    EXPECT_EQ(r.error().Message(), c.want.Message()) << c.in;
  }
}

TEST(Split, StringAndListHelpers) {
  common::Bytes list = Hex("c2010203");
  auto l = SplitList(list);
  ASSERT_TRUE(l);
  EXPECT_EQ(H(l->content), "0102");
  EXPECT_EQ(H(l->rest), "03");

  auto not_list = SplitList(Hex("83010203"));
  ASSERT_FALSE(not_list);
  EXPECT_TRUE(not_list.error().Is(ErrExpectedList));

  // A single byte counts as a string for SplitString, and the list after it is left as the rest.
  common::Bytes two = Hex("05c0");
  auto s = SplitString(two);
  ASSERT_TRUE(s);
  EXPECT_EQ(H(s->content), "05");
  EXPECT_EQ(H(s->rest), "c0");

  auto not_string = SplitString(Hex("c0"));
  ASSERT_FALSE(not_string);
  EXPECT_TRUE(not_string.error().Is(ErrExpectedString));

  auto bad = SplitString(Hex("8105"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrCanonSize));
}

TEST(CountValues, CountsUntilTheFirstBadValue) {
  struct Case {
    const char* in;
    size_t count;
    const ErrorKind* err;
  };
  // A list counts as one value: "c3010203c0" is 2. A value that fails is still counted: "018205"
  // counts 01 and the truncated 8205, giving 2 with an error.
  const Case cases[] = {
      {"", 0, nullptr},           {"010203", 3, nullptr},           {"01c080", 3, nullptr},
      {"c3010203c0", 2, nullptr}, {"018205", 2, &ErrValueTooLarge},  // the truncated value counts
      {"8105", 1, &ErrCanonSize}, {"01b8", 2, &ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    ValueCount got = CountValues(Hex(c.in));
    EXPECT_EQ(got.count, c.count) << c.in;
    if (c.err == nullptr) {
      EXPECT_FALSE(got.err) << c.in;
    } else {
      ASSERT_TRUE(got.err) << c.in;
      EXPECT_TRUE(got.err->Is(*c.err)) << c.in << ": " << got.err->Message();
    }
  }
}

TEST(AppendUint64, IntegerEncodingAtTheEnd) {
  struct Case {
    uint64_t v;
    const char* want;
  };
  // Zero is 80, values up to 0x7f are one byte, and larger values get a 0x80+length header over
  // big-endian bytes with no leading zeros. For example, 1<<56 needs 8 bytes, so the header is 88.
  const Case cases[] = {
      {0, "ff80"},
      {1, "ff01"},
      {0x7f, "ff7f"},
      {0x80, "ff8180"},
      {0xff, "ff81ff"},
      {0x100, "ff820100"},
      {1024, "ff820400"},
      {0xffffff, "ff83ffffff"},
      {uint64_t(1) << 56, "ff880100000000000000"},
      {UINT64_MAX, "ff88ffffffffffffffff"},
  };
  // AppendUint64 appends after the ff already in b and returns the result.
  for (const auto& c : cases) {
    common::Bytes b = {0xff};
    EXPECT_EQ(H(AppendUint64(b, c.v)), c.want) << c.v;
  }
}

// ListSize(n) counts the header plus the content: 56 needs f8 38, giving 58, and 256 needs f9
// 0100, giving 259.
TEST(Sizes, ListAndBytes) {
  EXPECT_EQ(ListSize(0), 1u);
  EXPECT_EQ(ListSize(55), 56u);
  EXPECT_EQ(ListSize(56), 58u);
  EXPECT_EQ(ListSize(256), 259u);
  // BytesSize works the same way for strings. A single byte below 0x80 costs 1. 131072 = 0x020000
  // needs three size bytes plus the header byte, 4 in all.
  EXPECT_EQ(BytesSize({}), 1u);
  EXPECT_EQ(BytesSize(Hex("7f")), 1u);
  EXPECT_EQ(BytesSize(Hex("80")), 2u);
  EXPECT_EQ(BytesSize(common::Bytes(48)), 49u);
  EXPECT_EQ(BytesSize(common::Bytes(131072)), 131076u);
}

}  // namespace
}  // namespace quenbar::rlp
