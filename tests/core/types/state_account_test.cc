/*
 * Checks the state account encodings: the full RLP form, the slim form that writes an empty
 * storage root and empty code hash as empty strings, and the conversions between them. Round trips
 * go through DecodeFullAccount, FullAccount and FullAccountRLP. Malformed input must fail with
 * exact RLP error messages. StorageRootInPlace is compared case by case with DecodeFullAccount and
 * FullAccountStorageRoot, and Copy is checked to keep absent fields absent and copied values
 * separate.
 */
#include "core/types/state_account.h"

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

// Hex of EmptyRootHash and EmptyCodeHash without the 0x prefix, as they appear inside the expected
// encodings.
const std::string kEmptyRoot = "56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421";
const std::string kEmptyCode = "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470";

TEST(StateAccount, FullAndSlimEncodings) {
  struct Case {
    const char* name;
    StateAccount account;
    std::string full;
    std::string slim;
  };
  const common::Hash root = common::HexToHash("0x0102030405060708091011121314151617181920212223242526272829303132");
  const common::Bytes code(32, 0xcc);
  // Dropping the last byte of the empty code hash gives a 31-byte value that the slim form must
  // not collapse.
  common::Bytes shortCode = EmptyCodeHash.Bytes();
  shortCode.pop_back();
  // The slim form shrinks only accounts holding the empty root or empty code hash, so the values
  // case is the same in both forms. An absent balance or code hash is written as an empty string
  // even in the full form.
  const Case cases[] = {
      {"empty", {0, uint256::Int(0), EmptyRootHash, EmptyCodeHash.Bytes()},
       "f8448080a0" + kEmptyRoot + "a0" + kEmptyCode, "c480808080"},
      {"absent balance and code hash", {0, std::nullopt, EmptyRootHash, std::nullopt},
       "e48080a0" + kEmptyRoot + "80", "c480808080"},
      {"values", {1024, uint256::Int(1) << 70, root, code},
       "f84f82040089400000000000000000a0" + root.Hex().substr(2) + "a0" + std::string(64, 'c'),
       "f84f82040089400000000000000000a0" + root.Hex().substr(2) + "a0" + std::string(64, 'c')},
      // 31 bytes of the empty code hash are not the empty code hash.
      {"short code hash", {1, uint256::Int(1), EmptyRootHash, shortCode},
       "f8430101a0" + kEmptyRoot + "9f" + kEmptyCode.substr(0, 62), "e3010180" + std::string("9f") + kEmptyCode.substr(0, 62)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::Bytes2Hex(FullAccountEncoding(c.account)), c.full) << c.name;
    EXPECT_EQ(common::Bytes2Hex(SlimAccountRLP(c.account)), c.slim) << c.name;
  }
}

TEST(StateAccount, RoundTrips) {
  // The accounts cover the extremes: an all-ones 256-bit balance, a UINT64_MAX nonce and a balance
  // of 2^64.
  const StateAccount accounts[] = {
      {0, uint256::Int(0), EmptyRootHash, EmptyCodeHash.Bytes()},
      {7, ~uint256::Int(0), common::HexToHash("0xaa"), common::Bytes(32, 0x11)},
      {UINT64_MAX, uint256::Int(1) << 64, common::HexToHash("0x01"), EmptyCodeHash.Bytes()},
  };
  for (const auto& a : accounts) {
    // DecodeFullAccount must undo FullAccountEncoding exactly.
    auto full = DecodeFullAccount(FullAccountEncoding(a));
    ASSERT_TRUE(full.has_value()) << full.error().Message();
    EXPECT_EQ(*full, a);

    // FullAccount expands the slim record back to the same account, restoring the empty root and
    // code hash.
    auto slim = FullAccount(SlimAccountRLP(a));
    ASSERT_TRUE(slim.has_value()) << slim.error().Message();
    EXPECT_EQ(*slim, a);

    // FullAccountRLP turns slim bytes straight into the full encoding.
    auto viaSlim = FullAccountRLP(SlimAccountRLP(a));
    ASSERT_TRUE(viaSlim.has_value());
    EXPECT_EQ(*viaSlim, FullAccountEncoding(a));
  }
}

TEST(StateAccount, FullAccountFillsEmptyFields) {
  auto a = FullAccount(testutil::Hex("c480808080"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Nonce, 0u);
  ASSERT_TRUE(a->Balance.has_value());
  // The balance comes back present as zero, not absent.
  EXPECT_EQ(*a->Balance, 0);
  EXPECT_EQ(a->Root, EmptyRootHash);
  EXPECT_EQ(a->CodeHash, EmptyCodeHash.Bytes());
  auto full = FullAccountRLP(testutil::Hex("c480808080"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(common::Bytes2Hex(*full), "f8448080a0" + kEmptyRoot + "a0" + kEmptyCode);

  // A 20-byte slim root is right-aligned; a longer one keeps its last 32 bytes.
  auto short20 = FullAccount(testutil::Hex("d8808094" + std::string(40, 'e') + "80"));
  ASSERT_TRUE(short20.has_value());
  EXPECT_EQ(short20->Root.Hex(), "0x" + std::string(24, '0') + std::string(40, 'e'));
  // The root is 33 bytes, a 01 followed by 32 ff bytes; the leading 01 is dropped.
  auto long33 = FullAccount(testutil::Hex("e58080a101" + std::string(64, 'f') + "80"));
  ASSERT_TRUE(long33.has_value());
  EXPECT_EQ(long33->Root.Hex(), "0x" + std::string(64, 'f'));
}

TEST(StateAccount, DecodersRefuseMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
    bool slim;
    std::string want;
  };
  // Messages name types::SlimAccount for the slim decoder and types::StateAccount for the full
  // one. A 33-byte balance fails on the uint256 limit.
  const Case cases[] = {
      {"not a list", "80", true, "rlp: expected input list for types::SlimAccount"},
      {"three items", "c3808080", true, "rlp: too few elements for types::SlimAccount"},
      {"five items", "c58080808080", true, "rlp: input list has too many elements for types::SlimAccount"},
      {"trailing bytes", "c48080808000", true, "rlp: input contains more than one value"},
      {"nonce with leading zero", "c68200018080 80", true,
       "rlp: non-canonical integer (leading zero bytes) for uint64_t, decoding into (types::SlimAccount).Nonce"},
      {"balance of 33 bytes", "e580a1" "01" "0000000000000000000000000000000000000000000000000000000000000000" "8080", true,
       "rlp: value too large for uint256"},
      {"truncated", "c5808080", true, "rlp: value size exceeds available input length"},
      {"full root of 31 bytes", "e380809f00000000000000000000000000000000000000000000000000000000000000" "80", false,
       "rlp: input string too short for common::Hash, decoding into (types::StateAccount).Root"},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    // Spaces in the hex only separate items for reading and are removed before decoding.
    std::erase(hex, ' ');
    auto in = testutil::Hex(hex);
    auto got = c.slim ? FullAccount(in) : DecodeFullAccount(in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// One table feeds the in-place reader and the full decoder: whatever the
// reader takes must be what the decoder gives, and what it leaves to the
// decoder must still come out right or fail with the decoder's error.
TEST(StateAccount, StorageRootInPlaceAgreesWithTheDecoder) {
  const std::string root(64, 'a'), code(64, 'c');
  struct Case {
    const char* name;
    std::string hex;
    bool inPlace;
  };
  // Reading in place is expected only for canonical records with a nonce of at most 8 bytes and a
  // 32-byte root and code hash. The other cases, including a 9-byte nonce and a single 00 byte for
  // nonce, are left to the full decoder.
  const Case cases[] = {
      {"zero nonce and balance", "f84480 80 a0" + root + "a0" + code, true},
      {"one-byte nonce, large balance", "f8490a 85" "0102030405 a0" + root + "a0" + code, true},
      {"8-byte nonce, 32-byte balance", "f86c88" "0102030405060708 a0" + std::string(64, 'f') + "a0" + root + "a0" + code,
       true},
      {"9-byte nonce", "f84d89" "010203040506070809 80 a0" + root + "a0" + code, false},
      {"nonce with leading zero", "f84682" "0001 80 a0" + root + "a0" + code, false},
      {"single byte zero nonce", "f84400 80 a0" + root + "a0" + code, false},
      {"code hash of 31 bytes", "f84380 80 a0" + root + "9f" + code.substr(2), false},
      {"root of 31 bytes", "f84380 80 9f" + root.substr(2) + "a0" + code, false},
      {"five items", "f84580 80 a0" + root + "a0" + code + "80", false},
      {"trailing byte", "f84480 80 a0" + root + "a0" + code + "00", false},
      {"not a list", "80", false},
      {"truncated", "f84480 80 a0" + root, false},
  };
  for (const Case& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    const common::Bytes in = testutil::Hex(hex);
    std::optional<common::Hash> quick = StorageRootInPlace(in);
    Result<StateAccount> full = DecodeFullAccount(in);
    Result<common::Hash> got = FullAccountStorageRoot(in);
    EXPECT_EQ(quick.has_value(), c.inPlace) << c.name;
    // Whenever the in-place reader gives an answer, the full decoder must succeed with the same
    // root.
    if (quick) {
      ASSERT_TRUE(full) << c.name;
      EXPECT_EQ(*quick, full->Root) << c.name;
    }
    // FullAccountStorageRoot must succeed exactly when the full decoder does, and otherwise fail
    // with the same message.
    ASSERT_EQ(got.has_value(), full.has_value()) << c.name;
    if (full) {
      EXPECT_EQ(*got, full->Root) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), full.error().Message()) << c.name;
    }
  }
}

TEST(StateAccount, CopyKeepsAbsentValuesAbsent) {
  StateAccount a{3, std::nullopt, EmptyRootHash, std::nullopt};
  // Copy must keep the absent balance and code hash absent, not fill them with defaults.
  StateAccount b = a.Copy();
  EXPECT_FALSE(b.Balance.has_value());
  EXPECT_FALSE(b.CodeHash.has_value());
  StateAccount c{3, uint256::Int(9), EmptyRootHash, common::Bytes{1, 2}};
  StateAccount d = c.Copy();
  (*d.CodeHash)[0] = 7;
  *d.Balance = 1;
  EXPECT_EQ((*c.CodeHash)[0], 1);
  EXPECT_EQ(*c.Balance, 9);
}

}  // namespace
}  // namespace quenbar::types
