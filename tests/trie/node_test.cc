/*
 * Tests the in-memory trie nodes: ShortNode and FullNode built by hand and written by NodeToBytes,
 * EncodedSize and EncodeInto, blobs read back by DecodeNode with their cached hash and error
 * paths, the debug text of NodeString, and MerkleResolver's report of the hashes a blob refers to.
 * A child is embedded in its parent until it carries a hash, after which the parent writes only
 * that hash. The file also runs the node writer and scanner checks and the key encoding checks.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "crypto/crypto.h"
#include "rlp/encbuffer.h"
#include "rlp/errors.h"
#include "testutil/testutil.h"
#include "trie/committer.h"
#include "trie/decode.h"
#include "trie/encoding.h"
#include "trie/node.h"
#include "trie/node_format.h"
#include "trie/nodehex.h"

namespace quenbar::trie {
namespace {

using common::Bytes;

using testing::Full;
using testing::List;

// RLP hash reference in hex: header 0xa0 for a 32-byte string, then fill's low nibble doubled in
// every byte, so HashItem(1) matches a Hash filled with 0x11 and HashItem(9) one filled with 0x99.
std::string HashItem(uint8_t fill) { return "a0" + std::string(64, "0123456789abcdef"[fill & 15]); }

std::string Hex(common::BytesView b) { return common::Bytes2Hex(b); }

// Repeats a hex unit, e.g. Rep("80", 16) for sixteen empty slots.
std::string Rep(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(NodeEncoding, KnownEncodings) {
  common::Hash h;
  h.b.fill(0x11);
  struct Case {
    const char* name;
    NodeRef node;
    std::string want;
  };
  // The leaf over the terminator alone encodes in 4 bytes, small enough to embed, and is shared by
  // two of the branches below.
  NodeRef leaf_empty_key = NewShort(Bytes{16}, NewValue(testutil::Hex("ff")), FreshFlag());
  NodeRef value_only = NewFull(FreshFlag());
  // NewFull hands back a plain NodeRef, so children go in through a cast; slot 16 is the branch's
  // own value.
  static_cast<FullNode*>(value_only.get())->children[16] = NewValue(testutil::Hex("76"));
  NodeRef with_children = NewFull(FreshFlag());
  static_cast<FullNode*>(with_children.get())->children[0] = leaf_empty_key;
  static_cast<FullNode*>(with_children.get())->children[3] = NewHash(h);
  NodeRef empty_value = NewFull(FreshFlag());
  // An empty value writes 0x80 just like an empty slot, so this branch encodes as if slot 16 were
  // unset.
  static_cast<FullNode*>(empty_value.get())->children[16] = NewValue({});
  static_cast<FullNode*>(empty_value.get())->children[1] = leaf_empty_key;
  // A branch holding only a value: sixteen 0x80 slots and the single byte 0x76 as itself give 17
  // payload bytes, hence header 0xd1.
  const Case cases[] = {
      {"leaf with empty remaining key", leaf_empty_key, "c32081ff"},
      {"odd leaf", NewShort(Bytes{1, 2, 3, 16}, NewValue(testutil::Hex("05")), FreshFlag()), "c482312305"},
      {"extension over hash", NewShort(Bytes{1, 2}, NewHash(h), FreshFlag()), "e4820012" + HashItem(1)},
      {"branch with only a value", value_only, "d1" + Rep("80", 16) + "76"},
      {"branch with embedded leaf and hash", with_children,
       Hex(Full({{0, "c32081ff"}, {3, HashItem(1)}}))},
      {"empty value is written as absent", empty_value, Hex(Full({{1, "c32081ff"}}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(NodeToBytes(*c.node.get())), c.want) << c.name;
    EXPECT_EQ(EncodedSize(*c.node.get()), c.want.size() / 2) << c.name;
    // Three bytes hold none of these encodings; the view EncodeInto returns must still carry all
    // of it.
    std::vector<uint8_t> buf(3, 0xee);
    common::BytesView view = EncodeInto(*c.node.get(), buf);
    EXPECT_EQ(Hex(Bytes(view.begin(), view.end())), c.want) << c.name;
  }
}

TEST(NodeEncoding, ChildWithHashIsReferencedElseEmbedded) {
  NodeRef leaf = NewShort(Bytes{16}, NewValue(testutil::Hex("ff")), FreshFlag());
  NodeRef branch = NewFull(FreshFlag());
  static_cast<FullNode*>(branch.get())->children[7] = leaf;
  EXPECT_EQ(Hex(NodeToBytes(*branch.get())), Hex(Full({{7, "c32081ff"}})));
  // Once the child carries a hash, the parent refers to it by that hash.
  auto* s = static_cast<ShortNode*>(leaf.get());
  common::Hash h22;
  h22.b.fill(0x22);
  // With a hash set, slot 7 becomes a0 and 32 bytes of 0x22, although the leaf itself is only 4
  // bytes.
  SetHash(s, h22);
  EXPECT_EQ(Hex(NodeToBytes(*branch.get())), Hex(Full({{7, HashItem(2)}})));
}

TEST(NodeDecoding, RoundTripsAndFlags) {
  common::Hash h;
  h.b.fill(0xab);
  const std::vector<Bytes> blobs = {
      testutil::Hex("c32081ff"),
      testutil::Hex("c482312305"),
      testutil::Hex("e4820012" + HashItem(1)),
      Full({{0, "c32081ff"}, {3, HashItem(1)}, {16, "83616263"}}),
      Full({{15, HashItem(9)}, {14, HashItem(8)}}),
  };
  for (const Bytes& blob : blobs) {
    Bytes copy = blob;
    // h is cached on the top node as given: it is not the blob's hash, and the decode still
    // succeeds.
    auto n = DecodeNode(&h, copy);
    ASSERT_TRUE(n) << Hex(blob) << ": " << n.error().Message();
    // Decoded nodes own their bytes: overwriting the blob changes nothing.
    std::fill(copy.begin(), copy.end(), 0xee);
    // Re-encoding must give the exact blob back, slot order and the value in slot 16 included.
    EXPECT_EQ(NodeToBytes(*n->get()), blob);
    const common::Hash* got = CachedHash(n->get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, h);
    EXPECT_FALSE((*n)->dirty);
  }
  // Embedded nodes have no hash of their own; without a hash neither has the top.
  auto n = DecodeNode(nullptr, Full({{0, "c32081ff"}, {2, "c32081fe"}}));
  ASSERT_TRUE(n);
  const auto* f = As<FullNode>(*n);
  EXPECT_FALSE(f->has_hash);
  EXPECT_FALSE(f->children[0]->has_hash);
  // An absent value decodes to nullptr, not to an empty ValueNode.
  EXPECT_EQ(f->children[16], nullptr);
  // A leaf whose key is the terminator alone, and a leaf with an empty value.
  auto leaf = DecodeNode(nullptr, testutil::Hex("c22080"));
  ASSERT_TRUE(leaf);
  const auto* s = As<ShortNode>(*leaf);
  EXPECT_EQ(Bytes(s->Key().begin(), s->Key().end()), Bytes{16});
  ASSERT_NE(As<ValueNode>(s->val), nullptr);
  EXPECT_TRUE(As<ValueNode>(s->val)->Bytes().empty());
  // Bytes after the node's list are ignored.
  EXPECT_TRUE(DecodeNode(nullptr, testutil::Hex("c32081ffdeadbeef")));
}

TEST(NodeDecoding, Errors) {
  // Embedded leaves [0x20, value] of 31 and 32 encoded bytes.
  std::string embedded31 = "de209c" + std::string(56, '1');
  std::string embedded32 = "df209d" + std::string(58, '1');
  struct Case {
    const char* name;
    Bytes blob;
    std::string want;  // empty: decodes
  };
  // c281 promises two payload bytes where one follows; a single byte or a 31-byte string in a slot
  // is neither empty nor a 32-byte hash, while an inline list of 31 bytes decodes.
  const Case cases[] = {
      {"empty blob", {}, "unexpected EOF"},
      {"a string, not a list", testutil::Hex("83616263"), "decode error: rlp: expected List"},
      {"three items", testutil::Hex("c3808080"), "invalid number of list elements: 3"},
      {"truncated list", testutil::Hex("c281"), "decode error: rlp: value size exceeds available input length"},
      {"non-canonical item", testutil::Hex("c3208100"), "invalid node list: rlp: non-canonical size information"},
      {"single byte in slot 5", Full({{5, "05"}}), "invalid RLP string size 1 (want 0 or 32) (decode path: [5]<-full)"},
      {"31-byte string in slot 0", Full({{0, "9f" + std::string(62, 'a')}}),
       "invalid RLP string size 31 (want 0 or 32) (decode path: [0]<-full)"},
      {"embedded node of 32 bytes", Full({{0, embedded32}}),
       "oversized embedded node (size is 32 bytes, want size < 32) (decode path: [0]<-full)"},
      {"embedded node of 31 bytes", Full({{0, embedded31}}), ""},
      {"leaf value is a list", testutil::Hex("c220c0"), "invalid value node: rlp: expected String or Byte (decode path: short)"},
      {"extension child of wrong size", testutil::Hex("c20005"),
       "invalid RLP string size 1 (want 0 or 32) (decode path: val<-short)"},
      {"bad slot of a branch embedded in an extension",
       List({"00", Hex(Full({{3, "05"}}))}),
       "invalid RLP string size 1 (want 0 or 32) (decode path: [3]<-full<-val<-short)"},
      {"17th item is a list", Full({{16, "c0"}}), "rlp: expected String or Byte (decode path: full)"},
  };
  for (const auto& c : cases) {
    auto n = DecodeNode(nullptr, c.blob);
    if (c.want.empty()) {
      EXPECT_TRUE(n) << c.name << ": " << n.error().Message();
      continue;
    }
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().Message(), c.want) << c.name;
  }
  // Errors of the RLP reader keep their identity.
  auto not_list = DecodeNode(nullptr, testutil::Hex("83616263"));
  ASSERT_FALSE(not_list);
  EXPECT_TRUE(not_list.error().Is(rlp::ErrExpectedList));
  EXPECT_TRUE(DecodeNode(nullptr, {}).error().Is(rlp::ErrUnexpectedEOF));
  // The decode path is structured as well.
  auto n = DecodeNode(nullptr, List({"00", Hex(Full({{3, "05"}}))}));
  ASSERT_FALSE(n);
  const auto* d = n.error().As<DecodeError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->stack, (std::vector<std::string>{"[3]", "full", "val", "short"}));
  EXPECT_EQ(d->what.Message(), "invalid RLP string size 1 (want 0 or 32)");
}

TEST(NodeDecodingDeathTest, MustFormStopsOnBadBlob) {
  common::Hash h;
  h.b.fill(0x0c);
  // MustDecodeNode exits with code 2 and puts the given hash's hex after 'node ' in front of the
  // cause.
  EXPECT_EXIT((void)MustDecodeNode(&h, testutil::Hex("c3808080")), ::testing::ExitedWithCode(2),
              "node 0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c: invalid number of list "
              "elements: 3");
}

TEST(NodeText, DebugForms) {
  common::Hash h;
  h.b.fill(0x01);
  NodeRef full = NewFull(FreshFlag());
  auto* f = static_cast<FullNode*>(full.get());
  f->children[1] = NewHash(h);
  f->children[16] = NewValue(testutil::Hex("76"));
  // A full node prints each slot as label and value, <nil> for empty slots, a hash in angle
  // brackets, and the value under [17].
  std::string want = "[\n  0: <nil> 1: <" + Rep("01", 32) + "> ";
  for (const char* label : {"2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"}) {
    want += std::string(label) + ": <nil> ";
  }
  want += "[17]: 76 \n] ";
  EXPECT_EQ(NodeString(full.get()), want);
  NodeRef leaf = NewShort(Bytes{1, 2, 16}, NewValue(testutil::Hex("6162")), FreshFlag());
  // A short node prints as {key: value } with one byte per nibble of the key, 01 02 10 for
  // {1,2,16}.
  EXPECT_EQ(NodeString(leaf.get()), "{010210: 6162 } ");
}

TEST(MerkleResolver, ReportsEveryHashReference) {
  common::Hash a, b, c;
  a.b.fill(0x0a);
  b.b.fill(0x0b);
  c.b.fill(0x0c);
  // Each reference is 0xa0 followed by the hash's 32 bytes.
  std::string hash_a = "a0" + Hex(a.Bytes()), hash_b = "a0" + Hex(b.Bytes()), hash_c = "a0" + Hex(c.Bytes());
  // An embedded branch (under 32 bytes) cannot hold a hash; an embedded
  // extension over one is over 32 bytes too, so the hashes inside embedded
  // nodes show up only through a top-level extension or branch.
  struct Case {
    const char* name;
    Bytes blob;
    std::vector<common::Hash> want;
  };
  // Hashes come back in slot order, a from slot 2 before b from slot 9, whatever order the Full
  // helper is given; the embedded leaf in slot 4 adds none, and c in slot 16 is a value.
  const Case cases[] = {
      {"branch, depth first by slot, value skipped",
       Full({{9, hash_b}, {2, hash_a}, {4, "c32081ff"}, {16, hash_c}}), {a, b}},
      {"extension over a hash", List({"00", hash_c}), {c}},
      {"leaf", testutil::Hex("c32081ff"), {}},
  };
  for (const auto& cs : cases) {
    std::vector<common::Hash> got;
    MerkleResolver{}.ForEach(cs.blob, [&](const common::Hash& h) { got.push_back(h); });
    EXPECT_EQ(got, cs.want) << cs.name;
  }
}

Bytes Copy(common::BytesView b) { return Bytes(b.begin(), b.end()); }

// What the scanner reports, as text: "leaf <key> <value>", "ext <key> <ref>",
// "full [i]=<ref> … value=<value>" (empty slots left out).
struct Recorder {
  // Last scanned node as text; Full resets it and Slot and Value add to it.
  std::string seen;
  void Leaf(common::BytesView key, common::BytesView value) { seen = "leaf " + Hex(key) + " " + Hex(value); }
  void Extension(common::BytesView key, common::BytesView ref) { seen = "ext " + Hex(key) + " " + Hex(ref); }
  void Full() { seen = "full"; }
  void Slot(size_t i, common::BytesView ref) {
    if (!ref.empty()) seen += " [" + std::to_string(i) + "]=" + Hex(ref);
  }
  // Unlike Slot, appends even an empty value, giving the trailing ' value=' in the branch cases.
  void Value(common::BytesView value) { seen += " value=" + Hex(value); }
};

const std::string kHash(64, 'e');
// Embedded leaves [0x20, value] of 31 and 32 encoded bytes.
const std::string kEmbedded31 = "de209c" + std::string(56, '1');
// RLP sizes: 0xde is a list header for 30 bytes and 0x9c a string header for 28, plus the flag
// byte 0x20; 0xdf and 0x9d add one byte each, for 32 in all.
const std::string kEmbedded32 = "df209d" + std::string(58, '1');

TEST(NodeFormat, WritersAndScannerRoundTrip) {
  // Three bytes shared by every writer below, so each result is copied out before the next call
  // can reuse buf.
  std::vector<uint8_t> buf(3, 0xee);
  std::array<common::BytesView, 16> refs;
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
  // Even extension {1,2} packs as 0x00 0x12 behind 0x82, and with the 33-byte hash item the
  // payload is 36 bytes, header 0xe4; odd extension {1} packs to the single byte 0x11, so an
  // inline 4-byte leaf gives payload 5 and header 0xc5.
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
    // Hashes are reported without their 0xa0 header and keys in compact form, while embedded nodes
    // are reported whole.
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
  // At depth 2 the key {c,d,16} is even: 0x20 0xcd behind 0x82, plus 05, 4 payload bytes, header
  // 0xc4; at depth 3 the single byte 0x3d needs no string header.
  const char* want[] = {"c58320abcd05", "c4823bcd05", "c48220cd05", "c23d05", "c22005"};
  std::vector<uint8_t> buf;
  for (size_t depth = 0; depth <= 4; ++depth) {
    LeafAt leaf(key, depth, value);
    std::vector<uint8_t> out(leaf.Size() + 1, 0xee);
    uint8_t* end = leaf.Put(value, out.data());
    EXPECT_EQ(static_cast<size_t>(end - out.data()), leaf.Size()) << depth;
    const common::BytesView got(out.data(), end);
    EXPECT_EQ(Hex(got), want[depth]) << depth;
    // LeafAt works on the byte key plus a depth, EncodeLeaf on the nibbles already cut, and both
    // must agree.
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
    // PutRef writes 0x80 for no child, an inline node verbatim and a 32-byte input behind 0xa0;
    // RefSize must predict each length, e.g. 33 for the hash.
    uint8_t* end = PutRef(c.ref, out.data());
    EXPECT_EQ(Hex(common::BytesView(out.data(), end)), c.want) << c.name;
    EXPECT_EQ(RefSize(c.ref), c.want.size() / 2) << c.name;
  }
  // The scanner takes a slot's list up to 31 bytes as an embedded node and
  // refuses one of 32.
  Recorder r;
  ASSERT_TRUE(ScanNode(Full({{2, kEmbedded31}}), r));
  EXPECT_EQ(r.seen, "full [2]=" + kEmbedded31 + " value=");
  // A slot's list of 32 bytes is refused rather than taken as a hash, since hashes come as
  // strings.
  auto refused = ScanNode(Full({{2, kEmbedded32}}), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "oversized embedded node (size is 32 bytes, want size < 32) (decode path: [2]<-full)");
}

// Items written with room for one header byte start at `at`; those of 56
// bytes and more need a longer header and are moved up behind it. Either
// way the encoding is the one written with room for the longest header.
TEST(NodeFormat, ListHeaderInFrontOfItems) {
  // Payload sizes either side of RLP's header steps: one header byte up to 55, two from 56 to 255,
  // three from 256.
  for (size_t n : {0, 1, 55, 56, 255, 256}) {
    auto items = [n](uint8_t* out) {
      for (size_t i = 0; i < n; ++i) *out++ = static_cast<uint8_t>(i);
      return out;
    };
    // wide leaves room for the longest header; tight holds the exact encoding plus one 0xee
    // sentinel byte.
    std::vector<uint8_t> wide(kMaxListHead + n), tight(rlp::HeadSize(n) + n + 1, 0xee);
    common::BytesView want = PutList(wide.data(), kMaxListHead, items);
    common::BytesView got = PutList(tight.data(), 1, items);
    EXPECT_EQ(got.data(), tight.data()) << n;
    EXPECT_EQ(Hex(got), Hex(want)) << n;
    EXPECT_EQ(got.size(), rlp::HeadSize(n) + n) << n;
    // The sentinel is untouched, so moving the items behind a longer header stays within
    // HeadSize(n) + n.
    EXPECT_EQ(tight.back(), 0xee) << n;
  }
}

TEST(NodeFormat, ScannerRefusesMalformedNodes) {
  struct Case {
    const char* name;
    Bytes blob;
    std::string want;
  };
  // In c3208100 the byte 0 comes as 0x81 0x00, which RLP's canonical form forbids for bytes below
  // 0x80; c2c080 has a list where a key string belongs.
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
    // A decode path, where present, reads innermost first: slot, then node kind, then the parents.
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  Recorder r;
  EXPECT_TRUE(ScanNode(testutil::Hex("83616263"), r).error().Is(rlp::ErrExpectedList));
  EXPECT_TRUE(ScanNode({}, r).error().Is(rlp::ErrUnexpectedEOF));
}

TEST(NodeFormatDeathTest, ResolverStopsOnABlobThatIsNoNode) {
  // The resolver ends the process when the blob is no node, with nothing between 'node' and the
  // colon.
  EXPECT_EXIT(MerkleResolver{}.ForEach(testutil::Hex("c3808080"), [](const common::Hash&) {}),
              ::testing::ExitedWithCode(2), "node : invalid number of list elements: 3");
}

TEST(KeyEncoding, HexAndCompactForms) {
  struct Case {
    const char* name;
    Bytes hex;
    const char* compact;
  };
  // The flag nibble holds terminator and parity, 0 even extension, 1 odd extension, 2 even leaf, 3
  // odd leaf; {15,1,12,11,8,16} packs its first nibble into 0x3f.
  const Case cases[] = {
      {"empty extension", {}, "00"},
      {"leaf with empty key", {16}, "20"},
      {"odd extension", {1, 2, 3}, "1123"},
      {"odd leaf", {1, 2, 3, 16}, "3123"},
      {"even leaf", {1, 2, 16}, "2012"},
      {"even extension", {0, 1, 2, 3, 4, 5}, "00012345"},
      {"even leaf leading zero", {0, 15, 1, 12, 11, 8, 16}, "200f1cb8"},
      {"odd leaf high nibble", {15, 1, 12, 11, 8, 16}, "3f1cb8"},
      {"odd extension one nibble", {5}, "15"},
  };
  for (const auto& c : cases) {
    Bytes want = testutil::Hex(c.compact);
    EXPECT_EQ(HexToCompact(c.hex), want) << c.name;
    // CompactLen works from the nibble count and terminator alone: {1,2,3,16} must give 2, the
    // length of 3123.
    EXPECT_EQ(CompactLen(c.hex.size(), HasTerm(c.hex)), want.size()) << c.name;
    EXPECT_EQ(CompactToHex(want), c.hex) << c.name;
    if (!c.hex.empty()) {
      Bytes buf = c.hex;
      auto out = HexToCompactInPlace(buf);
      // The in-place form rewrites its copy of the nibbles and must give the same bytes as
      // HexToCompact.
      EXPECT_EQ(Bytes(out.begin(), out.end()), want) << c.name;
    }
  }
}

TEST(KeyEncoding, CompactReadingIsLenient) {
  // An empty compact key is an extension with no nibbles; flag nibbles of 2
  // and more read as a leaf; the low half of an even key's flag byte is not
  // part of the key.
  EXPECT_EQ(CompactToHex({}), Bytes{});
  EXPECT_EQ(CompactToHex(testutil::Hex("00")), Bytes{});
  // Even flag 0: the flag byte's low nibble f is not read.
  EXPECT_EQ(CompactToHex(testutil::Hex("0f12")), (Bytes{1, 2}));
  EXPECT_EQ(CompactToHex(testutil::Hex("4a12")), (Bytes{1, 2, 16}));
  // Flag 5 is odd, so its low nibble 0xa opens the key.
  EXPECT_EQ(CompactToHex(testutil::Hex("5a12")), (Bytes{10, 1, 2, 16}));
}

TEST(KeyEncoding, KeybytesRoundTrip) {
  EXPECT_EQ(KeybytesToHex({}), Bytes{16});
  // Each byte splits into high then low nibble, and the terminator 16 follows.
  EXPECT_EQ(KeybytesToHex(testutil::Hex("12f0")), (Bytes{1, 2, 15, 0, 16}));
  EXPECT_EQ(HexToKeybytes(Bytes{1, 2, 15, 0, 16}), testutil::Hex("12f0"));
  EXPECT_EQ(HexToKeybytes(Bytes{1, 2}), testutil::Hex("12"));
  EXPECT_EQ(HexToKeybytes(Bytes{16}), Bytes{});

  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    // 0 to 39 random bytes per round; the fixed seed makes every run the same.
    Bytes key(rng() % 40);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    Bytes hex = KeybytesToHex(key);
    ASSERT_EQ(HexToKeybytes(hex), key);
    ASSERT_EQ(CompactToHex(HexToCompact(hex)), hex);
    // Without the terminator too (extension keys of every length).
    Bytes ext(hex.begin(), hex.end() - 1 - (n % 2 ? 1 : 0) * (hex.size() > 1));
    // The cut drops the terminator, and for odd n one more nibble when any are left, so extensions
    // of both parities are covered.
    ASSERT_EQ(CompactToHex(HexToCompact(ext)), ext);
    if (!ext.empty()) {
      Bytes buf = ext;
      auto out = HexToCompactInPlace(buf);
      ASSERT_EQ(Bytes(out.begin(), out.end()), HexToCompact(ext));
    }
  }
}

TEST(KeyEncodingDeathTest, OddHexKeyIsABrokenInvariant) {
  // Three nibbles cannot fill whole bytes, so the process exits with code 2.
  EXPECT_EXIT((void)HexToKeybytes(Bytes{1, 2, 3, 16}), ::testing::ExitedWithCode(2),
              "can't convert hex key of odd length");
}

TEST(KeyEncoding, PrefixLen) {
  EXPECT_EQ(PrefixLen(Bytes{}, Bytes{1}), 0u);
  // The count stops at the first difference or at the end of the shorter key.
  EXPECT_EQ(PrefixLen(Bytes{1, 2, 3}, Bytes{1, 2, 4}), 2u);
  EXPECT_EQ(PrefixLen(Bytes{1, 2}, Bytes{1, 2, 4}), 2u);
  EXPECT_EQ(PrefixLen(Bytes{1, 2, 3}, Bytes{1, 2, 3}), 3u);
}

}  // namespace
}  // namespace quenbar::trie
