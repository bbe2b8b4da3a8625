#include "trie/iterator.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "json/value.h"
#include "testutil/testutil.h"
#include "trie/encoding.h"
#include "trie/errors.h"
#include "trie/memnodes.h"
#include "trie/trie.h"

namespace quenbar::trie {
namespace {

using common::Bytes;
using testing::MemNodes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keys in the walk's order: by nibble path, so a key comes after the longer
// keys it begins.
struct PathLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    return testutil::BytesLess{}(KeybytesToHex(a), KeybytesToHex(b));
  }
};
using PathMap = std::map<Bytes, Bytes, PathLess>;
using Pairs = std::vector<std::pair<Bytes, Bytes>>;

PathMap RandomPairs(std::mt19937& rng, int n) {
  PathMap kv;
  while (static_cast<int>(kv.size()) < n) {
    // Short keys over a small alphabet make prefixes, shared paths and
    // embedded nodes; long values make hashed ones.
    Bytes k(1 + rng() % 5);
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 4 * 0x11);
    Bytes v(1 + rng() % 80);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    kv[k] = v;
  }
  return kv;
}

Trie Build(const PathMap& kv) {
  Trie t = Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : kv) EXPECT_TRUE(t.Update(k, v));
  return t;
}

Trie Stored(const PathMap& kv, MemNodes& db) {
  Trie t = Build(kv);
  auto c = t.Commit(false);
  EXPECT_TRUE(c);
  db.Apply(c->nodes.get());
  auto r = Trie::New(TrieID(c->root), &db);
  EXPECT_TRUE(r) << r.error().Message();
  return std::move(*r);
}

std::vector<std::pair<Bytes, Bytes>> Collect(Trie& t, common::BytesView start) {
  auto it = t.NodeIterator(start);
  EXPECT_TRUE(it);
  Iterator kv = NewIterator(std::move(*it));
  std::vector<std::pair<Bytes, Bytes>> out;
  while (kv.Next()) out.emplace_back(kv.Key, kv.Value);
  EXPECT_TRUE(kv.Err) << kv.Err.error().Message();
  return out;
}

TEST(NodeIterator, KeyOrderAndSeekOverRandomTries) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    PathMap kv = RandomPairs(rng, 1 + static_cast<int>(rng() % 200));
    MemNodes db;
    Trie mem = Build(kv);
    Trie stored = Stored(kv, db);
    for (Trie* t : {&mem, &stored}) {
      auto all = Collect(*t, {});
      ASSERT_EQ(all, Pairs(kv.begin(), kv.end()));
      for (int s = 0; s < 10; ++s) {
        Bytes start(rng() % 4);
        for (auto& b : start) b = static_cast<uint8_t>(rng() % 5 * 0x11);
        // The first key whose path is at or after the start's nibbles.
        Bytes pos = KeybytesToHex(start);
        pos.pop_back();
        auto want = std::find_if(kv.begin(), kv.end(), [&](const auto& e) {
          return !testutil::BytesLess{}(KeybytesToHex(e.first), pos);
        });
        auto got = Collect(*t, start);
        ASSERT_EQ(got, Pairs(want, kv.end())) << common::Bytes2Hex(start);
      }
    }
  }
}

// Each vector row: a probe key, the stored key before it and the one after.
TEST(NodeIterator, NextPrevVectors) {
  std::string text = testutil::ReadFile(testutil::TestData("ethereum-tests/TrieTests/trietestnextprev.json"));
  std::vector<Bytes> in;
  std::vector<std::array<Bytes, 3>> rows;
  auto r = json::Parse(text, [&](json::Value& root) -> Result<void> {
    return root.ForEachMember([&](std::string_view, json::Value& test) -> Result<void> {
      return test.ForEachMember([&](std::string_view key, json::Value& v) -> Result<void> {
        return v.ForEachElement([&](json::Value& e) -> Result<void> {
          if (key == "in") {
            ASSIGN_OR_RETURN(std::string_view s, e.String());
            in.push_back(B(s));
            return {};
          }
          std::array<Bytes, 3> row;
          size_t i = 0;
          RETURN_IF_ERROR(e.ForEachElement([&](json::Value& x) -> Result<void> {
            ASSIGN_OR_RETURN(std::string_view s, x.String());
            row.at(i++) = B(s);
            return {};
          }));
          rows.push_back(std::move(row));
          return {};
        });
      });
    });
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(rows.size(), 12u);
  Trie t = Trie::NewEmpty(nullptr);
  for (const Bytes& k : in) ASSERT_TRUE(t.Update(k, k));
  for (const auto& [probe, prev, next] : rows) {
    Bytes got_prev;
    for (const auto& [k, v] : Collect(t, {})) {
      if (testutil::BytesLess{}(k, probe)) got_prev = k;
    }
    // The walk from the probe meets the stored keys the probe begins first
    // (their values follow their longer keys): the next key is the first
    // one after the probe in byte order.
    Bytes got_next;
    for (const auto& [k, v] : Collect(t, probe)) {
      if (testutil::BytesLess{}(probe, k)) {
        got_next = k;
        break;
      }
    }
    EXPECT_EQ(got_prev, prev) << common::AsText(probe);
    EXPECT_EQ(got_next, next) << common::AsText(probe);
  }
}

TEST(NodeIterator, EmptyTrieAndStartAfterTheLastKey) {
  Trie empty = Trie::NewEmpty(nullptr);
  auto it = empty.NodeIterator({});
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->Next(true));
  EXPECT_TRUE(it->Error());
  EXPECT_TRUE(it->Hash().IsZero());
  EXPECT_TRUE(it->Parent().IsZero());

  Trie t = Build({{B("abc"), B("1")}, {B("abd"), B("2")}});
  auto after = t.NodeIterator(B("abe"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Next(true));
  EXPECT_TRUE(after->Error());
}

TEST(NodeIterator, WalkShape) {
  // A root leaf: the leaf node, then its value, whose proof is the root's
  // encoding even though it is under 32 bytes.
  Trie one = Build({{B("k"), B("v")}});
  common::Hash root = one.Hash();
  auto it = one.NodeIterator({});
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Next(true));
  EXPECT_EQ(it->Hash(), root);
  EXPECT_TRUE(it->Parent().IsZero());
  EXPECT_FALSE(it->Leaf());
  auto blob = it->NodeBlob();  // held in memory only: the reader knows nothing
  EXPECT_FALSE(blob);
  EXPECT_FALSE(it->Error());
  ASSERT_TRUE(it->Next(true));
  ASSERT_TRUE(it->Leaf());
  EXPECT_EQ(it->LeafKey(), B("k"));
  EXPECT_EQ(Bytes(it->LeafBlob().begin(), it->LeafBlob().end()), B("v"));
  auto proof = it->LeafProof();
  ASSERT_EQ(proof.size(), 1u);
  EXPECT_LT(proof[0].size(), 32u);
  EXPECT_FALSE(it->Next(true));

  // A branch holding a value at its own path and two small children: both
  // children are embedded (no hash, no blob, error untouched), the value
  // comes last, and Next(false) at the branch skips all of it.
  Trie t = Build({{testutil::Hex("12"), B("a")}, {testutil::Hex("1234"), B("b")}, {testutil::Hex("1256"), B("c")}});
  auto walk = t.NodeIterator({});
  ASSERT_TRUE(walk);
  std::vector<Bytes> paths;
  while (walk->Next(true)) {
    paths.emplace_back(walk->Path().begin(), walk->Path().end());
    if (!paths.back().empty()) {
      EXPECT_TRUE(walk->Hash().IsZero());
      EXPECT_FALSE(walk->NodeBlob());
      EXPECT_TRUE(walk->Error());
    }
  }
  // extension root, branch, leaf 3-4 and its value, leaf 5-6 and its value,
  // the branch's value.
  std::vector<Bytes> want = {{},           {1, 2},          {1, 2, 3},      {1, 2, 3, 4, 16},
                             {1, 2, 5},    {1, 2, 5, 6, 16}, {1, 2, 16}};
  EXPECT_EQ(paths, want);
  auto kv = Collect(t, {});
  ASSERT_EQ(kv.size(), 3u);
  EXPECT_EQ(kv.front().first, testutil::Hex("1234"));
  EXPECT_EQ(kv.back().first, testutil::Hex("12"));

  auto skip = t.NodeIterator({});
  ASSERT_TRUE(skip);
  ASSERT_TRUE(skip->Next(true));   // root extension
  ASSERT_TRUE(skip->Next(true));   // branch
  EXPECT_FALSE(skip->Next(false));  // nothing after the branch's subtree
  EXPECT_TRUE(skip->Error());
}

// A stored trie large enough for nodes with hashes at several depths.
PathMap Hashed(int n) {
  PathMap kv;
  std::mt19937 rng(3);
  for (int i = 0; i < n; ++i) {
    Bytes k(32), v(40);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    kv[k] = v;
  }
  return kv;
}

TEST(NodeIterator, HashesParentsAndBlobs) {
  MemNodes db;
  PathMap kv = Hashed(300);
  Trie t = Stored(kv, db);
  auto it = t.NodeIterator({});
  ASSERT_TRUE(it);
  int hashed = 0;
  while (it->Next(true)) {
    if (it->Hash().IsZero()) continue;
    ++hashed;
    auto blob = it->NodeBlob();
    ASSERT_TRUE(blob);
    EXPECT_EQ(crypto::Keccak256Hash(*blob), it->Hash());
    EXPECT_EQ(blob, db.Blob(it->Hash()));
    if (it->Path().empty()) {
      EXPECT_TRUE(it->Parent().IsZero());
    } else {
      EXPECT_TRUE(db.Blob(it->Parent()).has_value());
    }
  }
  EXPECT_TRUE(it->Error());
  EXPECT_EQ(static_cast<size_t>(hashed), db.Size());
}

TEST(NodeIterator, MissingNodeIsReportedAndRetried) {
  MemNodes db;
  PathMap kv = Hashed(300);
  Trie t = Stored(kv, db);
  // Take away a node below the root: the walk stops at it, and continues
  // once it is back.
  common::Hash victim;
  {
    auto it = t.NodeIterator({});
    ASSERT_TRUE(it);
    while (it->Next(true)) {
      if (it->Path().size() == 2 && !it->Hash().IsZero()) {
        victim = it->Hash();
        break;
      }
    }
  }
  ASSERT_FALSE(victim.IsZero());
  Bytes blob = *db.Blob(victim);
  db.Forget(victim);

  auto it = t.NodeIterator({});
  ASSERT_TRUE(it);
  Iterator keys = NewIterator(std::move(*it));
  size_t before = 0;
  while (keys.Next()) ++before;
  ASSERT_FALSE(keys.Err);
  const auto* missing = keys.Err.error().As<MissingNodeError>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->NodeHash, victim);
  EXPECT_LT(before, kv.size());

  // Retried without the node: the same failure, no step lost.
  EXPECT_FALSE(keys.Next());
  db.Put(victim, blob);
  size_t after = 0;
  while (keys.Next()) ++after;
  EXPECT_TRUE(keys.Err);
  EXPECT_EQ(before + after, kv.size());

  // The same when the node is missing on the way to the start key: the
  // first Next reports the failure itself, not a wrapper.
  db.Forget(victim);
  bool hit = false;
  for (auto& e : kv) {
    auto s = t.NodeIterator(e.first);
    ASSERT_TRUE(s);
    if (s->Next(true)) continue;
    ASSERT_FALSE(s->Error());
    EXPECT_NE(s->Error().error().As<MissingNodeError>(), nullptr);
    EXPECT_FALSE(s->Error().error().Message().starts_with("seek error"));
    db.Put(victim, blob);
    ASSERT_TRUE(s->Next(true));
    size_t n = s->Leaf() ? 1 : 0;
    Iterator rest = NewIterator(std::move(*s));
    while (rest.Next()) ++n;
    EXPECT_TRUE(rest.Err);
    EXPECT_EQ(n, static_cast<size_t>(std::distance(kv.find(e.first), kv.end())));
    hit = true;
    break;
  }
  EXPECT_TRUE(hit);
}

TEST(NodeIterator, DamagedStoreAndResolver) {
  MemNodes db;
  PathMap kv = Hashed(300);
  Trie t = Stored(kv, db);
  auto first = t.NodeIterator({});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Next(true));
  ASSERT_TRUE(first->Next(true));  // a child of the root branch, stored on its own
  common::Hash h = first->Hash();
  ASSERT_FALSE(h.IsZero());
  Bytes good = *db.Blob(h);

  // A blob that does not decode ends the walk with an error naming the node.
  db.Put(h, testutil::Hex("c3010203"));
  auto it = t.NodeIterator({});
  ASSERT_TRUE(it);
  ASSERT_TRUE(it->Next(true));
  EXPECT_FALSE(it->Next(true));
  ASSERT_FALSE(it->Error());
  EXPECT_TRUE(it->Error().error().Message().starts_with("node " + common::Bytes2Hex(h.View()) + ": "))
      << it->Error().error().Message();

  // A resolver answering nothing or garbage changes nothing; one that knows
  // the node serves it ahead of the damaged store.
  int asked = 0;
  it->AddResolver([&](const common::Hash&, common::BytesView, const common::Hash&) {
    ++asked;
    return asked == 1 ? Bytes{} : testutil::Hex("01");
  });
  EXPECT_FALSE(it->Next(true));
  EXPECT_FALSE(it->Next(true));
  EXPECT_EQ(asked, 2);
  it->AddResolver([&](const common::Hash&, common::BytesView, const common::Hash& want) {
    return want == h ? good : Bytes{};
  });
  ASSERT_TRUE(it->Next(true));
  EXPECT_EQ(it->Hash(), h);
  EXPECT_EQ(it->NodeBlob(), good);
}

TEST(NodeIterator, CommittedTrieRefused) {
  Trie t = Build({{B("a"), B("b")}});
  ASSERT_TRUE(t.Commit(false));
  auto it = t.NodeIterator({});
  ASSERT_FALSE(it);
  EXPECT_TRUE(it.error().Is(ErrCommitted));
  EXPECT_FALSE(t.MustNodeIterator({}));
}

TEST(NodeIteratorDeathTest, LeafAccessOffAValueStops) {
  Trie t = Build({{B("k"), B("v")}});
  auto it = t.NodeIterator({});
  ASSERT_TRUE(it);
  EXPECT_EXIT((void)it->LeafKey(), ::testing::ExitedWithCode(2), "not at leaf");
  ASSERT_TRUE(it->Next(true));  // the root leaf node, not its value
  EXPECT_EXIT((void)it->LeafBlob(), ::testing::ExitedWithCode(2), "not at leaf");
  EXPECT_EXIT((void)it->LeafProof(), ::testing::ExitedWithCode(2), "not at leaf");
}

}  // namespace
}  // namespace quenbar::trie
