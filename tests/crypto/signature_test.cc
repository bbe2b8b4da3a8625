/*
 * Tests contract address derivation from a sender and nonce, both against fixed addresses and by
 * hashing the expected list encoding by hand, and the range checks on the signature values v, r
 * and s with and without the homestead rule.
 */
#include <gtest/gtest.h>

#include "big/big.h"
#include "crypto/crypto.h"
#include "crypto/signature.h"
#include "testutil/testutil.h"

namespace quenbar::crypto {
namespace {

TEST(CreateAddress, KnownAddresses) {
  struct Case {
    const char* sender;
    uint64_t nonce;
    const char* want;
  };
  const Case cases[] = {
      {"0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 0, "0xcd234a471b72ba2f1ccf0a70fcaba648a5eecd8d"},
      {"0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 1, "0x343c43a37d37dff08ae8c4a11544c718abb4fcf8"},
      {"0x6ac7ea33f8831ea9dcc53393aaa88b25a785dbf0", 2, "0xf778b86fa74e846c4f0a1fbd1335fe81c00a0c91"},
  };
  for (const auto& c : cases) {
    // LowerHex prints the address in lowercase with 0x, the form the expected strings use.
    EXPECT_EQ(CreateAddress(common::HexToAddress(c.sender), c.nonce).LowerHex(), c.want) << c.nonce;
  }
}

TEST(CreateAddress, HashesTheListOfSenderAndNonce) {
  // [20 zero bytes, nonce]: d6 94 <20 zero bytes> then 80 for 0, 01 for 1,
  // and a length-prefixed big-endian number beyond 127.
  struct Case {
    uint64_t nonce;
    const char* encoding;
  };
  // Nonce 0x100 needs two bytes, so it is written as 82 0100, and the list prefix grows from d6 to
  // d8 for the two extra bytes.
  const Case cases[] = {
      {0, "d6940000000000000000000000000000000000000000" "80"},
      {1, "d6940000000000000000000000000000000000000000" "01"},
      {0x100, "d8940000000000000000000000000000000000000000" "820100"},
  };
  for (const auto& c : cases) {
    common::Hash digest = Keccak256Hash(testutil::Hex(c.encoding));
    // The address is the last 20 bytes of the 32-byte digest, hence the offset of 12.
    EXPECT_EQ(CreateAddress(common::Address{}, c.nonce), common::BytesToAddress(digest.View().subspan(12)))
        << c.nonce;
  }
}

TEST(ValidateSignatureValues, Bounds) {
  const big::Int n = *big::ParseDigits("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", 16);
  // Integer division rounds down, so half is the largest s the homestead rule accepts; half + 1 is
  // refused only when homestead is set.
  const big::Int half = n / 2;
  const big::Int one = 1;
  struct Case {
    const char* name;
    uint8_t v;
    big::Int r, s;
    bool homestead;
    bool want;
  };
  // Only v values of 0 and 1 pass; 2 and 27 both fail, and r and s must each lie from 1 to N - 1,
  // so zero, negative and N are refused.
  const Case cases[] = {
      {"smallest", 0, one, one, true, true},
      {"v one", 1, one, one, false, true},
      {"r zero", 0, 0, one, false, false},
      {"s zero", 0, one, 0, false, false},
      {"r negative", 0, -1, one, false, false},
      {"r equals N", 0, n, one, false, false},
      {"s equals N", 0, one, n, false, false},
      {"r below N", 0, n - 1, one, false, true},
      {"s half-order with homestead", 0, one, half, true, true},
      {"s above half-order with homestead", 0, one, half + 1, true, false},
      {"s above half-order without homestead", 0, one, half + 1, false, true},
      {"s below N without homestead", 1, one, n - 1, false, true},
      {"v two", 2, one, one, false, false},
      {"v 27", 27, one, one, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateSignatureValues(c.v, c.r, c.s, c.homestead), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quenbar::crypto
