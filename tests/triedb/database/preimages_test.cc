/*
 * Checks Preimages, a store of byte strings keyed by hash, against std::map under a seeded random
 * mix of Set, Erase and Find, and then checks ForEach, Clear and Empty on the result. A second
 * test shows that an empty value is still present and that ForEach reports entries in the order of
 * their Set calls.
 */
#include "triedb/database/preimages.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace quenbar::database {
namespace {

using common::Bytes;

// Against a plain map through a random mix of writes, replacements with
// keys of every length (inline and long), erasures and lookups.
TEST(Preimages, BehavesLikeAMap) {
  // The fixed seed makes every run take the same steps, so a failure reproduces.
  std::mt19937 rng(1);
  Preimages p;
  std::map<common::Hash, Bytes> want;
  std::vector<common::Hash> hashes;
  // There are 3000 keys and 40000 steps, so keys come up again often and both replacement and
  // erasure of a present key occur.
  for (int i = 0; i < 3000; ++i) hashes.push_back(crypto::Keccak256Hash(Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
  for (int op = 0; op < 40000; ++op) {
    const common::Hash& h = hashes[rng() % hashes.size()];
    switch (rng() % 4) {
      case 0:
      case 1: {
        // One length in three falls between 33 and 72 bytes, and the rest fall between 0 and 32,
        // so both sides of the 32/33 boundary and the empty value all occur.
        Bytes key(rng() % 3 == 0 ? 33 + rng() % 40 : rng() % 33);
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        p.Set(h, key);
        want[h] = key;
        break;
      }
      case 2:
        p.Erase(h);
        want.erase(h);
        break;
      default: {
        auto got = p.Find(h);
        auto it = want.find(h);
        ASSERT_EQ(got.has_value(), it != want.end());
        if (got) {
          ASSERT_EQ(Bytes(got->begin(), got->end()), it->second);
        }
      }
    }
    // The size is checked after every step, including erasures of hashes that are absent, which
    // must leave it unchanged.
    ASSERT_EQ(p.Size(), want.size());
  }
  std::map<common::Hash, Bytes> seen;
  p.ForEach([&](const common::Hash& h, common::BytesView key) {
    // If emplace fails, ForEach has reported the same hash twice.
    EXPECT_TRUE(seen.emplace(h, Bytes(key.begin(), key.end())).second);
  });
  EXPECT_EQ(seen, want);
  p.Clear();
  EXPECT_TRUE(p.Empty());
  EXPECT_FALSE(p.Find(hashes[0]));
  int calls = 0;
  p.ForEach([&](const common::Hash&, common::BytesView) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(Preimages, EmptyKeyAndOrder) {
  Preimages p;
  common::Hash a, b;
  a.b.fill(1);
  b.b.fill(2);
  EXPECT_FALSE(p.Find(a));
  p.Erase(a);  // nothing there: no effect
  // An empty value still counts as present, as the Find below shows.
  p.Set(b, {});
  p.Set(a, Bytes{7});
  auto got = p.Find(b);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  std::vector<common::Hash> order;
  p.ForEach([&](const common::Hash& h, common::BytesView) { order.push_back(h); });
  // Hash a (all bytes 1) sorts before b (all bytes 2), so the expected b, a order is the order of
  // the Set calls and not the order of the hashes.
  EXPECT_EQ(order, (std::vector<common::Hash>{b, a}));
}

}  // namespace
}  // namespace quenbar::database
