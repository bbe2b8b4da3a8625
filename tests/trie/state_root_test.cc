#include "trie/state_root.h"

#include <random>

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "testutil/testutil.h"
#include "trie/memnodes.h"
#include "trie/secure_trie.h"

namespace quenbar::trie {
namespace {

using testing::MemNodes;

StateTrie Open(MemNodes& db) {
  auto t = StateTrie::New(StateTrieID(types::EmptyRootHash), &db);
  EXPECT_TRUE(t) << t.error().Message();
  return std::move(*t);
}

common::Hash RandomHash(std::mt19937_64& rng) {
  common::Hash h;
  for (auto& b : h.b) b = static_cast<uint8_t>(rng());
  return h;
}

TEST(SlotValue, IsTheRlpStringOfTheTrimmedValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "80"},
      {"single byte below 0x80", "7f", "7f"},
      {"single byte 0x80", "80", "8180"},
      {"word", "ff00000000000000000000000000000000000000000000000000000000000001",
       "a0ff00000000000000000000000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    const SlotValue v = EncodeSlotValue(testutil::Hex(c.value));
    EXPECT_EQ(common::Bytes(v.View().begin(), v.View().end()), testutil::Hex(c.want)) << c.name;
  }
}

TEST(SlotValueDeathTest, LongerThanAWordStops) {
  const common::Bytes value(33, 1);
  EXPECT_EXIT((void)EncodeSlotValue(value), ::testing::ExitedWithCode(2), "longer than a word");
}

// The leaves must reach the root a state trie reaches when it is given the
// same accounts and slots one by one, in any order.
TEST(StorageRoot, EqualsTheStateTrieHoldingTheSlots) {
  std::mt19937_64 rng(3);
  StackTrie st;
  for (size_t n : {0, 1, 2, 17, 300}) {
    MemNodes db;
    StateTrie want = Open(db);
    std::vector<SlotLeaf> slots;
    for (size_t i = 0; i < n; ++i) {
      common::Hash key = RandomHash(rng), value = RandomHash(rng);
      std::fill_n(value.b.begin(), rng() % 32, 0);  // values of every length
      common::BytesView trimmed = common::TrimLeftZeroes(value.View());
      ASSERT_TRUE(want.UpdateStorage(common::Address{}, key.View(), trimmed));
      slots.push_back({crypto::Keccak256Hash(key.View()), EncodeSlotValue(trimmed)});
    }
    EXPECT_EQ(StorageRoot(slots, st), want.Hash()) << n << " slots";
  }
}

// A batch's roots are each account's own, whatever the others hold: lone
// leaves (whose root node is the leaf), empty storage, and tries whose
// root is a branch, in batches one after another through one object.
TEST(StorageRoots, EachEqualsTheStateTrieHoldingItsSlots) {
  std::mt19937_64 rng(41);
  StorageRoots roots;
  // The leaves of small tries are hashed in groups of about 64 pairs: many
  // tries of three span groups, and tries of 63 to 65 pairs lie at a
  // group's edge, one of them too large to share a group.
  std::vector<size_t> many(40, 3);
  many.insert(many.end(), {64, 1, 63, 2, 65, 0, 64, 64, 1});
  for (const std::vector<size_t>& batch : std::vector<std::vector<size_t>>{
           {0, 1, 2, 3, 17, 0, 1, 300}, {}, {1}, {0}, {2, 2, 2, 2, 2, 5}, many}) {
    std::vector<std::vector<SlotLeaf>> slots(batch.size());
    std::vector<common::Hash> want;
    std::vector<size_t> index;
    for (size_t a = 0; a < batch.size(); ++a) {
      MemNodes db;
      StateTrie t = Open(db);
      for (size_t i = 0; i < batch[a]; ++i) {
        common::Hash key = RandomHash(rng), value = RandomHash(rng);
        std::fill_n(value.b.begin(), rng() % 32, 0);
        common::BytesView trimmed = common::TrimLeftZeroes(value.View());
        ASSERT_TRUE(t.UpdateStorage(common::Address{}, key.View(), trimmed));
        slots[a].push_back({crypto::Keccak256Hash(key.View()), EncodeSlotValue(trimmed)});
      }
      want.push_back(t.Hash());
      index.push_back(roots.Add(slots[a]));
    }
    // A caller's inputs hashed in the roots' batch.
    std::vector<common::Bytes> more;
    for (size_t i = 0; i < batch.size() % 5; ++i) more.emplace_back(20 + 50 * i, static_cast<uint8_t>(i));
    const std::vector<common::BytesView> moreIn(more.begin(), more.end());
    std::vector<common::Hash> moreOut(more.size());
    roots.Hash(moreIn, moreOut);
    for (size_t a = 0; a < batch.size(); ++a) {
      EXPECT_EQ(roots.Root(index[a]), want[a]) << "account " << a << " of " << batch.size() << ", "
                                               << batch[a] << " slots";
    }
    for (size_t i = 0; i < more.size(); ++i) EXPECT_EQ(moreOut[i], crypto::Keccak256Hash(more[i])) << "input " << i;
    roots.Clear();
  }
}

TEST(StorageRootDeathTest, RepeatedKeyStops) {
  std::vector<SlotLeaf> slots(2);
  slots[0].value = slots[1].value = EncodeSlotValue(testutil::Hex("01"));
  StackTrie st;
  EXPECT_EXIT((void)StorageRoot(slots, st), ::testing::ExitedWithCode(2), "storage root");
}

// The account's encoding is written without the RLP encoder: each length
// class of the nonce and the balance (zero, one byte below and at 0x80,
// every byte count up to 8 and 32, the largest values) against the
// encoder's bytes, with the hashes' bytes all set so a byte written one
// place off shows.
TEST(EncodeAccount, EqualsTheEncodersBytes) {
  std::vector<uint64_t> nonces = {0, 1, 0x7f, 0x80, 0xff, 0x100, UINT64_MAX};
  for (int bits = 15; bits < 64; bits += 8) nonces.push_back((uint64_t{1} << bits) | 1);
  std::vector<uint256::Int> balances = {0, 1, 0x7f, 0x80, UINT64_MAX};
  for (int bytes = 9; bytes <= 32; ++bytes) {
    std::array<uint8_t, 32> be{};
    be[32 - bytes] = static_cast<uint8_t>(bytes);  // the top byte, never 0
    be[31] = 0xee;
    balances.push_back(uint256::FromBytes(be));
  }
  std::array<uint8_t, 32> max;
  max.fill(0xff);
  balances.push_back(uint256::FromBytes(max));
  common::Hash root, code;
  root.b.fill(0xa1);
  code.b.fill(0xc2);
  for (uint64_t nonce : nonces) {
    for (const uint256::Int& balance : balances) {
      AccountLeaf leaf;
      leaf.encoding.fill(0x5a);
      EncodeAccount(leaf, nonce, balance, root, code);
      const common::Bytes want = types::FullAccountEncoding(types::StateAccount{nonce, balance, root, code.Bytes()});
      EXPECT_EQ(common::Bytes(leaf.Encoding().begin(), leaf.Encoding().end()), want)
          << "nonce " << nonce << ", balance " << balance;
    }
  }
}

// Enough accounts for the root's subtrees to be hashed side by side, spread
// over parts of different sizes, one of them empty.
TEST(AccountsRoot, ParallelEqualsTheStateTrieHoldingTheAccounts) {
  std::mt19937_64 rng(5);
  MemNodes db;
  StateTrie want = Open(db);
  std::vector<std::vector<AccountLeaf>> parts(4);
  for (size_t i = 0; i < 5000; ++i) {
    common::Address address;
    for (auto& b : address.b) b = static_cast<uint8_t>(rng());
    types::StateAccount account{rng() % 3 == 0 ? rng() : 0, uint256::Int(rng() % 5 == 0 ? 0 : rng()),
                                i % 2 ? RandomHash(rng) : types::EmptyRootHash,
                                (i % 3 ? RandomHash(rng) : types::EmptyCodeHash).Bytes()};
    ASSERT_TRUE(want.UpdateAccount(address, account));
    AccountLeaf& leaf = parts[i % 7 == 0 ? 0 : 1 + i % 2].emplace_back();
    EncodeAccount(leaf, account.Nonce, *account.Balance, account.Root, common::BytesToHash(*account.CodeHash));
    leaf.key = crypto::Keccak256Hash(address.View());
  }
  auto got = AccountsRoot(parts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want.Hash());

  auto none = AccountsRoot(std::vector<std::vector<AccountLeaf>>(3));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, types::EmptyRootHash);

  // The same key in two parts is the stack trie's error, not a root.
  parts[3].push_back(parts[1].front());
  auto repeated = AccountsRoot(parts);
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().Is(ErrStackTrieKeyOrder)) << repeated.error().Message();
}

}  // namespace
}  // namespace quenbar::trie
