/*
 * Tests the RLP Stream reader: walking nested lists with List and ListEnd, reading unsigned and
 * big integers, booleans, byte strings and raw values, and the error each malformed or misplaced
 * input yields. Input comes either as a byte span, kept alive by the Input holder, or through a
 * Reader, which TrickleReader feeds a few bytes per call. Errors are checked by kind with
 * ErrorKind::Is, or by full message where the text matters. Other checks cover the order of size
 * checks against the input, the enclosing list and a stated limit, and the cap on list nesting.
 */
#include "rlp/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "rlp/encbuffer.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

using testutil::Hex;

// A reader that hands out at most `step` bytes per call, like a pipe.
class TrickleReader : public Reader {
 public:
  // The default step of 3 makes headers and contents straddle several reads.
  explicit TrickleReader(common::Bytes data, size_t step = 3) : data_(std::move(data)), step_(step) {}
  // Hands out at most step bytes, fewer at the tail or when out is smaller, so a caller must loop
  // to fill a buffer; ErrEOF comes only once every byte has been given out.
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ == data_.size()) return Unexpected(ErrEOF);
    size_t n = std::min({out.size(), step_, data_.size() - pos_});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  common::Bytes data_;
  size_t step_;
  size_t pos_ = 0;
};

// Input bytes that live as long as the stream reading them.
struct Input {
  // b is declared before s, so it is built first and the stream views filled bytes; Reset
  // reassigns b before pointing s at it again, because reassigning replaces the bytes the old view
  // referred to.
  common::Bytes b;
  Stream s;
  explicit Input(std::string_view hex) : b(Hex(hex)), s(b) {}
  void Reset(std::string_view hex) {
    b = Hex(hex);
    s.Reset(b);
  }
};

// Overload for Result<void>, which carries no value. ASSERT_FALSE returns only from this helper,
// so the calling test goes on after a failure here.
void ExpectErr(const Result<void>& r, const ErrorKind& want, const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_TRUE(r.error().Is(want)) << what << ": " << r.error().Message();
}

template <class T>
void ExpectErr(const Result<T>& r, const ErrorKind& want, const std::string& what) {
  ASSERT_FALSE(r) << what;
  EXPECT_TRUE(r.error().Is(want)) << what << ": " << r.error().Message();
}

// Bytes: ca opens a list of 10 content bytes; 83646f67 is "dog"; c201c0 is the list [1, []];
// 820400 is 1024.
TEST(Stream, WalksNestedLists) {
  // [ "dog", [ 1, [] ], 0x0400 ]
  common::Bytes in = Hex("ca83646f67c201c0820400");
  Stream s(in);
  // List yields the content size of the list, here 0xca - 0xc0 = 10.
  auto size = s.List();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10u);
  auto h = s.Kind();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, Kind::String);
  EXPECT_EQ(h->size, 3u);
  // Kind returns the cached header until the content is read.
  ASSERT_TRUE(s.Kind());
  auto dog = s.Bytes();
  ASSERT_TRUE(dog);
  EXPECT_EQ(common::AsText(*dog), "dog");
  ASSERT_TRUE(s.List());
  EXPECT_EQ(s.Uint64().value(), 1u);
  // The empty list still follows the 1, so there is more data; inside that empty list there is
  // none.
  EXPECT_TRUE(s.MoreDataInList());
  ASSERT_TRUE(s.List());
  EXPECT_FALSE(s.MoreDataInList());
  // Reading past the end of an open list gives EOL, not ErrEOF.
  ExpectErr(s.Uint64(), EOL, "empty list");
  // The first ListEnd closes the empty list, the second closes [1, []].
  ASSERT_TRUE(s.ListEnd());
  ASSERT_TRUE(s.ListEnd());
  EXPECT_EQ(s.Uint64().value(), 1024u);
  ExpectErr(s.Kind(), EOL, "outer list used up");
  ASSERT_TRUE(s.ListEnd());
  EXPECT_FALSE(s.MoreDataInList());
  // Outside every list, the end of the input gives ErrEOF, and ListEnd with no open list gives
  // ErrNotInList.
  ExpectErr(s.Kind(), ErrEOF, "after the last value");
  ExpectErr(s.ListEnd(), ErrNotInList, "no list");
}

TEST(Stream, ListEndBeforeTheEnd) {
  Input in("c20102");
  Stream& s = in.s;
  ASSERT_TRUE(s.List());
  ASSERT_TRUE(s.Uint64());
  // c20102 holds two items; ListEnd after reading only the first is refused.
  ExpectErr(s.ListEnd(), ErrNotAtEOL, "one item left");
}

TEST(Stream, HeaderErrorsStayCached) {
  // b800 declares a long-form string of length 0, which the short form should carry, so the header
  // is refused; the same error comes back from Kind, Bytes and List until Reset.
  Input in("b800");
  Stream& s = in.s;
  ExpectErr(s.Kind(), ErrCanonSize, "first");
  ExpectErr(s.Bytes(), ErrCanonSize, "second");
  ExpectErr(s.List(), ErrCanonSize, "third");
  in.Reset("01");
  EXPECT_EQ(s.Uint64().value(), 1u);
}

TEST(Stream, Unsigned) {
  struct Case {
    const char* in;
    int bits;
    uint64_t want;
    const ErrorKind* err;
  };
  // bits is the width passed to ReadUint. 820100 is 256, too large for 8 bits; 8401000000 is 2^24,
  // which fits 32. 82ff declares two bytes with one present, so the size check fails before any
  // value check.
  const Case cases[] = {
      {"80", 64, 0, nullptr},
      {"01", 64, 1, nullptr},
      {"7f", 64, 127, nullptr},
      {"8180", 64, 128, nullptr},
      {"820400", 64, 1024, nullptr},
      {"88ffffffffffffffff", 64, UINT64_MAX, nullptr},
      {"81ff", 8, 255, nullptr},
      {"820100", 8, 0, &ErrUintOverflow},
      {"83010000", 16, 0, &ErrUintOverflow},
      {"8401000000", 32, 1u << 24, nullptr},
      {"89010000000000000000", 64, 0, &ErrUintOverflow},
      {"00", 64, 0, &ErrCanonInt},      // zero is the empty string
      {"8105", 64, 0, &ErrCanonSize},   // a small value stands alone
      {"820080", 64, 0, &ErrCanonInt},  // leading zero byte
      {"c0", 64, 0, &ErrExpectedString},
      {"", 64, 0, &ErrEOF},
      {"82ff", 64, 0, &ErrValueTooLarge},
  };
  for (const auto& c : cases) {
    Input in(c.in);
    Stream& s = in.s;
    auto r = s.ReadUint(c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ExpectErr(r, *c.err, c.in);
    }
  }
}

TEST(Stream, Bool) {
  // 80 reads as false and 01 as true; any other value is refused, with the value in the message.
  Input in("800102");
  Stream& s = in.s;
  EXPECT_EQ(s.Bool().value(), false);
  EXPECT_EQ(s.Bool().value(), true);
  auto r = s.Bool();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rlp: invalid boolean value: 2");
}

TEST(Stream, BigIntegers) {
  // a0 is a 32-byte string of ff bytes, the largest 256-bit value; a1 is 33 bytes holding 2^256,
  // fine for BigInt but too large for uint256.
  std::string max256 = "a0" + std::string(64, 'f');
  std::string over256 = "a101" + std::string(64, '0');
  struct Case {
    std::string in;
    std::string want;  // hex digits of the value
    const ErrorKind* err;
    const ErrorKind* err256;
  };
  // err is expected from BigInt and err256 from ReadUint256; for the 33-byte input with a leading
  // zero, ReadUint256 reports the size before the zero byte.
  const Case cases[] = {
      {"80", "0", nullptr, nullptr},
      {"05", "5", nullptr, nullptr},
      {"820400", "400", nullptr, nullptr},
      {"89010000000000000000", "10000000000000000", nullptr, nullptr},
      {max256, std::string(64, 'f'), nullptr, nullptr},
      {over256, "1" + std::string(64, '0'), nullptr, &ErrUint256Large},
      {"00", "", &ErrCanonInt, &ErrCanonInt},
      {"8105", "", &ErrCanonSize, &ErrCanonSize},
      {"820001", "", &ErrCanonInt, &ErrCanonInt},
      {"a1000000000000000000000000000000000000000000000000000000000000000001", "", &ErrCanonInt,
       &ErrUint256Large},
      {"c0", "", &ErrExpectedString, &ErrExpectedString},
  };
  for (const auto& c : cases) {
    Input in(c.in);
    Stream& s = in.s;
    auto b = s.BigInt();
    if (c.err == nullptr) {
      ASSERT_TRUE(b) << c.in << ": " << b.error().Message();
      EXPECT_EQ(big::ToHexDigits(*b), c.want) << c.in;
    } else {
      ExpectErr(b, *c.err, c.in);
    }
    in.Reset(c.in);
    // Starting u at 7 means a decoded zero is seen as 0x0 rather than a stale value.
    uint256::Int u = 7;
    auto r = s.ReadUint256(u);
    if (c.err256 == nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(uint256::Hex(u), "0x" + c.want) << c.in;
    } else {
      ExpectErr(r, *c.err256, c.in);
    }
  }
}

TEST(Stream, BytesAndReadBytes) {
  // A single byte, an empty string, "dog", a non-canonical 8105 and an empty list. The error from
  // 8105 stays cached, so Reset is needed before the c0 case.
  Input in(
      "05"
      "80"
      "83646f67"
      "8105"
      "c0");
  Stream& s = in.s;
  EXPECT_EQ(common::Bytes2Hex(s.Bytes().value()), "05");
  EXPECT_EQ(common::Bytes2Hex(s.Bytes().value()), "");
  EXPECT_EQ(common::Bytes2Hex(s.Bytes().value()), "646f67");
  ExpectErr(s.Bytes(), ErrCanonSize, "0x81 0x05");
  in.Reset("c0");
  ExpectErr(s.Bytes(), ErrExpectedString, "list");

  // ReadBytes wants exactly the size of its destination; both a two-byte string and the single
  // byte 05 are refused, with both sizes in the message.
  uint8_t three[3];
  in.Reset("83646f67");
  ASSERT_TRUE(s.ReadBytes(three));
  EXPECT_EQ(common::AsText(common::BytesView(three, 3)), "dog");
  in.Reset("826465");
  auto wrong = s.ReadBytes(three);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "input value has wrong size 2, want 3");
  in.Reset("05");
  wrong = s.ReadBytes(three);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "input value has wrong size 1, want 3");
  uint8_t one[1];
  in.Reset("8105");
  // The width matches, but a lone byte below 0x80 must not carry a header.
  ExpectErr(s.ReadBytes(one), ErrCanonSize, "one byte with a header");
}

TEST(Stream, RawKeepsWholeValues) {
  // b838 opens a long string of 0x38 = 56 bytes, the shortest length that needs the long form;
  // resize appends 56 bytes of 0xab.
  common::Bytes long_string = Hex("b838");
  long_string.resize(2 + 56, 0xab);
  common::Bytes in =
      Hex("05"
          "83646f67"
          "c3c20102");
  in.insert(in.end(), long_string.begin(), long_string.end());
  Stream s(in);
  EXPECT_EQ(common::Bytes2Hex(s.Raw().value()), "05");
  EXPECT_EQ(common::Bytes2Hex(s.Raw().value()), "83646f67");
  EXPECT_EQ(common::Bytes2Hex(s.Raw().value()), "c3c20102");
  EXPECT_EQ(s.Raw().value(), long_string);
  ExpectErr(s.Raw(), ErrEOF, "end");

  // Content is copied as it is, even a non-canonical item inside a list.
  common::Bytes odd = Hex("c28105");
  s.Reset(odd);
  EXPECT_EQ(common::Bytes2Hex(s.Raw().value()), "c28105");
}

TEST(Stream, DeclaredSizesAreCheckedFirst) {
  // A string that claims more than the input holds.
  Input in("b9ffff01");
  Stream& s = in.s;
  ExpectErr(s.Kind(), ErrValueTooLarge, "string past the input");
  // A value larger than the rest of its list.
  in.Reset("c3830102");
  ASSERT_TRUE(s.List());
  ExpectErr(s.Kind(), ErrElemTooLarge, "string past its list");
  // A list that claims more than the input holds.
  in.Reset("f9ffff01");
  ExpectErr(s.List(), ErrValueTooLarge, "list past the input");
  // A limit smaller than the input.
  common::Bytes dog = Hex("83646f67");
  // Limit 2 is smaller than the 4 bytes the value needs.
  s.Reset(dog, 2);
  ExpectErr(s.Bytes(), ErrValueTooLarge, "limit 2");
  // Truncated input with a larger stated limit.
  s.Reset(common::BytesView(dog).first(3), 10);
  ExpectErr(s.Bytes(), ErrUnexpectedEOF, "truncated");
}

TEST(Stream, ReaderInput) {
  // A list of "dog" and [1, 2, [3, 4]], then 05 after the list.
  common::Bytes in =
      Hex("ca83646f67c50102c20304"
          "05");
  TrickleReader r(in);
  Stream s(r, 0);
  ASSERT_TRUE(s.List());
  EXPECT_EQ(common::AsText(s.Bytes().value()), "dog");
  ASSERT_TRUE(s.List());
  EXPECT_EQ(s.Uint64().value(), 1u);
  EXPECT_EQ(s.Uint64().value(), 2u);
  EXPECT_EQ(common::Bytes2Hex(s.Raw().value()), "c20304");
  ASSERT_TRUE(s.ListEnd());
  ASSERT_TRUE(s.ListEnd());
  EXPECT_EQ(s.Uint64().value(), 5u);
  ExpectErr(s.Kind(), ErrEOF, "reader at its end");

  // A large value arrives in pieces.
  common::Bytes big = Hex("ba030000");
  big.resize(4 + 0x30000, 0x5a);
  TrickleReader r2(big, 1000);
  s.Reset(r2, 0);
  auto got = s.Bytes();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 0x30000u);
  EXPECT_EQ((*got)[0x2ffff], 0x5a);
}

TEST(Stream, UnlimitedReaderDoesNotTrustDeclaredSizes) {
  // Headers that declare about a terabyte of content, followed by a few
  // bytes: an allocation of the declared size would fail or exhaust memory.
  for (const char* in : {"bd0100000000ffaabb", "fd0100000000ffaabb"}) {
    TrickleReader r(Hex(in), 4096);
    Stream s(r, 0);
    auto h = s.Kind();
    ASSERT_TRUE(h) << in;
    EXPECT_EQ(h->size, 0x100000000ffull) << in;
    ExpectErr(s.Raw(), ErrUnexpectedEOF, in);
  }
  TrickleReader r(Hex("bd0100000000ffaabb"), 4096);
  Stream s(r, 0);
  ExpectErr(s.Bytes(), ErrUnexpectedEOF, "Bytes");
  TrickleReader r2(Hex("bd0100000000ffaabb"), 4096);
  s.Reset(r2, 0);
  big::Int v;
  ExpectErr(s.ReadBigInt(v), ErrUnexpectedEOF, "ReadBigInt");
}

TEST(Stream, NestingDepthIsCapped) {
  // Builds MaxListDepth + 1 nested empty lists; List returns a position that ListEnd needs, so
  // they are closed innermost first.
  const size_t levels = MaxListDepth + 1;
  EncoderBuffer w;
  std::vector<size_t> idx;
  for (size_t i = 0; i < levels; ++i) idx.push_back(w.List());
  for (size_t i = levels; i-- > 0;) w.ListEnd(idx[i]);
  common::Bytes deep = w.ToBytes();
  Stream s(deep);
  for (size_t i = 0; i < MaxListDepth; ++i) ASSERT_TRUE(s.List()) << i;
  auto r = s.List();
  ExpectErr(r, ErrTooDeep, "one level too deep");
  EXPECT_EQ(r.error().Message(), "rlp: lists nested more than 1024 levels deep");
}

TEST(Stream, KindNames) {
  EXPECT_EQ(KindString(Kind::Byte), "Byte");
  EXPECT_EQ(KindString(Kind::String), "String");
  EXPECT_EQ(KindString(Kind::List), "List");
  // A value outside the enum is named with its number.
  EXPECT_EQ(KindString(static_cast<Kind>(7)), "Unknown(7)");
}

}  // namespace
}  // namespace quenbar::rlp
