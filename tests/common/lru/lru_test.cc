/*
 * Checks BasicLRU, the locked Cache and the byte-budgeted SizeConstrainedCache through their
 * public calls. Table-driven scenarios run a list of Step operations against a fresh BasicLRU.
 * After each step they compare the result and check the length against the capacity, and at the
 * end they compare the key order, least to most recently used. A seeded random run drives BasicLRU
 * beside a std::list model, compares keys after every operation, then moves the cache and uses the
 * moved copy. Further tests cover Cache under four threads, SizeConstrainedCache's byte accounting
 * and shared values, and the fatal exit for a capacity below one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/lru/basiclru.h"
#include "common/lru/blob_lru.h"
#include "common/lru/lru.h"
#include "common/types.h"

namespace quenbar::lru {
namespace {

// One step against a BasicLRU<std::string, int>: the operation, its key and
// value, and the result wanted (found flag or eviction flag, and the value).
enum class Op { kAdd, kGet, kPeek, kContains, kRemove, kGetOldest, kRemoveOldest, kPurge };
struct Step {
  Op op;
  // The defaults let short forms such as {Op::kGetOldest} expect a miss: empty key, value 0, want
  // false.
  std::string key = {};
  int value = 0;
  bool want = false;     // evicted / found / removed
  int want_value = 0;    // for found lookups
  std::string want_key = {};  // for GetOldest / RemoveOldest
};

// One named run: a fresh cache of this capacity, the steps in order, and the order Keys() must
// return at the end.
struct Scenario {
  const char* name;
  long capacity;
  std::vector<Step> steps;
  std::vector<std::string> keys;  // least to most recently used
};

TEST(BasicLRU, Scenarios) {
  // Add returns true only when it evicts. First scenario, capacity 2: adding a then b gives order
  // a,b, and Get(a) makes it b,a. Adding c then evicts b, so Keys() gives a,c. In the second
  // scenario, re-adding a with 10 evicts nothing and moves a after b. Adding c fills the three
  // slots, and d evicts b.
  const Scenario scenarios[] = {
      {"get protects from eviction",
       2,
       {{Op::kAdd, "a", 1}, {Op::kAdd, "b", 2}, {Op::kGet, "a", 0, true, 1}, {Op::kAdd, "c", 3, true}},
       {"a", "c"}},
      {"re-add replaces and refreshes",
       3,
       {{Op::kAdd, "a", 1},
        {Op::kAdd, "b", 2},
        {Op::kAdd, "a", 10, false},
        {Op::kPeek, "a", 0, true, 10},
        {Op::kAdd, "c", 3},
        {Op::kAdd, "d", 4, true}},
       {"a", "c", "d"}},
      {"peek, contains and oldest keep the order",
       2,
       {{Op::kAdd, "a", 1},
        {Op::kAdd, "b", 2},
        {Op::kPeek, "a", 0, true, 1},
        {Op::kContains, "a", 0, true},
        {Op::kGetOldest, "", 0, true, 1, "a"},
        {Op::kAdd, "c", 3, true}},
       {"b", "c"}},
      {"missing keys",
       2,
       {{Op::kGet, "x"}, {Op::kPeek, "x"}, {Op::kContains, "x"}, {Op::kRemove, "x"},
        {Op::kGetOldest}, {Op::kRemoveOldest}},
       {}},
      {"remove and remove oldest",
       3,
       {{Op::kAdd, "a", 1},
        {Op::kAdd, "b", 2},
        {Op::kAdd, "c", 3},
        {Op::kRemove, "b", 0, true},
        {Op::kRemove, "b", 0, false},
        {Op::kRemoveOldest, "", 0, true, 1, "a"},
        {Op::kAdd, "d", 4, false},
        {Op::kAdd, "e", 5, false},
        {Op::kAdd, "f", 6, true}},
       {"d", "e", "f"}},
      {"purge empties and the cache is usable again",
       2,
       {{Op::kAdd, "a", 1}, {Op::kAdd, "b", 2}, {Op::kPurge}, {Op::kContains, "a"}, {Op::kGetOldest},
        {Op::kAdd, "c", 3, false}, {Op::kAdd, "d", 4, false}, {Op::kAdd, "e", 5, true}},
       {"d", "e"}},
      {"capacity one",
       1,
       {{Op::kAdd, "a", 1, false}, {Op::kAdd, "a", 2, false}, {Op::kAdd, "b", 3, true},
        {Op::kGet, "a"}, {Op::kGet, "b", 0, true, 3}},
       {"b"}},
  };
  for (const auto& sc : scenarios) {
    // The scenario name and, below, the step index are printed with any failure, so a broken
    // expectation points to one step of one table entry.
    SCOPED_TRACE(sc.name);
    BasicLRU<std::string, int> c(sc.capacity);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      SCOPED_TRACE(i);
      switch (s.op) {
        case Op::kAdd:
          EXPECT_EQ(c.Add(s.key, s.value), s.want);
          break;
        case Op::kGet:
        case Op::kPeek: {
          // Get and Peek share one check of found flag and value. The third scenario shows that
          // only Get refreshes recency: after Peek and Contains on a, it is still the oldest and
          // is evicted by c.
          auto v = s.op == Op::kGet ? c.Get(s.key) : c.Peek(s.key);
          EXPECT_EQ(v.has_value(), s.want);
          if (v) {
            EXPECT_EQ(*v, s.want_value);
          }
          break;
        }
        case Op::kContains:
          EXPECT_EQ(c.Contains(s.key), s.want);
          break;
        case Op::kRemove:
          EXPECT_EQ(c.Remove(s.key), s.want);
          break;
        case Op::kGetOldest:
        case Op::kRemoveOldest: {
          // Both calls return an optional key/value pair; want_key and want_value are compared
          // only when one is present.
          auto kv = s.op == Op::kGetOldest ? c.GetOldest() : c.RemoveOldest();
          EXPECT_EQ(kv.has_value(), s.want);
          if (kv) {
            EXPECT_EQ(kv->first, s.want_key);
            EXPECT_EQ(kv->second, s.want_value);
          }
          break;
        }
        case Op::kPurge:
          c.Purge();
          EXPECT_EQ(c.Len(), 0u);
          break;
      }
      // After every step, whatever the operation, the length must stay within the capacity.
      EXPECT_LE(c.Len(), static_cast<size_t>(sc.capacity));
    }
    // Keys() lists from least to most recently used, the order each scenario's keys field is
    // written in.
    EXPECT_EQ(c.Keys(), sc.keys);
    EXPECT_EQ(c.Len(), sc.keys.size());
  }
}

TEST(BasicLRU, AgreesWithAListModelOverManyEvictions) {
  // Eviction hands map nodes to new keys; a plain list model checks that the
  // links and the map stay in step over a long mixed run.
  const long capacity = 4;
  // The keys are common::Hash values that differ only in their first byte, so k from 0 to 9 gives
  // ten distinct keys.
  BasicLRU<common::Hash, int> c(capacity);
  // The model holds pairs of key number and stored value, with the front as most recently used.
  std::list<std::pair<int, int>> model;  // most recently used first
  auto key = [](int k) {
    common::Hash h;
    h.b[0] = static_cast<uint8_t>(k);
    return h;
  };
  auto find = [&](int k) {
    return std::find_if(model.begin(), model.end(), [k](const auto& e) { return e.first == k; });
  };
  // The fixed seed makes the run repeatable, so the step index printed on failure reproduces it.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Ten keys against a capacity of 4 make evictions frequent.
    const int k = static_cast<int>(rng() % 10);
    // Cases 0 and 1 both add, so half the operations are additions. A quarter are lookups, and the
    // rest split evenly between removal by key and removal of the oldest.
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto it = find(k);
        bool evict = false;
        // This mirrors Add. A present key is moved to the front with its new value and nothing is
        // evicted. A new key added to a full model drops the back entry, and Add must then report
        // an eviction.
        if (it != model.end()) {
          model.erase(it);
        } else if (static_cast<long>(model.size()) == capacity) {
          model.pop_back();
          evict = true;
        }
        // The stored value is the step number, so each value is distinct and Get proves it returns
        // the latest one added.
        model.emplace_front(k, i);
        ASSERT_EQ(c.Add(key(k), i), evict) << i;
        break;
      }
      case 2: {
        auto it = find(k);
        auto got = c.Get(key(k));
        ASSERT_EQ(got.has_value(), it != model.end()) << i;
        if (it != model.end()) {
          ASSERT_EQ(*got, it->second);
          // splice moves the found entry to the front without copying it, just as Get refreshes
          // recency.
          model.splice(model.begin(), model, it);
        }
        break;
      }
      case 3:
        if (rng() % 2 == 0) {
          auto it = find(k);
          ASSERT_EQ(c.Remove(key(k)), it != model.end()) << i;
          if (it != model.end()) model.erase(it);
        } else {
          auto got = c.RemoveOldest();
          ASSERT_EQ(got.has_value(), !model.empty()) << i;
          if (got) {
            // The oldest entry sits at the back of the model.
            ASSERT_EQ(got->first, key(model.back().first));
            model.pop_back();
          }
        }
        break;
    }
    std::vector<common::Hash> want;
    // The model is walked in reverse to get least recent first, the order Keys() uses.
    for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(key(it->first));
    ASSERT_EQ(c.Keys(), want) << i;
  }
  // The moved-to cache must report the same length and put a new key at the most recent end. Key
  // 11 lies outside 0..9, so it is always new.
  BasicLRU<common::Hash, int> moved = std::move(c);
  EXPECT_EQ(moved.Len(), model.size()) << "moving keeps the sentinel's links";
  moved.Add(key(11), 0);
  EXPECT_EQ(moved.Keys().back(), key(11));
}

TEST(Cache, LockedOperationsAgreeWithBasicLRU) {
  // Capacity 2: Get(1) refreshes key 1, so adding 3 evicts 2, and Keys() gives 1 then 3.
  Cache<int, std::string> c(2);
  EXPECT_FALSE(c.Add(1, "one"));
  EXPECT_FALSE(c.Add(2, "two"));
  EXPECT_EQ(c.Get(1), "one");
  EXPECT_TRUE(c.Add(3, "three"));
  EXPECT_FALSE(c.Contains(2));
  EXPECT_EQ(c.Peek(3), "three");
  EXPECT_EQ(c.Keys(), (std::vector<int>{1, 3}));
  EXPECT_TRUE(c.Remove(1));
  EXPECT_EQ(c.Len(), 1u);
  c.Purge();
  EXPECT_EQ(c.Len(), 0u);
}

TEST(CacheThreads, ConcurrentUse) {
  // Four threads each add keys (i*7+t)%100 for 2000 steps. Since 7 and 100 share no factor, each
  // thread touches all 100 keys, so the cache must end at exactly its capacity of 64.
  Cache<int, int> c(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        c.Add((i * 7 + t) % 100, i);
        (void)c.Get(i % 100);
        // Every fiftieth step reads the whole key list while other threads write.
        if (i % 50 == 0) (void)c.Keys();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Len(), 64u);
}

TEST(SizeConstrainedCache, ByteBudget) {
  // Size() is the total of the stored values' byte counts, and the budget is 10 bytes.
  SizeConstrainedCache<std::string, common::Bytes> c(10);
  const common::Bytes six(6, 0xaa), other_six(6, 0xbb), twenty(20, 0xcc), four(4, 0xdd);
  struct Step {
    const char* key;
    // Each step refers to one of the Bytes constants above, which outlive the table.
    const common::Bytes& value;
    bool evicted;
    uint64_t size;
    std::vector<const char*> present, absent;
  };
  // Trace: 6 + 6 = 12 exceeds 10, so k1 goes and the size is 6. Re-adding k2 keeps 6. Adding k4
  // makes exactly 10, which is allowed. k3's 20 bytes evict everything yet are stored, giving 20.
  // Then k5 makes 24, which evicts k3 and leaves 4.
  const Step steps[] = {
      {"k1", six, false, 6, {"k1"}, {}},
      {"k2", other_six, true, 6, {"k2"}, {"k1"}},    // 12 bytes exceed the budget
      {"k2", other_six, false, 6, {"k2"}, {}},       // present: nothing evicted, size kept
      {"k4", four, false, 10, {"k2", "k4"}, {}},     // exactly the budget evicts nothing
      {"k3", twenty, true, 20, {"k3"}, {"k2", "k4"}},  // oversized: empties, then stored
      {"k5", four, true, 4, {"k5"}, {"k3"}},         // and leaves on the next addition
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(c.Add(s.key, s.value), s.evicted);
    EXPECT_EQ(c.Size(), s.size);
    for (const char* k : s.present) EXPECT_TRUE(c.Get(k)) << k;
    for (const char* k : s.absent) EXPECT_FALSE(c.Get(k)) << k;
  }
  EXPECT_EQ(c.Get("k5"), four);
}

TEST(SizeConstrainedCache, GetProtectsTheOlderEntry) {
  // Budget 10 with 4-byte values. a and b make 8. Get(a) refreshes a, so adding d (12 bytes in
  // all) evicts b, the oldest. The size ends at 8 for a and d, so each entry is counted by the
  // bytes it points to, even when the buffer is shared.
  SizeConstrainedCache<common::Hash, std::shared_ptr<const common::Bytes>> c(10);
  common::Hash a, b, d;
  a.b[0] = 1;
  b.b[0] = 2;
  d.b[0] = 3;
  auto four = std::make_shared<const common::Bytes>(4, 1);
  EXPECT_FALSE(c.Add(a, four));
  EXPECT_FALSE(c.Add(b, four));
  ASSERT_TRUE(c.Get(a));
  EXPECT_EQ(c.Get(a)->get(), four.get()) << "values are shared, not copied";
  EXPECT_TRUE(c.Add(d, four));
  EXPECT_TRUE(c.Get(a));
  EXPECT_FALSE(c.Get(b));
  EXPECT_EQ(c.Size(), 8u);
}

TEST(LRUDeathTest, CapacityBelowOne) {
  // The extra parentheses keep the comma inside the template arguments from splitting the macro
  // argument. A capacity of 0 must exit with code 2 and the quoted message.
  EXPECT_EXIT((BasicLRU<int, int>(0)), ::testing::ExitedWithCode(2), "lru: capacity 0 is below 1");
}

}  // namespace
}  // namespace quenbar::lru
