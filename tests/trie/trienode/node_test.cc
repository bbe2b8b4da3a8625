#include "trie/trienode/node.h"

#include <map>
#include <random>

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

namespace quenbar::trienode {
namespace {

// Records written in place (AddEncoded, as a commit writes them) and
// records added as map entries must look the same to every user of a set,
// in any mix: the same map, counters, order and views. The model is a
// plain ordered map with the counters kept by hand.
TEST(NodeSet, EncodedRecordsBehaveAsMapRecordsAgainstAModel) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    NodeSet set(H(7));
    std::map<std::string, Node> model;
    std::vector<Leaf> leaves;
    int updates = 0, deletes = 0;
    // Short paths over few nibbles, so that paths repeat and prefix one
    // another; a few longer than the eight bytes the order looks at first.
    auto path = [&] {
      size_t len = rng() % 4 == 0 ? 8 + rng() % 4 : rng() % 4;
      std::string p;
      for (size_t i = 0; i < len; ++i) p.push_back(static_cast<char>(rng() % 3));
      return p;
    };
    auto record = [&] {
      if (rng() % 5 == 0) return NewDeleted();
      // Now and then larger than a whole block of the set's.
      std::string blob(rng() % 10 == 0 ? 600 + rng() % 2000 : 1 + rng() % 80, 'x');
      for (char& c : blob) c = static_cast<char>('a' + rng() % 26);
      return Stored(blob);
    };
    auto count = [&](const Node& n) { ++(n.IsDeleted() ? deletes : updates); };
    // Half the seeds only write in place, as a commit does, so that the
    // records stay compact through the walks.
    const bool onlyEncoded = seed % 2 == 0;
    for (int step = 0; step < 300; ++step) {
      switch (onlyEncoded ? (rng() % 2 == 0 ? 0 : 7) : rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {  // written in place
          std::string p = path();
          Node n = record();
          uint8_t* at = set.AddEncoded(p, n.Hash, n.Blob.size());
          std::copy(n.Blob.begin(), n.Blob.end(), at);
          count(n);
          model[p] = n;
          break;
        }
        case 4: {  // added as a map entry
          std::string p = path();
          Node n = record();
          set.AddNode(p, n);
          count(n);
          model[p] = n;
          break;
        }
        case 5: {  // merged: replaced records are taken back
          NodeMap more;
          for (int i = 0; i < 3; ++i) more[path()] = record();
          ASSERT_TRUE(set.Merge(H(7), more));
          for (const auto& [p, n] : more) {
            if (auto it = model.find(p); it != model.end()) --(it->second.IsDeleted() ? deletes : updates);
            count(n);
            model[p] = n;
          }
          break;
        }
        case 7: {  // written in place with a leaf in place: the tail of its encoding
          std::string p = path();
          Node n = Stored(std::string(2 + rng() % 80, static_cast<char>('a' + rng() % 26)));
          uint8_t* at = set.AddEncoded(p, n.Hash, n.Blob.size());
          std::copy(n.Blob.begin(), n.Blob.end(), at);
          size_t len = 1 + rng() % (n.Blob.size() - 1);
          set.AddLeafInPlace(n.Hash, common::BytesView(at + n.Blob.size() - len, len));
          leaves.push_back(Leaf{common::Bytes(n.Blob.end() - static_cast<std::ptrdiff_t>(len), n.Blob.end()), n.Hash});
          count(n);
          model[p] = n;
          break;
        }
        case 8: {  // a copied leaf
          Leaf leaf{common::Bytes(1 + rng() % 40, static_cast<uint8_t>(rng())), H(static_cast<uint8_t>(rng()))};
          set.AddLeaf(leaf.Parent, leaf.Blob);
          leaves.push_back(leaf);
          break;
        }
        case 6: {  // a map lookup
          std::string p = path();
          ASSERT_EQ(set.Nodes.contains(p), model.contains(p));
          if (model.contains(p)) {
            EXPECT_EQ(set.Nodes.at(p).Blob, model[p].Blob);
            EXPECT_EQ(set.Nodes.at(p).Hash, model[p].Hash);
          }
          break;
        }
        default:
          break;
      }
      ASSERT_EQ(set.Size(), std::make_pair(updates, deletes));
      if (step % 25 != 24) continue;
      // The leaves in order, read in place; in the mixed scripts also as
      // the vector, which settles them (after map lookups settled the
      // records they point into).
      size_t li = 0;
      set.ForEachLeafView([&](const common::Hash& parent, common::BytesView value) {
        ASSERT_LT(li, leaves.size());
        EXPECT_EQ(parent, leaves[li].Parent);
        EXPECT_EQ(common::Bytes(value.begin(), value.end()), leaves[li].Blob);
        ++li;
      });
      ASSERT_EQ(li, leaves.size());
      if (!onlyEncoded && rng() % 2 == 0) {
        ASSERT_EQ(set.Leaves.size(), leaves.size());
        for (size_t i = 0; i < leaves.size(); ++i) {
          EXPECT_EQ(set.Leaves[i].Parent, leaves[i].Parent);
          EXPECT_EQ(set.Leaves[i].Blob, leaves[i].Blob);
        }
      }
      // The views in order, then the map, which settles the records.
      std::vector<std::string> want;
      for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(it->first);
      std::vector<std::string> seen;
      set.ForEachViewWithOrder([&](std::string_view p, const common::Hash& h, common::BytesView blob) {
        const Node& m = model.at(std::string(p));
        EXPECT_EQ(h, m.Hash);
        EXPECT_EQ(common::Bytes(blob.begin(), blob.end()), m.Blob);
        seen.emplace_back(p);
      });
      ASSERT_EQ(seen, want);
      if (!onlyEncoded && rng() % 2 == 0) {
        ASSERT_EQ(set.Nodes.size(), model.size());
        for (const auto& [p, n] : set.Nodes) EXPECT_EQ(n.Blob, model.at(p).Blob);
      }
      if (onlyEncoded) continue;
      seen.clear();
      set.ForEachWithOrder([&](const std::string& p, const Node& n) {
        EXPECT_EQ(n.Hash, model.at(p).Hash);
        seen.push_back(p);
      });
      ASSERT_EQ(seen, want);
      ASSERT_EQ(set.NodeCount(), set.Nodes.size());
    }
    // Taking the records hands over the blocks they sit in, if any; every
    // view points into one of them.
    std::vector<std::string> want;
    for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(it->first);
    std::vector<std::pair<uint8_t*, size_t>> blocks;
    std::vector<std::string> seen;
    size_t taken = 0;
    const bool compact = set.Nodes.NodeMap::empty();
    EXPECT_EQ(compact, onlyEncoded);
    set.TakeViewsWithOrder([&](std::vector<std::pair<uint8_t*, size_t>>&& b) { blocks = std::move(b); },
                           [&](std::string_view p, const common::Hash& h, common::BytesView blob, uint32_t in) {
                             EXPECT_EQ(h, model.at(std::string(p)).Hash);
                             EXPECT_EQ(common::Bytes(blob.begin(), blob.end()), model.at(std::string(p)).Blob);
                             if (in == NodeSet::kNoBlock) {
                               EXPECT_FALSE(compact);
                             } else {
                               ASSERT_LT(in, blocks.size());
                               EXPECT_GE(blob.data(), blocks[in].first);
                               EXPECT_LE(blob.data() + blob.size(), blocks[in].first + blocks[in].second);
                             }
                             seen.emplace_back(p);
                           },
                           [&](const common::Hash& parent, common::BytesView value) {
                             ASSERT_LT(taken, leaves.size());
                             EXPECT_EQ(parent, leaves[taken].Parent);
                             EXPECT_EQ(common::Bytes(value.begin(), value.end()), leaves[taken].Blob);
                             ++taken;
                           });
    EXPECT_EQ(seen, want);
    EXPECT_EQ(taken, leaves.size());
    EXPECT_TRUE(set.Leaves.empty());
    EXPECT_EQ(set.Nodes.size(), 0u);
    EXPECT_EQ(set.Size(), std::make_pair(updates, deletes));
    for (auto& [p, n] : blocks) delete[] p;
  }
}

// The records and leaves of a commit's size lie on huge pages, which taking
// them gives back as it reads past them: every record and leaf must still
// arrive whole, whether the records come in order (read front to back) or
// not (sorted first, nothing given back early).
TEST(NodeSet, TakingALargeSetReadsEveryRecordWhole) {
  constexpr uint32_t kRecords = 150000;  // over 8 MB of records, 7 MB of leaves
  auto pathOf = [](uint32_t i) {
    std::string p(4, '\0');
    for (int b = 0; b < 4; ++b) p[b] = static_cast<char>(i >> (24 - 8 * b));
    return p;
  };
  auto hashOf = [](uint32_t i) {
    common::Hash h;
    for (size_t b = 0; b < h.b.size(); ++b) h.b[b] = static_cast<uint8_t>(i * 31 + b + 1);
    return h;
  };
  auto byteOf = [](uint32_t i, int b) { return static_cast<uint8_t>((i >> (8 * (b % 4))) ^ b); };
  struct Case {
    const char* name;
    bool descending;
  };
  for (const Case& c : {Case{"as a commit adds them", true}, Case{"out of order", false}}) {
    SCOPED_TRACE(c.name);
    NodeSet set(H(0));
    set.ReserveEncoded(kRecords, kRecords * 16, kRecords);
    for (uint32_t k = 0; k < kRecords; ++k) {
      // Descending paths, or ascending ones that the walk must sort.
      const uint32_t i = c.descending ? kRecords - 1 - k : k;
      uint8_t* at = set.AddEncoded(pathOf(i), hashOf(i), 8);
      for (int b = 0; b < 8; ++b) at[b] = byteOf(i, b);
      // The leaf is the encoding's last four bytes.
      set.AddLeafInPlace(hashOf(i), common::BytesView(at + 4, 4));
    }
    std::vector<std::pair<uint8_t*, size_t>> blocks;
    uint32_t next = kRecords;  // the paths arrive descending: next - 1 is due
    uint32_t leaf = 0;
    size_t bad = 0;
    set.TakeViewsWithOrder(
        [&](std::vector<std::pair<uint8_t*, size_t>>&& b) { blocks = std::move(b); },
        [&](std::string_view p, const common::Hash& h, common::BytesView blob, uint32_t) {
          --next;
          bool ok = p == pathOf(next) && h == hashOf(next) && blob.size() == 8;
          for (int b = 0; ok && b < 8; ++b) ok = blob[b] == byteOf(next, b);
          bad += ok ? 0 : 1;
        },
        [&](const common::Hash& parent, common::BytesView value) {
          // The leaves in the order added.
          const uint32_t i = c.descending ? kRecords - 1 - leaf : leaf;
          ++leaf;
          bool ok = parent == hashOf(i) && value.size() == 4;
          for (int b = 4; ok && b < 8; ++b) ok = value[b - 4] == byteOf(i, b);
          bad += ok ? 0 : 1;
        });
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(leaf, kRecords);
    EXPECT_EQ(set.NodeCount(), 0u);
    EXPECT_EQ(set.LeafCount(), 0u);
    for (auto& [p, n] : blocks) delete[] p;
  }
}

// A commit's records reach a merged set's second set of the same owner and
// a flattened map as map entries.
TEST(MergedNodeSet, EncodedRecordsMergeAndFlatten) {
  auto first = NewNodeSet(H(3));
  first->AddNode("\x01", Stored("first"));
  auto second = NewNodeSet(H(3));
  Node n = Stored("second");
  std::copy(n.Blob.begin(), n.Blob.end(), second->AddEncoded("\x01", n.Hash, n.Blob.size()));
  Node m = Stored("other");
  std::copy(m.Blob.begin(), m.Blob.end(), second->AddEncoded("\x02", m.Hash, m.Blob.size()));
  MergedNodeSet merged = NewWithNodeSet(first);
  ASSERT_TRUE(merged.Merge(second));
  EXPECT_EQ(first->Nodes.at("\x01").Blob, n.Blob);
  EXPECT_EQ(first->Size(), std::make_pair(2, 0));
  // Another set's records given directly, compact ones included.
  auto fourth = NewNodeSet(H(3));
  Node o = Stored("fourth");
  std::copy(o.Blob.begin(), o.Blob.end(), fourth->AddEncoded("\x03", o.Hash, o.Blob.size()));
  ASSERT_TRUE(first->Merge(H(3), fourth->Nodes));
  EXPECT_EQ(first->Nodes.at("\x03").Blob, o.Blob);
  auto third = NewNodeSet(H(4));
  std::copy(m.Blob.begin(), m.Blob.end(), third->AddEncoded("", m.Hash, m.Blob.size()));
  ASSERT_TRUE(merged.Merge(third));
  auto flat = merged.Flatten();
  ASSERT_EQ(flat.at(H(4))->size(), 1u);
  EXPECT_EQ(flat.at(H(4))->at("").Blob, m.Blob);
}

}  // namespace
}  // namespace quenbar::trienode

namespace quenbar::trienode {
namespace {

// A commit adds its records in descending path order already; the walks
// take such a list as it is, and sort any other, keeping the last record of
// a path. Rows: the order the paths are added in.
TEST(NodeSet, EncodedRecordsInAnyAddedOrderWalkDescending) {
  const std::vector<std::string> want = {std::string("\x0f\x00\x01\x02\x03\x04\x05\x06\x07", 9),
                                         std::string("\x0f\x00\x01\x02\x03\x04\x05\x06", 8), "\x0f", "\x02",
                                         "\x01\x02", "\x01", ""};
  struct Row {
    const char* name;
    std::vector<std::string> added;
  };
  const std::vector<Row> rows = {
      {"descending, as a commit adds them", want},
      {"ascending", {want.rbegin(), want.rend()}},
      {"descending with one path again at the end", [&] {
         auto v = want;
         v.push_back("\x02");
         return v;
       }()},
      {"descending with one path twice in a row", [&] {
         auto v = want;
         v.insert(v.begin() + 3, "\x02");
         return v;
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeSet set(H(0));
    std::map<std::string, Node> last;
    for (size_t i = 0; i < row.added.size(); ++i) {
      Node n = Stored(row.added[i] + "#" + std::to_string(i));
      std::copy(n.Blob.begin(), n.Blob.end(), set.AddEncoded(row.added[i], n.Hash, n.Blob.size()));
      last[row.added[i]] = n;
    }
    std::vector<std::string> seen;
    set.ForEachViewWithOrder([&](std::string_view p, const common::Hash& h, common::BytesView) {
      EXPECT_EQ(h, last.at(std::string(p)).Hash);
      seen.emplace_back(p);
    });
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace quenbar::trienode
