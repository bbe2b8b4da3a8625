// The genesis road: a state opened at the empty root, filled with balances,
// code, nonces and slots, and committed once with block 0 and empty
// accounts kept. Expected roots come from public genesis vectors or from
// tries built directly in the test, independently of the state's code.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/math/math.h"
#include "core/rawdb/schema.h"
#include "core/types/state_account.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "rlp/encbuffer.h"
#include "rlp/raw.h"
#include "statetest.h"
#include "testutil/testutil.h"
#include "trie/trie.h"

namespace quenbar::state {
namespace {

using statetest::Addr;
using statetest::Env;
using statetest::Slot;

struct HandAccount {
  common::Address address;
  uint256::Int balance;
  uint64_t nonce = 0;
  common::Bytes code;
  std::map<common::Hash, common::Hash> storage;
};

common::Bytes rlpString(common::BytesView b) {
  rlp::EncoderBuffer w;
  w.WriteBytes(b);
  return w.ToBytes();
}

// The root of the accounts, built straight from the trie: storage values
// trimmed of leading zeros and RLP-encoded under the hashed slot key, zero
// values left out, and every account written in its full encoding under its
// hashed address.
common::Hash handRoot(const std::vector<HandAccount>& accounts) {
  trie::Trie accountTrie = trie::Trie::NewEmpty(nullptr);
  for (const auto& acc : accounts) {
    trie::Trie storageTrie = trie::Trie::NewEmpty(nullptr);
    for (const auto& [key, value] : acc.storage) {
      if (value.IsZero()) continue;
      EXPECT_TRUE(storageTrie.Update(crypto::Keccak256Hash(key.View()).View(),
                                     rlpString(common::TrimLeftZeroes(value.View()))));
    }
    types::StateAccount record;
    record.Nonce = acc.nonce;
    record.Balance = acc.balance;
    record.Root = storageTrie.Hash();
    record.CodeHash = crypto::Keccak256Hash(acc.code).Bytes();
    EXPECT_TRUE(accountTrie.Update(crypto::Keccak256Hash(acc.address.View()).View(),
                                   types::FullAccountEncoding(record)));
  }
  return accountTrie.Hash();
}

// Fills the state the way the genesis computation does: balance, code,
// nonce, then every slot.
void fill(StateDB& s, const HandAccount& acc) {
  s.AddBalance(acc.address, acc.balance);
  s.SetCode(acc.address, acc.code);
  s.SetNonce(acc.address, acc.nonce);
  for (const auto& [key, value] : acc.storage) s.SetState(acc.address, key, value);
}

common::Hash commitOrDie(StateDB& s) {
  auto root = s.Commit(0, false);
  EXPECT_TRUE(root.has_value()) << root.error().Message();
  return root.value_or(common::Hash{});
}

TEST(GenesisCommit, EmptyAllocationHandsNothingOver) {
  Env env;
  auto s = env.Open();
  bool handedOver = false;
  StateDBTestPeer::setOnCommit(*s, [&](const auto&) { handedOver = true; });
  EXPECT_EQ(commitOrDie(*s), types::EmptyRootHash);
  EXPECT_FALSE(handedOver);
  EXPECT_EQ(std::get<1>(env.triedb->Size()).bytes, 0);
  EXPECT_TRUE(env.store->log.empty());
  EXPECT_EQ(env.store->inner.Len(), 0u);
}

TEST(GenesisCommit, SingleAccountsMatchTheTrieBuiltByHand) {
  const common::Bytes code = testutil::Hex("606060606060606060");
  const auto big = common::HexToHash("ff00000000000000000000000000000000000000000000000000000000000001");
  const auto small = common::HexToHash("01");
  const auto padded = common::HexToHash("0100");  // two leading-zero-trimmed bytes
  struct Case {
    std::string name;
    HandAccount account;
  };
  const common::Address a = Addr(1);
  std::vector<Case> cases = {
      {"balance", {a, uint256::WrapBig(*big::ParseDecimal("1234567000000000000000")), 0, {}, {}}},
      {"largest balance", {a, ~uint256::Int(0), 0, {}, {}}},
      {"nonce", {a, 0, 7, {}, {}}},
      {"code", {a, 0, 0, code, {}}},
      {"storage", {a, 0, 0, {}, {{Slot(3), small}, {Slot(1), big}, {Slot(0x1234), padded}}}},
      {"everything", {a, 1, 1, code, {{Slot(3), small}, {Slot(4), big}}}},
      {"nothing in it", {a, 0, 0, {}, {}}},
      {"zero slot only", {a, 0, 0, {}, {{Slot(9), common::Hash{}}}}},
      {"zero slot beside others", {a, 5, 0, {}, {{Slot(9), common::Hash{}}, {Slot(3), small}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto s = env.Open();
    fill(*s, c.account);
    std::shared_ptr<triestate::Set> handed;
    StateDBTestPeer::setOnCommit(*s, [&](const auto& set) { handed = set; });
    common::Hash root = commitOrDie(*s);
    EXPECT_EQ(root, handRoot({c.account}));
    ASSERT_TRUE(handed) << "the node sets were not handed to the node database";

    // The code went into the store in one batch, under its hash, before any
    // trie node (those stay in the node database until it commits).
    // Code set empty is written too, as the empty value under the empty
    // code's hash.
    common::Hash codeHash = crypto::Keccak256Hash(c.account.code);
    EXPECT_EQ(env.store->log, std::vector<std::string>{"batch 1"});
    EXPECT_EQ(env.store->inner.Get(rawdb::codeKey(codeHash)), c.account.code);

    // Written out and read back through a node database that shares
    // nothing in memory: the account trie carried its leaves, so the
    // storage trie below the account was written too.
    ASSERT_TRUE(env.triedb->Commit(root, false));
    Env fresh = env.Reopened();
    auto back = fresh.Open(root);
    const common::Address& addr = c.account.address;
    EXPECT_TRUE(back->Exist(addr));
    EXPECT_EQ(back->GetBalance(addr), c.account.balance);
    EXPECT_EQ(back->GetNonce(addr), c.account.nonce);
    EXPECT_EQ(back->GetCode(addr), c.account.code);
    EXPECT_EQ(back->GetCodeHash(addr), codeHash);
    for (const auto& [key, value] : c.account.storage) EXPECT_EQ(back->GetState(addr, key), value);
    EXPECT_FALSE(back->Error().has_value()) << back->Error()->Message();
  }
}

// A spread of accounts: plain balances, nonces, shared and distinct code,
// storage of a few slots, zero slots and empty accounts; more than 100, so
// the account trie is hashed on the parallel path.
std::vector<HandAccount> spread(int n) {
  std::vector<HandAccount> out;
  for (int i = 0; i < n; ++i) {
    HandAccount acc{Addr(static_cast<uint64_t>(i) * 7919), uint256::Int(i % 11 == 0 ? 0 : i * 1000 + 1), 0, {}, {}};
    if (i % 3 == 0) acc.nonce = static_cast<uint64_t>(i);
    if (i % 5 == 0) acc.code = common::Bytes{0x60, static_cast<uint8_t>(i % 2)};
    if (i % 7 == 0) {
      for (int k = 0; k <= i % 4; ++k) acc.storage[Slot(static_cast<uint64_t>(k * 31 + 1))] = Slot(static_cast<uint64_t>(i + k));
      acc.storage[Slot(999)] = common::Hash{};
    }
    out.push_back(std::move(acc));
  }
  return out;
}

TEST(GenesisCommit, RootDoesNotDependOnInsertionOrder) {
  const auto accounts = spread(250);
  const common::Hash want = handRoot(accounts);

  using Filler = std::function<void(StateDB&, std::vector<HandAccount>)>;
  auto inOrder = [](StateDB& s, std::vector<HandAccount> accs) {
    for (const auto& a : accs) fill(s, a);
  };
  std::vector<std::pair<std::string, Filler>> orders = {
      {"as listed", inOrder},
      {"reversed",
       [&](StateDB& s, std::vector<HandAccount> accs) {
         std::reverse(accs.begin(), accs.end());
         inOrder(s, accs);
       }},
      {"shuffled",
       [&](StateDB& s, std::vector<HandAccount> accs) {
         std::shuffle(accs.begin(), accs.end(), std::mt19937(42));
         inOrder(s, accs);
       }},
      {"field by field",
       [](StateDB& s, std::vector<HandAccount> accs) {
         for (const auto& a : accs)
           for (auto it = a.storage.rbegin(); it != a.storage.rend(); ++it) s.SetState(a.address, it->first, it->second);
         for (const auto& a : accs) s.SetNonce(a.address, a.nonce);
         for (const auto& a : accs) s.SetCode(a.address, a.code);
         for (const auto& a : accs) s.AddBalance(a.address, a.balance);
       }},
  };
  for (const auto& [name, order] : orders) {
    SCOPED_TRACE(name);
    Env env;
    auto s = env.Open();
    order(*s, accounts);
    EXPECT_EQ(commitOrDie(*s), want);
    // The code of every account with code (50 of them) and, once, the
    // empty code of the others, in one batch.
    EXPECT_EQ(env.store->log, std::vector<std::string>{"batch 51"});
  }
}

// Enough contracts that their storage tries are hashed side by side on the
// worker pool, with tries of different sizes (one large enough to hash its
// own branches on the pool too), against the root built by hand.
TEST(GenesisCommit, StorageTriesSideBySide) {
  std::vector<HandAccount> accounts;
  for (uint64_t i = 0; i < 300; ++i) {
    HandAccount acc{Addr(i + 1), uint256::Int(i + 1), i % 2, {0x60, static_cast<uint8_t>(i)}, {}};
    const uint64_t slots = i == 150 ? 400 : 1 + i % 9;
    for (uint64_t k = 0; k < slots; ++k) acc.storage[Slot(k + 1)] = Slot(i * 1000 + k + 1);
    accounts.push_back(std::move(acc));
  }
  const common::Hash want = handRoot(accounts);
  Env env;
  auto s = env.Open();
  for (const auto& a : accounts) fill(*s, a);
  EXPECT_EQ(s->IntermediateRoot(false), want);
  EXPECT_EQ(commitOrDie(*s), want);
}

// Committed without a root computed first, the storage tries written side
// by side are committed there too: every storage trie's nodes still reach
// the node database, so that a state opened afresh at the root reads every
// slot back. The second block changes, clears and adds slots of stored
// tries, committed the same way.
TEST(GenesisCommit, StorageTriesCommittedSideBySide) {
  std::vector<HandAccount> accounts;
  for (uint64_t i = 0; i < 200; ++i) {
    HandAccount acc{Addr(i + 1), uint256::Int(i + 1), 0, {}, {}};
    const uint64_t slots = i == 100 ? 300 : 1 + i % 7;
    for (uint64_t k = 0; k < slots; ++k) acc.storage[Slot(k + 1)] = Slot(i * 1000 + k + 1);
    accounts.push_back(std::move(acc));
  }
  Env env;
  auto readBack = [&](const common::Hash& root) {
    Env fresh = env.Reopened();
    auto s = fresh.Open(root);
    for (const auto& acc : accounts) {
      for (const auto& [key, value] : acc.storage) {
        ASSERT_EQ(s->GetState(acc.address, key), value) << acc.address.Hex() << " " << key.Hex();
      }
    }
    EXPECT_FALSE(s->Error().has_value());
  };
  auto s = env.Open();
  for (const auto& a : accounts) fill(*s, a);
  const common::Hash first = commitOrDie(*s);
  EXPECT_EQ(first, handRoot(accounts));
  ASSERT_TRUE(env.triedb->Commit(first, false));
  readBack(first);

  auto next = env.Open(first);
  for (uint64_t i = 0; i < accounts.size(); ++i) {
    HandAccount& acc = accounts[i];
    acc.storage[Slot(1)] = Slot(0);                // cleared
    acc.storage[Slot(2)] = Slot(i * 1000 + 7777);  // changed or added
    acc.storage[Slot(5000 + i)] = Slot(i + 1);     // added
    for (uint64_t k : {1, 2}) next->SetState(acc.address, Slot(k), acc.storage[Slot(k)]);
    next->SetState(acc.address, Slot(5000 + i), Slot(i + 1));
  }
  const common::Hash second = next->Commit(1, false).value_or(common::Hash{});
  EXPECT_EQ(second, handRoot(accounts));
  ASSERT_TRUE(env.triedb->Commit(second, false));
  readBack(second);
}

// The allocation of a genesis file and its known state root.
struct VectorAccount {
  std::optional<std::string> balance;
  std::optional<std::string> wei;  // the older name of the balance
  std::optional<std::string> code;
  std::map<std::string, std::string> storage;

  static const json::Record<VectorAccount>& JsonRecord() {
    static const json::Record<VectorAccount> record("VectorAccount", {
        json::Field<&VectorAccount::balance>("balance"),
        json::Field<&VectorAccount::wei>("wei"),
        json::Field<&VectorAccount::code>("code"),
        json::Field<&VectorAccount::storage>("storage"),
    });
    return record;
  }
};
using VectorAlloc = std::map<std::string, VectorAccount>;

struct VectorGenesis {
  VectorAlloc alloc;
  std::string result;  // the genesis block's RLP in hex

  static const json::Record<VectorGenesis>& JsonRecord() {
    static const json::Record<VectorGenesis> record("VectorGenesis", {
        json::Field<&VectorGenesis::alloc>("alloc"),
        json::Field<&VectorGenesis::result>("result"),
    });
    return record;
  }
};

common::Hash commitAlloc(const VectorAlloc& alloc) {
  Env env;
  auto s = env.Open();
  for (const auto& [hexAddr, acc] : alloc) {
    HandAccount hand;
    hand.address = common::HexToAddress(hexAddr);
    auto balance = math::ParseUint256(acc.balance ? *acc.balance : acc.wei.value_or(""));
    EXPECT_TRUE(balance.has_value()) << hexAddr;
    hand.balance = balance.value_or(0);
    if (acc.code) hand.code = testutil::Hex(*acc.code);
    for (const auto& [k, v] : acc.storage) hand.storage[common::HexToHash(k)] = common::HexToHash(v);
    fill(*s, hand);
  }
  return commitOrDie(*s);
}

// The state root of a block's RLP: the fourth field of its header.
common::Hash headerStateRoot(common::BytesView block) {
  auto blockList = rlp::SplitList(block);
  EXPECT_TRUE(blockList);
  auto header = rlp::SplitList(blockList->content);
  EXPECT_TRUE(header);
  common::BytesView rest = header->content;
  for (int i = 0; i < 3; ++i) rest = rlp::Split(rest)->rest;
  return common::BytesToHash(rlp::Split(rest)->content);
}

TEST(GenesisCommit, PublicGenesisVectors) {
  std::map<std::string, VectorGenesis> tests;
  ASSERT_TRUE(json::Unmarshal(
      testutil::ReadFile(testutil::TestData("ethereum-tests/GenesisTests/basic_genesis_tests.json")), tests));
  ASSERT_EQ(tests.size(), 3u);
  for (const auto& [name, test] : tests) {
    SCOPED_TRACE(name);
    EXPECT_EQ(commitAlloc(test.alloc), headerStateRoot(testutil::Hex(test.result)));
  }
}

TEST(GenesisCommit, PublicNetworkAllocation) {
  struct File {
    VectorAlloc alloc;
    static const json::Record<File>& JsonRecord() {
      static const json::Record<File> record("File", {json::Field<&File::alloc>("alloc")});
      return record;
    }
  } file;
  ASSERT_TRUE(json::Unmarshal(testutil::ReadFile(testutil::TestData("fixtures/mainnet-as-devnet.json")), file));
  ASSERT_EQ(file.alloc.size(), 8893u);
  EXPECT_EQ(commitAlloc(file.alloc),
            common::HexToHash("d7f8974fb5ac78d9ac099b9ad5018bedc2ce0a72dad1827a1709da30580f0544"));
}

}  // namespace
}  // namespace quenbar::state
