/*
 * Checks encoding and decoding of records described by RLPFields. Each record is an RLP list of
 * its fields in order, and tags change how fields are written and read. Enc and ExpectDecodeErrors
 * come from rlp_testing.h, and HeaderShape comes from header_shape.h. The tests cover optional
 * trailing fields, error messages naming the path to a field, values kept after a failed decode,
 * tail, ignored and empty records, nil tags, recursion and the depth limit, a record with its own
 * encoder, negative big integers, and tag checks at compile time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "header_shape.h"
#include "rlp/rlp.h"
#include "rlp_testing.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

using testing::Enc;
using testing::ExpectDecodeErrors;
using testing::HeaderShape;
using testutil::Hex;

// The items of an encoded list.
size_t Items(const common::Bytes& enc) {
  // A non-list records a test failure and counts as 0 items. Only the top-level items of the
  // content are counted.
  auto l = SplitList(enc);
  EXPECT_TRUE(l);
  return l ? CountValues(l->content).count : 0;
}

TEST(Record, OptionalTailHasAsManyItemsAsItsFieldsNeed) {
  HeaderShape h;
  h.Difficulty = 131072;
  h.GasLimit = 30000000;
  h.Extra = Hex("d883010000");
  // With no optional field set, only the fifteen plain fields are written.
  EXPECT_EQ(Items(EncodeToBytes(h).value()), 15u);

  h.BaseFee = big::Int(1000000000);
  common::Bytes london = EncodeToBytes(h).value();
  EXPECT_EQ(Items(london), 16u);

  h.BaseFee.reset();
  // Only the last optional field is set, yet all five optional fields are written, so the list has
  // 20 items.
  h.ParentBeaconRoot = common::Hash{};
  common::Bytes cancun = EncodeToBytes(h).value();
  EXPECT_EQ(Items(cancun), 20u);
  // The absent optional fields before the last present one are written as
  // their empty values, all empty strings here.
  auto l = SplitList(cancun);
  ASSERT_TRUE(l);
  common::BytesView rest = l->content;
  // Skipping the fifteen plain items leaves BaseFee, WithdrawalsHash, BlobGasUsed and
  // ExcessBlobGas next.
  for (int i = 0; i < 15; ++i) rest = Split(rest)->rest;
  EXPECT_EQ(common::Bytes2Hex(rest.first(4)), "80808080");

  // Reading back: 16 items give BaseFee and leave the rest absent, whatever
  // the target held.
  HeaderShape back;
  // ExcessBlobGas is set beforehand to show that decoding clears optional fields the input lacks.
  back.ExcessBlobGas = 7;
  ASSERT_TRUE(DecodeBytes(london, back));
  EXPECT_EQ(back.BaseFee, big::Int(1000000000));
  EXPECT_FALSE(back.WithdrawalsHash || back.BlobGasUsed || back.ExcessBlobGas || back.ParentBeaconRoot);
  EXPECT_EQ(EncodeToBytes(back).value(), london);
  // An empty string is no hash: a skipped WithdrawalsHash does not read back.
  auto r = DecodeBytes(cancun, back);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "rlp: input string too short for common::Hash, decoding into "
            "(rlp::testing::HeaderShape).WithdrawalsHash");
  // With every field up to the last present, the empty integers read back
  // as present zero values.
  h.WithdrawalsHash = common::Hash{};
  // Now every optional field up to ParentBeaconRoot decodes. The 80 items become present zeros,
  // and re-encoding gives the same bytes.
  cancun = EncodeToBytes(h).value();
  EXPECT_EQ(Items(cancun), 20u);
  ASSERT_TRUE(DecodeBytes(cancun, back));
  EXPECT_EQ(back.BaseFee, big::Int(0));
  EXPECT_EQ(back.BlobGasUsed, 0u);
  EXPECT_EQ(back.ParentBeaconRoot, common::Hash{});
  EXPECT_EQ(EncodeToBytes(back).value(), cancun);
}

struct Inner {
  uint64_t G = 0;
  static constexpr auto RLPFields() { return Fields(Field("G", &Inner::G)); }
};

struct Outer {
  uint64_t A = 0;
  std::vector<Inner> F;
  static constexpr auto RLPFields() { return Fields(Field("A", &Outer::A), Field("F", &Outer::F)); }
};

struct Two {
  std::string S;
  uint8_t B = 0;
  static constexpr auto RLPFields() { return Fields(Field("S", &Two::S), Field("B", &Two::B)); }
};

TEST(Record, DecodeErrorsNameThePath) {
  ExpectDecodeErrors<Outer>({
      // leading zero two levels down
      {"ca01c8c101c102c3820001",
       "rlp: non-canonical integer (leading zero bytes) for uint64_t, decoding into (rlp::Outer).F[2].G"},
      // element not a list
      {"c501c3c10102", "rlp: expected input list for rlp::Inner, decoding into (rlp::Outer).F[1]"},
      // too few elements
      {"c101", "rlp: too few elements for rlp::Outer"},
      // too many elements
      {"c401c00203", "rlp: input list has too many elements for rlp::Outer"},
      // too few inside
      {"c501c3c101c0", "rlp: too few elements for rlp::Inner, decoding into (rlp::Outer).F[1]"},
      // not a list
      {"01", "rlp: expected input list for rlp::Outer"},
  });
  ExpectDecodeErrors<Two>({
      // value too large for its type
      {"c480820100", "rlp: input string too long for uint8_t, decoding into (rlp::Two).B"},
      // non-canonical size
      {"c381610b", "rlp: non-canonical size information for std::string, decoding into (rlp::Two).S"},
      // element past its list
      {"c3808301", "rlp: element is larger than containing list"},
      // trailing data
      {"c280010a", "rlp: input contains more than one value"},
  });
}

TEST(Record, FieldsDecodedBeforeAFailureKeepTheirValues) {
  Outer o;
  // This sets A = 5 and F = [{1}, {0}], since c180 decodes G from 80 as 0.
  auto r = DecodeBytes(Hex("c605c4c101c180"), o);
  ASSERT_TRUE(r) << r.error().Message();
  // Here A becomes 7 before F's first element fails on 820001, a G with a leading zero.
  auto failed = DecodeBytes(Hex("c607c4c3820001"), o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(o.A, 7u);
  const DecodeError* d = failed.error().As<DecodeError>();
  ASSERT_NE(d, nullptr);
  // Ctx lists the path innermost first, ending with the record's type.
  EXPECT_EQ(d->Ctx, (std::vector<std::string>{".G", "[0]", ".F", "(rlp::Outer)"}));
}

struct WithTail {
  uint64_t A = 0;
  std::vector<std::string> Rest;
  static constexpr auto RLPFields() {
    return Fields(Field("A", &WithTail::A), Field("Rest", &WithTail::Rest, "tail"));
  }
};

struct WithIgnored {
  uint64_t A = 0;
  std::string Note;  // derived, never encoded
  uint64_t B = 0;
  static constexpr auto RLPFields() {
    return Fields(Field("A", &WithIgnored::A), Field("Note", &WithIgnored::Note, "-"),
                  Field("B", &WithIgnored::B));
  }
};

struct Empty {
  static constexpr auto RLPFields() { return Fields(); }
};

struct OnlyIgnored {
  uint64_t X = 0;
  static constexpr auto RLPFields() { return Fields(Field("X", &OnlyIgnored::X, "-")); }
};

TEST(Record, TailIgnoredAndEmpty) {
  WithTail t{1, {"dog", "cat"}};
  // Worked: c9 holds 9 bytes: 01, 83 "dog", 83 "cat". The tail takes every item after A.
  EXPECT_EQ(Enc(t), "c90183646f6783636174");
  WithTail back;
  ASSERT_TRUE(DecodeBytes(Hex("c90183646f6783636174"), back));
  EXPECT_EQ(back.Rest, (std::vector<std::string>{"dog", "cat"}));
  // c101 has no tail items, so Rest is cleared even though it held two strings.
  ASSERT_TRUE(DecodeBytes(Hex("c101"), back));
  EXPECT_TRUE(back.Rest.empty());
  EXPECT_EQ(Enc(WithTail{1, {}}), "c101");
  ExpectDecodeErrors<WithTail>({// bad tail item
                                {"c401c28105",
                                 "rlp: expected input string or byte for std::string, decoding into "
                                 "(rlp::WithTail).Rest[0]"}});

  WithIgnored w{1, "note", 2};
  // Note is tagged "-", so it is not written.
  EXPECT_EQ(Enc(w), "c20102");
  WithIgnored wb{0, "kept", 0};
  // Decoding leaves Note untouched, so it keeps "kept".
  ASSERT_TRUE(DecodeBytes(Hex("c20304"), wb));
  EXPECT_EQ(wb.A, 3u);
  EXPECT_EQ(wb.Note, "kept");
  EXPECT_EQ(wb.B, 4u);

  EXPECT_EQ(Enc(Empty{}), "c0");
  // Ignored fields write nothing, so OnlyIgnored encodes the same as a record with no fields.
  EXPECT_EQ(Enc(OnlyIgnored{5}), "c0");
  Empty e;
  ExpectDecodeErrors<Empty>({// item in an empty record
                             {"c101", "rlp: input list has too many elements for rlp::Empty"}});
  ASSERT_TRUE(DecodeBytes(Hex("c0"), e));
}

// "nil" on an optional Address picks an empty string, because Address is bytes. "nilList" forces
// an empty list for Gas. "nilString" forces an empty string for Extra, which would otherwise take
// a list as a record.
struct Tx {
  uint64_t Nonce = 0;
  std::optional<common::Address> To;
  std::optional<uint64_t> Gas;
  std::unique_ptr<Inner> Extra;
  static constexpr auto RLPFields() {
    return Fields(Field("Nonce", &Tx::Nonce), Field("To", &Tx::To, "nil"), Field("Gas", &Tx::Gas, "nilList"),
                  Field("Extra", &Tx::Extra, "nilString"));
  }
};

struct PlainPtr {
  std::optional<common::Address> To;
  static constexpr auto RLPFields() { return Fields(Field("To", &PlainPtr::To)); }
};

TEST(Record, NilTags) {
  Tx absent;
  // With nothing set, Nonce 0, To, Gas and Extra are written as 80, 80, c0 and 80 inside a 4-byte
  // list.
  EXPECT_EQ(Enc(absent),
            "c480"
            "80"
            "c0"
            "80");
  Tx back;
  // The fields are filled beforehand to show that the empty values reset them to absent.
  back.To = common::Address{};
  back.Gas = 5;
  back.Extra = std::make_unique<Inner>();
  ASSERT_TRUE(DecodeBytes(Hex("c48080c080"), back));
  EXPECT_FALSE(back.To);
  EXPECT_FALSE(back.Gas);
  EXPECT_FALSE(back.Extra);

  Tx present;
  present.To = common::HexToAddress("0x0000000000000000000000000000000000000001");
  present.Gas = 5;
  present.Extra = std::make_unique<Inner>(Inner{3});
  common::Bytes enc = EncodeToBytes(present).value();
  ASSERT_TRUE(DecodeBytes(enc, back));
  EXPECT_EQ(back.To, present.To);
  EXPECT_EQ(back.Gas, 5u);
  ASSERT_TRUE(back.Extra);
  EXPECT_EQ(back.Extra->G, 3u);

  ExpectDecodeErrors<Tx>({
      // list for a string-nil field
      {"c480c0c080",
       "rlp: wrong kind of empty value (got List, want String) for std::optional<common::Address>, decoding "
       "into "
       "(rlp::Tx).To"},
      // string for a list-nil field
      {"c4808080"
       "80",
       "rlp: wrong kind of empty value (got String, want List) for std::optional<uint64_t>, decoding into "
       "(rlp::Tx).Gas"},
      // too few
      {"c28080", "rlp: too few elements for rlp::Tx"},
  });
  // Without the tag the empty string is a (too short) address.
  ExpectDecodeErrors<PlainPtr>(
      {// no nil tag
       {"c180", "rlp: input string too short for common::Address, decoding into (rlp::PlainPtr).To"}});
}

struct Opt {
  uint64_t A = 0;
  uint64_t B = 0;
  std::array<uint8_t, 2> C{};
  std::optional<std::vector<uint64_t>> D;
  static constexpr auto RLPFields() {
    // B, C and D are optional, so encoding stops after the last one that is present or non-zero.
    return Fields(Field("A", &Opt::A), Field("B", &Opt::B, "optional"), Field("C", &Opt::C, "optional"),
                  Field("D", &Opt::D, "optional"));
  }
};

TEST(Record, OptionalFields) {
  // Every optional field is zero here, so only A, as 80, is written.
  EXPECT_EQ(Enc(Opt{}), "c180");
  EXPECT_EQ(Enc(Opt{1, 2, {}, {}}), "c20102");
  // A zero optional field before a set one is written with its zero value.
  EXPECT_EQ(Enc(Opt{1, 0, {0, 1}, {}}), "c50180820001");
  // An empty list that is present is not zero.
  EXPECT_EQ(Enc(Opt{1, 0, {}, std::vector<uint64_t>{}}),
            "c6018082"
            "0000"
            "c0");

  Opt o{9, 9, {9, 9}, std::vector<uint64_t>{9}};
  // Fields missing from the input are reset: B and C become zero and D becomes absent.
  ASSERT_TRUE(DecodeBytes(Hex("c101"), o));
  EXPECT_EQ(o.A, 1u);
  EXPECT_EQ(o.B, 0u);
  EXPECT_EQ(o.C, (std::array<uint8_t, 2>{0, 0}));
  EXPECT_FALSE(o.D);
}

struct Node {
  uint64_t V = 0;
  std::vector<Node> Kids;
  std::unique_ptr<Node> Next;
  static constexpr auto RLPFields() {
    // Node recurses through the vector and the pointer. A null Next is written as an empty list,
    // since its tag is "nil" on a record.
    return Fields(Field("V", &Node::V), Field("Kids", &Node::Kids), Field("Next", &Node::Next, "nil"));
  }
};

TEST(Record, RecursiveTypes) {
  Node n{1, {}, nullptr};
  n.Kids.emplace_back().V = 2;
  n.Kids[0].Kids.emplace_back().V = 3;
  n.Next = std::make_unique<Node>();
  n.Next->V = 4;
  n.Next->Next = std::make_unique<Node>();
  n.Next->Next->V = 5;
  common::Bytes enc = EncodeToBytes(n).value();
  // Worked: d1 holds 17 bytes: 01, then Kids c8[c7[02, c4[c3[03, c0, c0]], c0]], then Next c6[04,
  // c0, c3[05, c0, c0]]. Each null Next is c0.
  EXPECT_EQ(common::Bytes2Hex(enc), "d101c8c702c4c303c0c0c0c604c0c305c0c0");
  Node back;
  ASSERT_TRUE(DecodeBytes(enc, back));
  EXPECT_EQ(back.Kids[0].Kids[0].V, 3u);
  ASSERT_TRUE(back.Next && back.Next->Next);
  EXPECT_EQ(back.Next->Next->V, 5u);
  EXPECT_EQ(EncodeToBytes(back).value(), enc);

  // A chain deeper than the list limit is refused, not a stack overflow.
  EncoderBuffer w;
  std::vector<size_t> open;
  // Each level opens a list, writes i, and writes c0 as empty Kids. The next level then nests as
  // that list's third item, which gives a depth of MaxListDepth + 10.
  for (size_t i = 0; i < MaxListDepth + 10; ++i) {
    open.push_back(w.List());
    w.WriteUint64(i);
    w.Write(Hex("c0"));
  }
  // Lists are closed in reverse order of opening, as ListEnd requires.
  for (size_t i = open.size(); i-- > 0;) w.ListEnd(open[i]);
  auto r = DecodeBytes(w.ToBytes(), back);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooDeep));
}

// Encodes itself (as the generic writer would) and uses the generic decoder.
struct OwnWriter {
  uint64_t A = 0;
  std::optional<uint64_t> B;
  static constexpr auto RLPFields() {
    return Fields(Field("A", &OwnWriter::A), Field("B", &OwnWriter::B, "optional"));
  }
  // B is written only when set, matching the "optional" tag. That keeps this output readable by
  // the generic decoder that RLPFields drives.
  Result<void> EncodeRLP(EncoderBuffer& w) const {
    size_t l = w.List();
    w.WriteUint64(A);
    if (B) w.WriteUint64(*B);
    w.ListEnd(l);
    return {};
  }
};

TEST(Record, OwnEncoderGenericDecoder) {
  static_assert(Encoder<OwnWriter> && !Decoder<OwnWriter>);
  std::vector<OwnWriter> v = {{1, std::nullopt}, {2, 3}};
  common::Bytes enc = EncodeToBytes(v).value();
  // Worked: c5 holds c1[01] and c2[02, 03].
  EXPECT_EQ(common::Bytes2Hex(enc), "c5c101c20203");
  std::vector<OwnWriter> back;
  ASSERT_TRUE(DecodeBytes(enc, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[0].B);
  EXPECT_EQ(back[1].B, 3u);
}

struct Signed {
  big::Int V;
  static constexpr auto RLPFields() { return Fields(Field("V", &Signed::V)); }
};

TEST(Record, NegativeBigIntFailsTheWholeEncoding) {
  // One negative element fails the whole vector, and the error is returned instead of any bytes.
  auto r = EncodeToBytes(std::vector<Signed>{{big::Int(1)}, {big::Int(-2)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rlp: cannot encode negative big.Int");
}

// Descriptions with bad tags: they compile as long as nothing encodes or
// decodes them, and their error is reachable.
struct BadTail {
  // "tail" is not on the last field.
  std::vector<uint64_t> A;
  uint64_t B = 0;
  static constexpr auto RLPFields() {
    return Fields(Field("A", &BadTail::A, "tail"), Field("B", &BadTail::B));
  }
};

struct BadOrder {
  // C is a plain field after the optional B.
  uint64_t A = 0, B = 0, C = 0;
  static constexpr auto RLPFields() {
    return Fields(Field("A", &BadOrder::A), Field("B", &BadOrder::B, "optional"), Field("C", &BadOrder::C));
  }
};

struct BadNil {
  // "nil" is on a field that is not a pointer.
  uint64_t A = 0;
  static constexpr auto RLPFields() { return Fields(Field("A", &BadNil::A, "nil")); }
};

TEST(Record, TagErrorsAtCompileTimeAndInMessages) {
  // ValidRecord is a constant expression, so bad descriptions can be detected without encoding
  // them.
  static_assert(ValidRecord<HeaderShape> && ValidRecord<Tx> && ValidRecord<WithTail>);
  static_assert(!ValidRecord<BadTail> && !ValidRecord<BadOrder> && !ValidRecord<BadNil>);
  // A valid record gives no error. For a bad one, the message names the record and the field.
  EXPECT_FALSE(RecordTagError<HeaderShape>());
  EXPECT_EQ(RecordTagError<BadTail>()->Message(),
            R"(rlp: invalid struct tag "tail" for rlp::BadTail.A (must be on last field))");
  EXPECT_EQ(
      RecordTagError<BadOrder>()->Message(),
      R"(rlp: invalid struct tag "" for rlp::BadOrder.C (must be optional because preceding field "B" is optional))");
  EXPECT_EQ(RecordTagError<BadNil>()->Message(),
            R"(rlp: invalid struct tag "nil" for rlp::BadNil.A (field is not a pointer))");
}

}  // namespace
}  // namespace quenbar::rlp
