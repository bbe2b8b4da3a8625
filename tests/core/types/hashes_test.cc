#include "core/types/hashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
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
    w.WriteBytes(rlpHash(EmptyList{}).View());
    return {};
  }
};

TEST(RecordHash, PlainPrefixedAndNested) {
  EXPECT_EQ(rlpHash(EmptyList{}), crypto::Keccak256Hash(testutil::Hex("c0")));
  EXPECT_EQ(prefixedRlpHash(2, EmptyList{}), crypto::Keccak256Hash(testutil::Hex("02c0")));
  auto inner = crypto::Keccak256Hash(testutil::Hex("c0"));
  common::Bytes want = {0xa0};
  want.insert(want.end(), inner.b.begin(), inner.b.end());
  EXPECT_EQ(rlpHash(HashingRecord{}), crypto::Keccak256Hash(want));
}

// Elements encode as their index in one byte; the hasher records its calls.
class IndexList : public DerivableList {
 public:
  explicit IndexList(int n) : n_(n) {}
  int Len() const override { return n_; }
  void EncodeIndex(int i, common::Bytes& out) const override { out.push_back(static_cast<uint8_t>(i)); }

 private:
  int n_;
};

class RecordingHasher : public TrieHasher {
 public:
  void Reset() override { calls.push_back("reset"); }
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
  auto keysOf = [](int n) {
    IndexList list(n);
    RecordingHasher h;
    EXPECT_EQ(DeriveSha(list, h), EmptyRootHash);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"reset", "hash"})) << n;
    for (size_t j = 0; j < h.keys.size(); ++j) {
      // The value is element i's encoding, whatever the key order.
      auto key = testutil::Hex(h.keys[j]);
      int i = key.size() == 2 ? key[1] : key[0] == 0x80 ? 0 : key[0];
      EXPECT_EQ(h.values[j], common::Bytes{static_cast<uint8_t>(i)}) << n << " key " << h.keys[j];
    }
    return h.keys;
  };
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

  auto huge = getPooledBuffer(uint64_t{1} << 63);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "can't get buffer of size 9223372036854775808");
}

}  // namespace
}  // namespace quenbar::types
