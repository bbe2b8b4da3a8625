// The read-ahead of the account walk against a plain walk of the same tries:
// the same leaves and the same ending (a bound, the end, a missing node),
// and each contract's storage leaves in full or marked incomplete.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "gentest.h"

namespace quenbar::snapshot {
namespace {

using gentest::KeyHash;
using gentest::StateBuilder;

trie::Iterator PlainWalk(triedb::Database* tdb, const trie::ID& id, common::BytesView origin) {
  auto tr = trie::Trie::New(id, tdb);
  EXPECT_TRUE(tr) << tr.error().Message();
  return trie::NewIterator(*tr->NodeIterator(origin));
}

// The storage leaves of a contract as the pass would walk them, and whether
// the walk ended without failure.
std::pair<storageAhead, bool> PlainStorage(triedb::Database* tdb, const common::Hash& root,
                                           const common::Hash& account, const common::Hash& storageRoot) {
  storageAhead out;
  auto tr = trie::Trie::New(trie::StorageTrieID(root, account, storageRoot), tdb);
  if (!tr) return {out, false};
  trie::Iterator it = trie::NewIterator(*tr->NodeIterator({}));
  while (it.Next()) {
    out.keys.push_back(it.Key);
    out.vals.push_back(it.Value);
  }
  return {out, it.Err.has_value()};
}

// Seeded runs over states with small and large contracts, random bounds, a
// consumer that asks for some contracts' storage and skips others, stops
// early or not, and sometimes a trie node missing from the store.
TEST(AccountReadAheadConcurrent, MatchesAPlainWalk) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    StateBuilder b;
    uint64_t n = 200 + rng() % 3000;
    // The first contract passes the cap of kept storage leaves when seeds say so.
    uint64_t big = seed % 3 == 0 ? accountReadAhead::storageCap + 1 + rng() % 300 : 5 + rng() % 40;
    common::Hash root = gentest::BuildState(b, n, 3 + rng() % 20, 1 + rng() % 60, big);

    if (seed % 2 == 0) {
      // A node missing from the store, of a storage trie or (every other
      // time) of the account trie: both walks meet it.
      std::set<common::Hash> accountNodes;
      auto tr = trie::Trie::New(trie::StateTrieID(root), b.tdb.get());
      ASSERT_TRUE(tr);
      auto nodeIt = *tr->NodeIterator({});
      while (nodeIt.Next(true)) {
        if (!nodeIt.Hash().IsZero()) accountNodes.insert(nodeIt.Hash());
      }
      bool inAccounts = seed % 4 == 2;
      std::vector<common::Bytes> nodes;
      auto it = b.db->NewIterator({}, {});
      while (it->Next()) {
        if (it->Key()->size() != common::HashLength) continue;
        common::Hash h = common::BytesToHash(*it->Key());
        if (h != root && accountNodes.contains(h) == inAccounts) nodes.emplace_back(it->Key()->begin(), it->Key()->end());
      }
      it->Release();
      ASSERT_FALSE(nodes.empty());
      ASSERT_TRUE(b.db->Delete(nodes[rng() % nodes.size()]));
    }

    // Runs with a missing node walk everything, so that they reach it.
    bool bounded = seed % 2 == 1;
    std::optional<common::Bytes> origin, last;
    if (bounded && rng() % 2 == 0) origin = KeyHash(rng() % n).Bytes();
    if (bounded && rng() % 2 == 0) last = KeyHash(rng() % n).Bytes();
    common::BytesView start = origin ? common::BytesView(*origin) : common::BytesView{};

    trie::Iterator plain = PlainWalk(b.tdb.get(), trie::StateTrieID(root), start);
    accountReadAhead ahead(PlainWalk(b.tdb.get(), trie::StateTrieID(root), start), root, b.tdb.get(), last);
    size_t stopAt = bounded && rng() % 2 == 0 ? rng() % (n + 1) : SIZE_MAX;

    common::BytesView key, value;
    Result<void> err;
    size_t seen = 0;
    for (;; ++seen) {
      bool more = plain.Next();
      ASSERT_EQ(ahead.Next(key, value, err), more);
      if (!more) {
        ASSERT_EQ(err.has_value(), plain.Err.has_value());
        if (!err) {
          EXPECT_EQ(err.error().Message(), plain.Err.error().Message());
        }
        break;
      }
      ASSERT_TRUE(std::ranges::equal(key, plain.Key));
      ASSERT_TRUE(std::ranges::equal(value, plain.Value));
      if (last && std::ranges::lexicographical_compare(*last, plain.Key)) break;  // the pass stops here
      if (seen == stopAt) break;  // an interrupted pass: the destructor stops the threads

      auto acc = types::DecodeFullAccount(plain.Value);
      ASSERT_TRUE(acc);
      if (bounded && rng() % 4 == 0) continue;  // a pass that never asks (a proven range, a resumed account)
      common::Hash account = common::BytesToHash(plain.Key);
      std::optional<storageAhead> got = ahead.TakeStorage(account);
      if (acc->Root == types::EmptyRootHash) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->root, acc->Root);
      auto [want, ok] = PlainStorage(b.tdb.get(), root, account, acc->Root);
      EXPECT_EQ(got->complete, ok && want.keys.size() <= accountReadAhead::storageCap);
      // Complete or not, what it holds is the trie's leading leaves.
      ASSERT_LE(got->keys.size(), want.keys.size());
      ASSERT_EQ(got->keys.size(), got->vals.size());
      for (size_t i = 0; i < got->keys.size(); ++i) {
        ASSERT_EQ(got->keys[i], want.keys[i]);
        ASSERT_EQ(got->vals[i], want.vals[i]);
      }
      if (got->complete) {
        EXPECT_EQ(got->keys.size(), want.keys.size());
      }
      EXPECT_FALSE(ahead.TakeStorage(account).has_value());  // handed over once
    }
  }
}

}  // namespace
}  // namespace quenbar::snapshot
