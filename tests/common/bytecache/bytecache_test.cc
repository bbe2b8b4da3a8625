/*
 * Tests Cache, a byte-keyed store with a byte budget, through its observable rules. Values come
 * back as copies, and Get, Has and GetInto agree. An entry that cannot fit removes the old value,
 * eviction drops the oldest first within budget, and large budgets are sharded. Reset and a zero
 * budget hold nothing, random operations match a map, and concurrent threads never read a wrong
 * value. Key and Value build bytes from an index, so any read can be checked without keeping what
 * was written.
 */
#include "common/bytecache/bytecache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quenbar::bytecache {
namespace {

using common::Bytes;

Bytes Key(uint64_t i, size_t len = 32) {
  Bytes k(len);
  // Each byte mixes one byte of i with its position; j % 8 wraps past the eighth byte, and a byte
  // depends only on i and j, not on len.
  for (size_t j = 0; j < len; ++j) k[j] = static_cast<uint8_t>((i >> (8 * (j % 8))) + j * 31);
  return k;
}

// A value that can be recognised from its key and version alone.
Bytes Value(uint64_t i, size_t len, uint64_t version = 0) {
  Bytes v(len);
  // version shifts every byte by 101 times its value, so an overwrite is told apart from the value
  // it replaced.
  for (size_t j = 0; j < len; ++j) v[j] = static_cast<uint8_t>(i * 7 + j * 13 + version * 101);
  return v;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(BytecacheTest, StoresAndReturnsCopies) {
  Cache cache(1 << 20);
  struct Case {
    const char* name;
    Bytes key;
    Bytes value;
  };
  std::vector<Case> cases = {
      {"empty key", {}, Text("value of the empty key")},
      {"empty value", Text("k"), {}},
      {"one byte", {0x00}, {0x7f}},
      {"hash key, trie node sized value", Key(1), Value(1, 532)},
      {"long key", Key(2, 65), Value(2, 100)},
  };
  for (const Case& c : cases) cache.Set(c.key, c.value);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cache.Get(c.key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.value);
    EXPECT_TRUE(cache.Has(c.key));
    // GetInto must replace the buffer's old contents, not append to them.
    Bytes reused = Text("left over");
    EXPECT_TRUE(cache.GetInto(c.key, reused));
    EXPECT_EQ(reused, c.value);
  }
  EXPECT_EQ(cache.GetStats().entries, cases.size());

  // Absent keys, including a prefix and an extension of a held key.
  Bytes untouched = Text("untouched");
  Bytes prefix = Key(1);
  prefix.pop_back();
  // The prefix is one byte short, and Key(1, 33) starts with all of Key(1)'s 32 bytes, since a
  // byte depends only on its position.
  for (const Bytes& k : {Key(3), prefix, Key(1, 33)}) {
    EXPECT_FALSE(cache.Get(k).has_value());
    EXPECT_FALSE(cache.Has(k));
    // A miss leaves the caller's buffer untouched.
    EXPECT_FALSE(cache.GetInto(k, untouched));
    EXPECT_EQ(untouched, Text("untouched"));
  }

  // Overwrite, then delete: the others stay.
  cache.Set(Key(1), Value(1, 10, 1));
  EXPECT_EQ(cache.Get(Key(1)), Value(1, 10, 1));
  cache.Del(Text("k"));
  EXPECT_FALSE(cache.Has(Text("k")));
  // Deleting a key that was never held does nothing.
  cache.Del(Text("never held"));
  EXPECT_EQ(cache.Get(Key(2, 65)), Value(2, 100));
  EXPECT_EQ(cache.GetStats().entries, cases.size() - 1);
}

TEST(BytecacheTest, OversizedEntryIsDroppedAndHidesTheOldValue) {
  // Below 128 KiB the budget is one shard, so an entry may use all of it.
  Cache cache(4096);
  EXPECT_EQ(cache.GetStats().shards, 1u);
  // The test charges each entry 8 bytes beyond key and value, so 4096 - 8 - 32 = 4056 value bytes
  // fill the budget exactly.
  cache.Set(Key(1), Value(1, 4096 - 8 - 32));  // exactly the budget
  EXPECT_EQ(cache.Get(Key(1)), Value(1, 4096 - 8 - 32));
  cache.Set(Key(1), Value(1, 4096 - 8 - 32 + 1, 1));  // one byte more
  EXPECT_FALSE(cache.Has(Key(1))) << "an older value must not stand in for a dropped one";
  cache.Set(Key(2), Value(2, 10));
  EXPECT_EQ(cache.Get(Key(2)), Value(2, 10));
}

TEST(BytecacheTest, EvictsOldestFirstAndKeepsTheBudget) {
  constexpr size_t kBudget = 4096;
  Cache cache(kBudget);
  std::mt19937_64 rng(7);
  std::vector<size_t> sizes;  // value length of entry i
  size_t largest = 0;
  for (uint64_t i = 0; i < 600; ++i) {
    size_t len = 1 + rng() % 300;
    sizes.push_back(len);
    // The largest cost seen, at most 8 + 32 + 300 = 340 bytes.
    largest = std::max(largest, 8 + 32 + len);
    cache.Set(Key(i), Value(i, len));

    Cache::Stats stats = cache.GetStats();
    ASSERT_LE(stats.bytes_used, kBudget);
    // What is held is exactly the newest entries, each intact.
    size_t held_bytes = 0;
    uint64_t held = 0;
    bool gap = false;
    // Walks from newest to oldest; once one entry is missing, every older one must be missing too.
    for (uint64_t j = i + 1; j-- > 0;) {
      auto got = cache.Get(Key(j));
      if (!got) {
        gap = true;
        continue;
      }
      ASSERT_FALSE(gap) << "entry " << j << " outlived a newer one after insert " << i;
      ASSERT_EQ(*got, Value(j, sizes[j])) << "entry " << j << " after insert " << i;
      held_bytes += 8 + 32 + sizes[j];
      ++held;
    }
    ASSERT_EQ(stats.entries, held);
    // Eviction takes no more than the wrap-around can waste.
    if (i > 100) {
      // With entries of at most 340 bytes, at least 4096 - 680 = 3416 bytes must stay held once
      // the cache has filled.
      ASSERT_GE(held_bytes + 2 * largest, kBudget) << "after insert " << i;
    }
  }
}

TEST(BytecacheTest, ShardedBudgetHoldsTheNewest) {
  constexpr size_t kBudget = 4 << 20;
  Cache cache(kBudget);
  // 4 MiB is split into 64 shards.
  EXPECT_EQ(cache.GetStats().shards, 64u);
  // 140 bytes per entry is 8 + 32 + 100; 3 * 4194304 / 140 gives 89,877 inserts.
  constexpr uint64_t kEntries = 3 * kBudget / 140;  // three times what fits
  for (uint64_t i = 0; i < kEntries; ++i) cache.Set(Key(i), Value(i, 100));
  Cache::Stats stats = cache.GetStats();
  EXPECT_LE(stats.bytes_used, kBudget);
  // Between 90% and all of the 29,959 entries one 4 MiB budget would hold; the slack allows for
  // shards filling unevenly.
  EXPECT_GT(stats.entries, kBudget / 140 * 9 / 10);
  EXPECT_LE(stats.entries, kBudget / 140);
  for (uint64_t i = kEntries - 2000; i < kEntries; ++i) ASSERT_EQ(cache.Get(Key(i)), Value(i, 100));
  EXPECT_FALSE(cache.Has(Key(0)));
}

TEST(BytecacheTest, ResetAndZeroBudget) {
  Cache cache(1 << 20);
  for (uint64_t i = 0; i < 100; ++i) cache.Set(Key(i), Value(i, 50));
  cache.Reset();
  EXPECT_EQ(cache.GetStats().entries, 0u);
  EXPECT_EQ(cache.GetStats().bytes_used, 0u);
  EXPECT_FALSE(cache.Has(Key(5)));
  cache.Set(Key(5), Value(5, 3));
  EXPECT_EQ(cache.Get(Key(5)), Value(5, 3));

  Cache none(0);
  // Even an empty value costs 40 bytes against a zero budget, so nothing is held.
  none.Set(Key(1), {});
  EXPECT_FALSE(none.Has(Key(1)));
  EXPECT_EQ(none.GetStats().bytes_used, 0u);
}

// Random sets, deletes and reads against a plain map. With room to spare the
// cache must agree exactly; under pressure it may forget, but whatever it
// returns must be the latest value, and a deleted key must stay deleted.
TEST(BytecacheTest, AgreesWithAMap) {
  struct Case {
    const char* name;
    size_t budget;
    bool exact;
  };
  for (const Case& c : {Case{"room to spare", 16 << 20, true}, Case{"under pressure", 8192, false},
                        Case{"sharded under pressure", 256 << 10, false}}) {
    SCOPED_TRACE(c.name);
    Cache cache(c.budget);
    std::unordered_map<uint64_t, Bytes> model;
    std::mt19937_64 rng(11);
    for (int op = 0; op < 30000; ++op) {
      uint64_t k = rng() % 500;
      // Sets come twice as often as deletes or reads, over 500 keys.
      switch (rng() % 4) {
        case 0:
        case 1: {
          // The version op makes each write's value differ from the last one for that key.
          Bytes v = Value(k, rng() % 17, op);
          // The key length, 8 to 47 bytes, varies between keys but stays fixed for each key.
          cache.Set(Key(k, 8 + k % 40), v);
          model[k] = v;
          break;
        }
        case 2:
          cache.Del(Key(k, 8 + k % 40));
          model.erase(k);
          break;
        default: {
          auto got = cache.Get(Key(k, 8 + k % 40));
          auto it = model.find(k);
          if (it == model.end()) {
            ASSERT_FALSE(got.has_value()) << "deleted key " << k << " came back";
          } else if (got.has_value()) {
            ASSERT_EQ(*got, it->second) << "key " << k;
          } else {
            // A lost key is allowed only when the budget is tight.
            ASSERT_FALSE(c.exact) << "key " << k << " lost with room to spare";
          }
        }
      }
    }
    if (c.exact) {
      EXPECT_EQ(cache.GetStats().entries, model.size());
    }
  }
}

TEST(BytecacheTest, ConcurrentReadersAndWriters) {
  // 256 KiB of values for 4000 keys of up to 259 bytes forces eviction during the run.
  Cache cache(256 << 10);  // small enough to evict while the threads run
  std::atomic<uint64_t> hits{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      Bytes got;
      for (int op = 0; op < 20000; ++op) {
        uint64_t k = rng() % 4000;
        // The length comes from k alone, so all writers store the same bytes for a key and any
        // mismatch means a wrong read.
        size_t len = 20 + k % 200;
        if (rng() % 2 == 0) {
          cache.Set(Key(k), Value(k, len));
        } else if (cache.GetInto(Key(k), got)) {
          hits.fetch_add(1);
          if (got != Value(k, len)) wrong.fetch_add(1);
        }
        // Thread 0 also deletes at ops 0, 5000, 10000 and 15000, mixing deletes into the race.
        if (op % 5000 == 0 && t == 0) cache.Del(Key(k));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(hits.load(), 0u);
  EXPECT_LE(cache.GetStats().bytes_used, 256u << 10);
}

}  // namespace
}  // namespace quenbar::bytecache
