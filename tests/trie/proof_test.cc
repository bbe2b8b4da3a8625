#include "trie/proof.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"
#include "rlp/encbuffer.h"
#include "testutil/testutil.h"
#include "trie/encoding.h"
#include "trie/errors.h"
#include "trie/iterator.h"
#include "trie/memnodes.h"
#include "trie/stacktrie.h"
#include "trie/trie.h"

namespace quenbar::trie {
namespace {

using common::Bytes;
using testing::MemNodes;

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// A stored trie of sorted random 32-byte keys; values of 1 to 40 bytes, so
// some leaves are embedded in their branches and some are stored.
struct Fixture {
  MemNodes db;
  std::vector<Bytes> keys;
  std::vector<Bytes> values;
  common::Hash root;
  std::optional<Trie> trie;

  Fixture(std::mt19937& rng, size_t n) {
    testutil::BytesMap kv;
    while (kv.size() < n) kv[RandomBytes(rng, 32)] = RandomBytes(rng, 1 + rng() % 40);
    Trie t = Trie::NewEmpty(nullptr);
    for (const auto& [k, v] : kv) {
      keys.push_back(k);
      values.push_back(v);
      EXPECT_TRUE(t.Update(k, v));
    }
    auto c = t.Commit(false);
    EXPECT_TRUE(c);
    db.Apply(c->nodes.get());
    root = c->root;
    auto opened = Trie::New(TrieID(root), &db);
    EXPECT_TRUE(opened);
    trie.emplace(std::move(*opened));
  }

  std::unique_ptr<memorydb::Database> Prove(std::initializer_list<common::BytesView> ks) {
    auto proof = memorydb::New();
    for (common::BytesView k : ks) EXPECT_TRUE(trie->Prove(k, *proof));
    return proof;
  }

  Result<bool> Verify(common::BytesView first, size_t from, size_t to, ethdb::KeyValueReader* proof) {
    return VerifyRangeProof(root, first, std::span(keys).subspan(from, to - from),
                            std::span(values).subspan(from, to - from), proof);
  }
};

// The key just before k (k is not all zero bytes).
Bytes Before(Bytes k) {
  for (size_t i = k.size(); i-- > 0;) {
    if (k[i]-- != 0) break;
  }
  return k;
}

TEST(Proof, RandomisedSingleKeysAndRanges) {
  std::mt19937 rng(5);
  for (size_t n : {1, 2, 3, 10, 100, 1000, 5000}) {
    Fixture f(rng, n);
    int rounds = n >= 1000 ? 15 : 40;
    for (int round = 0; round < rounds; ++round) {
      size_t i = rng() % n;
      size_t j = i + rng() % std::min<size_t>(n - i, 50);
      bool more = j + 1 < n;

      // One stored key.
      auto one = f.Prove({f.keys[i]});
      auto r = f.Verify(f.keys[i], i, i + 1, one.get());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, i + 1 < n);

      // Edge proofs on both sides.
      auto both = f.Prove({f.keys[i], f.keys[j]});
      r = f.Verify(f.keys[i], i, j + 1, both.get());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, more);

      // A first edge key that is not stored: the proof of its absence.
      Bytes first = Before(f.keys[i]);
      if (i == 0 || first != f.keys[i - 1]) {
        auto absent = f.Prove({first, f.keys[j]});
        r = f.Verify(first, i, j + 1, absent.get());
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, more);
        // Nothing from `first` on: refused while keys follow.
        auto lone = f.Prove({first});
        r = f.Verify(first, i, i, lone.get());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrMoreEntries));
      }

      // A gap inside the range.
      if (j >= i + 2) {
        std::vector<Bytes> ks(f.keys.begin() + static_cast<ptrdiff_t>(i), f.keys.begin() + static_cast<ptrdiff_t>(j) + 1);
        std::vector<Bytes> vs(f.values.begin() + static_cast<ptrdiff_t>(i),
                              f.values.begin() + static_cast<ptrdiff_t>(j) + 1);
        size_t gap = 1 + rng() % (ks.size() - 2);
        ks.erase(ks.begin() + static_cast<ptrdiff_t>(gap));
        vs.erase(vs.begin() + static_cast<ptrdiff_t>(gap));
        r = VerifyRangeProof(f.root, f.keys[i], ks, vs, both.get());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Message().starts_with("invalid proof, want hash ")) << r.error().Message();
      }
    }

    // The whole trie, with and without proofs; up to the last key.
    auto whole = f.Verify({}, 0, n, nullptr);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_FALSE(*whole);
    auto edges = f.Prove({Bytes(32, 0), f.keys.back()});
    auto r = f.Verify(Bytes(32, 0), 0, n, edges.get());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(*r);

    // An empty range after every stored key.
    Bytes beyond(32, 0xff);
    if (f.keys.back() != beyond) {
      auto after = f.Prove({beyond});
      r = f.Verify(beyond, n, n, after.get());
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_FALSE(*r);
    }
  }
}

TEST(Proof, ProveEdgeCases) {
  // An empty trie proves nothing.
  Trie empty = Trie::NewEmpty(nullptr);
  auto proof = memorydb::New();
  ASSERT_TRUE(empty.Prove(Bytes{1}, *proof));
  EXPECT_EQ(proof->Len(), 0u);

  // One short key: the one entry is the small root under the root hash.
  Trie one = Trie::NewEmpty(nullptr);
  ASSERT_TRUE(one.Update(Bytes{1}, Bytes{2}));
  common::Hash root = one.Hash();
  ASSERT_TRUE(one.Prove(Bytes{1}, *proof));
  ASSERT_EQ(proof->Len(), 1u);
  auto blob = proof->Get(root.View());
  ASSERT_TRUE(blob);
  EXPECT_LT(blob->size(), 32u);
  auto r = VerifyRangeProof(root, Bytes{1}, std::vector<Bytes>{Bytes{1}}, std::vector<Bytes>{Bytes{2}}, proof.get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(*r);

  // Zero keys and no proof: only the empty trie.
  r = VerifyRangeProof(types::EmptyRootHash, {}, {}, {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(VerifyRangeProof(root, {}, {}, {}, nullptr));

  // A committed trie refuses; a node the reader lacks is the reader's error.
  std::mt19937 rng(2);
  Fixture f(rng, 200);
  ASSERT_TRUE(f.trie->Commit(false));
  auto refused = f.trie->Prove(f.keys[0], *proof);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCommitted));
  auto reopened = Trie::New(TrieID(f.root), &f.db);
  ASSERT_TRUE(reopened);
  auto path = memorydb::New();
  ASSERT_TRUE(reopened->Prove(f.keys[0], *path));
  auto it = path->NewIterator({}, {});
  std::vector<common::Hash> hashes;
  while (it->Next()) hashes.push_back(common::BytesToHash((*it->Key())));
  ASSERT_GE(hashes.size(), 2u);
  for (const common::Hash& h : hashes) {
    if (h != f.root) f.db.Forget(h);
  }
  auto missing = reopened->Prove(f.keys[0], *proof);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().As<MissingNodeError>(), nullptr);
}

// A proof store whose writes fail.
class FailingWriter final : public ethdb::KeyValueWriter {
 public:
  Result<void> Delete(common::BytesView) override { return {}; }
  Result<void> Put(common::BytesView, common::BytesView) override {
    return Unexpected(common::Error::New("disk full"));
  }
};

TEST(Proof, FailedWriteIsReturned) {
  Trie t = Trie::NewEmpty(nullptr);
  ASSERT_TRUE(t.Update(Bytes{1}, Bytes{2}));
  FailingWriter w;
  auto r = t.Prove(Bytes{1}, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
}

// The iterator's leaf proofs hold exactly the entries Prove writes.
TEST(Proof, LeafProofEqualsProve) {
  std::mt19937 rng(9);
  Fixture f(rng, 300);
  auto it = f.trie->NodeIterator({});
  ASSERT_TRUE(it);
  size_t leaves = 0;
  while (it->Next(true)) {
    if (!it->Leaf()) continue;
    std::vector<Bytes> proof = it->LeafProof();
    auto want = memorydb::New();
    ASSERT_TRUE(f.trie->Prove(it->LeafKey(), *want));
    ASSERT_EQ(proof.size(), want->Len());
    for (const Bytes& blob : proof) {
      auto got = want->Get(crypto::Keccak256Hash(blob).View());
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, blob);
    }
    ++leaves;
  }
  EXPECT_EQ(leaves, f.keys.size());
}

Bytes Encode(const std::function<void(rlp::EncoderBuffer&)>& fn) {
  rlp::EncoderBuffer b;
  fn(b);
  return b.ToBytes();
}

TEST(Proof, MalformedInputs) {
  std::mt19937 rng(4);
  Fixture f(rng, 100);
  const size_t i = 10;
  const size_t j = 20;
  auto good = f.Prove({f.keys[i], f.keys[j]});
  ASSERT_TRUE(f.Verify(f.keys[i], i, j + 1, good.get()));

  // A copy of the good proof changed by `edit`.
  auto edited = [&](const std::function<void(memorydb::Database&)>& edit) {
    auto p = memorydb::New();
    auto it = good->NewIterator({}, {});
    while (it->Next()) EXPECT_TRUE(p->Put((*it->Key()), (*it->Value())));
    edit(*p);
    return p;
  };
  // The deepest node of the left edge's own proof: never the root.
  auto left = f.Prove({f.keys[i]});
  Bytes deep;
  {
    auto it = left->NewIterator({}, {});
    size_t longest = 0;
    while (it->Next()) {
      if (common::BytesToHash((*it->Key())) != f.root && (*it->Value()).size() >= longest) {
        longest = (*it->Value()).size();
        deep.assign((*it->Key()).begin(), (*it->Key()).end());
      }
    }
  }
  ASSERT_FALSE(deep.empty());
  auto without = edited([&](memorydb::Database& p) { ASSERT_TRUE(p.Delete(deep)); });
  auto swapped = edited([&](memorydb::Database& p) {
    Bytes other = *good->Get(f.root.View());
    ASSERT_TRUE(p.Put(deep, other));
  });
  auto extra = edited([&](memorydb::Database& p) {
    Bytes junk = {0xc2, 0x80, 0x80};
    ASSERT_TRUE(p.Put(crypto::Keccak256Hash(junk).View(), junk));
  });

  std::vector<Bytes> ks(f.keys.begin() + i, f.keys.begin() + j + 1);
  std::vector<Bytes> vs(f.values.begin() + i, f.values.begin() + j + 1);
  auto with = [](std::vector<Bytes> v, size_t at, Bytes x) {
    v[at] = std::move(x);
    return v;
  };
  std::vector<Bytes> withExtraKey = ks;
  withExtraKey.insert(withExtraKey.begin() + 3, Before(ks[3]));
  std::vector<Bytes> withExtraValue = vs;
  withExtraValue.insert(withExtraValue.begin() + 3, Bytes{7});
  Bytes short_first(f.keys[i].begin(), f.keys[i].end() - 1);
  // A range proved from keys[i + 1] that claims another value for keys[i].
  auto fromNext = f.Prove({f.keys[i + 1], f.keys[j]});
  std::vector<Bytes> withForgedHead = ks;
  std::vector<Bytes> withForgedHeadValue = with(vs, 0, Bytes{0x42});

  struct Case {
    std::string name;
    common::Hash root;
    Bytes first;
    std::vector<Bytes> keys, values;
    ethdb::KeyValueReader* proof;
    const ErrorKind* kind;  // or
    std::string prefix;     // the message's beginning
  };
  const std::string missing = "proof node (hash " + common::Bytes2Hex(deep) + ") missing";
  const Case cases[] = {
      {"missing node", f.root, f.keys[i], ks, vs, without.get(), nullptr, missing},
      {"node under a wrong hash", f.root, f.keys[i], ks, vs, swapped.get(), &ErrProofNodeHash, "bad proof node "},
      {"wrong root", crypto::Keccak256Hash(Bytes{1}), f.keys[i], ks, vs, good.get(), nullptr,
       "proof node (hash " + common::Bytes2Hex(crypto::Keccak256Hash(Bytes{1}).View()) + ") missing"},
      {"extra key in the range", f.root, f.keys[i], withExtraKey, withExtraValue, good.get(), nullptr,
       "invalid proof, want hash " + common::Bytes2Hex(f.root.View()) + ", got "},
      {"counts differ", f.root, f.keys[i], ks, std::vector<Bytes>(vs.begin(), vs.end() - 1), good.get(), nullptr,
       "inconsistent proof data, keys: 11, values: 10"},
      {"not monotonic", f.root, f.keys[i], with(ks, 5, ks[4]), vs, good.get(), &ErrRangeNotMonotonic, ""},
      {"deletion", f.root, f.keys[i], ks, with(vs, 5, {}), good.get(), &ErrRangeDeletion, ""},
      {"edges reversed", f.root, f.keys[j], ks, vs, good.get(), &ErrInvalidEdgeKeys, ""},
      // The proof covers nothing before f.keys[i + 1]; had the forged pair
      // landed in a subtree the proof only names by hash, the root check
      // alone would not have seen it.
      {"key before the first edge", f.root, f.keys[i + 1], withForgedHead, withForgedHeadValue, fromNext.get(),
       &ErrKeyBeforeFirstKey, ""},
      {"edges of two lengths", f.root, short_first, ks, vs, nullptr, &ErrInconsistentEdgeKeys, ""},
      {"one key, another value", f.root, f.keys[i], {f.keys[i]}, {Bytes{0x42}}, good.get(), &ErrInvalidData, ""},
      {"one key, not stored", f.root, Before(f.keys[i]), {Before(f.keys[i])}, {Bytes{1}}, left.get(),
       &ErrProofNotContained, ""},
      {"no keys, entries follow", f.root, f.keys[i], {}, {}, left.get(), &ErrMoreEntries, ""},
      {"whole trie, wrong root", crypto::Keccak256Hash(Bytes{1}), {}, f.keys, f.values, nullptr, nullptr,
       "invalid proof, want hash "},
      {"whole trie, prefix keys", f.root, {}, {Bytes{1}, Bytes{1, 2}}, {Bytes{1}, Bytes{2}}, nullptr,
       &ErrStackTrieKeyPrefix, ""},
  };
  // The edge-key check comes before any proof node is read, so the missing
  // proof store in that row is never touched (and not a whole-trie proof).
  for (const Case& c : cases) {
    ethdb::KeyValueReader* proof = c.proof;
    auto none = memorydb::New();
    if (c.name == "edges of two lengths") proof = none.get();
    auto r = VerifyRangeProof(c.root, c.first, c.keys, c.values, proof);
    ASSERT_FALSE(r) << c.name;
    if (c.kind != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.kind)) << c.name << ": " << r.error().Message();
    }
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << c.name << ": " << r.error().Message();
  }

  // Unrelated extra entries in the store change nothing.
  auto r = f.Verify(f.keys[i], i, j + 1, extra.get());
  ASSERT_TRUE(r) << r.error().Message();
}

// Both edges before a root extension: nothing of the trie lies in between.
TEST(Proof, EmptyRangeBeforeAnExtension) {
  Trie t = Trie::NewEmpty(nullptr);
  std::vector<Bytes> keys = {Bytes(32, 0xaa), Bytes(32, 0xaa)};
  keys[1][31] = 0xab;
  for (const Bytes& k : keys) ASSERT_TRUE(t.Update(k, Bytes(40, 1)));
  common::Hash root = t.Hash();
  Bytes first(32, 0x01);
  Bytes last(32, 0x02);
  auto proof = memorydb::New();
  ASSERT_TRUE(t.Prove(first, *proof));
  ASSERT_TRUE(t.Prove(last, *proof));
  auto r = VerifyRangeProof(root, first, std::vector<Bytes>{last}, std::vector<Bytes>{Bytes{1}}, proof.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEmptyRange)) << r.error().Message();
}

// Proof nodes no trie stores are refused as bad proof nodes instead of
// reaching states the verification cannot handle.
TEST(Proof, ImpossibleNodeShapes) {
  Bytes key(32, 0x11);
  auto compact = [](Bytes hex) { return HexToCompact(hex); };
  Bytes leafKey = KeybytesToHex(key);
  // A leaf with an empty value.
  Bytes emptyLeaf = Encode([&](rlp::EncoderBuffer& b) {
    size_t l = b.List();
    b.WriteBytes(compact(leafKey));
    b.WriteBytes({});
    b.ListEnd(l);
  });
  // An extension over a stored leaf (a short node over a short node).
  Bytes leaf = Encode([&](rlp::EncoderBuffer& b) {
    size_t l = b.List();
    b.WriteBytes(compact(Bytes(leafKey.begin() + 2, leafKey.end())));
    b.WriteBytes(Bytes(40, 7));
    b.ListEnd(l);
  });
  common::Hash leafHash = crypto::Keccak256Hash(leaf);
  Bytes ext = Encode([&](rlp::EncoderBuffer& b) {
    size_t l = b.List();
    b.WriteBytes(compact(Bytes(leafKey.begin(), leafKey.begin() + 2)));
    b.WriteBytes(leafHash.View());
    b.ListEnd(l);
  });
  // A blob that is not a node, stored under its own hash.
  Bytes truncated(ext.begin(), ext.end() - 5);

  struct Case {
    const char* name;
    Bytes rootBlob;
    const ErrorKind* kind;
  };
  for (const Case& c : {Case{"empty leaf value", emptyLeaf, &ErrProofNodeShape},
                        Case{"extension over a short node", ext, &ErrProofNodeShape},
                        Case{"truncated blob", truncated, nullptr}}) {
    auto proof = memorydb::New();
    common::Hash root = crypto::Keccak256Hash(c.rootBlob);
    ASSERT_TRUE(proof->Put(root.View(), c.rootBlob));
    ASSERT_TRUE(proof->Put(leafHash.View(), leaf));
    for (bool single : {true, false}) {
      Bytes first = single ? key : Before(key);
      auto r = VerifyRangeProof(root, first, std::vector<Bytes>{key}, std::vector<Bytes>{Bytes(40, 7)}, proof.get());
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with("bad proof node ")) << c.name << ": " << r.error().Message();
      if (c.kind != nullptr) {
        EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quenbar::trie
