#include "trie/spilled_root.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/platform/file.h"
#include "common/sanitizers.h"
#include "common/workers/workers.h"
#include "core/types/hashes.h"
#include "testutil/testutil.h"
#include "trie/stacktrie.h"
#include "trie/state_root.h"

namespace quenbar::trie {
namespace {

using testutil::TempDir;

struct Leaf {
  common::Hash key;
  std::vector<uint8_t> value;
};

// The plain model: the latest leaf of each key, fed in key order into a
// stack trie unless it is empty (a removal).
common::Hash ModelRoot(const std::vector<Leaf>& leaves) {
  std::map<common::Hash, std::vector<uint8_t>> latest;
  for (const Leaf& l : leaves) latest[l.key] = l.value;
  StackTrie st;
  for (const auto& [key, value] : latest) {
    if (!value.empty()) {
      EXPECT_TRUE(st.Update(key.View(), value));
    }
  }
  return st.Hash();
}

// Random leaves of one shape: keys at random, keys that share long
// prefixes (down to the last nibble), keys under one first byte, keys
// named again, keys named again and removed (an empty value) a third of
// the time; values long (like accounts) or a byte or two (so that nodes
// are short enough to be embedded in their parents).
std::vector<Leaf> RandomLeaves(std::mt19937_64& rng, size_t n, int shape) {
  auto randomKey = [&] {
    common::Hash h;
    for (auto& b : h.b) b = static_cast<uint8_t>(rng());
    return h;
  };
  const common::Hash base = randomKey();
  std::vector<Leaf> leaves;
  for (size_t i = 0; i < n; ++i) {
    Leaf l;
    switch (shape) {
      case 0:
        l.key = randomKey();
        break;
      case 1: {
        // Shares all but the last 1 to 4 nibbles with every other key.
        l.key = base;
        const size_t free = 1 + rng() % 4;
        for (size_t k = 64 - free; k < 64; ++k) {
          const uint8_t nib = static_cast<uint8_t>(rng() % 16);
          l.key[k / 2] = k % 2 == 0 ? static_cast<uint8_t>((l.key[k / 2] & 0x0f) | nib << 4)
                                    : static_cast<uint8_t>((l.key[k / 2] & 0xf0) | nib);
        }
        break;
      }
      case 2:
        l.key = randomKey();
        l.key[0] = base[0];
        if (rng() % 2 == 0) l.key[1] = base[1];
        break;
      default:
        l.key = !leaves.empty() && rng() % 3 == 0 ? leaves[rng() % leaves.size()].key : randomKey();
        break;
    }
    l.value.resize(rng() % 2 == 0 ? 1 + rng() % 2 : 1 + rng() % 100);
    for (auto& b : l.value) b = static_cast<uint8_t>(rng());
    if (shape == 4 && rng() % 3 == 0) l.value.clear();
    leaves.push_back(std::move(l));
  }
  return leaves;
}

// The spilled root against the model over random leaves of every shape and
// count (none, one, two, a few, many; removals among them), added from
// several threads in runs
// with order numbers that leave gaps, at budgets where nothing spills,
// where some buckets spill and where every bucket spills and is split
// again when hashed. In half the cases the leaves of the first runs are
// dropped (a floor given while the runs are added, or after), wherever
// they stand: in memory, spilled, or in a bucket split again. Under the
// sanitizers each set of leaves is tried at one of the budgets, in turn.
TEST(SpilledRoot, EqualsTheTrieOfTheLatestLeaves) {
  std::mt19937_64 rng(57);
  const size_t budgets[] = {1, size_t{64} << 10, size_t{1} << 30};
  // 9000 keys under one first byte make one bucket hashed in several
  // slices.
  const size_t counts[] = {0, 1, 2, 3, 40, 3000, 9000};
  size_t k = 0;
  for (int shape = 0; shape < 5; ++shape) {
    for (size_t n : counts) {
      const std::vector<Leaf> leaves = RandomLeaves(rng, n, shape);
      for (size_t b = 0; b < std::size(budgets); ++b) {
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
        if (b != k % std::size(budgets)) continue;
#endif
        const size_t budget = budgets[b];
        const size_t run = 1 + rng() % 64;
        const size_t runs = (n + run - 1) / run;
        // The runs below `dropped` are dropped by a floor given in the
        // worker of run `dropAt`, or after every run when it is `runs`.
        const bool drop = rng() % 2 == 0;
        const size_t dropped = drop ? rng() % (runs + 1) : 0;
        const size_t dropAt = rng() % (runs + 1);
        const common::Hash want =
            ModelRoot(std::vector<Leaf>(leaves.begin() + static_cast<ptrdiff_t>(std::min(n, dropped * run)), leaves.end()));
        SCOPED_TRACE(fmt::format("shape {}, {} leaves, budget {}, runs of {}, {} runs dropped", shape, n, budget,
                                 run, dropped));
        TempDir dir;
        // Every other case keeps its values in a form of its own: a tag
        // byte before the value, dropped when made whole.
        const bool tagged = rng() % 2 == 0;
        SpilledRoot::Expand untag = nullptr;
        if (tagged) {
          untag = [](common::BytesView stored, std::vector<uint8_t>& out) {
            EXPECT_EQ(stored[0], 0x5a);
            out.insert(out.end(), stored.begin() + 1, stored.end());
          };
        }
        std::vector<std::vector<uint8_t>> stored(n);
        for (size_t i = 0; i < n; ++i) {
          // A removal stays empty: it is never made whole.
          if (tagged && !leaves[i].value.empty()) stored[i].push_back(0x5a);
          stored[i].insert(stored[i].end(), leaves[i].value.begin(), leaves[i].value.end());
        }
        SpilledRoot spilled(budget, dir.Path(), untag);
        std::vector<char> ok(runs, 0);  // not vector<bool>: written side by side
        workers::ParallelFor(runs, [&](size_t r) {
          if (drop && r == dropAt) spilled.DropBefore(uint64_t{dropped} << 20);
          const size_t lo = r * run, hi = std::min(n, lo + run);
          // Run r's order numbers start at r << 20: later runs number later.
          ok[r] = spilled
                      .Add(
                          hi - lo,
                          [&](size_t i) { return KeyValue(leaves[lo + i].key.View(), stored[lo + i]); },
                          uint64_t{r} << 20)
                      .has_value();
        });
        for (size_t r = 0; r < runs; ++r) EXPECT_TRUE(ok[r]) << "run " << r;
        if (drop && dropAt == runs) spilled.DropBefore(uint64_t{dropped} << 20);
        auto root = spilled.Root();
        ASSERT_TRUE(root) << root.error().Message();
        EXPECT_EQ(*root, want);
        if (budget == 1 && n > 0) {
          EXPECT_GT(spilled.PeakDiskBytes(), 0u);
        }
        if (budget == (size_t{1} << 30)) {
          EXPECT_EQ(spilled.PeakDiskBytes(), 0u);
        }
        EXPECT_TRUE(dir.Empty());
      }
      ++k;
    }
  }
}

// The slots of one account spill as accounts do: slot values are a few
// bytes, and the root is the storage root of the slots.
TEST(SpilledRoot, OneAccountsStorageBeyondTheBudget) {
  std::mt19937_64 rng(5);
  std::vector<SlotLeaf> slots(20000);
  std::vector<Leaf> leaves;
  for (auto& s : slots) {
    for (auto& b : s.key.b) b = static_cast<uint8_t>(rng());
    const uint64_t v = rng() >> (rng() % 64);
    std::vector<uint8_t> bytes;
    for (uint64_t x = v | 1; x != 0; x >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(x));
    s.value = EncodeSlotValue(bytes);
    leaves.push_back({s.key, {s.value.View().begin(), s.value.View().end()}});
  }
  TempDir dir;
  SpilledRoot spilled(size_t{16} << 10, dir.Path());
  ASSERT_TRUE(spilled.Add(
      leaves.size(), [&](size_t i) { return KeyValue(leaves[i].key.View(), leaves[i].value); }, 0));
  auto root = spilled.Root();
  ASSERT_TRUE(root) << root.error().Message();
  StackTrie st;
  EXPECT_EQ(*root, StorageRoot(slots, st));
  EXPECT_GT(spilled.PeakDiskBytes(), slots.size() * 32);
  EXPECT_TRUE(dir.Empty());
}

// A directory where no temporary file can be made is the error of the Add
// that first spills, with the directory named.
TEST(SpilledRoot, AnUnwritableDirectoryIsAnError) {
  TempDir dir;
  const std::string missing = dir.Path() + "/missing";
  SpilledRoot spilled(1, missing);
  const common::Hash key{};
  const uint8_t value[] = {1};
  auto added = spilled.Add(1, [&](size_t) { return KeyValue(key.View(), value); }, 0);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(),
            fmt::format("create temporary file in {}: No such file or directory", missing));
}

}  // namespace
}  // namespace quenbar::trie
