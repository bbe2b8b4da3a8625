/*
 * Tests the low-level node writers and the node scanner. EncodeLeaf, EncodeExtension,
 * EncodeBranch, LeafAt, PutRef and PutList write RLP node encodings into caller buffers, and
 * ScanNode parses a blob and reports its parts to a callback object, here Recorder, which turns
 * them into text. The tests pin exact bytes, the 32-byte line between embedded children and hash
 * references, where PutList leaves a list's header, and the message, decode path and identity of
 * ScanNode's errors.
 */
#include "trie/node_format.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "rlp/encbuffer.h"
#include "rlp/errors.h"
#include "testutil/testutil.h"
#include "trie/committer.h"
#include "trie/nodehex.h"

namespace quenbar::trie {
namespace {

using common::Bytes;

std::string Hex(common::BytesView b) { return common::Bytes2Hex(b); }
Bytes Copy(common::BytesView b) { return Bytes(b.begin(), b.end()); }

using testing::Full;
using testing::List;

// What the scanner reports, as text: "leaf <key> <value>", "ext <key> <ref>",
// "full [i]=<ref> … value=<value>" (empty slots left out).
struct Recorder {
  // Text of the last scan: Leaf, Extension and Full start it afresh, while Slot and Value append
  // to it.
  std::string seen;
  void Leaf(common::BytesView key, common::BytesView value) { seen = "leaf " + Hex(key) + " " + Hex(value); }
  void Extension(common::BytesView key, common::BytesView ref) { seen = "ext " + Hex(key) + " " + Hex(ref); }
  void Full() { seen = "full"; }
  void Slot(size_t i, common::BytesView ref) {
    if (!ref.empty()) seen += " [" + std::to_string(i) + "]=" + Hex(ref);
  }
  void Value(common::BytesView value) { seen += " value=" + Hex(value); }
};

const std::string kHash(64, 'e');
// Embedded leaves [0x20, value] of 31 and 32 encoded bytes.
const std::string kEmbedded31 = "de209c" + std::string(56, '1');
// In RLP terms 0xde heads a list of 30 bytes (31 in all), 0x20 is the leaf flag for an empty key
// and 0x9c heads a 28-byte string; 0xdf and 0x9d grow each by one to reach 32.
const std::string kEmbedded32 = "df209d" + std::string(58, '1');

TEST(NodeFormat, WritersAndScannerRoundTrip) {
  // Only three bytes and handed to every writer below; each result is copied out at once, as the
  // view returned may point into buf.
  std::vector<uint8_t> buf(3, 0xee);
  std::array<common::BytesView, 16> refs;
  // leaf is a whole 4-byte node (list header 0xc3, flag 0x20, the one-byte value as 0x81 0xff),
  // small enough to sit inline as a child.
  const Bytes leaf = testutil::Hex("c32081ff"), hash = testutil::Hex(kHash), embedded31 = testutil::Hex(kEmbedded31);
  refs[0] = leaf;
  refs[3] = hash;
  refs[15] = embedded31;
  struct Case {
    const char* name;
    Bytes enc;
    std::string want;  // hex
    std::string seen;
  };
  // An embedded child is written verbatim: for key {1} the flag byte 0x11 is its own RLP item, so
  // payload 1 + 4 = 5 gives header 0xc5; over a hash the payload is 3 + 33 = 36, header 0xe4.
  const Case cases[] = {
      {"leaf whose key is the terminator alone", Copy(EncodeLeaf(Bytes{16}, testutil::Hex("ff"), buf)), "c32081ff",
       "leaf 20 ff"},
      {"odd leaf", Copy(EncodeLeaf(Bytes{1, 2, 3, 16}, testutil::Hex("05"), buf)), "c482312305", "leaf 3123 05"},
      {"leaf with an empty value", Copy(EncodeLeaf(Bytes{16}, {}, buf)), "c22080", "leaf 20 "},
      {"extension over a hash", Copy(EncodeExtension(Bytes{1, 2}, hash, buf)), "e4820012a0" + kHash,
       "ext 0012 " + kHash},
      {"extension over an embedded leaf", Copy(EncodeExtension(Bytes{1}, leaf, buf)), "c511c32081ff",
       "ext 11 c32081ff"},
      {"branch over embedded nodes and a hash", Copy(EncodeBranch(refs, buf)),
       Hex(Full({{0, "c32081ff"}, {3, "a0" + kHash}, {15, kEmbedded31}})),
       "full [0]=c32081ff [3]=" + kHash + " [15]=" + kEmbedded31 + " value="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.enc), c.want) << c.name;
    Recorder r;
    // The scanner hands over a hash without its 0xa0 header, an embedded node whole and keys still
    // compact, as the seen strings show.
    auto scanned = ScanNode(c.enc, r);
    ASSERT_TRUE(scanned) << c.name << ": " << scanned.error().Message();
    EXPECT_EQ(r.seen, c.seen) << c.name;
  }
}

// The leaf of a byte key at a depth, sized up front, is the leaf of the
// key's nibbles from that depth on.
TEST(NodeFormat, LeafOfAByteKeyAtEveryDepth) {
  const Bytes key = testutil::Hex("abcd"), value = testutil::Hex("05");
  const Bytes nibbles{0xa, 0xb, 0xc, 0xd, kTerminator};
  // Depth 0 is an even leaf, 0x20 0xab 0xcd behind string header 0x83; depth 1 is odd, 0x3b 0xcd;
  // at depth 3 the key 0x3d is one byte below 0x80 and needs no header; depth 4 leaves only the
  // terminator, 0x20.
  const char* want[] = {"c58320abcd05", "c4823bcd05", "c48220cd05", "c23d05", "c22005"};
  std::vector<uint8_t> buf;
  for (size_t depth = 0; depth <= 4; ++depth) {
    LeafAt leaf(key, depth, value);
    std::vector<uint8_t> out(leaf.Size() + 1, 0xee);
    uint8_t* end = leaf.Put(value, out.data());
    EXPECT_EQ(static_cast<size_t>(end - out.data()), leaf.Size()) << depth;
    const common::BytesView got(out.data(), end);
    EXPECT_EQ(Hex(got), want[depth]) << depth;
    EXPECT_EQ(Hex(got), Hex(EncodeLeaf(common::BytesView(nibbles).subspan(depth), value, buf))) << depth;
  }
}

TEST(NodeFormat, ReferencesEmbedBelow32BytesAndHashFrom32) {
  EXPECT_TRUE(Embedded(31));
  EXPECT_FALSE(Embedded(32));
  const Bytes e31 = testutil::Hex(kEmbedded31);
  const Bytes h32(32, 0x5a);
  const Bytes none;
  struct Case {
    const char* name;
    const Bytes& ref;
    std::string want;
  };
  const Case cases[] = {
      {"no child", none, "80"},
      {"31-byte node inline", e31, kEmbedded31},
      {"32 bytes are a hash", h32, "a0" + Hex(h32)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(40, 0xee);
    // RefSize must match what PutRef writes: 1 byte for no child, 31 for the inline node, 33 for a
    // 32-byte input.
    uint8_t* end = PutRef(c.ref, out.data());
    EXPECT_EQ(Hex(common::BytesView(out.data(), end)), c.want) << c.name;
    EXPECT_EQ(RefSize(c.ref), c.want.size() / 2) << c.name;
  }
  // The scanner takes a slot's list up to 31 bytes as an embedded node and
  // refuses one of 32.
  Recorder r;
  ASSERT_TRUE(ScanNode(Full({{2, kEmbedded31}}), r));
  EXPECT_EQ(r.seen, "full [2]=" + kEmbedded31 + " value=");
  // A hash reference arrives as a string, so a 32-byte list in a slot is an error; the path names
  // slot 2 of the full node.
  auto refused = ScanNode(Full({{2, kEmbedded32}}), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "oversized embedded node (size is 32 bytes, want size < 32) (decode path: [2]<-full)");
}

// Items written with room for one header byte start at `at`; those of 56
// bytes and more need a longer header and are moved up behind it. Either
// way the encoding is the one written with room for the longest header.
TEST(NodeFormat, ListHeaderInFrontOfItems) {
  // RLP header sizes: payloads up to 55 bytes take one header byte, 56 to 255 take two, 256 takes
  // three.
  for (size_t n : {0, 1, 55, 56, 255, 256}) {
    auto items = [n](uint8_t* out) {
      for (size_t i = 0; i < n; ++i) *out++ = static_cast<uint8_t>(i);
      return out;
    };
    std::vector<uint8_t> wide(kMaxListHead + n), tight(rlp::HeadSize(n) + n + 1, 0xee);
    common::BytesView want = PutList(wide.data(), kMaxListHead, items);
    common::BytesView got = PutList(tight.data(), 1, items);
    EXPECT_EQ(got.data(), tight.data()) << n;
    EXPECT_EQ(Hex(got), Hex(want)) << n;
    EXPECT_EQ(got.size(), rlp::HeadSize(n) + n) << n;
    // The spare byte after HeadSize(n) + n stays 0xee, so moving the items up behind a longer
    // header writes nothing past the encoding.
    EXPECT_EQ(tight.back(), 0xee) << n;
  }
}

TEST(NodeFormat, ScannerRefusesMalformedNodes) {
  struct Case {
    const char* name;
    Bytes blob;
    std::string want;
  };
  // c3208100 writes byte 0 as 0x81 0x00, which canonical RLP forbids below 0x80; in c20005 the
  // extension's child is a one-byte string, neither empty nor a 32-byte hash.
  const Case cases[] = {
      {"empty blob", {}, "unexpected EOF"},
      {"a string, not a list", testutil::Hex("83616263"), "decode error: rlp: expected List"},
      {"three items", testutil::Hex("c3808080"), "invalid number of list elements: 3"},
      {"non-canonical item", testutil::Hex("c3208100"), "invalid node list: rlp: non-canonical size information"},
      {"short key is a list", testutil::Hex("c2c080"), "rlp: expected String or Byte (decode path: short)"},
      {"leaf value is a list", testutil::Hex("c220c0"), "invalid value node: rlp: expected String or Byte (decode path: short)"},
      {"extension child of wrong size", testutil::Hex("c20005"),
       "invalid RLP string size 1 (want 0 or 32) (decode path: val<-short)"},
      {"31-byte string in slot 0", Full({{0, "9f" + std::string(62, 'a')}}),
       "invalid RLP string size 31 (want 0 or 32) (decode path: [0]<-full)"},
      {"17th item is a list", Full({{16, "c0"}}), "rlp: expected String or Byte (decode path: full)"},
      {"bad slot of a branch embedded in an extension", List({"00", Hex(Full({{3, "05"}}))}),
       "invalid RLP string size 1 (want 0 or 32) (decode path: [3]<-full<-val<-short)"},
      // An embedded node is checked where its slot is met, so a bad one
      // before a bad hash slot is the error reported.
      {"first bad slot wins", Full({{1, "c3208100"}, {5, "05"}}),
       "invalid node list: rlp: non-canonical size information (decode path: [1]<-full)"},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto got = ScanNode(c.blob, r);
    ASSERT_FALSE(got) << c.name;
    // The decode path runs innermost first, joined by '<-': [3]<-full<-val<-short is slot 3 of a
    // branch that is a short node's child.
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  Recorder r;
  EXPECT_TRUE(ScanNode(testutil::Hex("83616263"), r).error().Is(rlp::ErrExpectedList));
  EXPECT_TRUE(ScanNode({}, r).error().Is(rlp::ErrUnexpectedEOF));
}

TEST(NodeFormatDeathTest, ResolverStopsOnABlobThatIsNoNode) {
  EXPECT_EXIT(MerkleResolver{}.ForEach(testutil::Hex("c3808080"), [](const common::Hash&) {}),
              ::testing::ExitedWithCode(2), "node : invalid number of list elements: 3");
}

}  // namespace
}  // namespace quenbar::trie
