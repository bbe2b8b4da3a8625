/*
 * Tests the VerkleTrie state adaptor. It checks account and storage round-trips, the leaf layout
 * of accounts and storage values, and code chunking and its grouping per stem. It also covers
 * account deletion, committing then reopening through PathStore, the operations that refuse, and a
 * parallel commit against a plain verkle::Tree. PathStore serves the blobs of committed node sets
 * by path: Add fills its map, and each reader from Reader looks into that same map.
 */
#include <map>
#include <memory>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "core/types/hashes.h"
#include "ethdb/memorydb/memorydb.h"
#include "trie/errors.h"
#include "trie/verkle.h"
#include "testutil/testutil.h"

namespace quenbar::trie {
namespace {

// A node database that serves the blobs of one committed node set by path.
class PathStore final : public database::Database {
 public:
  class StoreReader final : public database::Reader {
   public:
    // Holds a pointer to the store's map, so the store must outlive the reader, and nodes added
    // later are visible to it.
    explicit StoreReader(const std::map<std::string, common::Bytes>* nodes) : nodes_(nodes) {}
    // Owner and hash are ignored: lookup is by path alone.
    Result<common::Bytes> Node(const common::Hash&, common::BytesView path, const common::Hash&) const override {
      auto it = nodes_->find(std::string(path.begin(), path.end()));
      // A missing path yields empty bytes, not an error. Refusals relies on this to see an absent
      // root reported as MissingNodeError.
      return it == nodes_->end() ? common::Bytes{} : it->second;
    }

   private:
    const std::map<std::string, common::Bytes>* nodes_;
  };

  void Add(const trienode::NodeSet& set) {
    // A later set overwrites the blob stored at the same path.
    for (const auto& [path, node] : set.Nodes) nodes[path] = node.Blob;
  }
  Result<std::shared_ptr<database::Reader>> Reader(const common::Hash&) override {
    return std::make_shared<StoreReader>(&nodes);
  }
  // Preimages are neither kept nor served.
  std::optional<common::Bytes> Preimage(const common::Hash&) const override { return std::nullopt; }
  void InsertPreimage(const database::Preimages&) override {}

  std::map<std::string, common::Bytes> nodes;
};

// Addresses differ only in their last byte and share a fixed first byte.
common::Address Addr(uint8_t last) {
  common::Address a;
  a[19] = last;
  a[0] = 0x71;
  return a;
}

// Dereferences the result unchecked: opening at the empty root is expected to succeed.
VerkleTrie Empty() { return std::move(*NewVerkleTrie(types::EmptyVerkleHash, nullptr, utils::NewPointCache(64))); }

types::StateAccount Account(uint64_t nonce, uint64_t balance) {
  types::StateAccount a;
  a.Nonce = nonce;
  a.Balance = balance;
  // The empty-code hash marks a live account, whereas a zero code hash reads as deleted (see
  // DeleteAccountZeroesOnlyTheAccountStem).
  a.CodeHash = types::EmptyCodeHash.Bytes();
  return a;
}

TEST(VerkleTrieTest, OpensEmptyAtBothEmptyRoots) {
  for (const common::Hash& root : {types::EmptyVerkleHash, types::EmptyRootHash}) {
    auto t = NewVerkleTrie(root, nullptr, utils::NewPointCache(4));
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // At either empty root the trie hashes to the zero hash.
    EXPECT_EQ(t->Hash(), common::Hash{});
    auto a = t->GetAccount(Addr(1));
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->has_value());
    EXPECT_TRUE(t->IsVerkle());
  }
}

TEST(VerkleTrieTest, AccountsAndStorageReadBack) {
  VerkleTrie t = Empty();
  types::StateAccount acc = Account(7, 1);
  // A balance of 2^200 checks that more than 64 bits of balance survive the round-trip.
  acc.Balance = uint256::Int(1) << 200;
  ASSERT_TRUE(t.UpdateAccount(Addr(1), acc));
  auto got = t.GetAccount(Addr(1));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Nonce, 7u);
  EXPECT_EQ((*got)->Balance, acc.Balance);
  EXPECT_EQ((*got)->CodeHash, acc.CodeHash);
  // Accounts here carry no storage root, so Root reads back as zero.
  EXPECT_TRUE((*got)->Root.IsZero());

  ASSERT_TRUE(t.UpdateStorage(Addr(1), testutil::Hex("05"), testutil::Hex("01")));
  ASSERT_TRUE(t.UpdateStorage(Addr(1), testutil::Hex("0105"), testutil::Hex("00000102")));
  EXPECT_EQ(*t.GetStorage(Addr(1), testutil::Hex("05")), testutil::Hex("01"));
  // The value is stored left-padded to 32 bytes and read back without its leading zeros: 00000102
  // returns as 0102.
  EXPECT_EQ(*t.GetStorage(Addr(1), testutil::Hex("0105")), testutil::Hex("0102"));
  // An unwritten slot and a deleted slot both read as empty bytes.
  EXPECT_TRUE(t.GetStorage(Addr(1), testutil::Hex("06"))->empty());
  ASSERT_TRUE(t.DeleteStorage(Addr(1), testutil::Hex("05")));
  EXPECT_TRUE(t.GetStorage(Addr(1), testutil::Hex("05"))->empty());
  // GetKey returns its input unchanged.
  EXPECT_EQ(t.GetKey(testutil::Hex("abcd")), testutil::Hex("abcd"));
}

TEST(VerkleTrieTest, LeafLayout) {
  // Four leaves in this order: version, balance, nonce, code hash.
  auto leaves = AccountLeaves(Account(0x0102, 1));
  ASSERT_EQ(leaves.size(), 4u);
  verkle::Value one{1};
  // Numbers are little-endian: nonce 0x0102 is stored as 02 01 followed by zeros.
  verkle::Value nonce{0x02, 0x01};
  EXPECT_EQ(leaves[0].index, utils::VersionLeafKey);
  EXPECT_EQ(leaves[0].value, verkle::Value{});
  EXPECT_EQ(leaves[1].index, utils::BalanceLeafKey);
  EXPECT_EQ(leaves[1].value, one);  // 0x01 then 31 zero bytes
  EXPECT_EQ(leaves[2].value, nonce);
  EXPECT_EQ(common::Bytes(leaves[3].value.begin(), leaves[3].value.end()), types::EmptyCodeHash.Bytes());
  // Storage values are left-padded; a longer one keeps its first 32 bytes.
  verkle::Value padded{};
  padded[31] = 0x07;
  EXPECT_EQ(StorageLeaf(testutil::Hex("07")), padded);
  common::Bytes longer(33, 0xaa);
  longer[32] = 0x01;
  verkle::Value cut;
  cut.fill(0xaa);
  // 33 bytes ending in 0x01 keep their first 32 bytes, all 0xaa.
  EXPECT_EQ(StorageLeaf(longer), cut);
}

// Fills with 0x5b, then overrides the opcodes at the given positions.
common::Bytes Code(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> at = {}) {
  common::Bytes code(n, 0x5b);  // JUMPDEST, no push data
  for (auto [i, op] : at) code[i] = op;
  return code;
}

// Each chunk is 32 bytes: byte 0 counts how many of its leading code bytes are push data, and 31
// code bytes follow. PUSH32 at 30 puts data at 31..62, so chunk 1 (code 31..61) counts 31 and
// chunk 2 counts 1. PUSH16 at 25 reaches byte 41, so the second chunk counts 11 even though the
// code ends at 34.
TEST(VerkleTrieTest, ChunkifyCode) {
  struct Case {
    const char* name;
    common::Bytes code;
    std::vector<uint8_t> counts;  // byte 0 of each chunk
  } cases[] = {
      {"empty", {}, {}},
      {"31 bytes", Code(31), {0}},
      {"32 bytes", Code(32), {0, 0}},
      {"PUSH32 at 30 and more code", Code(100, {{30, PUSH32}}), {0, 31, 1, 0}},
      {"PUSH1 data on the boundary", Code(40, {{29, PUSH1}}), {0, 0}},
      {"PUSH2 data across the boundary", Code(40, {{29, 0x61}}), {0, 1}},
      {"PUSH16 past the end of the code", Code(35, {{25, 0x6f}}), {0, 11}},
  };
  for (const auto& c : cases) {
    ChunkedCode chunks = ChunkifyCode(c.code);
    // n code bytes make ceil(n/31) chunks: 31 bytes give one chunk, 32 give two.
    ASSERT_EQ(chunks.size(), c.counts.size() * 32) << c.name;
    for (size_t i = 0; i < c.counts.size(); ++i) EXPECT_EQ(chunks[32 * i], c.counts[i]) << c.name << " chunk " << i;
  }
  // The second chunk of 32 bytes of code holds one code byte, then zeros.
  common::Bytes code = Code(32);
  code[31] = 0xfe;
  ChunkedCode chunks = ChunkifyCode(code);
  // Byte 33 is the first code byte of chunk 1, which is code[31].
  EXPECT_EQ(chunks[33], 0xfe);
  EXPECT_TRUE(std::all_of(chunks.begin() + 34, chunks.end(), [](uint8_t b) { return b == 0; }));
}

TEST(VerkleTrieTest, CodeGroupsPerStem) {
  std::vector<std::pair<uint64_t, std::vector<verkle::Entry>>> groups;
  // 129*31 code bytes make 129 chunks. The first group goes under the account stem with the code
  // size, and chunk 128 starts the next stem at sub-index 0.
  ForEachCodeGroup(Code(129 * 31), [&](uint64_t first, std::span<const verkle::Entry> leaves) {
    groups.emplace_back(first, std::vector<verkle::Entry>(leaves.begin(), leaves.end()));
  });
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, 0u);
  EXPECT_EQ(groups[0].second.size(), 129u);  // 128 chunks and the code size
  bool size = false;
  for (const auto& e : groups[0].second) {
    // The code size 3999 (0x0f9f) is stored little-endian as 9f 0f.
    if (e.index == utils::CodeSizeLeafKey) size = e.value[0] == (129 * 31) % 256 && e.value[1] == (129 * 31) / 256;
  }
  EXPECT_TRUE(size);
  EXPECT_EQ(groups[1].first, 128u);
  ASSERT_EQ(groups[1].second.size(), 1u);
  EXPECT_EQ(groups[1].second[0].index, 0);
  size_t none = 0;
  // Empty code produces no group at all.
  ForEachCodeGroup({}, [&](uint64_t, std::span<const verkle::Entry>) { ++none; });
  EXPECT_EQ(none, 0u);
}

TEST(VerkleTrieTest, DeleteAccountZeroesOnlyTheAccountStem) {
  common::Bytes code = Code(129 * 31);
  VerkleTrie t = Empty();
  ASSERT_TRUE(t.UpdateAccount(Addr(2), Account(1, 1)));
  ASSERT_TRUE(t.UpdateContractCode(Addr(2), common::Hash{}, code));
  ASSERT_TRUE(t.UpdateStorage(Addr(2), testutil::Hex("3f"), testutil::Hex("01")));
  ASSERT_TRUE(t.UpdateStorage(Addr(2), testutil::Hex("40"), testutil::Hex("02")));
  ASSERT_TRUE(t.DeleteAccount(Addr(2)));
  // Slot 0x3f lies under the account stem and is zeroed, while slot 0x40 is main storage under
  // another stem and survives.
  EXPECT_TRUE(t.GetStorage(Addr(2), testutil::Hex("3f"))->empty());
  EXPECT_EQ(*t.GetStorage(Addr(2), testutil::Hex("40")), testutil::Hex("02"));
  // The stem is still in the tree, but a zero code hash marks the account
  // deleted; written again, it reads back.
  auto acc = t.GetAccount(Addr(2));
  ASSERT_TRUE(acc.has_value());
  EXPECT_FALSE(acc->has_value());
  {
    // A copy keeps t unchanged for the hash comparison at the end.
    VerkleTrie again = t.Copy();
    ASSERT_TRUE(again.UpdateAccount(Addr(2), Account(0, 0)));
    auto back = again.GetAccount(Addr(2));
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->Nonce, 0u);
    EXPECT_EQ((*back)->Balance, uint256::Int(0));
  }

  // The same tree written directly: 256 zeros under the account stem, the
  // slot 64 and chunk 128 untouched.
  VerkleTrie want = Empty();
  // Deleting an account on an empty trie writes the 256 zeros under its stem.
  ASSERT_TRUE(want.DeleteAccount(Addr(2)));
  ASSERT_TRUE(want.UpdateStorage(Addr(2), testutil::Hex("40"), testutil::Hex("02")));
  ForEachCodeGroup(code, [&](uint64_t first, std::span<const verkle::Entry> leaves) {
    // Chunks 0..127 share the zeroed account stem, so only later groups are written.
    if (first == 0) return;
    auto cache = utils::NewPointCache(1);
    // The key of the group's first chunk gives that group's stem.
    auto key = utils::CodeChunkKeyWithEvaluatedAddress(cache->Get(Addr(2).View()), first);
    ASSERT_TRUE(want.InsertValuesAtStem(utils::StemOf(key), leaves));
  });
  EXPECT_EQ(t.Hash(), want.Hash());
}

TEST(VerkleTrieTest, CommittedNodesReopenAndReadBack) {
  VerkleTrie t = Empty();
  for (uint8_t i = 1; i <= 40; ++i) {
    ASSERT_TRUE(t.UpdateAccount(Addr(i), Account(i, 1000u * i)));
    ASSERT_TRUE(t.UpdateStorage(Addr(i), testutil::Hex("01"), common::Bytes{i}));
    // Slot 1 lies under the account stem, and slot 0x200 lies in main storage.
    ASSERT_TRUE(t.UpdateStorage(Addr(i), testutil::Hex("0200"), common::Bytes{i, i}));
  }
  ASSERT_TRUE(t.UpdateContractCode(Addr(3), common::Hash{}, Code(300, {{3, PUSH32}})));
  auto committed = t.Commit(false);
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->root, t.Hash());
  // The whole state is one tree, so the node set has a zero owner.
  EXPECT_TRUE(committed->nodes->Owner.IsZero());
  PathStore store;
  store.Add(*committed->nodes);
  // The root node is stored at the empty path.
  ASSERT_TRUE(store.nodes.count(""));
  // Committing does not close the trie.
  ASSERT_TRUE(t.UpdateAccount(Addr(99), Account(1, 1)));

  auto reopened = NewVerkleTrie(committed->root, &store, utils::NewPointCache(8));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_EQ(reopened->Hash(), committed->root);
  for (uint8_t i = 1; i <= 40; ++i) {
    auto acc = reopened->GetAccount(Addr(i));
    ASSERT_TRUE(acc.has_value() && acc->has_value()) << int(i);
    EXPECT_EQ((*acc)->Nonce, i);
    EXPECT_EQ((*acc)->Balance, uint256::Int(1000u * i));
    EXPECT_EQ(*reopened->GetStorage(Addr(i), testutil::Hex("01")), common::Bytes{i});
    EXPECT_EQ(*reopened->GetStorage(Addr(i), testutil::Hex("0200")), (common::Bytes{i, i}));
  }
  // Changes to the reopened trie reach the root of the same changes made in
  // memory.
  ASSERT_TRUE(reopened->UpdateAccount(Addr(99), Account(1, 1)));
  // Both tries now hold the same content, one built in memory and one read through the store.
  EXPECT_EQ(reopened->Hash(), t.Hash());
}

TEST(VerkleTrieTest, Refusals) {
  VerkleTrie t = Empty();
  // Iteration and proofs are refused, and nothing is written to the proof database.
  EXPECT_TRUE(t.NodeIterator({}).error().Is(ErrNotImplemented));
  memorydb::Database proof;
  EXPECT_TRUE(t.Prove({}, proof).error().Is(ErrNotImplemented));
  EXPECT_EQ(proof.Len(), 0u);

  // A root node the store does not have.
  PathStore empty;
  common::Hash root;
  // A nonzero root that is neither empty root makes the trie ask the store, which has no node at
  // the empty path.
  root[0] = 1;
  auto missing = NewVerkleTrie(root, &empty, utils::NewPointCache(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().As<MissingNodeError>(), nullptr);

  // A store whose root is a leaf: account and code operations refuse.
  ASSERT_TRUE(t.UpdateAccount(Addr(1), Account(1, 1)));
  auto c = t.Commit(false);
  PathStore leafRoot;
  for (const auto& [path, node] : c->nodes->Nodes) {
    // As in the tree tests, kind byte 2 marks a leaf; with one account there is one leaf, and it
    // becomes the store's root.
    if (node.Blob[0] == 2) leafRoot.nodes[""] = node.Blob;
  }
  // Opening a leaf root succeeds, but every account and code operation, and Commit, then fail.
  auto odd = NewVerkleTrie(root, &leafRoot, utils::NewPointCache(1));
  ASSERT_TRUE(odd.has_value()) << odd.error().Message();
  EXPECT_TRUE(odd->GetAccount(Addr(1)).error().Is(errInvalidRootType));
  EXPECT_TRUE(odd->UpdateAccount(Addr(1), Account(1, 1)).error().Is(errInvalidRootType));
  EXPECT_TRUE(odd->DeleteAccount(Addr(1)).error().Is(errInvalidRootType));
  EXPECT_TRUE(odd->UpdateContractCode(Addr(1), common::Hash{}, Code(5)).error().Is(errInvalidRootType));
  EXPECT_EQ(odd->Commit(false).error().Message(), "unexpected root node type");
}

}  // namespace
}  // namespace quenbar::trie

namespace quenbar::trie {
namespace {

TEST(VerkleTrieParallel, CommitOnWorkersMatchesOneThread) {
  // A fresh tree of enough accounts that the root has many changed
  // children, then rounds that change a few accounts (below and just above
  // the count from which changed leaves are committed side by side, under
  // a root and inner nodes committed before) and many, old and new, each value changed from a
  // committed one or written anew. Every round's root and serialised nodes
  // are those of a tree committed on one thread.
  VerkleTrie t = Empty();
  // The same writes go into a plain verkle::Tree as the reference result.
  verkle::Tree plain;
  auto cache = utils::NewPointCache(512);
  auto none = [](common::BytesView) -> Result<common::Bytes> { return Unexpected(common::Error::New("no store")); };
  struct Round {
    // A round writes count accounts numbered first, first+step, and so on, each with the round's
    // nonce.
    uint64_t first, count, step, nonce;
  };
  for (const Round& r : {Round{1, 300, 1, 1}, Round{7, 3, 50, 2}, Round{2, 9, 31, 3}, Round{5, 12, 1, 6},
                         Round{1, 120, 3, 4}, Round{250, 60, 1, 5}}) {
    SCOPED_TRACE(fmt::format("round of {} accounts from {}", r.count, r.first));
    for (uint64_t i = r.first; i < r.first + r.count * r.step; i += r.step) {
      common::Address a;
      // Numbers up to 309 occur, so the high byte goes into byte 18.
      a.b[18] = static_cast<uint8_t>(i >> 8);
      a.b[19] = static_cast<uint8_t>(i);
      // The balance depends on both i and the nonce, so rewritten accounts change values.
      const types::StateAccount acc = Account(r.nonce, i * r.nonce * 0x0123456789abcdefULL);
      ASSERT_TRUE(t.UpdateAccount(a, acc));
      ASSERT_TRUE(plain.InsertValuesAtStem(cache->GetStem(a.View()), AccountLeaves(acc), none));
    }
    auto committed = t.Commit(false);
    ASSERT_TRUE(committed.has_value());
    EXPECT_EQ(committed->root.b, plain.Commit().Bytes());
    auto serial = plain.BatchSerialize();
    // Both sides hold only the nodes changed since the last round, so they must match in count,
    // path and blob.
    ASSERT_EQ(committed->nodes->Nodes.size(), serial.size());
    for (const auto& n : serial) {
      auto it = committed->nodes->Nodes.find(std::string(n.Path.begin(), n.Path.end()));
      ASSERT_NE(it, committed->nodes->Nodes.end());
      EXPECT_EQ(it->second.Blob, n.Blob);
    }
  }
}

}  // namespace
}  // namespace quenbar::trie
