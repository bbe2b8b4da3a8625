/*
 * Exercises the secp256k1 wrapper: public key recovery from 65-byte signatures, its error kinds
 * and use from several threads, then the ext helpers for verification, key re-encoding and scalar
 * multiplication, the curve parameters and the fatal handlers. Signatures come from a local Sign
 * helper that calls the library directly, so the wrapper is never checked against its own signing.
 * The keys are the first three multiples of the generator, whose uncompressed encodings are known,
 * so each recovered or computed point is compared as hex. The death tests expect exit code 2 and
 * one exact line of output.
 */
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
  // The context is created on the first call and reused by every later signature in the process.
  static secp256k1_context* signer = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature sig;
  // With null nonce function and data the library uses its default deterministic nonce, so the
  // same message and key always give the same signature; on failure the test is marked failed and
  // an empty signature is returned.
  if (!secp256k1_ecdsa_sign_recoverable(signer, &sig, msg.data(), key.data(), nullptr, nullptr)) {
    ADD_FAILURE() << "signing failed";
    return {};
  }
  common::Bytes out(65);
  int recid = 0;
  // The compact form is r then s, 32 big-endian bytes each; the recovery id (0 to 3) goes into the
  // last byte.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signer, out.data(), &recid, &sig);
  out[64] = static_cast<uint8_t>(recid);
  return out;
}

// Hex fixtures with a name used as the label in failure messages; each pubkey is 130 hex digits,
// starting with the 04 prefix.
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

// Each key signs the hashes of three messages, the empty string among them, and recovery must give
// back the full 65-byte key.
TEST(RecoverPubkey, RecoversTheSigningKey) {
  for (const auto& k : kKeys) {
    for (const char* text : {"", "quenbar", "another message"}) {
      common::Hash msg = crypto::Keccak256Hash(common::AsBytes(text));
      common::Bytes sig = Sign(msg.View(), testutil::Hex(k.secret));
      auto got = RecoverPubkey(msg.View(), sig);
      // ASSERT ends the test at the first failed recovery and prints the wrapper's error message.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(common::Bytes2Hex(*got), k.pubkey) << k.name << " " << text;
    }
  }
}

// The cases follow the order of checks: message length, then signature length, then the recovery
// id range, and only then the library.
TEST(RecoverPubkey, RefusesMalformedInput) {
  const common::Hash msg = crypto::Keccak256Hash(common::AsBytes("quenbar"));
  const common::Bytes good = Sign(msg.View(), testutil::Hex(kKeys[0].secret));
  // Copies the good signature and overwrites one byte, so each case changes one thing.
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
    // A pointer to the expected error kind, checked both with Is and by its exact message.
    const ErrorKind* want;
  };
  // The first case pairs a 31-byte message with a 64-byte signature, so ErrInvalidMsgLen rather
  // than the signature error shows the message is checked first; ids 2 and 3 pass the 0 to 3 range
  // check and fail inside the library instead.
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
    // The message must match the kind's own text exactly, so no context may be added to it.
    EXPECT_EQ(got.error().Message(), c.want->Message()) << c.name;
  }
}

TEST(RecoverPubkey, AnyRecoveredKeyIsUncompressed) {
  // A changed message still recovers some key (or fails); a key is always
  // 65 bytes starting with 0x04.
  const common::Bytes sig = Sign(crypto::Keccak256Hash(common::AsBytes("a")).View(),
                                 testutil::Hex(kKeys[1].secret));
  // At least one of the 16 recoveries must succeed, so the checks inside the loop are actually
  // run.
  int recovered = 0;
  for (int i = 0; i < 16; ++i) {
    common::Hash msg = crypto::Keccak256Hash(common::AsBytes(std::to_string(i)));
    auto got = RecoverPubkey(msg.View(), sig);
    if (!got) continue;
    ++recovered;
    ASSERT_EQ(got->size(), 65u);
    EXPECT_EQ((*got)[0], 0x04);
    // A different message must never recover the signer's own key.
    EXPECT_NE(common::Bytes2Hex(*got), kKeys[1].pubkey);
  }
  EXPECT_GT(recovered, 0);
}

// Four threads each do 50 recoveries and cycle through the keys, so every key is recovered
// concurrently with the others.
TEST(RecoverPubkeyThreads, ConcurrentRecoveriesShareTheContext) {
  const common::Hash msg = crypto::Keccak256Hash(common::AsBytes("threads"));
  std::vector<common::Bytes> sigs;
  for (const auto& k : kKeys) sigs.push_back(Sign(msg.View(), testutil::Hex(k.secret)));
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so no counter is shared; the join below happens before
  // the comparison.
  std::array<int, 4> failures{};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // For thread 2 at i = 0, k = 2 % 3 = 2, so it starts with the third key; i = 1 moves it to
        // key 0.
        size_t k = static_cast<size_t>(t + i) % sigs.size();
        auto got = RecoverPubkey(msg.View(), sigs[k]);
        if (!got || common::Bytes2Hex(*got) != kKeys[k].pubkey) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::array<int, 4>{}));
}

// ExtEcdsaVerify returns 1 for a valid signature and 0 otherwise; it takes the key in 33- or
// 65-byte form.
TEST(ExtEcdsaVerify, VerifiesUnderEitherKeyForm) {
  const common::Hash msg = crypto::Keccak256Hash(common::AsBytes("verify"));
  const common::Bytes sig = Sign(msg.View(), testutil::Hex(kKeys[2].secret));
  const common::Bytes key = testutil::Hex(kKeys[2].pubkey);
  common::Bytes compressed(33);
  // The compressed key is made by the re-encoder, which the next test checks on its own.
  ASSERT_EQ(detail::ExtReencodePubkey(compressed.data(), 33, key.data(), key.size()), 1);
  const common::Hash other = crypto::Keccak256Hash(common::AsBytes("other"));
  common::Bytes badKey = key;
  badKey[64] ^= 1;  // off the curve
  common::Bytes highS = sig;  // s replaced by N - s: valid maths, refused form
  {
    // N - s can be shorter than 32 bytes, so the s field is zeroed first and the value is
    // right-aligned inside it.
    big::Int s = big::FromBytes(common::BytesView(sig).subspan(32, 32));
    big::Int n = S256().N - s;
    common::Bytes nb = big::ToBytes(n);
    std::fill(highS.begin() + 32, highS.begin() + 64, 0);
    std::copy(nb.begin(), nb.end(), highS.begin() + 64 - static_cast<ptrdiff_t>(nb.size()));
  }
  common::Bytes rOverflow = sig;
  std::fill(rOverflow.begin(), rOverflow.begin() + 32, 0xff);
  struct Case {
    const char* name;
    // The cases hold references to the locals above, which outlive the array.
    const common::Bytes& sig;
    const common::Hash& msg;
    const common::Bytes& key;
    int want;
  };
  const Case cases[] = {
      {"uncompressed key", sig, msg, key, 1},
      {"compressed key", sig, msg, compressed, 1},
      {"other message", sig, other, key, 0},
      {"key off the curve", sig, msg, badKey, 0},
      {"high s", highS, msg, key, 0},
      {"r not below the order", rOverflow, msg, key, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ExtEcdsaVerify(c.sig.data(), c.msg.data(), c.key.data(), c.key.size()), c.want)
        << c.name;
  }
  // 64 bytes is neither key form, so the key is refused by its length.
  EXPECT_EQ(detail::ExtEcdsaVerify(sig.data(), msg.data(), key.data(), 64), 0) << "key length";
}

// Each key is converted to the 33-byte form and back, and the round trip must rebuild the exact 65
// bytes.
TEST(ExtReencodePubkey, ConvertsBetweenForms) {
  for (const auto& k : kKeys) {
    const common::Bytes key = testutil::Hex(k.pubkey);
    common::Bytes compressed(33), back(65);
    ASSERT_EQ(detail::ExtReencodePubkey(compressed.data(), 33, key.data(), key.size()), 1) << k.name;
    // 0x02 or 0x03 by the parity of Y, then X.
    EXPECT_EQ(compressed[0], 0x02 | (key[64] & 1)) << k.name;
    // Bytes 1 to 32 of the compressed key are the X bytes of the uncompressed one.
    EXPECT_TRUE(std::equal(compressed.begin() + 1, compressed.end(), key.begin() + 1)) << k.name;
    ASSERT_EQ(detail::ExtReencodePubkey(back.data(), 65, compressed.data(), 33), 1) << k.name;
    EXPECT_EQ(back, key) << k.name;
  }
  const common::Bytes key = testutil::Hex(kKeys[0].pubkey);
  common::Bytes out(65);
  common::Bytes notAKey(65, 0);
  notAKey[0] = 0x04;
  // With X = 0, y^2 = x^3 + 7 would need y^2 = 7, so zero Y is not a curve point.
  EXPECT_EQ(detail::ExtReencodePubkey(out.data(), 65, notAKey.data(), 65), 0);
  // A 65-byte key passed with length 33 is read as a compressed key and refused.
  EXPECT_EQ(detail::ExtReencodePubkey(out.data(), 65, key.data(), 33), 0) << "length of the other form";
  EXPECT_EQ(detail::ExtReencodePubkey(out.data(), 40, key.data(), 65), 0) << "no room for 65 bytes";
}

// ExtScalarMul takes a 64-byte X||Y point without prefix and a 32-byte big-endian scalar,
// overwrites the point with the product and returns 1.
TEST(ExtScalarMul, MultipliesThePoint) {
  // Point i of kKeys is i times the generator.
  auto point = [](const Key& k) { return testutil::Hex(std::string(k.pubkey).substr(2)); };
  auto scalar = [](const std::string& hex) { return testutil::Hex(hex); };
  const common::Bytes g = point(kKeys[0]);
  const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string nMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  // -G has the same X and Y = P - Gy.
  common::Bytes minusG = g;
  {
    // Y of -G is P - Gy, right-aligned into bytes 32 to 63; X stays as in G.
    common::Bytes y = big::ToBytes(S256().P - S256().Gy);
    std::copy(y.begin(), y.end(), minusG.begin() + 64 - static_cast<ptrdiff_t>(y.size()));
  }
  struct Ok {
    const char* name;
    common::Bytes point, scalar, want;
  };
  const Ok products[] = {
      {"1G", g, scalar(kKeys[0].secret), g},
      {"2G", g, scalar(kKeys[1].secret), point(kKeys[1])},
      {"3 times G", g, scalar(kKeys[2].secret), point(kKeys[2])},
      {"(N-1)G is -G", g, scalar(nMinus1), minusG},
  };
  for (const auto& c : products) {
    common::Bytes p = c.point;
    ASSERT_EQ(detail::ExtScalarMul(p.data(), c.scalar.data()), 1) << c.name;
    EXPECT_EQ(p, c.want) << c.name;
  }
  // Refusals leave the point as it was.
  common::Bytes xAtP = g;
  // X becomes the 32-byte value the case names as P, which is not a reduced field element.
  std::copy_n(testutil::Hex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f").begin(), 32,
              xAtP.begin());
  common::Bytes yAboveP = g;
  // All 0xff bytes make Y larger than P.
  std::fill(yAboveP.begin() + 32, yAboveP.end(), 0xff);
  common::Bytes offCurve = g;
  offCurve[63] ^= 1;
  struct Bad {
    const char* name;
    common::Bytes point, scalar;
  };
  const Bad refused[] = {
      {"zero scalar", g, common::Bytes(32)},
      {"scalar N", g, scalar(n)},
      {"scalar above N", g, common::Bytes(32, 0xff)},
      {"X equal to P", xAtP, scalar(kKeys[1].secret)},
      {"Y above P", yAboveP, scalar(kKeys[1].secret)},
      {"point off the curve", offCurve, scalar(kKeys[1].secret)},
  };
  // Every refusal must return 0 and leave the buffer exactly as it was passed in.
  for (const auto& c : refused) {
    common::Bytes p = c.point;
    EXPECT_EQ(detail::ExtScalarMul(p.data(), c.scalar.data()), 0) << c.name;
    EXPECT_EQ(p, c.point) << c.name;
  }
}

TEST(ExtScalarMul, KeepsItsProductsOverATable) {
  // Products recorded from the multiplication this one replaced, so a change
  // of the method shows as a changed product. R1 and R2 are multiples of G by
  // unrelated scalars; the scalars are 1, 2, N-1 and two unrelated ones.
  const std::string g =
      "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
  const std::string r1 =
      "4e3b81af9c2234cad09d679ce6035ed1392347ce64ce405f5dcd36228a25de6e"
      "47fd35c4215d1edf53e6f83de344615ce719bdb0fd878f6ed76f06dd277956de";
  const std::string r2 =
      "09b02f8a5fddd222ade4ea4528faefc399623af3f736be3c44f03e2df22fb792"
      "f3931a4d9573d333ca74343305762a753388c3422a86d98b713fc91c1ea04842";
  const std::string one = "0000000000000000000000000000000000000000000000000000000000000001";
  const std::string two = "0000000000000000000000000000000000000000000000000000000000000002";
  const std::string nMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  const std::string k1 = "8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63";
  const std::string k2 = "0f3e5b1c9e2a7d8f60b4c3a2e1d0f9e8d7c6b5a4938271605f4e3d2c1b0a9988";
  struct Product {
    const char* name;
    const std::string& point;
    const std::string& scalar;
    std::string want;
  };
  const Product products[] = {
      {"1 G", g, one, g},
      {"2 G", g, two, std::string(kKeys[1].pubkey).substr(2)},
      {"(N-1) G",
       g,
       nMinus1,
       "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
       "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777"},
      {"k1 G is R2", g, k1, r2},
      {"k2 G",
       g,
       k2,
       "1529237693345726e6003229128ec2f4e907629485e2b7165eb37f40bf058e88"
       "09038212960320fd87d7df3cf89931ee3f8bcf326c47b01a763d1b23d0089d8b"},
      {"1 R1", r1, one, r1},
      {"2 R1",
       r1,
       two,
       "478d36473f40f2af54ffaa50cf21538962d2bfea1a65905df6c7240d318a0166"
       "710f90550da436601ee77eab057cb3511d899251c87f82f481ce501ef2ceec00"},
      {"(N-1) R1",
       r1,
       nMinus1,
       "4e3b81af9c2234cad09d679ce6035ed1392347ce64ce405f5dcd36228a25de6e"
       "b802ca3bdea2e120ac1907c21cbb9ea318e6424f027870912890f921d886a551"},
      {"k1 R1",
       r1,
       k1,
       "a4cc57ed421720616220e54263196a6bc5ffeb5a8af07a64dc73868775b9799c"
       "cabe5d07697f8c62b568677ac27cacda23d0b880765d905f0d6d268fbd3953bb"},
      {"k2 R1",
       r1,
       k2,
       "dcccedffd24a5509a972ae5c6d4fce1751e32dc49316ab848542aa3d474ed6fe"
       "ee8579ffe852637f9f05d6b30edec142797247e7786483be8a3087b5c694967d"},
      {"1 R2", r2, one, r2},
      {"2 R2",
       r2,
       two,
       "3410972ebc0022ad52ece826e0ed95da82513fc41889cf4c5e3ef1d972134305"
       "b67b69d58f34f1bda3b5a4e4c3fd83810e97a47fef7bce4bc0940642b7da0595"},
      {"(N-1) R2",
       r2,
       nMinus1,
       "09b02f8a5fddd222ade4ea4528faefc399623af3f736be3c44f03e2df22fb792"
       "0c6ce5b26a8c2ccc358bcbccfa89d58acc773cbdd57926748ec036e2e15fb3ed"},
      {"k1 R2",
       r2,
       k1,
       "492c7310a0ed1a9ffeeba404078dded1f7109ec031f41d68fe73660f4c48d7bb"
       "13904a4e185b160bfbed4e1f89378c108d356c2e855ce6158eefbf9ea0be8076"},
      {"k2 R2",
       r2,
       k2,
       "05868048510ee97be2b3e19c81e3c079917b704a4821e4555efb20b0babb000f"
       "95d869305f7b5a31a8789212aeb515147351ee92ace00f18516a7dd05dd8b35a"},
  };
  // The whole 64-byte product is compared as hex, so a change in any byte fails the case.
  for (const auto& c : products) {
    common::Bytes p = testutil::Hex(c.point);
    const common::Bytes scalar = testutil::Hex(c.scalar);
    ASSERT_EQ(detail::ExtScalarMul(p.data(), scalar.data()), 1) << c.name;
    EXPECT_EQ(common::Bytes2Hex(p), c.want) << c.name;
  }
}

TEST(Secp256k1DeathTest, AbsentScalarMulArgumentsAreIllegal) {
  unsigned char point[64] = {};
  // The point is checked first.
  EXPECT_EXIT(detail::ExtScalarMul(nullptr, nullptr), ::testing::ExitedWithCode(2),
              "^illegal argument: point != NULL\n$");
  EXPECT_EXIT(detail::ExtScalarMul(point, nullptr), ::testing::ExitedWithCode(2),
              "^illegal argument: scalar != NULL\n$");
}

// Checks the curve's size, that the generator satisfies the curve equation with the constant B,
// and that Gx followed by Gy matches the first key's hex.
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
  // The message, r (its first byte) and s (sig[32]) are all nonzero, so only the recovery id of 4
  // is illegal.
  unsigned char msg[32] = {1};
  unsigned char sig[65] = {1};
  sig[32] = 1;
  sig[64] = 4;
  EXPECT_EXIT(detail::ExtEcdsaRecover(out, sig, msg), ::testing::ExitedWithCode(2),
              "^illegal argument: recid >= 0 && recid <= 3\n$");
  // Called directly with null callback data, the internal handler must print "internal error:"
  // with the message and exit with code 2.
  EXPECT_EXIT(detail::InternalErrorHandler("out of memory", nullptr), ::testing::ExitedWithCode(2),
              "^internal error: out of memory\n$");
}

}  // namespace
}  // namespace quenbar::secp256k1
