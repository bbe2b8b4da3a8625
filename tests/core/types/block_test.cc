/*
 * Tests how blocks are built from a header and lists. NewBlock replaces the header's TxHash,
 * ReceiptHash and UncleHash with digests of the given lists and keeps its own copy of the header.
 * The block hash is computed once and cached, and copies of the block and threads calling Hash at
 * the same time share that value. WithWithdrawals returns a block that shares the header. The
 * uncle hash is the Keccak digest of an RLP list of uncle headers.
 */
#include "core/types/block.h"

#include <gtest/gtest.h>

#include <thread>

#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace quenbar::types {
namespace {

// Sets a nonzero root, difficulty and bloom so tests can tell which header fields NewBlock keeps
// and which it replaces.
Header Sample() {
  Header h;
  h.Root = common::HexToHash("0x" + std::string(64, 'd'));
  h.Difficulty = 0x20000;
  h.Number = 0;
  h.GasLimit = 30000000;
  h.Bloom.SetBytes(testutil::Hex("0102"));
  h.TxHash = common::HexToHash("0x99");  // overwritten by the block
  return h;
}

TEST(Block, EmptyListsGetTheEmptyHashes) {
  Header h = Sample();
  // With Difficulty cleared, the block's header must read zero instead of an absent value.
  h.Difficulty.reset();
  const Header before = h;
  Block b = NewBlock(h, {}, {}, {}, nullptr);
  EXPECT_EQ(b.header().TxHash.Hex(), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(b.header().ReceiptHash.Hex(), "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
  EXPECT_EQ(b.header().UncleHash.Hex(), "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
  EXPECT_EQ(b.header().Bloom, h.Bloom);
  EXPECT_EQ(b.header().Difficulty, big::Int(0));
  EXPECT_EQ(h, before);  // the block holds its own copy
  EXPECT_TRUE(b.uncles().empty());
  EXPECT_TRUE(b.transactions().empty());
  EXPECT_FALSE(b.withdrawals().has_value());
}

TEST(Block, HashIsComputedOnce) {
  Block b = NewBlock(Sample(), {}, {}, {}, nullptr);
  rlp::EncoderBuffer w;
  ASSERT_TRUE(b.header().EncodeRLP(w).has_value());
  // KeccakCallCount counts hashing work, so an unchanged count after the second Hash call and
  // after the copy shows the cached hash was reused.
  uint64_t before = crypto::KeccakCallCount();
  common::Hash first = b.Hash();
  uint64_t afterFirst = crypto::KeccakCallCount();
  EXPECT_EQ(b.Hash(), first);
  EXPECT_EQ(crypto::KeccakCallCount(), afterFirst);
  EXPECT_GT(afterFirst, before);

  Block copy = b;  // the cache travels with the copy
  EXPECT_EQ(copy.Hash(), first);
  EXPECT_EQ(crypto::KeccakCallCount(), afterFirst);
  // The block hash must equal Keccak of the header's RLP encoding.
  EXPECT_EQ(first, crypto::Keccak256Hash(w.ToBytes()));
}

TEST(Block, ConcurrentHashCallsAgree) {
  Block b = NewBlock(Sample(), {}, {}, {}, nullptr);
  common::Hash got[8];
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of got; all eight results must match the header's hash.
  for (auto& g : got) threads.emplace_back([&] { g = b.Hash(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, b.header().Hash());
}

TEST(Block, WithWithdrawals) {
  Block b = NewBlock(Sample(), {}, {}, {}, nullptr);
  common::Hash h = b.Hash();

  Block empty = b.WithWithdrawals(Withdrawals{});
  ASSERT_TRUE(empty.withdrawals().has_value());
  EXPECT_TRUE(empty.withdrawals()->empty());
  // Only the withdrawals change and the header is shared, so the cached hash stays the same.
  EXPECT_EQ(empty.Hash(), h);
  EXPECT_EQ(&empty.header(), &b.header());  // shared, not copied

  auto w = std::make_shared<Withdrawal>(Withdrawal{1, 2, common::HexToAddress("0x01"), 3});
  Withdrawals list = {w};
  Block with = b.WithWithdrawals(list);
  // Clearing the caller's list afterwards shows the block holds its own list, which still points
  // to the same Withdrawal.
  list.clear();
  ASSERT_EQ(with.withdrawals()->size(), 1u);
  EXPECT_EQ((*with.withdrawals())[0], w);
  EXPECT_FALSE(b.withdrawals().has_value());
  // Passing nullopt gives a block with no withdrawals.
  EXPECT_FALSE(with.WithWithdrawals(std::nullopt).withdrawals().has_value());
}

TEST(Block, UnclesAreHashedAndCopied) {
  Header uncle = Sample();
  uncle.Number.reset();
  Block b = NewBlock(Sample(), {}, {uncle}, {}, nullptr);

  // Builds the expected uncle hash by hand: an RLP list wrapping the uncle's header encoding, then
  // Keccak.
  rlp::EncoderBuffer w;
  size_t l = w.List();
  ASSERT_TRUE(uncle.EncodeRLP(w).has_value());
  w.ListEnd(l);
  EXPECT_EQ(b.header().UncleHash, crypto::Keccak256Hash(w.ToBytes()));
  EXPECT_EQ(CalcUncleHash({uncle}), b.header().UncleHash);
  EXPECT_EQ(CalcUncleHash({}), EmptyUncleHash);
  ASSERT_EQ(b.uncles().size(), 1u);
  EXPECT_EQ(b.uncles()[0].Number, big::Int(0));  // copies make absent integers zero
}

}  // namespace
}  // namespace quenbar::types
