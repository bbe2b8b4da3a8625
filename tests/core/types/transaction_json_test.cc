/*
 * Checks the JSON form of transactions. Each raw example is decoded from binary, written with
 * MarshalJSON, read back with UnmarshalJSON and compared byte for byte, and a table of malformed
 * objects pins the exact error message each reading rule yields. Further tests fix which keys each
 * transaction type writes, that a failed read leaves the target untouched, and that a blob sidecar
 * is written but not read. The last test covers the hex text forms of KZG commitments and blobs.
 */
#include <gtest/gtest.h>

#include "core/types/transaction.h"
#include "examples.h"
#include "txtest.h"

namespace quenbar::types {
namespace {

// The signed legacy example is both the first round-trip input and the base for the key-layout and
// failed-read checks.
constexpr std::string_view kLegacy = examples::kEIP155;
// R and S of the example with a 0x prefix, so Typed can put them straight into JSON string values.
const std::string kR = "0x" + std::string(examples::kEIP155R);
const std::string kS = "0x" + std::string(examples::kEIP155S);

TEST(TransactionJSON, EveryTypeRoundTrips) {
  // The data file is flattened into dotted keys such as "published.transactions.0.raw", so each
  // group's list is walked by index until a key is absent.
  txtest::Flat flat = txtest::FlattenFile(testutil::TestData("transactions/typed-transactions.json"));
  std::vector<std::string> raws{std::string(kLegacy)};
  for (const std::string group : {"published", "generated"}) {
    for (size_t i = 0; flat.contains(group + ".transactions." + std::to_string(i) + ".raw"); ++i) {
      raws.push_back(flat[group + ".transactions." + std::to_string(i) + ".raw"]);
    }
  }
  for (const std::string& raw : raws) {
    // The first 20 hex characters of the raw input are enough to tell which case failed.
    SCOPED_TRACE(raw.substr(0, 20));
    auto tx = txtest::FromBinary(raw);
    std::string text = tx->MarshalJSON();
    Transaction back;
    auto r = back.UnmarshalJSON(text);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << text;
    // Reading back must give the exact binary, and writing again the exact text, so no field is
    // lost or reordered across the trip.
    EXPECT_EQ(back.MarshalBinary().value(), testutil::Hex(raw));
    EXPECT_EQ(back.MarshalJSON(), text);
    // The written object carries the original's hash, as 0x plus hex, under the key "hash".
    EXPECT_NE(text.find("\"hash\":\"0x" + common::Bytes2Hex(tx->Hash().View()) + "\""), std::string::npos);
  }
}

TEST(TransactionJSON, KeysWrittenPerType) {
  std::string legacy = txtest::FromBinary(kLegacy)->MarshalJSON();
  // Legacy output starts with type 0x0 and a chainId taken from the signature's V, before nonce
  // and to.
  EXPECT_TRUE(legacy.starts_with(R"({"type":"0x0","chainId":"0x1","nonce":"0x9","to":"0x3535)")) << legacy;
  // Keys that belong to other types stay in the legacy object as null rather than being left out.
  EXPECT_NE(legacy.find(R"("maxPriorityFeePerGas":null,"maxFeePerGas":null,"value")"), std::string::npos);
  EXPECT_EQ(legacy.find("yParity"), std::string::npos);
  EXPECT_EQ(legacy.find("accessList"), std::string::npos);

  auto dyn = txtest::Wrap(txtest::Make<DynamicFeeTx>([](auto& p) { p.ChainID = 1; p.GasTipCap = 1; p.GasFeeCap = 2; }));
  std::string text = dyn->MarshalJSON();
  // The reverse holds for a dynamic-fee payload: gasPrice is written as null, while the blob fee
  // key is left out entirely.
  EXPECT_NE(text.find(R"("gasPrice":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("maxFeePerBlobGas"), std::string::npos);
  // An unsigned typed transaction has no V: "yParity" is left out.
  EXPECT_EQ(text.find("yParity"), std::string::npos);
  EXPECT_NE(text.find(R"("v":null)"), std::string::npos);

  // A legacy V of 27 carries no chain ID.
  auto unprotected = txtest::Wrap(txtest::Make<LegacyTx>([](auto& p) { p.V = 27; p.R = 1; p.S = 1; }));
  EXPECT_EQ(unprotected->MarshalJSON().find("chainId"), std::string::npos);

  // A blob transaction without blob hashes leaves the key out; reading that
  // back misses it.
  auto blob = txtest::Wrap(txtest::Make<BlobTx>([](auto& p) {
    // Each chained assignment sets the field to 1, so every required number is present and only
    // the hash list is empty.
    p.ChainID = p.GasTipCap = p.GasFeeCap = p.BlobFeeCap = p.Value = 1;
    p.V = p.R = p.S = 0;
  }));
  std::string blobText = blob->MarshalJSON();
  EXPECT_EQ(blobText.find("blobVersionedHashes"), std::string::npos);
  Transaction back;
  EXPECT_EQ(back.UnmarshalJSON(blobText).error().Message(),
            "missing required field 'blobVersionedHashes' in transaction");
}

// A typed object with every required key, and what to change in it.
std::string Typed(std::string_view type, std::string_view extra) {
  // fmt::format turns doubled braces into literal ones; extra is spliced after "s" and before the
  // closing brace, so callers pass keys with a leading comma.
  return fmt::format(
      R"({{"type":"{}","chainId":"0x1","nonce":"0x0","to":"0x0000000000000000000000000000000000000001","gas":"0x5208",)"
      R"("gasPrice":"0x1","maxPriorityFeePerGas":"0x1","maxFeePerGas":"0x1","maxFeePerBlobGas":"0x1",)"
      R"("value":"0x0","input":"0x","blobVersionedHashes":[],"r":"{}","s":"{}"{}}})",
      type, kR, kS, extra);
}

TEST(TransactionJSON, ReadingErrors) {
  struct {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {"no type is legacy", R"({"nonce":"0x0","gas":"0x0","gasPrice":"0x0","value":"0x0","input":"0x","v":"0x0","r":"0x0","s":"0x0"})", ""},
      {"type 4", R"({"type":"0x4"})", "transaction type not supported"},
      {"legacy without gas and value", R"({"nonce":"0x0"})", "missing required field 'gas' in transaction"},
      {"dynamic fee without gas", R"({"type":"0x2","chainId":"0x1","nonce":"0x0"})",
       "missing required field 'gas' for txdata"},
      {"blob without to", R"({"type":"0x3","chainId":"0x1","nonce":"0x0"})",
       "missing required field 'to' in transaction"},
      {"dynamic fee without to creates", Typed("0x2", R"(,"yParity":"0x0")"), ""},
      {"yParity 2", Typed("0x2", R"(,"yParity":"0x2")"), "'yParity' field must be 0 or 1"},
      {"v and yParity differ", Typed("0x2", R"(,"yParity":"0x1","v":"0x0")"), "'v' and 'yParity' fields do not match"},
      {"neither v nor yParity", Typed("0x1", ""), "missing 'yParity' or 'v' field in transaction"},
      {"protected v on a typed transaction", Typed("0x2", R"(,"v":"0x25")"),
       "transaction type does not supported EIP-155 protected signatures"},
      {"blob with empty hash list", Typed("0x3", R"(,"yParity":"0x1")"), ""},
      {"access tuple without storage keys",
       Typed("0x1", R"(,"yParity":"0x0","accessList":[{"address":"0x0000000000000000000000000000000000000001","storageKeys":null}])"),
       "missing required field 'storageKeys' for AccessTuple"},
      {"access tuple with empty keys",
       Typed("0x1", R"(,"yParity":"0x0","accessList":[{"address":"0x0000000000000000000000000000000000000001","storageKeys":[]}])"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx;
    auto r = tx.UnmarshalJSON(c.text);
    // An empty want means the object must be accepted; otherwise the exact message is required.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }

  // A typed object without "r" reports "r" before the V rule.
  Transaction tx;
  std::string noR = Typed("0x2", "");
  // The erased span is ,"r" (4 characters), the colon and opening quote (2), the value (kR.size())
  // and the closing quote (1).
  noR.erase(noR.find(",\"r\""), 4 + 2 + kR.size() + 1);
  EXPECT_EQ(tx.UnmarshalJSON(noR).error().Message(), "missing required field 'r' in transaction");

  // The access tuple is written with both keys, an empty list as [].
  Transaction withTuple;
  // cases[12] is the access tuple with an empty storageKeys list, which was accepted above.
  ASSERT_TRUE(withTuple.UnmarshalJSON(cases[12].text));
  EXPECT_NE(withTuple.MarshalJSON().find(R"("storageKeys":[])"), std::string::npos);
}

TEST(TransactionJSON, FailedReadLeavesTheTransaction) {
  auto tx = txtest::FromBinary(kLegacy);
  common::Hash before = tx->Hash();
  // The object lacks required fields, so the read fails and the earlier contents must survive.
  EXPECT_FALSE(tx->UnmarshalJSON(R"({"type":"0x2","chainId":"0x1"})"));
  // Both the encoding and the hash are compared with their values before the failed read.
  EXPECT_EQ(tx->MarshalBinary().value(), testutil::Hex(kLegacy));
  EXPECT_EQ(tx->Hash(), before);
}

TEST(TransactionJSON, BlobSidecarIsWrittenNotRead) {
  kzg4844::Commitment c;
  // Setting only the first byte makes the commitment's hex start with c0, so it can be found in
  // the output.
  c.b[0] = 0xc0;
  auto blob = txtest::Wrap(txtest::Make<BlobTx>([&](auto& p) {
    p.ChainID = p.GasTipCap = p.GasFeeCap = p.BlobFeeCap = p.Value = 1;
    p.V = 0, p.R = 1, p.S = 1;
    p.BlobHashes = {txtest::H("01")};
    BlobTxSidecar sc;
    sc.Blobs.resize(1);
    sc.Commitments = {c};
    sc.Proofs = {kzg4844::Proof{c}};
    p.Sidecar = std::make_shared<const BlobTxSidecar>(std::move(sc));
  }));
  std::string text = blob->MarshalJSON();
  // A blob of 131072 zero bytes is written as 262144 hex zeros after 0x.
  EXPECT_NE(text.find("\"blobs\":[\"0x" + std::string(262144, '0') + "\"]"), std::string::npos);
  EXPECT_NE(text.find("\"commitments\":[\"0xc0" + std::string(94, '0') + "\"]"), std::string::npos);
  Transaction back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  // The sidecar is not read back, yet the hash matches, so the hash does not depend on the
  // sidecar.
  EXPECT_EQ(back.BlobTxSidecar(), nullptr);
  EXPECT_EQ(back.Hash(), blob->Hash());
}

TEST(Kzg4844, TextForms) {
  kzg4844::Commitment zero;
  // A commitment is 48 bytes, written as 0x plus 96 hex digits.
  EXPECT_EQ(zero.MarshalText(), "0x" + std::string(96, '0'));
  kzg4844::Commitment c;
  c.b[0] = 7;
  // UnmarshalJSON expects a quoted string; reading the zero form overwrites the earlier 7.
  ASSERT_TRUE(c.UnmarshalJSON("\"" + zero.MarshalText() + "\""));
  EXPECT_EQ(c, zero);
  c.b[0] = 7;
  // Refused inputs: 47 and 49 bytes of hex, 96 digits without the 0x prefix, and an unquoted
  // number.
  for (std::string bad : {"\"0x" + std::string(94, '0') + "\"", "\"0x" + std::string(98, '0') + "\"",
                          "\"" + std::string(96, '0') + "\"", std::string("12")}) {
    EXPECT_FALSE(c.UnmarshalJSON(bad)) << bad;
    // A refused input leaves the commitment as it was.
    EXPECT_EQ(c.b[0], 7);
  }
  // 262146 is the 2-character prefix plus 262144 hex digits.
  EXPECT_EQ(kzg4844::Blob{}.MarshalText().size(), 262146u);
}

}  // namespace
}  // namespace quenbar::types
