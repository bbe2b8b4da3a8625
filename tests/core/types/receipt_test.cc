/*
 * Tests receipt encoding, decoding, hashing and derived fields, and the block builder that takes
 * receipts. Receipts come from the Simple helper and are checked against hex built by
 * LegacyRecordHex, so the binary form, the RLP string wrapping of typed receipts and the per-index
 * hashing form all share one expected record. The DeriveFieldsTest fixture pairs three vector
 * transactions with hand-made receipts, so DeriveFields and MakeSigner can be checked against the
 * config's forks. The JSON tests check key order, omitted fields and that missing required fields
 * are reported in order, and the block test checks that NewBlock fills the header roots and bloom
 * from the body and receipts.
 */
#include "core/types/receipt.h"

#include "core/types/block.h"
#include "trie/stacktrie.h"

#include <gtest/gtest.h>

#include "core/types/transaction_signing.h"
#include "crypto/crypto.h"
#include "params/types/selvane/selvane.h"
#include "rlp/decode.h"
#include "rlp/encode.h"
#include "txtest.h"

namespace quenbar::types {
namespace {

using txtest::Addr;
using txtest::H;

// The legacy record of a receipt with CumulativeGasUsed 21000, a zero bloom
// and no logs, given its status item.
std::string LegacyRecordHex(std::string_view status) {
  // The 512 hex zeros are the 256-byte bloom behind its b90100 string header, and c0 is the empty
  // log list. Callers pass 01 for success or 80, the empty string, for failure.
  return "f90108" + std::string(status) + "825208b90100" + std::string(512, '0') + "c0";
}

// Logs are held through shared pointers, so a test may change a log after adding it and later
// reads see the change.
std::shared_ptr<Log> NewLog(const common::Address& a, std::vector<common::Hash> topics = {},
                            common::Bytes data = {}) {
  auto l = std::make_shared<Log>();
  l->Address = a;
  l->Topics = std::move(topics);
  l->Data = std::move(data);
  return l;
}

// Only type, status and a cumulative gas of 21000 are set, so the expected encodings hold no logs
// and a zero bloom.
Receipt Simple(uint8_t type, uint64_t status) {
  Receipt r;
  r.Type = type;
  r.Status = status;
  r.CumulativeGasUsed = 21000;
  return r;
}

TEST(Receipt, ConsensusAndRLPForms) {
  struct {
    const char* name;
    Receipt r;
    std::string binary;
    // readBackStatus differs from r.Status when the status is normalised: 7 is written as 01 and
    // read back as 1.
    uint64_t readBackStatus;
  } cases[] = {
      {"success", Simple(0, 1), LegacyRecordHex("01"), 1},
      {"failed", Simple(0, 0), LegacyRecordHex("80"), 0},
      {"any non-zero status is success", Simple(0, 7), LegacyRecordHex("01"), 1},
      {"access list", Simple(1, 1), "01" + LegacyRecordHex("01"), 1},
      {"dynamic fee", Simple(2, 1), "02" + LegacyRecordHex("01"), 1},
      {"blob", Simple(3, 0), "03" + LegacyRecordHex("80"), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Bytes bin = c.r.MarshalBinary().value();
    EXPECT_EQ(common::Bytes2Hex(bin), c.binary);
    Receipt back;
    ASSERT_TRUE(back.UnmarshalBinary(bin));
    EXPECT_EQ(back.Status, c.readBackStatus);
    EXPECT_EQ(back.Type, c.r.Type);

    // The RLP form wraps a typed receipt in a string.
    common::Bytes rlpForm = rlp::EncodeToBytes(c.r).value();
    // A legacy receipt's RLP form is its binary record unchanged.
    if (c.r.Type == 0) {
      EXPECT_EQ(rlpForm, bin);
    } else {
      // The typed binary is 268 bytes: one type byte, a 3-byte list header and 264 payload bytes.
      // 268 is 0x10c, hence the b9010c string header.
      EXPECT_EQ(common::Bytes2Hex(rlpForm), "b9010c" + c.binary);
    }
    Receipt fromRLP;
    ASSERT_TRUE(rlp::DecodeBytes(rlpForm, fromRLP));
    // Decoding the RLP form must restore the same receipt as the binary form, which is checked by
    // marshalling it again.
    EXPECT_EQ(fromRLP.MarshalBinary().value(), bin);
  }

  // A post-state root replaces the status.
  Receipt withRoot = Simple(1, 0);
  // The root is set on a type 1 receipt with status 0, so the round trip must bring back the root
  // rather than a status.
  withRoot.PostState = H("aa").Bytes();
  // One log with a topic and data makes the round trip cover a non-empty log list.
  withRoot.Logs.push_back(NewLog(Addr("01"), {H("02")}, {3}));
  Receipt back;
  ASSERT_TRUE(back.UnmarshalBinary(withRoot.MarshalBinary().value()));
  EXPECT_EQ(back.PostState, withRoot.PostState);
  ASSERT_EQ(back.Logs.size(), 1u);
  EXPECT_EQ(back.Logs[0]->Topics, withRoot.Logs[0]->Topics);
  EXPECT_EQ(back.Logs[0]->Data, withRoot.Logs[0]->Data);
}

TEST(Receipt, MalformedForms) {
  struct Case {
    const char* name;
    std::string hex;
    bool rlpForm;
    const ErrorKind* want;  // nullptr: the status message below
  } cases[] = {
      {"empty", "", false, &errShortTypedReceipt},
      {"type byte alone", "02", false, &errShortTypedReceipt},
      {"type 4", "04" + LegacyRecordHex("01"), false, &ErrTxTypeNotSupported},
      {"type 0 is not typed", "00" + LegacyRecordHex("01"), false, &ErrTxTypeNotSupported},
      {"rlp single byte", "05", true, &errShortTypedReceipt},
      {"rlp empty string", "80", true, &errShortTypedReceipt},
      {"rlp string longer than input", "b9ffff02c0", true, &rlp::ErrValueTooLarge},
      {"two-byte status", "f9010a820001825208b90100" + std::string(512, '0') + "c0", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Bytes in = testutil::Hex(c.hex);
    Receipt r;
    // rlpForm picks the RLP decoder, which must first unwrap the string, over UnmarshalBinary on
    // the raw bytes.
    auto res = c.rlpForm ? rlp::DecodeBytes(in, r) : r.UnmarshalBinary(in);
    // Every case must fail; only the expected error kind or message differs.
    ASSERT_FALSE(res);
    if (c.want) {
      EXPECT_TRUE(res.error().Is(*c.want)) << res.error().Message();
    } else {
      // A status item two bytes long is refused with its hex in the message.
      EXPECT_EQ(res.error().Message(), "invalid receipt status 0001");
    }
  }
}

TEST(Receipt, ListHashingFormAndBloom) {
  Receipts rs{std::make_shared<Receipt>(Simple(9, 1)), std::make_shared<Receipt>(Simple(2, 1))};
  common::Bytes out;
  // EncodeIndex appends to out, so out is cleared between calls.
  rs.EncodeIndex(0, out);
  // The type 9 receipt is expected to give only its type byte, while the type 2 receipt below
  // gives its type byte followed by the full record.
  EXPECT_EQ(common::Bytes2Hex(out), "09");
  out.clear();
  rs.EncodeIndex(1, out);
  EXPECT_EQ(common::Bytes2Hex(out), "02" + LegacyRecordHex("01"));

  // With no logs in any receipt the bloom stays zero.
  EXPECT_TRUE(CreateBloom(rs).IsZero());
  auto log = NewLog(Addr("01"));
  // The log goes into the second receipt, so the result shows CreateBloom reads past the first
  // receipt.
  rs[1]->Logs.push_back(log);
  Bloom b = CreateBloom(rs);
  Bloom want;
  want.Add(log->Address.View());
  EXPECT_EQ(b, want);
  // The topic is pushed onto the log already stored through the shared pointer, so computing the
  // bloom again must pick it up.
  log->Topics.push_back(H("05"));
  want.Add(H("05").View());
  EXPECT_EQ(CreateBloom(rs), want);
}

// A block of three transactions from the shared vectors, all by the key of
// 0x9d8a..4f on chain 66372: two contract creations (nonces 1 and 0) and a
// blob transaction with two blob hashes.
class DeriveFieldsTest : public ::testing::Test {
 protected:
  // Vectors 1, 3 and 6 are read from the shared file. The config enables every signing fork from
  // block and time 0 on chain 66372, and puts the Lyra2 nonce rule at block 10 so tests can run on
  // both sides of it.
  void SetUp() override {
    txtest::Flat flat = txtest::FlattenFile(testutil::TestData("transactions/typed-transactions.json"));
    for (int i : {1, 3, 6}) {
      txs.push_back(txtest::FromBinary(flat["generated.transactions." + std::to_string(i) + ".raw"]));
    }
    ASSERT_TRUE(config.SetChainID(big::Int(66372)));
    ASSERT_TRUE(config.SetEIP155Transition(0));
    ASSERT_TRUE(config.SetEIP2930Transition(0));
    ASSERT_TRUE(config.SetEIP1559Transition(0));
    ASSERT_TRUE(config.SetEIP4844TransitionTime(0));
    config.Lyra2 = ctypes::Lyra2Config{};  // the nonce rule belongs to the Lyra2 engine
    ASSERT_TRUE(config.SetLyra2NonceTransition(10));
    // Log counts per receipt. Their running total gives block-wide log indexes 0 and 1, then none,
    // then 2, 3 and 4.
    const size_t logs[] = {2, 0, 3};
    for (size_t i = 0; i < 3; ++i) {
      auto r = std::make_shared<Receipt>(Simple(0, 1));
      // Cumulative gas of 21000, 42000 and 63000 lets DeriveFields find each receipt's own GasUsed
      // of 21000 from the differences.
      r->CumulativeGasUsed = 21000 * (i + 1);
      for (size_t k = 0; k < logs[i]; ++k) r->Logs.push_back(std::make_shared<Log>());
      receipts.push_back(r);
    }
  }

  selvane::SelvaneChainConfig config;
  Transactions txs;
  Receipts receipts;
  // Expected sender of all three vector transactions; the expected creation addresses are computed
  // from it.
  const common::Address sender = Addr("9d8a62f656a8d1615c1294fd71e9cfb3e4855a4f");
};

TEST_F(DeriveFieldsTest, FillsEveryDerivedField) {
  const big::Int baseFee = 5, blobPrice = 11;
  const common::Hash block = H("b1");
  for (uint64_t number : {5, 10}) {
    SCOPED_TRACE(number);
    // Block 5 is before the nonce fork at 10 and block 10 is on it. The time argument 100 is past
    // the blob fork at time 0.
    ASSERT_TRUE(receipts.DeriveFields(config, block, number, 100, &baseFee, &blobPrice, txs));
    // From the Lyra2 nonce fork on, creation nonces are shifted.
    uint64_t shift = number >= 10 ? 0xffffff : 0;
    struct {
      uint8_t type;
      common::Address contract;
      big::Int price;
      uint64_t blobGas;
      std::vector<unsigned> logIndexes;
    } want[] = {
        {1, crypto::CreateAddress(sender, 1 + shift), 1, 0, {0, 1}},
        {2, crypto::CreateAddress(sender, 0 + shift), 5, 0, {}},
        {3, common::Address{}, 8, 262144, {2, 3, 4}},
    };
    // The blob transaction creates no contract, so its address stays zero. Its 262144 blob gas is
    // two blob hashes at 131072 each.
    for (size_t i = 0; i < 3; ++i) {
      const Receipt& r = *receipts[i];
      EXPECT_EQ(r.Type, want[i].type);
      EXPECT_EQ(r.TxHash, txs[i]->Hash());
      EXPECT_EQ(r.ContractAddress, want[i].contract) << i;
      EXPECT_EQ(r.EffectiveGasPrice, want[i].price) << i;
      EXPECT_EQ(r.GasUsed, 21000u);
      EXPECT_EQ(r.BlobGasUsed, want[i].blobGas);
      // A blob gas price is recorded only for receipts that used blob gas.
      EXPECT_EQ(r.BlobGasPrice.has_value(), want[i].blobGas != 0);
      EXPECT_EQ(r.BlockHash, block);
      EXPECT_EQ(r.BlockNumber, big::Int(number));
      EXPECT_EQ(r.TransactionIndex, i);
      ASSERT_EQ(r.Logs.size(), want[i].logIndexes.size());
      for (size_t k = 0; k < r.Logs.size(); ++k) {
        // Log indexes run across the whole block, while TxIndex and TxHash come from the
        // transaction that owns the log.
        EXPECT_EQ(r.Logs[k]->Index, want[i].logIndexes[k]);
        EXPECT_EQ(r.Logs[k]->TxIndex, i);
        EXPECT_EQ(r.Logs[k]->TxHash, r.TxHash);
        EXPECT_EQ(r.Logs[k]->BlockNumber, number);
      }
    }
  }
}

TEST_F(DeriveFieldsTest, MakeSignerFollowsTheForks) {
  selvane::SelvaneChainConfig bare;
  ASSERT_TRUE(bare.SetChainID(big::Int(5)));
  // The checks go from the newest fork down and the first match wins, so the most recent matching
  // kind is reported.
  auto kind = [](const Signer& s) -> std::string_view {
    if (dynamic_cast<const eip4844Signer*>(&s)) return "cancun";
    if (dynamic_cast<const eip1559Signer*>(&s)) return "london";
    if (dynamic_cast<const eip2930Signer*>(&s)) return "berlin";
    if (dynamic_cast<const EIP155Signer*>(&s)) return "eip155";
    if (dynamic_cast<const HomesteadSigner*>(&s)) return "homestead";
    return "frontier";
  };
  // With no fork set, neither a high block nor a high time moves past the frontier signer.
  EXPECT_EQ(kind(*MakeSigner(bare, 100, 100)), "frontier");
  ASSERT_TRUE(bare.SetEIP2Transition(10));
  // EIP-2 at block 10 puts block 9 and block 10 on different sides.
  EXPECT_EQ(kind(*MakeSigner(bare, 9, 0)), "frontier");
  EXPECT_EQ(kind(*MakeSigner(bare, 10, 0)), "homestead");
  // A time activation alone picks the blob signer; forks in between need
  // not be active.
  ASSERT_TRUE(bare.SetEIP4844TransitionTime(50));
  // Time 49 is one below the blob activation at 50.
  EXPECT_EQ(kind(*MakeSigner(bare, 10, 49)), "homestead");
  auto cancun = MakeSigner(bare, 10, 50);
  EXPECT_EQ(kind(*cancun), "cancun");
  // The blob signer carries the config's chain ID of 5.
  EXPECT_EQ(*cancun->ChainID(), 5);
  ASSERT_TRUE(bare.SetEIP1559Transition(20));
  // London is active at block 20, and time 0 is below the blob fork, so the London signer is
  // chosen.
  EXPECT_EQ(kind(*MakeSigner(bare, 20, 0)), "london");
  // The fixture config activates every fork at zero, so block 0 already gets the blob signer.
  EXPECT_EQ(kind(*MakeSigner(config, 0, 0)), "cancun");
}

TEST_F(DeriveFieldsTest, CountMismatchChangesNothing) {
  // Dropping the last transaction leaves two transactions against three receipts.
  txs.pop_back();
  auto r = receipts.DeriveFields(config, H("b1"), 1, 1, nullptr, nullptr, txs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transaction and receipt count mismatch");
  // The first receipt's TxHash stays zero, so the count check runs before any receipt is written.
  EXPECT_EQ(receipts[0]->TxHash, common::Hash{});
}

TEST(ReceiptJSON, WritesTheTableAndReadsRequiredFieldsInOrder) {
  Receipt r = Simple(2, 1);
  r.Logs.push_back(NewLog(Addr("01"), {}, {0xab}));
  r.Logs[0]->Index = 3;
  r.GasUsed = 21000;
  r.BlockNumber = 7;
  std::string text = r.MarshalJSON();
  // Keys come in a fixed order: type, root, status, cumulativeGasUsed. An unset PostState is
  // written as 0x, and 21000 as 0x5208.
  EXPECT_NE(text.find("\"type\":\"0x2\",\"root\":\"0x\",\"status\":\"0x1\",\"cumulativeGasUsed\":\"0x5208\""),
            std::string::npos)
      << text;
  // An unset effective gas price is written as null rather than left out.
  EXPECT_NE(text.find("\"effectiveGasPrice\":null"), std::string::npos);
  // With zero blob gas, both blob fields are left out.
  EXPECT_EQ(text.find("blobGasUsed"), std::string::npos);
  EXPECT_EQ(text.find("blobGasPrice"), std::string::npos);
  EXPECT_NE(text.find("\"logIndex\":\"0x3\",\"removed\":false"), std::string::npos);
  Receipt back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  // Marshalling the parsed text again must give the same text, so no field is lost or reordered.
  EXPECT_EQ(back.MarshalJSON(), text);

  // Without "logs" the fields before it are set and the reading stops.
  Receipt partial;
  // The type 0x102 is read back as its low byte, 2, and cumulativeGasUsed 0x10 as 16. Both stay
  // set after the failure on logs.
  auto res = partial.UnmarshalJSON(
      R"({"type":"0x102","cumulativeGasUsed":"0x10","logsBloom":"0x)" + std::string(512, '0') + R"("})");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "missing required field 'logs' for Receipt");
  EXPECT_EQ(partial.CumulativeGasUsed, 16u);
  EXPECT_EQ(partial.Type, 2);

  Receipt noGas;
  // With an empty object, the first required field reported is cumulativeGasUsed.
  EXPECT_EQ(noGas.UnmarshalJSON("{}").error().Message(), "missing required field 'cumulativeGasUsed' for Receipt");

  Log log;
  // Log fields are also checked in order: topics comes after address, and transactionHash comes
  // after data.
  EXPECT_EQ(log.UnmarshalJSON(R"({"address":"0x0000000000000000000000000000000000000001"})").error().Message(),
            "missing required field 'topics' for Log");
  EXPECT_EQ(log.UnmarshalJSON(R"({"address":"0x0000000000000000000000000000000000000001","topics":[],"data":"0x"})")
                .error()
                .Message(),
            "missing required field 'transactionHash' for Log");
}

// The public block with one transaction of each type: its body gives the
// transaction root of its header; receipts give the receipt root and bloom.
TEST(Block, NewBlockWithBody) {
  std::string hex = testutil::ReadFile(testutil::TestData("transactions/blockWithAllTransactionTypes_Cancun.block.rlp.hex"));
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
  common::Bytes enc = testutil::Hex(hex);
  // The block is an RLP list whose first items are the header and the transaction list, and the
  // stream is moved inside it.
  rlp::Stream s(enc);
  ASSERT_TRUE(s.List());
  Header header;
  ASSERT_TRUE(s.Decode(header));
  Transactions txs;
  // The cast decodes into the vector base of Transactions.
  ASSERT_TRUE(s.Decode(static_cast<std::vector<std::shared_ptr<Transaction>>&>(txs)));
  ASSERT_EQ(txs.size(), 4u);
  EXPECT_EQ(header.Hash(), H("6243e029fb6bfef5226d2688cf5c880984a97c28ab9889a7dfae09c9c42eacfa"));

  Header uncle;
  uncle.Number = 1;
  Receipts receipts;
  // One receipt per transaction, typed like its transaction and with its own log address, so the
  // receipt root and bloom are not trivial.
  for (int i = 0; i < 4; ++i) {
    auto r = std::make_shared<Receipt>(Simple(txs[i]->Type(), 1));
    r->Logs.push_back(NewLog(Addr("0" + std::to_string(i + 1))));
    receipts.push_back(r);
  }
  trie::StackTrie hasher;
  // NewBlock writes TxHash, ReceiptHash, Bloom and UncleHash into its header and uses hasher to
  // build the tries.
  Block b = NewBlock(header, txs, {uncle}, receipts, &hasher);
  EXPECT_EQ(b.header().TxHash, header.TxHash);
  EXPECT_EQ(b.header().TxHash, H("5cb644f722e31f9792a8ef6e2a762334e1a862e8b40c1612e1e9507fd7121ef9"));
  // A fresh StackTrie computes the receipt root again, apart from the hasher NewBlock used.
  trie::StackTrie again;
  EXPECT_EQ(b.header().ReceiptHash, DeriveSha(receipts, again));
  EXPECT_NE(b.header().ReceiptHash, EmptyReceiptsHash);
  EXPECT_EQ(b.header().Bloom, CreateBloom(receipts));
  EXPECT_EQ(b.header().UncleHash, CalcUncleHash({uncle}));
  EXPECT_EQ(b.transactions().size(), 4u);
  EXPECT_EQ(b.transactions()[0], txs[0]);  // shared, not copied
}

}  // namespace
}  // namespace quenbar::types
