/*
 * Checks that the one-shot hash, the raw digest bytes, a reused state through HashData, multi-part
 * input and a streaming state split across a block all give the same fixed hex digests.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace quenbar::crypto {
namespace {

TEST(Keccak256, KnownDigests) {
  struct Case {
    const char* name;
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"empty string rlp", "80", "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
      {"empty list rlp", "c0", "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"},
  };
  // Each case goes through three entry points, and each must print the same 0x-prefixed hex
  // string.
  for (const auto& c : cases) {
    auto in = testutil::Hex(c.input);
    EXPECT_EQ(Keccak256Hash(in).Hex(), c.digest) << c.name;
    EXPECT_EQ(common::BytesToHash(Keccak256(in)).Hex(), c.digest) << c.name;
    KeccakState st;
    st.Write(in);  // left over: HashData must reset first
    EXPECT_EQ(HashData(st, in).Hex(), c.digest) << c.name;
  }
}

TEST(Keccak256, ConcatenatesParts) {
  auto a = testutil::Hex("0102");
  auto b = testutil::Hex("03");
  auto ab = testutil::Hex("010203");
  // The two views are absorbed in order, so a list of parts hashes exactly like their
  // concatenation.
  EXPECT_EQ(Keccak256Hash({common::BytesView(a), common::BytesView(b)}), Keccak256Hash(ab));
}

TEST(Keccak256, NoInputIsTheEmptyDigest) {
  const char* empty = "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";
  EXPECT_EQ(Keccak256Hash({}).Hex(), empty);
  EXPECT_EQ(common::BytesToHash(Keccak256({})).Hex(), empty);
  // Empty views add no bytes, so a list of them still gives the digest of no input.
  EXPECT_EQ(Keccak256Hash({common::BytesView(), common::BytesView()}).Hex(), empty);
}

// Sum must not finalize the state: the second Write continues after the first byte, so the second
// Sum equals the hash of both bytes together.
TEST(KeccakState, SumLeavesTheStateAbsorbing) {
  auto ab = testutil::Hex("0102");
  KeccakState st = NewKeccakState();
  st.Write(common::BytesView(ab).first(1));
  EXPECT_EQ(st.Sum(), Keccak256Hash(common::BytesView(ab).first(1)).b);
  st.Write(common::BytesView(ab).subspan(1));
  EXPECT_EQ(st.Sum(), Keccak256Hash(ab).b);
  EXPECT_EQ(KeccakState::BlockSize(), 136u);
  EXPECT_EQ(KeccakState::Size(), 32u);
}

TEST(Keccak256, LongInputSpansBlocks) {
  // 200 bytes cross the 136-byte rate; streaming and one-shot must agree.
  common::Bytes data(200, 0x61);
  KeccakState st;
  st.Write(common::BytesView(data).first(100));
  st.Write(common::BytesView(data).subspan(100));
  common::Hash streamed;
  // The first Write fills 100 of the 136 rate bytes, so the second one completes that block at
  // byte 136 and leaves 64 bytes for the final padded block; Read then squeezes the 32-byte
  // digest.
  st.Read(streamed.data());
  EXPECT_EQ(streamed, Keccak256Hash(data));
}

}  // namespace
}  // namespace quenbar::crypto
