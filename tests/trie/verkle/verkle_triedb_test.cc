// The Verkle trie over the trie database front end in the path-keyed scheme:
// committed node sets go in through Update and Commit, and tries reopened at
// the committed roots read every leaf back, from the diff layers, the node
// buffer, the store and the clean cache alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/types/hashes.h"
#include "ethdb/ethdb.h"
#include "trie/errors.h"
#include "trie/trienode/node.h"
#include "trie/verkle.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"
#include "testutil/testutil.h"

namespace quenbar::trie {
namespace {

constexpr triedb::Config kVerkleConfig{false, true, nullptr, &pathdb::Defaults};

common::Address Addr(uint8_t n) {
  common::Address a;
  a[0] = 0x5e;
  a[19] = n;
  return a;
}

struct Expected {
  uint64_t nonce = 0;
  uint64_t balance = 0;
  std::map<std::string, common::Bytes> storage;  // by the key in hex
};
using Model = std::map<uint8_t, Expected>;

class VerkleTrieDBTest : public ::testing::Test {
 protected:
  VerkleTrieDBTest() : store_(rawdb::NewMemoryDatabase()), tdb_(triedb::NewDatabase(*store_, &kVerkleConfig)) {}

  Result<VerkleTrie> Open(const common::Hash& root) {
    return NewVerkleTrie(root, tdb_.get(), utils::NewPointCache(64));
  }

  static void Write(VerkleTrie& t, Model& model, uint8_t n, uint64_t nonce, uint64_t balance) {
    types::StateAccount acc;
    acc.Nonce = nonce;
    acc.Balance = balance;
    acc.CodeHash = types::EmptyCodeHash.Bytes();
    ASSERT_TRUE(t.UpdateAccount(Addr(n), acc));
    model[n].nonce = nonce;
    model[n].balance = balance;
  }
  static void Store(VerkleTrie& t, Model& model, uint8_t n, const std::string& key, const common::Bytes& value) {
    ASSERT_TRUE(t.UpdateStorage(Addr(n), testutil::Hex(key), value));
    const common::BytesView trimmed = common::TrimLeftZeroes(value);
    model[n].storage[key] = common::Bytes(trimmed.begin(), trimmed.end());
  }

  // Commits the trie into the front end as the state after `parent`.
  common::Hash Commit(VerkleTrie& t, const common::Hash& parent, uint64_t block) {
    auto committed = t.Commit(false);
    EXPECT_TRUE(committed.has_value());
    auto r = tdb_->Update(committed->root, parent, block, trienode::NewWithNodeSet(committed->nodes), nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return committed->root;
  }

  // A trie opened afresh at `root` holds exactly the model's leaves.
  void ReadBack(const common::Hash& root, const Model& model) {
    auto t = Open(root);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    for (const auto& [n, want] : model) {
      auto acc = t->GetAccount(Addr(n));
      ASSERT_TRUE(acc.has_value()) << acc.error().Message();
      ASSERT_TRUE(acc->has_value()) << int(n);
      EXPECT_EQ((*acc)->Nonce, want.nonce) << int(n);
      EXPECT_EQ((*acc)->Balance, uint256::Int(want.balance)) << int(n);
      EXPECT_EQ((*acc)->CodeHash, types::EmptyCodeHash.Bytes());
      for (const auto& [key, value] : want.storage) {
        auto got = t->GetStorage(Addr(n), testutil::Hex(key));
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, value) << int(n);
      }
    }
    auto absent = t->GetAccount(Addr(250));
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(t->Hash(), root);
  }

  std::unique_ptr<ethdb::Database> store_;
  std::unique_ptr<triedb::Database> tdb_;
};

TEST_F(VerkleTrieDBTest, CommittedStatesReopenFromEveryLayer) {
  EXPECT_EQ(tdb_->Scheme(), "path");
  EXPECT_TRUE(tdb_->IsVerkle());

  auto t = Open(types::EmptyRootHash);
  ASSERT_TRUE(t.has_value());
  Model model;
  for (uint8_t n = 1; n <= 40; ++n) {
    Write(*t, model, n, n, 1000u * n);
    Store(*t, model, n, "01", common::Bytes{n});  // header storage, on the account stem
    Store(*t, model, n, "0100", common::Bytes{n, 0, n});  // main storage, a stem of its own
  }
  const common::Hash root1 = Commit(*t, types::EmptyRootHash, 0);

  // From the diff layer, before anything reaches the store.
  ReadBack(root1, model);
  EXPECT_TRUE(rawdb::ReadAccountTrieNode(*store_, {}).node.empty());

  // From the store (and, read a second time, from the clean cache).
  ASSERT_TRUE(tdb_->Commit(root1, false));
  EXPECT_FALSE(rawdb::ReadAccountTrieNode(*store_, {}).node.empty());
  ReadBack(root1, model);
  ReadBack(root1, model);

  // A second state over the first: changed, new and zeroed leaves, read
  // through the diff layer with the rest from the store.
  auto t2 = Open(root1);
  ASSERT_TRUE(t2.has_value());
  const Model before = model;
  Write(*t2, model, 5, 6, 1);
  Write(*t2, model, 41, 1, 41);
  Store(*t2, model, 7, "01", {});
  ASSERT_TRUE(t2->DeleteStorage(Addr(8), testutil::Hex("0100")));
  model[8].storage["0100"] = {};
  const common::Hash root2 = Commit(*t2, root1, 1);
  ASSERT_NE(root2, root1);
  ReadBack(root2, model);
  ReadBack(root1, before);  // the disk layer still stands for the first state

  ASSERT_TRUE(tdb_->Commit(root2, false));
  ReadBack(root2, model);
}

TEST_F(VerkleTrieDBTest, StoredNodesAreCheckedAgainstTheirParents) {
  // The store is read by position without a hash of the bytes; what keeps a
  // wrong node out is the commitment its parent recorded. Without a clean
  // cache every read after the commit reaches the store.
  static constexpr pathdb::Config noCache{0, 0, 0, false};
  static constexpr triedb::Config conf{false, true, nullptr, &noCache};
  tdb_ = triedb::NewDatabase(*store_, &conf);
  auto t = Open(types::EmptyRootHash);
  ASSERT_TRUE(t.has_value());
  Model model;
  for (uint8_t n = 1; n <= 8; ++n) Write(*t, model, n, n, n);
  auto committed = t->Commit(false);
  ASSERT_TRUE(committed.has_value());
  ASSERT_TRUE(tdb_->Update(committed->root, types::EmptyRootHash, 0, trienode::NewWithNodeSet(committed->nodes),
                           nullptr));
  ASSERT_TRUE(tdb_->Commit(committed->root, false));
  ReadBack(committed->root, model);

  // Swap two leaves below the root in the store.
  std::vector<std::string> leaves;
  for (const auto& [path, node] : committed->nodes->Nodes) {
    if (path.size() == 1) leaves.push_back(path);
  }
  ASSERT_GE(leaves.size(), 2u);
  auto at = [](const std::string& path) {
    return common::BytesView(reinterpret_cast<const uint8_t*>(path.data()), path.size());
  };
  const common::Bytes a = rawdb::ReadAccountTrieNode(*store_, at(leaves[0])).node;
  const common::Bytes b = rawdb::ReadAccountTrieNode(*store_, at(leaves[1])).node;
  rawdb::WriteAccountTrieNode(*store_, at(leaves[0]), b);
  rawdb::WriteAccountTrieNode(*store_, at(leaves[1]), a);

  int refused = 0;
  for (uint8_t n = 1; n <= 8; ++n) {
    auto reopened = Open(committed->root);
    ASSERT_TRUE(reopened.has_value());
    auto acc = reopened->GetAccount(Addr(n));
    if (!acc) {
      // The account operations report the tree's error in their own words.
      EXPECT_THAT(acc.error().Message(), ::testing::HasSubstr(verkle::ErrCommitmentMismatch.Message()));
      ++refused;
    } else {
      ASSERT_TRUE(acc->has_value());
      EXPECT_EQ((*acc)->Nonce, n);
    }
  }
  EXPECT_GE(refused, 2);
}

}  // namespace
}  // namespace quenbar::trie
