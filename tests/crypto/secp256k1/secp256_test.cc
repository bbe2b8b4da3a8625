#include <gtest/gtest.h>

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <thread>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "crypto/crypto.h"
#include "crypto/secp256k1/curve.h"
#include "crypto/secp256k1/ext.h"
#include "crypto/secp256k1/secp256.h"
#include "testutil/testutil.h"

namespace quenbar::secp256k1 {
namespace {

// Signs with the library directly: 64 bytes of r and s, then the recovery id.
common::Bytes Sign(common::BytesView msg, common::BytesView key) {
  static secp256k1_context* signer = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_sign_recoverable(signer, &sig, msg.data(), key.data(), nullptr, nullptr)) {
    ADD_FAILURE() << "signing failed";
    return {};
  }
  common::Bytes out(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signer, out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

struct Key {
  const char* name;
  const char* secret;
  const char* pubkey;  // SEC 1 uncompressed
};
// Small multiples of the generator (SEC 2): 1G, 2G, 3G.
const Key kKeys[] = {
    {"1", "0000000000000000000000000000000000000000000000000000000000000001",
     "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
     "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"},
    {"2", "0000000000000000000000000000000000000000000000000000000000000002",
     "04c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
     "1ae168fea63dc339a3c58419466ceaeef7f632653266d0e1236431a950cfe52a"},
    {"3", "0000000000000000000000000000000000000000000000000000000000000003",
     "04f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"
     "388f7b0f632de8140fe337e62a37f3566500a99934c2231b6cb9fd7584b8e672"},
};

TEST(RecoverPubkey, RecoversTheSigningKey) {
  for (const auto& k : kKeys) {
    for (const char* text : {"", "quenbar", "another message"}) {
      common::Hash msg = crypto::Keccak256Hash(common::AsBytes(text));
      common::Bytes sig = Sign(msg.View(), testutil::Hex(k.secret));
      auto got = RecoverPubkey(msg.View(), sig);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(common::Bytes2Hex(*got), k.pubkey) << k.name << " " << text;
    }
  }
}

TEST(RecoverPubkey, RefusesMalformedInput) {
  const common::Hash msg = crypto::Keccak256Hash(common::AsBytes("quenbar"));
  const common::Bytes good = Sign(msg.View(), testutil::Hex(kKeys[0].secret));
  auto with = [&](size_t i, uint8_t b) {
    common::Bytes s = good;
    s[i] = b;
    return s;
  };
  auto zero_range = [&](size_t from, size_t to) {
    common::Bytes s = good;
    std::fill(s.begin() + static_cast<ptrdiff_t>(from), s.begin() + static_cast<ptrdiff_t>(to), 0);
    return s;
  };
  common::Bytes r_overflow = good;  // r = 2^256 - 1, above N
  std::fill(r_overflow.begin(), r_overflow.begin() + 32, 0xff);
  struct Case {
    const char* name;
    common::Bytes msg, sig;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"short message checked first", common::Bytes(31), common::Bytes(64), &ErrInvalidMsgLen},
      {"long message", common::Bytes(33), good, &ErrInvalidMsgLen},
      {"short signature", msg.Bytes(), common::Bytes(64), &ErrInvalidSignatureLen},
      {"long signature", msg.Bytes(), common::Bytes(66), &ErrInvalidSignatureLen},
      {"recovery id 4", msg.Bytes(), with(64, 4), &ErrInvalidRecoveryID},
      {"recovery id 255", msg.Bytes(), with(64, 255), &ErrInvalidRecoveryID},
      {"recovery id 2 reaches the library", msg.Bytes(), with(64, 2), &ErrRecoverFailed},
      {"recovery id 3 reaches the library", msg.Bytes(), with(64, 3), &ErrRecoverFailed},
      {"r zero", msg.Bytes(), zero_range(0, 32), &ErrRecoverFailed},
      {"s zero", msg.Bytes(), zero_range(32, 64), &ErrRecoverFailed},
      {"r above the order", msg.Bytes(), r_overflow, &ErrRecoverFailed},
  };
  for (const auto& c : cases) {
    auto got = RecoverPubkey(c.msg, c.sig);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want->Message()) << c.name;
  }
}

TEST(RecoverPubkey, AnyRecoveredKeyIsUncompressed) {
  // A changed message still recovers some key (or fails); a key is always
  // 65 bytes starting with 0x04.
  const common::Bytes sig = Sign(crypto::Keccak256Hash(common::AsBytes("a")).View(),
                                 testutil::Hex(kKeys[1].secret));
  int recovered = 0;
  for (int i = 0; i < 16; ++i) {
    common::Hash msg = crypto::Keccak256Hash(common::AsBytes(std::to_string(i)));
    auto got = RecoverPubkey(msg.View(), sig);
    if (!got) continue;
    ++recovered;
    ASSERT_EQ(got->size(), 65u);
    EXPECT_EQ((*got)[0], 0x04);
    EXPECT_NE(common::Bytes2Hex(*got), kKeys[1].pubkey);
  }
  EXPECT_GT(recovered, 0);
}

TEST(RecoverPubkeyThreads, ConcurrentRecoveriesShareTheContext) {
  const common::Hash msg = crypto::Keccak256Hash(common::AsBytes("threads"));
  std::vector<common::Bytes> sigs;
  for (const auto& k : kKeys) sigs.push_back(Sign(msg.View(), testutil::Hex(k.secret)));
  std::vector<std::thread> threads;
  std::array<int, 4> failures{};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        size_t k = static_cast<size_t>(t + i) % sigs.size();
        auto got = RecoverPubkey(msg.View(), sigs[k]);
        if (!got || common::Bytes2Hex(*got) != kKeys[k].pubkey) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

TEST(S256, DescribesTheCurve) {
  const BitCurve& c = S256();
  EXPECT_EQ(c.BitSize, 256);
  // The generator lies on y^2 = x^3 + 7 mod P.
  EXPECT_EQ((c.Gy * c.Gy) % c.P, (c.Gx * c.Gx * c.Gx + c.B) % c.P);
  EXPECT_EQ(big::ToHexDigits(c.Gx) + big::ToHexDigits(c.Gy), std::string(kKeys[0].pubkey).substr(2));
  EXPECT_EQ(big::ToHexDigits(c.N), "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
}

TEST(Secp256k1DeathTest, LibraryHandlersStopTheProcess) {
  // The recovery id is checked before the library is called; past that
  // check, an id of 4 is an argument the library refuses as illegal.
  unsigned char out[65];
  unsigned char msg[32] = {1};
  unsigned char sig[65] = {1};
  sig[32] = 1;
  sig[64] = 4;
  EXPECT_EXIT(detail::ExtEcdsaRecover(out, sig, msg), ::testing::ExitedWithCode(2),
              "^illegal argument: recid >= 0 && recid <= 3\n$");
  EXPECT_EXIT(detail::InternalErrorHandler("out of memory", nullptr), ::testing::ExitedWithCode(2),
              "^internal error: out of memory\n$");
}

}  // namespace
}  // namespace quenbar::secp256k1
