#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/rawdb/database.h"
#include "core/types/hashes.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/testutil.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

class LayerTreeTest : public ::testing::Test {
 protected:
  // A tree over a disk layer with id `id` at the empty root.
  layerTree& Fresh(uint64_t id) {
    tree_ = std::make_unique<layerTree>(std::make_shared<diskLayer>(
        types::EmptyRootHash, id, db_.get(), nullptr, std::make_shared<nodebuffer>(1 << 20, nodebuffer::NodeMap{}, 0)));
    return *tree_;
  }
  // Adds `root` on `parent` with one node of its own at path [tag].
  void Add(const Hash& root, const Hash& parent, uint8_t tag) {
    ASSERT_TRUE(tree_->add(root, parent, 0, SetOf({{Hash{}, Path({tag}), NodeFor(root.Hex())}}), nullptr));
  }
  static Hash R(std::string_view name) { return crypto::Keccak256Hash(Text(name)); }
  Result<Bytes> Read(const Hash& at, const Hash& written, uint8_t tag) {
    return tree_->get(at)->Node(Hash{}, Text(std::string(1, static_cast<char>(tag))), NodeFor(written.Hex()).Hash);
  }

  std::unique_ptr<ethdb::Database> disk_ = rawdb::NewMemoryDatabase();
  std::unique_ptr<Database> db_ = New(*disk_, nullptr);
  std::unique_ptr<layerTree> tree_;
};

TEST_F(LayerTreeTest, AddRefusesCyclesAndMissingParents) {
  auto& tree = Fresh(0);
  auto cycle = tree.add(Hash{}, types::EmptyRootHash, 1, SetOf({}), nullptr);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().Message(), "layer cycle");
  auto orphan = tree.add(R("a"), R("nowhere"), 1, SetOf({}), nullptr);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), fmt::format("triedb parent [{:#x}] layer missing", R("nowhere")));
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_EQ(tree.get(R("never")), nullptr);
  tree.reset(nullptr);
  EXPECT_EQ(tree.bottom(), nullptr);
}

TEST_F(LayerTreeTest, StateIDsGrowByOnePerBlockAndSiblingsShareThem) {
  auto& tree = Fresh(7);
  Add(R("a"), types::EmptyRootHash, 1);
  Add(R("b"), types::EmptyRootHash, 2);
  Add(R("a2"), R("a"), 3);
  EXPECT_EQ(tree.get(R("a"))->stateID(), 8u);
  EXPECT_EQ(tree.get(R("b"))->stateID(), 8u);
  EXPECT_EQ(tree.get(R("a2"))->stateID(), 9u);
}

TEST_F(LayerTreeTest, CapFlattensOnlyBelowTheKeptLayers) {
  auto& tree = Fresh(0);
  Hash parent = types::EmptyRootHash;
  for (int i = 1; i <= 100; ++i) {
    Add(R(fmt::format("a{}", i)), parent, static_cast<uint8_t>(i));
    parent = R(fmt::format("a{}", i));
  }
  ASSERT_TRUE(tree.cap(parent, 128));
  EXPECT_EQ(tree.len(), 101u);
  for (int i = 101; i <= 129; ++i) {
    Add(R(fmt::format("a{}", i)), parent, static_cast<uint8_t>(i));
    parent = R(fmt::format("a{}", i));
  }
  // A sibling branch forked from the disk layer that is about to be replaced.
  Add(R("c1"), types::EmptyRootHash, 200);
  Add(R("c2"), R("c1"), 201);
  ASSERT_TRUE(tree.cap(parent, 128));
  EXPECT_EQ(tree.len(), 129u);
  EXPECT_EQ(tree.bottom()->rootHash(), R("a1"));
  EXPECT_EQ(tree.get(R("c1")), nullptr);
  EXPECT_EQ(tree.get(R("c2")), nullptr);
  EXPECT_EQ(Read(parent, R("a1"), 1), NodeFor(R("a1").Hex()).Blob);

  ASSERT_TRUE(tree.cap(parent, 0));
  EXPECT_EQ(tree.len(), 1u);
  EXPECT_EQ(tree.bottom()->rootHash(), parent);
  auto disk = tree.cap(parent, 0);
  EXPECT_EQ(disk.error().Message(), fmt::format("triedb layer [{:#x}] is disk layer", parent));
  EXPECT_EQ(tree.cap(R("gone"), 0).error().Message(), fmt::format("triedb layer [{:#x}] missing", R("gone")));
}

TEST_F(LayerTreeTest, ForkAtTheFlatteningDepthMovesOntoTheNewDiskLayer) {
  auto& tree = Fresh(0);
  Add(R("a1"), types::EmptyRootHash, 1);
  Add(R("a2"), R("a1"), 2);
  Add(R("b2"), R("a1"), 3);  // sibling of the kept layer, child of the flattened one
  Add(R("b3"), R("b2"), 4);
  ASSERT_TRUE(tree.cap(R("a2"), 1));
  EXPECT_EQ(tree.bottom()->rootHash(), R("a1"));
  ASSERT_NE(tree.get(R("b3")), nullptr);
  EXPECT_EQ(tree.get(R("b2"))->parentLayer(), tree.get(R("a1")));
  // b3 still reads what a1 wrote, now from the new disk layer's buffer.
  EXPECT_EQ(Read(R("b3"), R("a1"), 1), NodeFor(R("a1").Hex()).Blob);
  EXPECT_EQ(Read(R("b3"), R("b2"), 3), NodeFor(R("b2").Hex()).Blob);
  // And it can be flattened in turn.
  ASSERT_TRUE(tree.cap(R("b3"), 0));
  EXPECT_EQ(tree.bottom()->rootHash(), R("b3"));
}

TEST_F(LayerTreeTest, RootsThatComeBackKeepEveryLayer) {
  auto& tree = Fresh(0);
  Add(R("a1"), types::EmptyRootHash, 1);
  Add(R("y"), R("a1"), 2);
  Add(R("w"), types::EmptyRootHash, 3);
  Add(R("y"), R("w"), 4);  // the same state reached on another branch
  EXPECT_EQ(tree.len(), 5u);
  EXPECT_EQ(tree.get(R("y"))->parentLayer(), tree.get(R("w")));
  EXPECT_EQ(tree.get(R("y"))->stateID(), 2u);

  // Flattening a1 drops the branch of w, with the newer layer of y; the
  // older one, on a1, stays and is found again.
  Add(R("q"), R("a1"), 5);
  ASSERT_TRUE(tree.cap(R("q"), 1));
  EXPECT_EQ(tree.len(), 3u);
  EXPECT_EQ(tree.get(R("w")), nullptr);
  ASSERT_NE(tree.get(R("y")), nullptr);
  EXPECT_EQ(tree.get(R("y"))->parentLayer(), tree.bottom());
  EXPECT_EQ(Read(R("y"), R("y"), 2), NodeFor(R("y").Hex()).Blob);

  // A chain back to the disk layer's root: the root is looked up at its
  // diff layer, and flattening below it leaves that layer on the new disk.
  Add(types::EmptyRootHash, R("y"), 6);
  EXPECT_NE(std::dynamic_pointer_cast<diffLayer>(tree.get(types::EmptyRootHash)), nullptr);
  ASSERT_TRUE(tree.cap(types::EmptyRootHash, 1));
  EXPECT_EQ(tree.bottom()->rootHash(), R("y"));
  EXPECT_EQ(tree.len(), 2u);
  EXPECT_EQ(tree.get(types::EmptyRootHash)->parentLayer(), tree.bottom());
  ASSERT_TRUE(tree.cap(types::EmptyRootHash, 0));
  EXPECT_EQ(tree.bottom()->rootHash(), types::EmptyRootHash);
  EXPECT_EQ(tree.bottom()->stateID(), 3u);
}

}  // namespace
}  // namespace quenbar::pathdb
