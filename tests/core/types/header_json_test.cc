/*
 * Checks the header's JSON form. MarshalJSON writes the fixed fields, then each optional tail
 * field as a value or null, then the computed hash; UnmarshalJSON reads them back. Edited derives
 * variants of the sample's JSON by replacing or removing one member, and these variants drive the
 * required-field checks. Reading stops at the first required field that is missing or null and
 * leaves the fields read before it set. A malformed value leaves the whole header unchanged, and
 * the "hash" member and unknown members are ignored.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/types/hashes.h"
#include "core/types/header.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

// Only the 15 fixed fields are set, so every optional tail member prints as null.
Header Sample() {
  Header h;
  h.ParentHash = common::HexToHash("0x" + std::string(64, '1'));
  h.UncleHash = EmptyUncleHash;
  h.Coinbase = common::HexToAddress("0x3333333333333333333333333333333333333333");
  h.Root = common::HexToHash("0x" + std::string(64, '4'));
  h.TxHash = EmptyTxsHash;
  h.ReceiptHash = EmptyReceiptsHash;
  h.Bloom.SetBytes(testutil::Hex("0102"));
  h.Difficulty = 0x20000;
  h.Number = 0;
  h.GasLimit = 30000000;
  h.GasUsed = 0;
  h.Time = 0x5f5e100;
  h.Extra = {0xca, 0xfe};
  h.MixDigest = common::HexToHash("0x" + std::string(64, 'e'));
  h.Nonce = EncodeNonce(0x42);
  return h;
}

// Supplies the zero padding for the 512-digit bloom: 508 zeros plus the 0102 that SetBytes put in
// the last two bytes.
std::string Z(size_t n) { return std::string(n, '0'); }

TEST(HeaderJSON, WritesEveryKeyInOrder) {
  Header h = Sample();
  // gasLimit 30000000 prints as 0x1c9c380 and the time 100000000 as 0x5f5e100, both without
  // leading zeros, while the nonce keeps all 16 digits.
  const std::string want =
      "{\"parentHash\":\"0x" + std::string(64, '1') + "\",\"sha3Uncles\":\"" + EmptyUncleHash.Hex() +
      "\",\"miner\":\"0x3333333333333333333333333333333333333333\",\"stateRoot\":\"0x" + std::string(64, '4') +
      "\",\"transactionsRoot\":\"" + EmptyTxsHash.Hex() + "\",\"receiptsRoot\":\"" + EmptyReceiptsHash.Hex() +
      "\",\"logsBloom\":\"0x" + Z(508) + "0102\",\"difficulty\":\"0x20000\",\"number\":\"0x0\",\"gasLimit\":"
      "\"0x1c9c380\",\"gasUsed\":\"0x0\",\"timestamp\":\"0x5f5e100\",\"extraData\":\"0xcafe\",\"mixHash\":\"0x" +
      std::string(64, 'e') +
      "\",\"nonce\":\"0x0000000000000042\",\"baseFeePerGas\":null,\"withdrawalsRoot\":null,\"blobGasUsed\":null,"
      "\"excessBlobGas\":null,\"parentBeaconBlockRoot\":null,\"hash\":\"" +
      h.Hash().Hex() + "\"}";
  EXPECT_EQ(h.MarshalJSON(), want);

  h.Difficulty.reset();
  h.BaseFee = 7;
  // A present zero prints as 0x0 while an absent field prints null, so presence, not value,
  // decides the output.
  h.ExcessBlobGas = 0;
  std::string tail = h.MarshalJSON();
  EXPECT_NE(tail.find("\"difficulty\":null,"), std::string::npos);
  EXPECT_NE(tail.find("\"baseFeePerGas\":\"0x7\",\"withdrawalsRoot\":null,\"blobGasUsed\":null,"
                      "\"excessBlobGas\":\"0x0\",\"parentBeaconBlockRoot\":null"),
            std::string::npos);
}

TEST(HeaderJSON, RoundTripsEveryTailLength) {
  struct Case {
    const char* name;
    std::function<void(Header&)> set;
  };
  // Each name gives the RLP item count the variant hashes with. A beacon root alone still counts
  // 20 items because the earlier tail fields take placeholders.
  const Case cases[] = {
      {"15 items", [](Header&) {}},
      {"16 items", [](Header& h) { h.BaseFee = 1000000000; }},
      {"17 items",
       [](Header& h) {
         h.BaseFee = 0;
         h.WithdrawalsHash = EmptyWithdrawalsHash;
       }},
      {"20 items, beacon root only", [](Header& h) { h.ParentBeaconRoot = common::HexToHash("0x0b"); }},
      {"20 items",
       [](Header& h) {
         // 2^200 and UINT64_MAX check that values beyond and at the 64-bit limit survive the hex
         // round trip.
         h.BaseFee = big::Int(1) << 200;
         h.WithdrawalsHash = EmptyWithdrawalsHash;
         h.BlobGasUsed = 131072;
         h.ExcessBlobGas = UINT64_MAX;
         h.ParentBeaconRoot = common::HexToHash("0x0b");
       }},
  };
  for (const auto& c : cases) {
    Header h = Sample();
    c.set(h);
    Header back;
    auto r = back.UnmarshalJSON(h.MarshalJSON());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(back, h) << c.name;
    EXPECT_EQ(back.Hash(), h.Hash()) << c.name;
  }
}

// The sample's JSON with one member replaced by `value`, or removed when
// `value` is empty. Member values of the sample hold no ',' or '}'.
std::string Edited(const std::string& key, const std::string& value) {
  std::string json = Sample().MarshalJSON();
  size_t at = json.find("\"" + key + "\":");
  // end is the first ',' or '}' after the key.
  size_t end = json.find_first_of(",}", at);
  if (!value.empty()) return json.substr(0, at) + "\"" + key + "\":" + value + json.substr(end);
  if (json[end] == ',') return json.substr(0, at) + json.substr(end + 1);  // the member and its comma
  // For the final hash member, at - 1 is the comma before its key, so cutting from there to end
  // keeps the closing brace.
  return json.substr(0, at - 1) + json.substr(end);                        // the last member and the comma before
}

TEST(HeaderJSON, RequiredFieldsInTableOrder) {
  const char* required[] = {"parentHash", "sha3Uncles", "stateRoot", "transactionsRoot", "receiptsRoot",
                            "logsBloom",  "difficulty", "number",    "gasLimit",         "gasUsed",
                            "timestamp",  "extraData"};
  for (const char* key : required) {
    for (const std::string& value : {std::string(), std::string("null")}) {
      Header h;
      // Among the required keys, timestamp is followed only by extraData, so Time is already set
      // only when extraData is the missing one.
      h.Time = 99;  // untouched when the reading stops before it
      auto r = h.UnmarshalJSON(Edited(key, value));
      ASSERT_FALSE(r.has_value()) << key << value;
      // Removing a key and setting it to null give the same message, which names the key.
      EXPECT_EQ(r.error().Message(), fmt::format("missing required field '{}' for Header", key)) << value;
      // Everything before the missing field is set, nothing after it.
      bool before = std::string_view(key) != "parentHash";
      EXPECT_EQ(h.ParentHash == Sample().ParentHash, before) << key;
      bool timeTaken = std::string_view(key) == "extraData";
      EXPECT_EQ(h.Time, timeTaken ? Sample().Time : 99) << key;
    }
  }

  // The optional fields keep what the header held.
  Header h;
  h.Nonce = EncodeNonce(5);
  h.BaseFee = 3;
  std::string json = Edited("nonce", "");
  ASSERT_TRUE(h.UnmarshalJSON(json).has_value());
  EXPECT_EQ(h.Nonce.Uint64(), 5u);
  // Removing nonce and setting baseFeePerGas to null both leave the values the header already
  // held.
  EXPECT_EQ(h.BaseFee, big::Int(3));  // null leaves it as it was
  EXPECT_FALSE(h.WithdrawalsHash.has_value());
}

TEST(HeaderJSON, BadInputChangesNothing) {
  const Header before = Sample();
  struct Case {
    const char* name;
    std::string json;
    const char* want;
  };
  const Case cases[] = {
      {"truncated", before.MarshalJSON().substr(0, 40), nullptr},
      {"nonce too short", Edited("nonce", "\"0x01\""), "hex string has length 2, want 16 for BlockNonce"},
      {"bloom not a string", Edited("logsBloom", "12"),
       "json: cannot unmarshal number 12 into Go struct field Header.logsBloom of type types.Bloom"},
      {"number with leading zero", Edited("number", "\"0x01\""), nullptr},
  };
  for (const auto& c : cases) {
    Header h = Sample();
    h.Time = 1;
    Header kept = h;
    auto r = h.UnmarshalJSON(c.json);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
    // A failure leaves every field as it was, including those before the bad member.
    EXPECT_EQ(h, kept) << c.name;
  }

  // "hash" and unknown keys are ignored.
  Header h;
  ASSERT_TRUE(h.UnmarshalJSON(Edited("hash", "\"not a hash\"")).has_value());
  EXPECT_EQ(h, before);
  Header g;
  std::string extra = before.MarshalJSON();
  // Inserts an unknown member right after the opening brace.
  extra.insert(1, "\"size\":\"0x10\",");
  ASSERT_TRUE(g.UnmarshalJSON(extra).has_value());
  EXPECT_EQ(g, before);
}

}  // namespace
}  // namespace quenbar::types
