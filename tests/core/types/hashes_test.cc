/*
 * Checks the shared hash constants and hashing helpers: the digests of empty values, rlpHash and
 * prefixedRlpHash over small records, the order in which DeriveSha feeds keys to a TrieHasher,
 * pooled buffer sizing, and the bloom filter's bit layout and text form. Records implement
 * EncodeRLP against an EncoderBuffer. DeriveSha reads a DerivableList through Len and EncodeIndex
 * and drives the hasher through Reset, Update and Hash. RecordingHasher logs those calls so their
 * order and keys can be compared.
 */
#include "core/types/hashes.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "core/types/bloom9.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

TEST(EmptyHashes, AreTheDigestsOfEmptyThings) {
  struct Case {
    const char* name;
    common::Hash got;
    common::Hash want;
    const char* hex;
  };
  // 0x80 is the RLP encoding of an empty string, and each of the four empty trie roots is its
  // digest. The uncle hash instead digests 0xc0, an empty RLP list.
  const common::Hash emptyString = crypto::Keccak256Hash(testutil::Hex("80"));
  const Case cases[] = {
      {"root", EmptyRootHash, emptyString, "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
      {"txs", EmptyTxsHash, emptyString, "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
      {"receipts", EmptyReceiptsHash, emptyString,
       "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
      {"withdrawals", EmptyWithdrawalsHash, emptyString,
       "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
      {"code", EmptyCodeHash, crypto::Keccak256Hash(common::BytesView()),
       "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"uncles", EmptyUncleHash, crypto::Keccak256Hash(testutil::Hex("c0")),
       "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347"},
      {"verkle", EmptyVerkleHash, common::Hash{}, "0x0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(c.got.Hex(), c.hex) << c.name;
  }
}

// Encodes as a bare empty list, the single byte 0xc0. List returns the offset that ListEnd needs
// to write the length.
struct EmptyList {
  Result<void> EncodeRLP(rlp::EncoderBuffer& w) const {
    w.ListEnd(w.List());
    return {};
  }
};

// A record that nests another hashing inside its encoding, to show that
// pooled hashers do not share state between nested users.
struct HashingRecord {
  Result<void> EncodeRLP(rlp::EncoderBuffer& w) const {
    // The inner 32-byte digest is written as an RLP string, so the outer hash covers 0xa0 followed
    // by those 32 bytes.
    w.WriteBytes(rlpHash(EmptyList{}).View());
    return {};
  }
};

TEST(RecordHash, PlainPrefixedAndNested) {
  EXPECT_EQ(rlpHash(EmptyList{}), crypto::Keccak256Hash(testutil::Hex("c0")));
  // The type byte goes in front of the encoding, so type 2 over an empty list hashes the bytes 02
  // c0.
  EXPECT_EQ(prefixedRlpHash(2, EmptyList{}), crypto::Keccak256Hash(testutil::Hex("02c0")));
  auto inner = crypto::Keccak256Hash(testutil::Hex("c0"));
  // 0xa0 is 0x80 + 32, the string head for a 32-byte value.
  common::Bytes want = {0xa0};
  want.insert(want.end(), inner.b.begin(), inner.b.end());
  EXPECT_EQ(rlpHash(HashingRecord{}), crypto::Keccak256Hash(want));
}

// Elements encode as their index in one byte; the hasher records its calls.
class IndexList : public DerivableList {
 public:
  explicit IndexList(int n) : n_(n) {}
  int Len() const override { return n_; }
  // Each element encodes as its index in one byte; the tests use at most 130 elements.
  void EncodeIndex(int i, common::Bytes& out) const override { out.push_back(static_cast<uint8_t>(i)); }

 private:
  int n_;
};

class RecordingHasher : public TrieHasher {
 public:
  void Reset() override { calls.push_back("reset"); }
  // Update logs the key and value but adds nothing to calls, and it fails every time. The full key
  // lists below show that DeriveSha keeps feeding after a failed Update and still returns Hash().
  Result<void> Update(common::BytesView key, common::BytesView value) override {
    keys.push_back(common::Bytes2Hex(key));
    values.emplace_back(value.begin(), value.end());
    return Unexpected(Error::New("ignored"));
  }
  common::Hash Hash() override {
    calls.push_back("hash");
    return EmptyRootHash;
  }
  std::vector<std::string> calls, keys;
  std::vector<common::Bytes> values;
};

TEST(DeriveSha, FeedsKeysInAscendingByteOrder) {
  // Keys are RLP-encoded indices: 0 is 80, 1 to 127 are the byte itself, and 128 and 129 are 8180
  // and 8181. Sorted as bytes, index 0 (80) falls after 7f and before 8180, so for n = 3 the order
  // is 01, 02, 80.
  auto keysOf = [](int n) {
    IndexList list(n);
    RecordingHasher h;
    EXPECT_EQ(DeriveSha(list, h), EmptyRootHash);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"reset", "hash"})) << n;
    for (size_t j = 0; j < h.keys.size(); ++j) {
      // The value is element i's encoding, whatever the key order.
      auto key = testutil::Hex(h.keys[j]);
      // Reverses the key encoding: a two-byte key holds the index in its second byte, 80 stands
      // for 0, and any other one-byte key is the index itself.
      int i = key.size() == 2 ? key[1] : key[0] == 0x80 ? 0 : key[0];
      EXPECT_EQ(h.values[j], common::Bytes{static_cast<uint8_t>(i)}) << n << " key " << h.keys[j];
    }
    return h.keys;
  };
  // With no elements no key is fed, yet Reset and Hash are still called.
  EXPECT_TRUE(keysOf(0).empty());
  EXPECT_EQ(keysOf(3), (std::vector<std::string>{"01", "02", "80"}));

  auto k128 = keysOf(128);
  ASSERT_EQ(k128.size(), 128u);
  EXPECT_EQ(k128[0], "01");
  EXPECT_EQ(k128[126], "7f");
  EXPECT_EQ(k128[127], "80");

  auto k130 = keysOf(130);
  ASSERT_EQ(k130.size(), 130u);
  EXPECT_EQ(k130[126], "7f");
  EXPECT_EQ(k130[127], "80");
  EXPECT_EQ(k130[128], "8180");
  EXPECT_EQ(k130[129], "8181");
  EXPECT_TRUE(std::is_sorted(k130.begin(), k130.end()));
}

TEST(PooledBuffer, SizesUpToTheSignedLimit) {
  auto empty = getPooledBuffer(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->View().empty());

  auto some = getPooledBuffer(40);
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->View().size(), 40u);

  // 2^63 is one past the largest signed 64-bit value and is refused with the size in the message.
  // By contrast, 0 gives an empty view and 40 gives a 40-byte one.
  auto huge = getPooledBuffer(uint64_t{1} << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "can't get buffer of size 9223372036854775808");
}

// Popcount over the 256 bytes; picks that coincide explain why Add may set only one or two bits.
int SetBits(const Bloom& b) {
  int n = 0;
  for (uint8_t v : b.b) n += std::popcount(v);
  return n;
}

// The first 4-byte counter whose digest starts with bytes matching `want`.
common::Bytes FindValue(const std::function<bool(uint8_t, uint8_t)>& want) {
  // Tries big-endian counters from zero and returns only on a match.
  for (uint32_t i = 0;; ++i) {
    common::Bytes v = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    auto d = crypto::Keccak256Hash(v);
    if (want(d[0], d[1])) return v;
  }
}

TEST(Bloom, AddAndTest) {
  Bloom b;
  auto addr = testutil::Hex("3333333333333333333333333333333333333333");
  EXPECT_FALSE(b.Test(addr));
  b.Add(addr);
  EXPECT_TRUE(b.Test(addr));
  EXPECT_GE(SetBits(b), 1);
  EXPECT_LE(SetBits(b), 3);
  Bloom before = b;
  b.Add(addr);
  EXPECT_EQ(b, before);
}

TEST(Bloom, BitNumbering) {
  // The first digest word picks the first bit; its high five bits never matter.
  struct Case {
    const char* name;
    std::function<bool(uint8_t, uint8_t)> digest;
    size_t index;
    uint8_t mask;
  };
  // The bit number is the low 11 bits of the digest pair, counted from the filter's end. 0x0000
  // gives bit 0 in byte 255 with mask 0x01. 0x000a gives bit 10 in byte 255 - 10/8 = 254 with mask
  // 1 << 2 = 0x04.
  const Case cases[] = {
      {"bit 2047 from 07ff", [](uint8_t h0, uint8_t h1) { return h0 == 0x07 && h1 == 0xff; }, 0, 0x80},
      {"bit 2047 with high bits set", [](uint8_t h0, uint8_t h1) { return (h0 & 0xf8) != 0 && (h0 & 7) == 7 && h1 == 0xff; },
       0, 0x80},
      {"bit 0 from 0000", [](uint8_t h0, uint8_t h1) { return (h0 & 7) == 0 && h1 == 0; }, 255, 0x01},
      {"bit 10 from xx0a", [](uint8_t h0, uint8_t h1) { return (h0 & 7) == 0 && h1 == 0x0a; }, 254, 0x04},
  };
  for (const auto& c : cases) {
    common::Bytes v = FindValue(c.digest);
    uint8_t scratch[6];
    // The first six digest bytes land in scratch, two per chosen bit.
    auto bits = bloomValues(v, scratch);
    EXPECT_EQ(bits[0].index, c.index) << c.name;
    EXPECT_EQ(bits[0].mask, c.mask) << c.name;
    auto d = crypto::Keccak256Hash(v);
    EXPECT_TRUE(std::equal(scratch, scratch + 6, d.data())) << c.name;
    Bloom b;
    b.Add(v);
    EXPECT_EQ(b[c.index] & c.mask, c.mask) << c.name;
  }
}

TEST(Bloom, SetBytesBigAndText) {
  Bloom b;
  b.b.fill(0xff);
  // Only the last two bytes change; byte 253 keeps the 0xff fill.
  b.SetBytes(testutil::Hex("0102"));
  EXPECT_EQ(b[253], 0xff);
  EXPECT_EQ(b[254], 0x01);
  EXPECT_EQ(b[255], 0x02);

  Bloom one;
  one.SetBytes(testutil::Hex("01"));
  EXPECT_EQ(one.Big(), 1);

  Bloom zero;
  // 256 bytes print as 512 hex digits after the 0x prefix.
  EXPECT_EQ(zero.MarshalText(), "0x" + std::string(512, '0'));
  Bloom back;
  ASSERT_TRUE(back.UnmarshalText(b.MarshalText()).has_value());
  EXPECT_EQ(back, b);
  ASSERT_TRUE(json::Unmarshal("\"" + one.MarshalText() + "\"", back).has_value());
  EXPECT_EQ(json::Marshal(one), "\"" + one.MarshalText() + "\"");
  EXPECT_EQ(back, one);

  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"0x" + std::string(510, '0'), "hex string has length 510, want 512 for Bloom"},
      {std::string(512, '0'), "hex string without 0x prefix"},
      {"0x" + std::string(511, '0'), "hex string of odd length"},
      {"0x" + std::string(511, '0') + "z", "invalid hex string"},
  };
  for (const auto& c : cases) {
    // A refused text leaves the earlier value in place.
    Bloom keep = one;
    auto r = keep.UnmarshalText(c.text);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(keep, one);
  }
  // A JSON number, rather than a string, is refused for a Bloom.
  auto notString = json::Unmarshal("12", back);
  ASSERT_FALSE(notString.has_value());
  EXPECT_EQ(notString.error().Message(), "json: cannot unmarshal number 12 into Go value of type types.Bloom");
}

TEST(BloomDeathTest, MoreThan256BytesIsABrokenInvariant) {
  Bloom b;
  // Passing 257 bytes ends the process with exit code 2 instead of returning an error.
  EXPECT_EXIT(b.SetBytes(common::Bytes(257, 1)), testing::ExitedWithCode(2), "bloom bytes too big 256 257");
}

}  // namespace
}  // namespace quenbar::types
