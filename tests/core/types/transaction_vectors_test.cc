// Public transaction vectors: every accepted transaction decodes, hashes and
// yields its sender exactly; every malformed one is refused.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/types/transaction_signing.h"
#include "crypto/digests.h"
#include "rlp/decode.h"
#include "rlp/encode.h"
#include "trie/stacktrie.h"
#include "examples.h"
#include "txtest.h"

namespace quenbar::types {
namespace {

using txtest::Addr;
using txtest::H;

// Maps a fork name from the vectors to the signer that fork used; EIP158 through Istanbul share
// the EIP-155 signer, and each later group adds the signer for the next transaction type.
std::shared_ptr<const Signer> ForkSigner(std::string_view fork) {
  // Static, so the address handed to every constructor below stays valid after this function
  // returns.
  static const big::Int one = 1;
  if (fork == "Frontier") return std::make_shared<FrontierSigner>();
  if (fork == "Homestead" || fork == "EIP150") return std::make_shared<HomesteadSigner>();
  if (fork == "EIP158" || fork == "Byzantium" || fork == "Constantinople" || fork == "ConstantinopleFix" ||
      fork == "Istanbul") {
    return NewEIP155Signer(&one);
  }
  if (fork == "Berlin") return NewEIP2930Signer(&one);
  if (fork == "London" || fork == "Paris" || fork == "Shanghai") return NewEIP1559Signer(&one);
  if (fork == "Cancun") return NewCancunSigner(&one);
  // An unlisted fork records a nonfatal failure and yields a null signer, so a fork that appears
  // in the data but not here shows up as a failure naming it.
  ADD_FAILURE() << "unknown fork " << fork;
  return nullptr;
}

// Exceptions that name a rule of transaction validity (intrinsic gas, fee
// arithmetic, value ranges, init-code size) rather than encoding or
// signature: a decoder alone accepts those transactions.
bool ValidityRule(std::string_view exception) {
  static const std::set<std::string_view> rules = {
      "TransactionException.INTRINSIC_GAS_TOO_LOW",
      "TransactionException.GASLIMIT_PRICE_PRODUCT_OVERFLOW",
      "TransactionException.GASPRICE_OVERFLOW",
      "TransactionException.VALUE_OVERFLOW",
      "TransactionException.PRIORITY_OVERFLOW",
      "TransactionException.PRIORITY_GREATER_THAN_MAX_FEE_PER_GAS_2",
      "TransactionException.NONCE_TOO_BIG",
      "TransactionException.INITCODE_SIZE_EXCEEDED",
  };
  return rules.contains(exception);
}

TEST(TransactionVectors, PublicCasesDecodeHashAndRecoverOrAreRefused) {
  namespace fs = std::filesystem;
  // accepted counts fork results that carry a hash and sender, refused counts those with an
  // encoding or signature exception, and skipped counts those whose exception is a validity rule.
  size_t accepted = 0, refused = 0, skipped = 0;
  for (const auto& dir : fs::directory_iterator(testutil::TestData("ethereum-tests/TransactionTests"))) {
    for (const auto& file : fs::directory_iterator(dir.path())) {
      txtest::Flat flat = txtest::FlattenFile(file.path());
      std::set<std::string> cases;
      // A case's name is its path up to the first dot, so "c.txbytes" and "c.result.Berlin.hash"
      // both give "c".
      for (const auto& [path, _] : flat) cases.insert(path.substr(0, path.find('.')));
      for (const std::string& name : cases) {
        const std::string bytes = flat[name + ".txbytes"];
        std::set<std::string> forks;
        // The map keeps its keys sorted, so every key with this prefix sits together from
        // lower_bound on; the walk stops at the first key that lacks the prefix.
        for (auto it = flat.lower_bound(name + ".result."); it != flat.end() && it->first.starts_with(name + ".result.");
             ++it) {
          // Adding 8 skips ".result." after the name; for "c.result.Berlin.hash" rest is
          // "Berlin.hash" and the fork is "Berlin".
          std::string rest = it->first.substr(name.size() + 8);
          forks.insert(rest.substr(0, rest.find('.')));
        }
        for (const std::string& fork : forks) {
          SCOPED_TRACE(file.path().filename().string() + " " + name + " " + fork);
          const std::string key = name + ".result." + fork + ".";
          // The text carries a two-character 0x prefix, so an odd length means a half byte; such
          // input is treated as a decode error without calling Hex.
          const bool wellFormedHex = bytes.size() % 2 == 0;
          Transaction tx;
          auto decoded = wellFormedHex ? tx.UnmarshalBinary(testutil::Hex(bytes)) : Result<void>(Unexpected(Error::New("hex")));
          if (flat.contains(key + "exception")) {
            const std::string& exception = flat[key + "exception"];
            if (ValidityRule(exception)) {
              ++skipped;
              // Decoding succeeded, and only a validity rule that this test does not apply would
              // refuse the transaction; recovery still runs, and its result is ignored.
              if (decoded) (void)Sender(ForkSigner(fork), tx);  // must not crash
              continue;
            }
            ++refused;
            // Passes when either decoding or sender recovery fails; a refused case only needs one
            // of the two to refuse it.
            EXPECT_FALSE(decoded && Sender(ForkSigner(fork), tx)) << exception;
            continue;
          }
          ++accepted;
          ASSERT_TRUE(decoded) << decoded.error().Message();
          EXPECT_EQ(tx.Hash(), H(flat[key + "hash"]));
          auto sender = Sender(ForkSigner(fork), tx);
          ASSERT_TRUE(sender) << sender.error().Message();
          EXPECT_EQ(*sender, Addr(flat[key + "sender"]));
          // The hex text has two characters per byte plus the two-character prefix: 222 characters
          // give 111 - 1 = 110 bytes.
          EXPECT_EQ(tx.Size(), bytes.size() / 2 - 1);
          // Re-encoding must reproduce the input exactly; substr(2) drops the 0x prefix so the
          // text can be compared with Bytes2Hex's output.
          EXPECT_EQ(common::Bytes2Hex(tx.MarshalBinary().value()), bytes.substr(2));
        }
      }
    }
  }
  // Lower bounds on all three counts catch a missing or emptied data directory that would
  // otherwise pass silently; skipped > 0 shows the validity-rule branch was reached.
  EXPECT_GT(accepted, 300u);
  EXPECT_GT(refused, 1500u);
  EXPECT_GT(skipped, 0u);
}

// A legacy transaction protected by EIP-155 on chain 1; its signing hash differs from its
// transaction hash because the signer hashes the unsigned fields together with the chain id.
TEST(TransactionVectors, EIP155Example) {
  auto tx = txtest::FromBinary(examples::kEIP155);
  const big::Int one = 1;
  auto signer = NewEIP155Signer(&one);
  EXPECT_EQ(signer->Hash(*tx), H("daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53"));
  EXPECT_EQ(tx->Hash(), H("33469b22e9f636356c4160a87eb19df52b7412e8eac32a4a55ffe88ea8350788"));
  EXPECT_EQ(Sender(signer, *tx).value(), Addr("9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f"));
  EXPECT_TRUE(tx->Protected());
  EXPECT_EQ(tx->ChainId(), 1);
}

struct TypedCase {
  std::string name, raw, hash, signingHash, sender;
  uint64_t chainId = 1;
  size_t rawLength = 0;
};

// Reads group.transactions.0, .1 and so on, stopping at the first index with no raw entry; a
// case's own chainId takes precedence over the group's chain_id.
std::vector<TypedCase> TypedCases(txtest::Flat& flat, const std::string& group) {
  std::vector<TypedCase> out;
  for (size_t i = 0;; ++i) {
    std::string p = group + ".transactions." + std::to_string(i) + ".";
    if (!flat.contains(p + "raw")) break;
    TypedCase c{flat[p + "name"], flat[p + "raw"], flat[p + "hash"], flat[p + "signing_hash"], flat[p + "sender"]};
    c.chainId = flat.contains(p + "chainId") ? std::stoull(flat[p + "chainId"]) : std::stoull(flat[group + ".chain_id"]);
    c.rawLength = testutil::Hex(c.raw).size();
    out.push_back(c);
  }
  return out;
}

TEST(TransactionVectors, TypedTransactionsHashSignAndRoundTrip) {
  txtest::Flat flat = txtest::FlattenFile(testutil::TestData("transactions/typed-transactions.json"));
  std::vector<TypedCase> cases = TypedCases(flat, "published");
  auto generated = TypedCases(flat, "generated");
  // The exact counts pin the data file, so a dropped or added case fails here instead of quietly
  // changing coverage.
  ASSERT_EQ(cases.size(), 4u);
  ASSERT_EQ(generated.size(), 8u);
  cases.insert(cases.end(), generated.begin(), generated.end());
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = txtest::FromBinary(c.raw);
    big::Int chain = c.chainId;
    auto signer = NewCancunSigner(&chain);
    EXPECT_EQ(tx->Hash(), H(c.hash));
    // An unprotected legacy transaction was signed over the six-field list.
    const HomesteadSigner homestead;
    const Signer& hasher = tx->Protected() ? *signer : static_cast<const Signer&>(homestead);
    EXPECT_EQ(hasher.Hash(*tx), H(c.signingHash));
    EXPECT_EQ(Sender(signer, *tx).value(), Addr(c.sender));
    EXPECT_EQ(tx->Size(), c.rawLength);

    // Binary and RLP forms give the input back, and the RLP form decodes to
    // a transaction of the same hash and size.
    common::Bytes raw = testutil::Hex(c.raw);
    EXPECT_EQ(tx->MarshalBinary().value(), raw);
    common::Bytes rlpForm = rlp::EncodeToBytes(*tx).value();
    Transaction again;
    ASSERT_TRUE(rlp::DecodeBytes(rlpForm, again));
    EXPECT_EQ(again.Hash(), tx->Hash());
    EXPECT_EQ(again.Size(), c.rawLength);
    // Legacy transactions are left out because their binary form already is the RLP list, so the
    // RLP form adds no header.
    if (tx->Type() != LegacyTxType) {
      // A typed transaction's RLP form wraps its binary bytes in a string header: one byte below
      // 56, otherwise 0xb7 plus one byte per length byte; a 100-byte binary gives 102.
      EXPECT_EQ(rlpForm.size(), c.rawLength + (c.rawLength < 56 ? 1 : c.rawLength < 256 ? 2 : 3));
    }
  }
}

// The four published transactions go through DeriveSha with a StackTrie in file order and must
// give the root recorded for them.
TEST(TransactionVectors, PublishedBlockTransactionRoot) {
  txtest::Flat flat = txtest::FlattenFile(testutil::TestData("transactions/typed-transactions.json"));
  Transactions txs;
  for (const TypedCase& c : TypedCases(flat, "published")) txs.push_back(txtest::FromBinary(c.raw));
  trie::StackTrie st;
  EXPECT_EQ(DeriveSha(txs, st), H(flat["published.transactions_root"]));
}

// The network form of the generated sidecar case: one all-zero blob, the
// commitment and proof 0xc0 followed by 47 zero bytes.
common::Bytes ZeroBlobNetworkForm(common::BytesView canonical) {
  // The type byte comes first and stays outside the list; the outer list holds the canonical
  // payload list, followed by the blob, commitment and proof lists.
  rlp::EncoderBuffer w;
  w.Write(canonical.subspan(0, 1));
  size_t outer = w.List();
  w.Write(canonical.subspan(1));
  kzg4844::Commitment c;
  c.b[0] = 0xc0;
  kzg4844::Blob blob;
  size_t l = w.List();
  w.WriteBytes(blob.View());
  w.ListEnd(l);
  // The same 48 bytes are written as the commitment (i = 0) and as the proof (i = 1).
  for (int i = 0; i < 2; ++i) {
    l = w.List();
    w.WriteBytes(c.View());
    w.ListEnd(l);
  }
  w.ListEnd(outer);
  return w.ToBytes();
}

TEST(TransactionVectors, BlobNetworkFormRoundTrips) {
  txtest::Flat flat = txtest::FlattenFile(testutil::TestData("transactions/typed-transactions.json"));
  const std::string p = "generated.transactions.7.";
  ASSERT_EQ(flat[p + "name"], "type3_with_sidecar_zero_blob");
  common::Bytes canonical = testutil::Hex(flat[p + "raw"]);
  common::Bytes network = ZeroBlobNetworkForm(canonical);
  ASSERT_EQ(network.size(), std::stoull(flat[p + "network_form_length"]));
  common::Hash digest;
  crypto::SHA256 sha;
  sha.Write(network);
  sha.Read(digest.data());
  ASSERT_EQ(digest, H(flat[p + "network_form_sha256"]));

  auto tx = std::make_shared<Transaction>();
  ASSERT_TRUE(tx->UnmarshalBinary(network));
  const BlobTxSidecar* sidecar = tx->BlobTxSidecar();
  ASSERT_NE(sidecar, nullptr);
  EXPECT_EQ(sidecar->Blobs.size(), 1u);
  EXPECT_EQ(sidecar->BlobHashes(), *tx->BlobHashes());
  EXPECT_EQ(tx->MarshalBinary().value(), network);
  EXPECT_EQ(tx->Hash(), H(flat[p + "hash"]));
  EXPECT_EQ(tx->Size(), network.size());

  // The RLP form carries the sidecar too.
  common::Bytes rlpForm = rlp::EncodeToBytes(*tx).value();
  Transaction again;
  ASSERT_TRUE(rlp::DecodeBytes(rlpForm, again));
  EXPECT_EQ(again.MarshalBinary().value(), network);

  // Dropping the sidecar keeps hash and sender, and the original keeps its own.
  big::Int one = 1;
  auto signer = NewCancunSigner(&one);
  EXPECT_EQ(Sender(signer, *tx).value(), Addr(flat[p + "sender"]));
  auto bare = tx->WithoutBlobTxSidecar();
  EXPECT_EQ(bare->BlobTxSidecar(), nullptr);
  EXPECT_NE(tx->BlobTxSidecar(), nullptr);
  EXPECT_EQ(bare->Hash(), tx->Hash());
  EXPECT_EQ(bare->MarshalBinary().value(), canonical);
  EXPECT_EQ(bare->Size(), canonical.size());
  EXPECT_EQ(Sender(signer, *bare).value(), Addr(flat[p + "sender"]));

  // The computed size of a transaction built with the sidecar (not decoded)
  // puts a list header over the sidecar part alone; here that header is as
  // long as the network form's joint one.
  auto built = txtest::Wrap(static_cast<const BlobTx&>(tx->inner()));
  // A list header over the sidecar part takes 4 bytes, one prefix byte plus three length bytes,
  // because that part is longer than 65535 bytes (a single blob is 131072) but shorter than 2^24.
  EXPECT_EQ(built->Size(), canonical.size() + sidecar->encodedSize() + 4);
  EXPECT_EQ(built->Size(), network.size());
}

// Each recorded commitment is read into a Commitment, and its version-1 hash is compared with the
// recorded value; one hasher object is shared across all vectors.
TEST(TransactionVectors, VersionedHashes) {
  txtest::Flat flat = txtest::FlattenFile(testutil::TestData("eip4844/versioned-hashes.json"));
  crypto::SHA256 sha;
  size_t n = 0;
  for (;; ++n) {
    std::string p = "vectors." + std::to_string(n) + ".";
    if (!flat.contains(p + "commitment")) break;
    kzg4844::Commitment c;
    c.SetBytes(testutil::Hex(flat[p + "commitment"]));
    EXPECT_EQ(kzg4844::CalcBlobHashV1(sha, c), H(flat[p + "versioned_hash"])) << n;
  }
  EXPECT_EQ(n, 7u);
}

}  // namespace
}  // namespace quenbar::types
