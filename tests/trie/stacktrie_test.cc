#include "trie/stacktrie.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "rlp/encbuffer.h"
#include "testutil/testutil.h"
#include "trie/node_format.h"
#include "trie/trie.h"

namespace quenbar::trie {
namespace {

using common::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
using Pairs = testutil::BytesMap;

common::Hash ReferenceRoot(const Pairs& kv) {
  Trie t = Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : kv) EXPECT_TRUE(t.Update(k, v));
  return t.Hash();
}

common::Hash StackRoot(const Pairs& kv, OnTrieNode cb = nullptr) {
  StackTrie st(std::move(cb));
  for (const auto& [k, v] : kv) EXPECT_TRUE(st.Update(k, v));
  return st.Hash();
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST(StackTrie, EmptyTrieHashesToEmptyRootWithoutCallback) {
  int calls = 0;
  StackTrie st([&](common::BytesView, const common::Hash&, common::BytesView) { ++calls; });
  EXPECT_EQ(st.Hash(), types::EmptyRootHash);
  EXPECT_EQ(calls, 0);
}

TEST(StackTrie, SingleShortKeyIsHashedAndReportedAsRoot) {
  std::vector<Bytes> paths;
  StackTrie st([&](common::BytesView path, const common::Hash& h, common::BytesView blob) {
    paths.emplace_back(path.begin(), path.end());
    EXPECT_EQ(h, crypto::Keccak256Hash(blob));
  });
  ASSERT_TRUE(st.Update(B("a"), B("b")));
  common::Hash root = st.Hash();
  EXPECT_EQ(root, ReferenceRoot({{B("a"), B("b")}}));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].empty());
  // A second Hash returns the same root and reports nothing.
  EXPECT_EQ(st.Hash(), root);
  EXPECT_EQ(paths.size(), 1u);
}

// Key sets that drive every node split: shared prefixes of every length,
// splits at the first and at the last nibble of an extension, and values
// short enough for most nodes to be embedded in their parents.
TEST(StackTrie, RootEqualsOrdinaryTrie) {
  std::mt19937 rng(7);
  std::vector<Pairs> cases;
  cases.push_back({{B("doe"), B("reindeer")}, {B("dog"), B("puppy")}, {B("dot"), B("cat")}});
  cases.push_back({{B("dove"), B("verb")}, {B("horse"), B("stallion")}, {B("doge"), B("coin")}, {B("dogs"), B("puppy")}});
  for (size_t n : {2, 3, 17, 100, 1000}) {
    for (size_t keyLen : {1, 2, 4, 32}) {
      for (size_t valueLen : {1, 3, 40, 120}) {
        Pairs kv;
        while (kv.size() < std::min<size_t>(n, keyLen == 1 ? 256 : n)) {
          Bytes k = RandomBytes(rng, keyLen);
          if (keyLen == 32) std::fill(k.begin(), k.begin() + static_cast<ptrdiff_t>(rng() % 31), 0);
          kv[k] = RandomBytes(rng, valueLen);
        }
        cases.push_back(std::move(kv));
      }
    }
  }
  // Keys sharing 63 of 64 nibbles (embedded leaves under one branch) next to
  // keys differing at the first nibble.
  Pairs deep;
  for (uint8_t last = 0; last < 16; ++last) {
    Bytes k(32, 0x55);
    k[31] = static_cast<uint8_t>(0x50 | last);
    deep[k] = Bytes{last};
  }
  deep[Bytes(32, 0xf0)] = B("x");
  cases.push_back(deep);

  for (const auto& kv : cases) {
    std::vector<Bytes> paths;
    bool shortBlob = false;
    common::Hash got = StackRoot(kv, [&](common::BytesView path, const common::Hash& h, common::BytesView blob) {
      EXPECT_EQ(h, crypto::Keccak256Hash(blob));
      if (!path.empty() && blob.size() < 32) shortBlob = true;
      paths.emplace_back(path.begin(), path.end());
    });
    EXPECT_EQ(got, ReferenceRoot(kv)) << "pairs: " << kv.size();
    EXPECT_FALSE(shortBlob);
    // Post-order: every node is reported after the nodes below it, the root last.
    ASSERT_FALSE(paths.empty());
    EXPECT_TRUE(paths.back().empty());
    for (size_t i = 0; i < paths.size(); ++i) {
      for (size_t j = i + 1; j < paths.size(); ++j) {
        bool jBelowI = paths[j].size() > paths[i].size() &&
                       std::equal(paths[i].begin(), paths[i].end(), paths[j].begin());
        EXPECT_FALSE(jBelowI) << "a child reported after its parent";
      }
      if (i > 2000) break;
    }
  }
}

// The nodes a stack trie reports are exactly those a trie's commit records
// for the same keys: same paths, hashes and encodings.
TEST(StackTrie, CallbackMatchesTrieCommit) {
  std::mt19937 rng(11);
  for (size_t n : {1, 2, 30, 500, 3000}) {
    for (size_t valueLen : {1, 5, 40}) {
      Pairs kv;
      while (kv.size() < n) {
        Bytes k = RandomBytes(rng, 32);
        if (rng() % 3 == 0) std::fill(k.begin(), k.begin() + 30, 0);  // deep, embedded leaves
        kv[k] = RandomBytes(rng, 1 + rng() % valueLen);
      }
      std::map<std::string, std::pair<common::Hash, Bytes>> reported;
      common::Hash root = StackRoot(kv, [&](common::BytesView path, const common::Hash& h, common::BytesView blob) {
        reported[std::string(common::AsText(path))] = {h, Bytes(blob.begin(), blob.end())};
      });
      Trie t = Trie::NewEmpty(nullptr);
      for (const auto& [k, v] : kv) ASSERT_TRUE(t.Update(k, v));
      auto c = t.Commit(false);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->root, root);
      std::map<std::string, std::pair<common::Hash, Bytes>> committed;
      for (const auto& [path, node] : c->nodes->Nodes) committed[path] = {node.Hash, node.Blob};
      EXPECT_EQ(reported, committed) << n << " pairs";
    }
  }
}

TEST(StackTrie, RefusedUpdatesChangeNothing) {
  StackTrie st;
  ASSERT_TRUE(st.Update(B("b"), B("1")));
  struct Case {
    Bytes key, value;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {B("c"), {}, &ErrStackTrieEmptyValue},
      {B("b"), B("2"), &ErrStackTrieKeyOrder},
      {B("a"), B("2"), &ErrStackTrieKeyOrder},
      {{}, B("2"), &ErrStackTrieKeyOrder},
      {B("bc"), B("2"), &ErrStackTrieKeyPrefix},
  };
  for (const auto& c : cases) {
    auto r = st.Update(c.key, c.value);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
  ASSERT_TRUE(st.Update(B("c"), B("3")));
  EXPECT_EQ(st.Hash(), ReferenceRoot({{B("b"), B("1")}, {B("c"), B("3")}}));

  StackTrie fresh;
  auto r = fresh.Update({}, B("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "non-ascending key order");
}

TEST(StackTrie, ResetStartsAnIndependentSequence) {
  StackTrie st;
  ASSERT_TRUE(st.Update(B("zz"), B("old")));
  (void)st.Hash();
  st.Reset();
  ASSERT_TRUE(st.Update(B("aa"), B("new")));
  ASSERT_TRUE(st.Update(B("ab"), B("newer")));
  EXPECT_EQ(st.Hash(), ReferenceRoot({{B("aa"), B("new")}, {B("ab"), B("newer")}}));

  // Dropped mid-sequence, with a completed leaf still waiting for its hash:
  // nothing of it reaches the nodes the next sequence reuses (here, short
  // leaves embedded in the root, hashed beside a long one).
  st.Reset();
  ASSERT_TRUE(st.Update(Bytes(32, 0x01), Bytes(50, 1)));
  ASSERT_TRUE(st.Update(Bytes(32, 0x02), Bytes(50, 2)));
  st.Reset();
  const Pairs kv = {{B("\x10"), B("a")}, {B("\x20"), B("b")}, {B("\x30"), B("c")}, {B("\x40"), Bytes(40, 4)}};
  for (const auto& [k, v] : kv) ASSERT_TRUE(st.Update(k, v));
  EXPECT_EQ(st.Hash(), ReferenceRoot(kv));
}

// The keys of ordered-list hashing: the RLP encodings of 1..127, then of 0,
// then of 128 upwards, accepted in that order.
TEST(StackTrie, AcceptsListIndexKeys) {
  Pairs kv;
  StackTrie st;
  auto key = [](uint64_t i) {
    rlp::EncoderBuffer w;
    w.WriteUint64(i);
    return w.ToBytes();
  };
  std::vector<uint64_t> order;
  for (uint64_t i = 1; i < 128; ++i) order.push_back(i);
  order.push_back(0);
  for (uint64_t i = 128; i < 300; ++i) order.push_back(i);
  for (uint64_t i : order) {
    Bytes v = B("item " + std::to_string(i));
    ASSERT_TRUE(st.Update(key(i), v)) << i;
    kv[key(i)] = v;
  }
  EXPECT_EQ(st.Hash(), ReferenceRoot(kv));
}

Result<common::Hash> Sorted(const std::vector<std::pair<Bytes, Bytes>>& kv, size_t parallelFrom) {
  return HashSorted(
      kv.size(), [&](size_t i) { return KeyValue(kv[i].first, kv[i].second); }, parallelFrom);
}

// Hashed side by side or not, the root is the stack trie's: short keys and
// values make the subtrees' tops embedded in the root, keys under a single
// first nibble keep the root from being a branch of them.
TEST(HashSorted, EqualsTheStackTrie) {
  std::mt19937 rng(3);
  std::vector<Pairs> cases;
  for (size_t keyLen : {1, 32}) {
    for (size_t valueLen : {1, 70}) {
      for (size_t n : {1, 2, 16, 200}) {
        Pairs kv;
        while (kv.size() < n) kv[RandomBytes(rng, keyLen)] = RandomBytes(rng, valueLen);
        cases.push_back(kv);
      }
    }
  }
  Pairs oneNibble;
  for (int i = 0; i < 50; ++i) {
    Bytes k = RandomBytes(rng, 32);
    k[0] = static_cast<uint8_t>(0x70 | (k[0] & 0x0f));
    oneNibble[k] = B("v");
  }
  cases.push_back(oneNibble);
  Pairs twoSlots = oneNibble;
  twoSlots[Bytes(32, 0xee)] = B("w");
  cases.push_back(twoSlots);

  for (const auto& kv : cases) {
    std::vector<std::pair<Bytes, Bytes>> list(kv.begin(), kv.end());
    common::Hash want = StackRoot(kv);
    for (size_t parallelFrom : {size_t{0}, size_t{4096}}) {
      auto got = Sorted(list, parallelFrom);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << list.size() << " pairs, parallel from " << parallelFrom;
    }
  }
  auto empty = Sorted({}, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, types::EmptyRootHash);
}

// The leaves are made ahead at the depth their neighbours give them; the
// root must be that of the ordinary trie. Clusters of keys that share long
// prefixes put leaves deep, next to leaves high up, across the batches the
// leaves are hashed in; short values make leaves embedded in their parents.
TEST(HashSorted, LeavesMadeAheadGiveTheOrdinaryRoot) {
  std::mt19937 rng(11);
  struct Case {
    std::string name;
    Pairs kv;
  };
  std::vector<Case> cases;
  for (size_t n : {0, 1, 2, 17, 1000}) {
    for (size_t valueLen : {1, 90}) {
      Pairs kv;
      while (kv.size() < n) kv[RandomBytes(rng, 32)] = RandomBytes(rng, valueLen);
      cases.push_back({std::to_string(n) + " random keys, values of " + std::to_string(valueLen), kv});
    }
  }
  Pairs clusters;
  for (int c = 0; c < 40; ++c) {
    Bytes base = RandomBytes(rng, 32);
    // Members differ from the cluster's base in one nibble from byte 20 on,
    // so they share 40 to 63 nibbles with it.
    for (int m = 0; m < 30; ++m) {
      Bytes k = base;
      size_t at = 20 + rng() % 12;
      k[at] ^= static_cast<uint8_t>(rng() % 2 ? (1 + rng() % 15) : (1 + rng() % 15) << 4);
      clusters[k] = RandomBytes(rng, 1 + rng() % 40);
    }
  }
  cases.push_back({"clusters sharing long prefixes", clusters});
  Pairs lastNibble;  // sixteen leaves under one branch at the deepest level
  for (uint8_t i = 0; i < 16; ++i) {
    Bytes k(32, 0xab);
    k[31] = static_cast<uint8_t>(0xa0 | i);
    lastNibble[k] = B("x");
  }
  cases.push_back({"keys differing in the last nibble", lastNibble});

  for (const auto& c : cases) {
    std::vector<std::pair<Bytes, Bytes>> list(c.kv.begin(), c.kv.end());
    const common::Hash want = ReferenceRoot(c.kv);
    for (size_t parallelFrom : {size_t{0}, size_t{4096}}) {
      auto got = Sorted(list, parallelFrom);
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, want) << c.name << ", parallel from " << parallelFrom;
    }
  }
}

// One kept stack trie serves tries one after another, and afterwards takes
// values as values again.
TEST(HashSorted, KeptStackTrieServesManyTries) {
  std::mt19937 rng(5);
  StackTrie st;
  for (size_t n : {3, 0, 1, 40, 2}) {
    Pairs kv;
    while (kv.size() < n) kv[RandomBytes(rng, 32)] = RandomBytes(rng, 1 + rng() % 60);
    std::vector<std::pair<Bytes, Bytes>> list(kv.begin(), kv.end());
    auto got = HashSortedIn(st, list.size(), [&](size_t i) { return KeyValue(list[i].first, list[i].second); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ReferenceRoot(kv)) << n << " pairs";
  }
  const Pairs kv = {{B("abc"), B("1")}, {B("abd"), Bytes(40, 7)}};
  st.Reset();
  for (const auto& [k, v] : kv) ASSERT_TRUE(st.Update(k, v));
  EXPECT_EQ(st.Hash(), ReferenceRoot(kv));
}

TEST(HashSorted, ReportsTheStackTriesErrors) {
  const std::vector<std::pair<Bytes, Bytes>> descending = {{B("\x20"), B("a")}, {B("\x10"), B("b")}};
  const std::vector<std::pair<Bytes, Bytes>> repeated = {{B("\x10"), B("a")}, {B("\x20"), B("b")}, {B("\x20"), B("c")}};
  const std::vector<std::pair<Bytes, Bytes>> emptyValue = {{B("\x10"), B("a")}, {B("\x20"), {}}};
  const std::vector<std::pair<Bytes, Bytes>> prefix = {{B("\x10"), B("a")}, {B("\x10\x01"), B("b")}};
  struct Case {
    const std::vector<std::pair<Bytes, Bytes>>* kv;
    const ErrorKind* want;
  };
  for (const Case& c : {Case{&descending, &ErrStackTrieKeyOrder}, Case{&repeated, &ErrStackTrieKeyOrder},
                        Case{&emptyValue, &ErrStackTrieEmptyValue}, Case{&prefix, &ErrStackTrieKeyPrefix}}) {
    for (size_t parallelFrom : {size_t{0}, size_t{4096}}) {
      auto r = Sorted(*c.kv, parallelFrom);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    }
  }
}

// Keys of one length per case, from one byte (dense: full branches of
// embedded leaves, themselves embedded) to 32, drawn around a few bases so
// that branches close several levels at once and extensions sit above
// branches at every depth; the root over leaves made ahead must be the
// ordinary trie's.
TEST(HashSorted, RandomKeySetsOfEveryShape) {
  std::mt19937 rng(23);
  for (int round = 0; round < 60; ++round) {
    const size_t keyLen = std::vector<size_t>{1, 2, 3, 8, 32}[static_cast<size_t>(round) % 5];
    const size_t n = 1 + rng() % (round % 3 == 0 ? 300 : 20);
    std::vector<Bytes> bases;
    for (int b = 0; b < 3; ++b) bases.push_back(RandomBytes(rng, keyLen));
    Pairs kv;
    for (size_t tries = 0; kv.size() < n && tries < 4 * n; ++tries) {
      Bytes k = bases[rng() % bases.size()];
      // Keep a random number of the base's nibbles, then random ones.
      const size_t keep = rng() % (2 * keyLen + 1);
      for (size_t i = keep; i < 2 * keyLen; ++i) {
        const uint8_t nib = static_cast<uint8_t>(rng() % 16);
        k[i / 2] = i % 2 == 0 ? static_cast<uint8_t>((k[i / 2] & 0x0f) | nib << 4)
                              : static_cast<uint8_t>((k[i / 2] & 0xf0) | nib);
      }
      kv[k] = RandomBytes(rng, 1 + rng() % (round % 2 == 0 ? 3 : 60));
    }
    std::vector<std::pair<Bytes, Bytes>> list(kv.begin(), kv.end());
    const common::Hash want = ReferenceRoot(kv);
    for (size_t parallelFrom : {size_t{0}, size_t{2}}) {
      auto got = Sorted(list, parallelFrom);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << "round " << round << ": " << kv.size() << " keys of " << keyLen
                            << " bytes, parallel from " << parallelFrom;
    }
  }
}

// The part below the nibbles all keys share is the node the ordinary trie
// has there: with two keys parting right after them, the root is an
// extension over that part's reference, hashed or embedded. Odd and even
// depths, and more pairs than a slice of kBelowSlice.
TEST(HashSortedBelow, IsTheOrdinaryTriesNodeAtThatDepth) {
  std::mt19937 rng(31);
  StackTrie st;
  for (size_t skip : {1, 2, 3, 7}) {
    for (size_t n : {2, 3, 40, 5000}) {
      for (size_t valueLen : {1, 50}) {
        const Bytes base = RandomBytes(rng, 32);
        Pairs kv;
        while (kv.size() < n) {
          Bytes k = RandomBytes(rng, 32);
          for (size_t i = 0; i < skip; ++i) {
            const uint8_t nib = i % 2 == 0 ? base[i / 2] >> 4 : base[i / 2] & 0x0f;
            k[i / 2] = i % 2 == 0 ? static_cast<uint8_t>((k[i / 2] & 0x0f) | nib << 4)
                                  : static_cast<uint8_t>((k[i / 2] & 0xf0) | nib);
          }
          // The first two keys part at nibble `skip`.
          if (kv.size() < 2) {
            const uint8_t nib = static_cast<uint8_t>(kv.size());
            k[skip / 2] = skip % 2 == 0 ? static_cast<uint8_t>((k[skip / 2] & 0x0f) | nib << 4)
                                        : static_cast<uint8_t>((k[skip / 2] & 0xf0) | nib);
          }
          kv[k] = RandomBytes(rng, valueLen);
        }
        std::vector<std::pair<Bytes, Bytes>> list(kv.begin(), kv.end());
        size_t prepared = 0;
        auto ref = HashSortedBelow(
            st, skip, list.size(), [&](size_t i) { return KeyValue(list[i].first, list[i].second); },
            [&](size_t lo, size_t hi) {
              EXPECT_EQ(lo, prepared);
              prepared = hi;
            });
        ASSERT_TRUE(ref);
        EXPECT_EQ(prepared, list.size());
        Bytes prefix;
        for (size_t i = 0; i < skip; ++i) prefix.push_back(i % 2 == 0 ? base[i / 2] >> 4 : base[i / 2] & 0x0f);
        std::vector<uint8_t> buf;
        EXPECT_EQ(crypto::Keccak256Hash(EncodeExtension(prefix, *ref, buf)), ReferenceRoot(kv))
            << n << " pairs below " << skip << " nibbles, values of " << valueLen;
      }
    }
  }
}

TEST(StackTrieDeathTest, UpdateAfterHashStops) {
  EXPECT_EXIT(
      {
        StackTrie st;
        (void)st.Update(B("ab"), B("1"));
        (void)st.Hash();
        (void)st.Update(B("ac"), B("2"));
      },
      testing::ExitedWithCode(2), "trying to insert into hash");
}

}  // namespace
}  // namespace quenbar::trie
