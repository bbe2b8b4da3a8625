#include "trie/trienode/node.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "testutil/testutil.h"

namespace quenbar::trienode {
namespace {

common::Hash H(uint8_t b) {
  common::Hash h;
  h.b.fill(b);
  return h;
}

std::string Rep(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

Node Stored(std::string_view blob) {
  common::Bytes b(blob.begin(), blob.end());
  return New(crypto::Keccak256Hash(b), b);
}

TEST(TrieNode, NodeRecord) {
  Node n = Stored("abc");
  EXPECT_EQ(n.Size(), 35u);
  EXPECT_FALSE(n.IsDeleted());
  Node d = NewDeleted();
  EXPECT_TRUE(d.IsDeleted());
  EXPECT_TRUE(d.Hash.IsZero());
  EXPECT_EQ(d.Size(), 32u);
}

TEST(NodeSet, Empty) {
  NodeSet set(H(1));
  EXPECT_EQ(set.Size(), std::make_pair(0, 0));
  EXPECT_TRUE(set.Hashes().empty());
  int calls = 0;
  set.ForEachWithOrder([&](const std::string&, const Node&) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(set.Summary(), "nodeset owner: 0x" + Rep("01", 32) + "\n");
}

TEST(NodeSet, CountersAcrossAddAndMerge) {
  NodeSet set(H(1));
  set.AddNode("\x01", Stored("first"));
  set.AddNode("\x01", Stored("second"));
  // Both adds are counted; the map keeps the second.
  EXPECT_EQ(set.Size(), std::make_pair(2, 0));
  EXPECT_EQ(set.Nodes.at("\x01").Blob, common::Bytes({'s', 'e', 'c', 'o', 'n', 'd'}));

  // A merged update at that path takes one count back and adds one.
  NodeMap update{{"\x01", Stored("third")}};
  ASSERT_TRUE(set.Merge(H(1), update));
  EXPECT_EQ(set.Size(), std::make_pair(2, 0));

  // A merged deletion marker turns one update into one deletion.
  NodeMap del{{"\x01", NewDeleted()}, {"\x02", NewDeleted()}};
  ASSERT_TRUE(set.Merge(H(1), del));
  EXPECT_EQ(set.Size(), std::make_pair(1, 2));
  EXPECT_TRUE(set.Nodes.at("\x01").IsDeleted());
  EXPECT_EQ(set.Hashes().size(), 2u);
}

TEST(NodeSet, MergeOfAnotherOwnerChangesNothing) {
  NodeSet set(H(1));
  set.AddNode("", Stored("root"));
  NodeMap other{{"", NewDeleted()}, {"\x03", Stored("x")}};
  auto r = set.Merge(H(2), other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nodesets belong to different owner are not mergeable " + Rep("01", 32) + "-" +
                                     Rep("02", 32));
  EXPECT_EQ(set.Size(), std::make_pair(1, 0));
  EXPECT_EQ(set.Nodes.size(), 1u);
  EXPECT_FALSE(set.Nodes.at("").IsDeleted());
}

TEST(NodeSet, ForEachWithOrderVisitsChildrenBeforeParents) {
  NodeSet set(H(0));
  for (std::string path : {std::string(""), std::string("\x01"), std::string("\x01\x02"), std::string("\x02"),
                           std::string("\x0f\x00", 2), std::string("\x0f")}) {
    set.AddNode(path, Stored(path + "blob"));
  }
  std::vector<std::string> seen;
  set.ForEachWithOrder([&](const std::string& path, const Node& node) {
    EXPECT_EQ(node.Blob, Stored(path + "blob").Blob);
    seen.push_back(path);
  });
  std::vector<std::string> want = {std::string("\x0f\x00", 2), "\x0f", "\x02", "\x01\x02", "\x01", ""};
  EXPECT_EQ(seen, want);
}

TEST(NodeSet, Summary) {
  NodeSet set(H(0));
  set.AddNode("\x01\x0a", NewDeleted());
  set.AddLeaf(H(0xab), {1, 2, 3});
  std::string zero(64, '0');
  EXPECT_EQ(set.Summary(), "nodeset owner: 0x" + zero + "\n  [-]: 010a\n[leaf]: {[1 2 3] 0x" + Rep("ab", 32) + "}\n");
  NodeSet one(H(0));
  Node n = Stored("x");
  one.AddNode("\x07", n);
  EXPECT_EQ(one.Summary(), "nodeset owner: 0x" + zero + "\n  [+/*]: 07 -> " + n.Hash.Hex() + " \n");
}

TEST(MergedNodeSet, SecondSetOfAnOwnerMergesIntoTheFirst) {
  auto first = NewNodeSet(H(1));
  first->AddNode("\x01", Stored("a"));
  first->AddLeaf(H(9), {7});
  auto second = NewNodeSet(H(1));
  second->AddNode("\x01", NewDeleted());
  second->AddNode("\x02", Stored("b"));
  second->AddLeaf(H(8), {6});
  auto storage = NewNodeSet(H(2));
  storage->AddNode("", Stored("c"));

  MergedNodeSet merged = NewWithNodeSet(first);
  ASSERT_TRUE(merged.Merge(second));
  ASSERT_TRUE(merged.Merge(storage));
  ASSERT_EQ(merged.Sets.size(), 2u);
  EXPECT_EQ(merged.Sets.at(H(1)).get(), first.get());
  EXPECT_EQ(merged.Sets.at(H(2)).get(), storage.get());
  ASSERT_EQ(first->Leaves.size(), 1u);
  EXPECT_EQ(first->Leaves[0].Parent, H(9));
  EXPECT_EQ(first->Size(), std::make_pair(1, 1));
  EXPECT_TRUE(first->Nodes.at("\x01").IsDeleted());
}

TEST(MergedNodeSet, FlattenSharesTheMaps) {
  EXPECT_TRUE(NewMergedNodeSet().Flatten().empty());
  auto set = NewNodeSet(H(3));
  set->AddNode("", Stored("r"));
  std::unordered_map<common::Hash, std::shared_ptr<NodeMap>> flat;
  {
    MergedNodeSet merged = NewWithNodeSet(set);
    flat = merged.Flatten();
  }
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat.at(H(3)).get(), &set->Nodes);
  // A change to the set's map after flattening shows through.
  set->AddNode("\x05", NewDeleted());
  EXPECT_EQ(flat.at(H(3))->size(), 2u);
  // The flattened map keeps its set alive.
  set.reset();
  EXPECT_EQ(flat.at(H(3))->count(""), 1u);
}

}  // namespace
}  // namespace quenbar::trienode
