/*
 * Checks EncoderBuffer by writing values through its methods and comparing the hex of its finished
 * output against known RLP encodings. List() returns a handle to an open list, and ListEnd(handle)
 * closes it. The list's header is placed in front of its content once the content size is known,
 * so nested lists are closed innermost first. The tests also check PutString against WriteBytes,
 * what Reset and AppendToBytes leave, the chunks WriteTo hands to a writer, and that misused lists
 * end the process with exit code 2.
 */
#include "rlp/encbuffer.h"

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "testutil/testutil.h"

namespace quenbar::rlp {
namespace {

// Hex of the assembled output. The death test shows that ToBytes must only be called once every
// list is closed.
std::string Enc(const EncoderBuffer& w) { return common::Bytes2Hex(w.ToBytes()); }

TEST(EncoderBuffer, Primitives) {
  struct Case {
    const char* name;
    void (*write)(EncoderBuffer&);
    std::string want;
  };
  // Worked numbers: 55 bytes is the longest short string, with header 0x80+55 = 0xb7. 56 bytes
  // needs the long form b8 38, where 0x38 = 56. Zero is the empty string 80. 128 no longer fits a
  // single byte, so it becomes 81 80. The maximum uint256 is 32 bytes, so its header is 0x80+32 =
  // 0xa0.
  const Case cases[] = {
      {"empty bytes", [](EncoderBuffer& w) { w.WriteBytes({}); }, "80"},
      {"byte 7f", [](EncoderBuffer& w) { w.WriteBytes(testutil::Hex("7f")); }, "7f"},
      {"byte 80", [](EncoderBuffer& w) { w.WriteBytes(testutil::Hex("80")); }, "8180"},
      {"55 bytes", [](EncoderBuffer& w) { w.WriteBytes(common::Bytes(55, 0xaa)); },
       "b7" + std::string(110, 'a')},
      {"56 bytes", [](EncoderBuffer& w) { w.WriteBytes(common::Bytes(56, 0xaa)); },
       "b838" + std::string(112, 'a')},
      {"uint 0", [](EncoderBuffer& w) { w.WriteUint64(0); }, "80"},
      {"uint 127", [](EncoderBuffer& w) { w.WriteUint64(127); }, "7f"},
      {"uint 128", [](EncoderBuffer& w) { w.WriteUint64(128); }, "8180"},
      {"uint 256", [](EncoderBuffer& w) { w.WriteUint64(256); }, "820100"},
      {"uint max", [](EncoderBuffer& w) { w.WriteUint64(UINT64_MAX); }, "88ffffffffffffffff"},
      {"big 2^64", [](EncoderBuffer& w) { w.WriteBigInt(big::Int(1) << 64); }, "89010000000000000000"},
      {"big 5", [](EncoderBuffer& w) { w.WriteBigInt(big::Int(5)); }, "05"},
      {"u256 2^64", [](EncoderBuffer& w) { w.WriteUint256(uint256::Int(1) << 64); }, "89010000000000000000"},
      {"u256 max", [](EncoderBuffer& w) { w.WriteUint256(~uint256::Int(0)); }, "a0" + std::string(64, 'f')},
      {"bools",
       [](EncoderBuffer& w) {
         w.WriteBool(true);
         w.WriteBool(false);
       },
       "0180"},
      {"empty list", [](EncoderBuffer& w) { w.ListEnd(w.List()); }, "c0"},
  };
  // Each case gets a fresh buffer so that no output carries over from the previous case.
  for (const auto& c : cases) {
    EncoderBuffer w;
    c.write(w);
    EXPECT_EQ(Enc(w), c.want) << c.name;
  }
}

// Worked: each [] is c0 and [[]] is c1 c0. The third item holds c0 + c1c0, 3 bytes, so its header
// is c3. The outer content is 1 + 2 + 4 = 7 bytes, giving c7.
TEST(EncoderBuffer, NestedListsGetHeadersInPlace) {
  // [ [], [[]], [ [], [[]] ] ] from the public RLP examples.
  EncoderBuffer w;
  // The outer handle stays valid while inner lists open and close inside it; it is closed last.
  size_t outer = w.List();
  w.ListEnd(w.List());
  size_t l2 = w.List();
  w.ListEnd(w.List());
  w.ListEnd(l2);
  size_t l3 = w.List();
  w.ListEnd(w.List());
  size_t l4 = w.List();
  w.ListEnd(w.List());
  w.ListEnd(l4);
  w.ListEnd(l3);
  w.ListEnd(outer);
  EXPECT_EQ(Enc(w), "c7c0c1c0c3c0c1c0");
}

// Content 55 gives the one-byte header 0xc0+55 = 0xf7. Content 56 needs f8 38. Content 300 =
// 0x012c needs two size bytes: f9 01 2c.
TEST(EncoderBuffer, LongListHeader) {
  for (size_t content : {55u, 56u, 300u}) {
    EncoderBuffer w;
    // The leading byte checks that the header goes at the list's own start offset, not at offset
    // 0, which is why the header is read from out[1].
    w.Write(testutil::Hex("00"));  // something before the list
    size_t l = w.List();
    w.Write(common::Bytes(content, 0x01));
    w.ListEnd(l);
    auto out = w.ToBytes();
    ASSERT_EQ(out.size(), 1 + HeadSize(content) + content);
    if (content == 55) {
      EXPECT_EQ(out[1], 0xf7);
    }
    if (content == 56) {
      EXPECT_EQ(common::Bytes2Hex(common::BytesView(out).subspan(1, 2)), "f838");
    }
    if (content == 300) {
      EXPECT_EQ(common::Bytes2Hex(common::BytesView(out).subspan(1, 3)), "f9012c");
    }
  }
}

// The in-place string writer gives the encoder's bytes, at the size it
// announces, for every header form.
TEST(PutString, MatchesTheEncoder) {
  // Each input hits a different header form: empty, a single byte below 0x80, 0x80 itself (which
  // needs a header), 55 and 56 bytes (short and long form), and 300 bytes (two size bytes).
  for (const common::Bytes& b : {common::Bytes{}, testutil::Hex("00"), testutil::Hex("7f"), testutil::Hex("80"),
                                 common::Bytes(55, 0xaa), common::Bytes(56, 0xaa), common::Bytes(300, 0x01)}) {
    EncoderBuffer w;
    w.WriteBytes(b);
    // One spare 0xee byte past StringSize(b) detects PutString writing beyond the size it
    // announces.
    common::Bytes out(StringSize(b) + 1, 0xee);
    uint8_t* end = PutString(out.data(), b);
    EXPECT_EQ(static_cast<size_t>(end - out.data()), StringSize(b)) << b.size();
    EXPECT_EQ(out.back(), 0xee);
    out.pop_back();
    EXPECT_EQ(common::Bytes2Hex(out), Enc(w)) << b.size();
  }
}

// Reset drops both the written content and the finished list, so only "dog" remains: header 0x80+3
// = 83, then 646f67.
TEST(EncoderBuffer, ResetKeepsNothing) {
  EncoderBuffer w;
  size_t l = w.List();
  w.WriteUint64(1000);
  w.ListEnd(l);
  w.Reset();
  w.WriteString("dog");
  EXPECT_EQ(Enc(w), "83646f67");
  common::Bytes dst = {0xff};
  // AppendToBytes adds the output after what dst already holds; the ff byte is kept.
  w.AppendToBytes(dst);
  EXPECT_EQ(common::Bytes2Hex(dst), "ff83646f67");
}

}  // namespace
}  // namespace quenbar::rlp

namespace quenbar::rlp {
namespace {

// Records each chunk WriteTo passes, as hex, so both the order and the chunk boundaries can be
// compared.
struct Chunks {
  std::vector<std::string> parts;
  void Write(common::BytesView b) { parts.push_back(common::Bytes2Hex(b)); }
};

// Worked: the outer content is c0 (1 byte), then c4 83646f67 (5 bytes), then 05 (1 byte), 7 bytes
// in all, so the header is c7.
TEST(EncoderBuffer, WriteToHandsOutChunksInOrder) {
  // [ [], [ "dog" ], 5 ] written without assembling the output.
  EncoderBuffer w;
  size_t outer = w.List();
  w.ListEnd(w.List());
  size_t inner = w.List();
  w.WriteString("dog");
  w.ListEnd(inner);
  w.WriteUint64(5);
  w.ListEnd(outer);
  Chunks c;
  ASSERT_TRUE(w.WriteTo(c));
  std::string joined;
  for (const auto& p : c.parts) joined += p;
  EXPECT_EQ(joined, common::Bytes2Hex(w.ToBytes()));
  EXPECT_EQ(joined, "c7c0c483646f6705");
  // Headers go out on their own; no empty chunk is written.
  EXPECT_EQ(c.parts, (std::vector<std::string>{"c7", "c0", "c4", "83646f6705"}));
}

// First case: ToBytes is called while a list is still open. Second case: ListEnd is called twice
// with one handle. Each must exit with code 2 and print the given message.
TEST(EncoderBufferDeathTest, MisusedListsStopTheProcess) {
  EXPECT_EXIT(
      {
        EncoderBuffer w;
        (void)w.List();
        w.WriteUint64(1);
        (void)w.ToBytes();
      },
      ::testing::ExitedWithCode(2), "rlp: encoding taken while a list is still open");
  EXPECT_EXIT(
      {
        EncoderBuffer w;
        size_t l = w.List();
        w.ListEnd(l);
        w.ListEnd(l);
      },
      ::testing::ExitedWithCode(2), "rlp: ListEnd of a list that is already closed");
}

}  // namespace
}  // namespace quenbar::rlp
