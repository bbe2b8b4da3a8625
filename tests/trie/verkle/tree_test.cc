#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "crypto/banderwagon/commit.h"
#include "crypto/digests.h"
#include "trie/verkle/tree.h"
#include "testutil/testutil.h"

namespace quenbar::verkle {
namespace {

std::string HexOf(std::span<const uint8_t> b) { return common::Bytes2Hex(common::Bytes(b.begin(), b.end())); }

const auto NoStore = [](common::BytesView) -> Result<common::Bytes> {
  ADD_FAILURE() << "a tree built in memory loaded a node";
  return Unexpected(common::Error::New("no store"));
};

std::string RootField(Tree& t) { return HexOf(t.Commit().MapToScalarField().BytesLE()); }

Key KeyOf(std::span<const uint8_t> b) {
  Key k;
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

TEST(VerkleTreeTest, PublishedRoots) {
  {
    Tree t;
    EXPECT_EQ(t.Commit().Bytes(), (std::array<uint8_t, 32>{}));
  }
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i + 1);
  {
    Tree t;
    ASSERT_TRUE(t.Insert(k, k, NoStore));
    EXPECT_EQ(RootField(t), "029b6c4c8af9001f0ac76472766c6579f41eec84a73898da06eb97ebdab80a09");
    EXPECT_EQ(HexOf(t.Commit().Bytes()), "6f5e7cfc3a158a64e5718b0d2f18f564171342380f5808f3d2a82f7e7f3c2778");
  }
  {
    // A written zero is present: it differs from an empty tree.
    Tree t;
    ASSERT_TRUE(t.Insert(k, Value{}, NoStore));
    EXPECT_EQ(RootField(t), "77a0747bd526d9d9af60bd5665d24d6cb421f5c8e726b1de62f914f3ff9a361c");
  }
  {
    // Stems equal up to their last byte: 30 single-child internal levels.
    Tree t;
    Key a{}, b{};
    b[30] = 1;
    ASSERT_TRUE(t.Insert(a, a, NoStore));
    ASSERT_TRUE(t.Insert(b, b, NoStore));
    EXPECT_EQ(RootField(t), "fe2e17833b90719eddcad493c352ccd491730643ecee39060c7c1fff5fcc621a");
  }
  {
    Tree t;
    for (uint64_t i = 0; i < 100; ++i) {
      std::array<uint8_t, 40> in{};
      for (size_t b = 0; b < 8; ++b) in[b] = static_cast<uint8_t>(i >> (8 * b));
      Key key = KeyOf(crypto::Sha256(in));
      ASSERT_TRUE(t.Insert(key, key, NoStore));
    }
    EXPECT_EQ(RootField(t), "afb01df826bd42ddea9001551980f7cfa74f0ca7e0ba36a9079dea4062848600");
  }
}

// Random keys over few stem prefixes, so that stems split and share paths.
std::map<Key, Value> RandomContent(std::mt19937_64& rng, size_t n) {
  std::map<Key, Value> content;
  for (size_t i = 0; i < n; ++i) {
    Key k{};
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    k[0] = static_cast<uint8_t>(rng() % 4);
    k[1] = static_cast<uint8_t>(rng() % 2);
    if (i % 3 == 0 && !content.empty()) {  // another value of an existing stem
      Key other = content.begin()->first;
      std::copy_n(other.begin(), 31, k.begin());
    }
    Value v{};
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    content[k] = v;
  }
  return content;
}

Tree Fresh(const std::map<Key, Value>& content) {
  Tree t;
  for (const auto& [k, v] : content) EXPECT_TRUE(t.Insert(k, v, NoStore));
  return t;
}

TEST(VerkleTreeTest, ChangesAfterACommitReachTheRootOfAFreshTree) {
  std::mt19937_64 rng(7);
  auto content = RandomContent(rng, 60);
  Tree t = Fresh(content);
  (void)t.Commit();
  // Overwrite some values (also with zero), add keys under old and new stems.
  auto more = RandomContent(rng, 40);
  size_t i = 0;
  for (auto& [k, v] : content) {
    if (i++ % 4 == 0) {
      v = i % 8 == 1 ? Value{} : more.begin()->second;
      ASSERT_TRUE(t.Insert(k, v, NoStore));
    }
  }
  for (const auto& [k, v] : more) {
    content[k] = v;
    ASSERT_TRUE(t.Insert(k, v, NoStore));
  }
  Tree fresh = Fresh(content);
  EXPECT_EQ(t.Commit(), fresh.Commit());
  EXPECT_EQ(t.Commit().Bytes(), fresh.Commit().Bytes());
  // A copy is independent of its source.
  Tree copy = t.Copy();
  Key k0 = content.begin()->first;
  ASSERT_TRUE(copy.Insert(k0, Value{1}, NoStore));
  EXPECT_EQ(t.Commit(), fresh.Commit());
  EXPECT_FALSE(copy.Commit() == fresh.Commit());
}

TEST(VerkleTreeTest, SerialisedNodesReopenAndReadBack) {
  std::mt19937_64 rng(8);
  auto content = RandomContent(rng, 80);
  Tree t = Fresh(content);
  std::map<common::Bytes, common::Bytes, testutil::BytesLess> store;
  for (auto& n : t.BatchSerialize()) store[n.Path] = n.Blob;
  ASSERT_TRUE(store.count(common::Bytes{}));
  // Nothing changed since: nothing more to write.
  EXPECT_TRUE(t.BatchSerialize().empty());

  size_t loads = 0;
  auto fromStore = [&](common::BytesView path) -> Result<common::Bytes> {
    ++loads;
    auto it = store.find(common::Bytes(path.begin(), path.end()));
    if (it == store.end()) return Unexpected(common::Error::New("missing " + HexOf(path)));
    return it->second;
  };
  auto reopened = Tree::FromRootBlob(store[common::Bytes{}]);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  EXPECT_EQ(reopened->Commit().Bytes(), t.Commit().Bytes());
  for (const auto& [k, v] : content) {
    auto got = reopened->Get(k, fromStore);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, v);
  }
  EXPECT_GT(loads, 0u);
  Key absent{};
  absent[0] = 9;
  auto none = reopened->Get(absent, fromStore);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Writing into the reopened tree gives the root of the same content built
  // in memory, and only the changed path is written again.
  Key k{};
  k[0] = 1;
  k[1] = 1;
  k[5] = 5;
  content[k] = Value{5};
  ASSERT_TRUE(reopened->Insert(k, Value{5}, fromStore));
  EXPECT_EQ(reopened->Commit(), Fresh(content).Commit());
  auto written = reopened->BatchSerialize();
  EXPECT_FALSE(written.empty());
  EXPECT_LT(written.size(), store.size());
  for (const auto& n : written) EXPECT_TRUE(std::equal(n.Path.begin(), n.Path.end(), k.begin())) << HexOf(n.Path);
}

TEST(VerkleTreeTest, MalformedNodesAreErrors) {
  std::mt19937_64 rng(9);
  Tree t = Fresh(RandomContent(rng, 20));
  std::map<common::Bytes, common::Bytes, testutil::BytesLess> store;
  for (auto& n : t.BatchSerialize()) store[n.Path] = n.Blob;
  const common::Bytes root = store[common::Bytes{}];
  common::Bytes leaf;
  for (auto& [path, blob] : store) {
    if (blob[0] == 2) leaf = blob;
  }
  ASSERT_FALSE(leaf.empty());

  auto with = [](common::Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  common::Bytes pointTooBig = root;
  std::fill_n(pointTooBig.begin() + 1, 32, 0xff);
  common::Bytes scalarTooBig = root;
  std::fill(scalarTooBig.end() - 32, scalarTooBig.end(), 0xff);
  common::Bytes leafOtherC = leaf;
  std::copy_n(root.begin() + 1, 32, leafOtherC.begin() + 1 + 31 + 32);
  struct Case {
    const char* name;
    common::Bytes blob;
  } cases[] = {
      {"empty", {}},
      {"unknown kind", with(root, 0, 3)},
      {"truncated internal", common::Bytes(root.begin(), root.end() - 1)},
      {"internal with extra byte", [&] { auto b = root; b.push_back(0); return b; }()},
      {"bitmap names a missing child", with(root, 1 + 32 + 31, root[1 + 32 + 31] ^ 0x01)},
      {"commitment not below p", pointTooBig},
      {"child scalar not below r", scalarTooBig},
      {"truncated leaf", common::Bytes(leaf.begin(), leaf.begin() + 100)},
      {"leaf C not of its halves", leafOtherC},
  };
  for (const auto& c : cases) {
    auto r = Tree::FromRootBlob(c.blob);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  EXPECT_TRUE(Tree::FromRootBlob(pointTooBig).error().Is(banderwagon::ErrNonCanonical));
  EXPECT_TRUE(Tree::FromRootBlob(with(root, 0, 3)).error().Is(ErrBadNode));

  // A child that is not the node its parent committed to is refused.
  common::Bytes first, second;
  for (const auto& [path, blob] : store) {
    if (path.size() != 1) continue;
    (first.empty() ? first : second) = path;
  }
  ASSERT_FALSE(second.empty());
  auto reopened = Tree::FromRootBlob(root);
  ASSERT_TRUE(reopened.has_value());
  auto swapped = [&](common::BytesView) -> Result<common::Bytes> { return store[second]; };
  Key k{};
  k[0] = first[0];
  auto r = reopened->Get(k, swapped);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrCommitmentMismatch)) << r.error().Message();
}

TEST(VerkleTreeTest, LeafRootTakesOnlyItsOwnStem) {
  Tree t;
  Key k{};
  k[3] = 3;
  ASSERT_TRUE(t.Insert(k, Value{1}, NoStore));
  auto nodes = t.BatchSerialize();
  common::Bytes leaf;
  for (auto& n : nodes) {
    if (n.Blob[0] == 2) leaf = n.Blob;
  }
  auto root = Tree::FromRootBlob(leaf);
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->RootIsInternal());
  Key other = k;
  other[0] = 1;
  EXPECT_TRUE(root->Insert(other, Value{}, NoStore).error().Is(ErrLeafRoot));
  auto got = root->Get(k, NoStore);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, Value{1});
}

// Random writes as a fresh state makes them, and worse: stems sharing long
// prefixes (chains of single-child nodes), one stem written several times,
// an index repeated within a write, empty writes, zero values, values of
// both halves, and stems alone under their first byte.
std::vector<StemWrite> RandomWrites(std::mt19937_64& rng, size_t n) {
  std::vector<StemWrite> writes;
  for (size_t i = 0; i < n; ++i) {
    StemWrite w;
    for (auto& b : w.stem) b = static_cast<uint8_t>(rng());
    switch (rng() % 5) {
      case 0:  // a long shared prefix
        w.stem[0] = 7;
        std::fill_n(w.stem.begin() + 1, 1 + rng() % 29, uint8_t{0xaa});
        break;
      case 1:  // few first and second bytes
        w.stem[0] = static_cast<uint8_t>(rng() % 3);
        w.stem[1] = static_cast<uint8_t>(rng() % 2);
        break;
      case 2:  // again a stem written before
        if (!writes.empty()) w.stem = writes[rng() % writes.size()].stem;
        break;
      default:
        break;
    }
    const size_t values = rng() % 7;
    for (size_t v = 0; v < values; ++v) {
      Entry e{static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 4 : rng()), Value{}};
      if (rng() % 4 != 0) {
        for (auto& b : e.value) b = static_cast<uint8_t>(rng());
      }
      w.values.push_back(e);
    }
    writes.push_back(std::move(w));
  }
  return writes;
}

banderwagon::Element TreeRoot(const std::vector<StemWrite>& writes) {
  Tree t;
  for (const StemWrite& w : writes) EXPECT_TRUE(t.InsertValuesAtStem(w.stem, w.values, NoStore));
  return t.Commit();
}

std::vector<const StemWrite*> Pointers(const std::vector<StemWrite>& writes) {
  std::vector<const StemWrite*> out;
  for (const StemWrite& w : writes) out.push_back(&w);
  return out;
}

TEST(VerkleTreeTest, FreshCommitmentMatchesTheTree) {
  std::mt19937_64 rng(11);
  // Runs the tasks in reverse order: the root must not depend on it.
  auto reverse = [](size_t n, common::FunctionRef<void(size_t)> fn) {
    for (size_t i = n; i-- > 0;) fn(i);
  };
  ParallelRunner backwards(reverse);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{120}, size_t{400}}) {
    for (int round = 0; round < 3; ++round) {
      const auto writes = RandomWrites(rng, n);
      const banderwagon::Element want = TreeRoot(writes);
      const auto ptrs = Pointers(writes);
      ASSERT_EQ(CommitFresh(ptrs).Bytes(), want.Bytes()) << n << " writes, round " << round;
      ASSERT_EQ(CommitFresh(ptrs, &backwards).Bytes(), want.Bytes()) << n << " writes, round " << round;
    }
  }
}

// Stems shaped like accounts, whose values at a few indices of both halves
// come from small pools, now and then broken by a value of their own (a
// contract's code hash among accounts' empty one): a fresh commitment
// reuses the shares of values repeated at their index, from either of the
// index's two places, and the kept sum of a repeated set, and must still
// see a value that changes, changes back, takes the place of another or
// leaves the set. Pools of three and more values turn the places over. The
// tree commits every stem from scratch.
TEST(VerkleTreeTest, FreshCommitmentOfRepeatedValuesMatchesTheTree) {
  std::mt19937_64 rng(12);
  const uint8_t indices[] = {0, 1, 2, 3, 4, 64, 127, 128, 200};
  for (size_t pool : {size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
    std::vector<Value> values(pool);
    for (Value& v : values) {
      for (auto& b : v) b = static_cast<uint8_t>(rng());
    }
    values[0] = Value{};  // a zero value, the most common repeat
    std::vector<StemWrite> writes(300);
    for (StemWrite& w : writes) {
      for (auto& b : w.stem) b = static_cast<uint8_t>(rng());
      w.stem[0] = static_cast<uint8_t>(rng() % 2);  // long runs in one bucket
      for (uint8_t index : indices) {
        if (rng() % 5 == 0) continue;  // an index absent from some stems
        Entry e{index, values[rng() % pool]};
        if (rng() % 6 == 0) {  // a value of its own
          for (auto& b : e.value) b = static_cast<uint8_t>(rng());
        }
        w.values.push_back(e);
      }
      if (rng() % 3 == 0) {  // a value of its own, as a balance is
        Entry e{1, Value{}};
        for (auto& b : e.value) b = static_cast<uint8_t>(rng());
        w.values.push_back(e);
      }
    }
    const auto ptrs = Pointers(writes);
    ASSERT_EQ(CommitFresh(ptrs).Bytes(), TreeRoot(writes).Bytes()) << "pool of " << pool;
  }
}

// The commitments from their definition (top of tree.h) with
// double-and-add, no tables, over the stems' final values.
using Plain = std::map<Stem, std::map<uint8_t, Value>>;
using banderwagon::Fr;

banderwagon::Element PlainTerm(size_t index, const Fr& s) { return banderwagon::Basis()[index].ScalarMul(s); }

banderwagon::Element PlainLeaf(const Stem& stem, const std::map<uint8_t, Value>& values) {
  banderwagon::Element half[2];
  for (const auto& [index, v] : values) {
    const Fr lo = Fr::FromLEBytes(std::span(v).subspan(0, 16)) + Fr::FromReduced(banderwagon::U256{0, 0, 1, 0});
    const Fr hi = Fr::FromLEBytes(std::span(v).subspan(16));
    half[index / 128] += PlainTerm(2 * (index % 128), lo) + PlainTerm(2 * (index % 128) + 1, hi);
  }
  return PlainTerm(0, Fr::One()) + PlainTerm(1, Fr::FromLEBytes(stem)) + PlainTerm(2, half[0].MapToScalarField()) +
         PlainTerm(3, half[1].MapToScalarField());
}

// The internal node at `depth` over stems [lo, hi) of the sorted map.
banderwagon::Element PlainInternal(Plain::const_iterator lo, Plain::const_iterator hi, size_t depth) {
  banderwagon::Element acc;
  while (lo != hi) {
    auto end = lo;
    size_t n = 0;
    while (end != hi && end->first[depth] == lo->first[depth]) ++end, ++n;
    const banderwagon::Element child =
        n == 1 ? PlainLeaf(lo->first, lo->second) : PlainInternal(lo, end, depth + 1);
    acc += PlainTerm(lo->first[depth], child.MapToScalarField());
    lo = end;
  }
  return acc;
}

TEST(VerkleTreeTest, FreshCommitmentMatchesThePlainDefinition) {
  std::mt19937_64 rng(13);
  for (size_t n : {size_t{1}, size_t{2}, size_t{6}, size_t{12}}) {
    const auto writes = RandomWrites(rng, n);
    Plain plain;
    for (const StemWrite& w : writes) {
      auto& values = plain[w.stem];
      for (const Entry& e : w.values) values[e.index] = e.value;
    }
    EXPECT_EQ(CommitFresh(Pointers(writes)).Bytes(), PlainInternal(plain.begin(), plain.end(), 0).Bytes())
        << n << " writes";
  }
}

TEST(VerkleTreeParallel, FreshCommitmentOnThreadsMatchesOneThread) {
  std::mt19937_64 rng(12);
  const auto writes = RandomWrites(rng, 600);
  const auto ptrs = Pointers(writes);
  const auto want = CommitFresh(ptrs).Bytes();
  for (unsigned threads : {2u, 5u}) {
    auto onThreads = [threads](size_t n, common::FunctionRef<void(size_t)> fn) {
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        });
      }
      for (auto& th : pool) th.join();
    };
    ParallelRunner runner(onThreads);
    EXPECT_EQ(CommitFresh(ptrs, &runner).Bytes(), want) << threads << " threads";
  }
}

}  // namespace
}  // namespace quenbar::verkle
