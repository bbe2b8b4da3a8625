// Generation's progress counts across the operations that stop and restart
// it: journals (with or without a reload after them), flushes and reloads.
// The counts of one generation never go back, and once it completes they
// are those of a generation run in one go.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <unordered_map>

#include "gentest.h"

namespace quenbar::snapshot {
namespace {

using gentest::Flat;
using gentest::KeyHash;
using gentest::Progress;
using gentest::ReadFlat;
using gentest::ReadProgress;
using gentest::StateBuilder;

// The changes of one block, as the tree's Update takes them.
struct Block {
  AccountData accounts;
  StorageData storage;
};

// A chain of states whose every account encoding and slot value keeps its
// length from block to block (balances of two bytes, slot values of three),
// so that a generation's byte estimate does not depend on the state each
// entry was counted in: contracts are every eighth of `n` accounts, with 40
// slots each, the first with `bigSlots`.
struct Chain {
  std::vector<common::Hash> roots;
  std::vector<Block> blocks;  // blocks[i] leads from roots[i] to roots[i + 1]
  Flat first;                 // the flat data of roots[0]

  // The flat data of roots[k].
  [[nodiscard]] Flat At(size_t k) const {
    Flat f = first;
    for (size_t i = 0; i < k; ++i) {
      for (const auto& [acc, slim] : blocks[i].accounts) f.accounts[acc] = slim;
      for (const auto& [acc, kv] : blocks[i].storage) {
        for (const auto& [slot, val] : kv) f.storage[acc][slot] = val;
      }
    }
    return f;
  }
};

// Three bytes stored: the RLP string of a two-byte integer.
common::Bytes SlotValue(uint32_t r) { return gentest::SlotValue(300 + r % 60000); }
uint64_t Balance(uint32_t r) { return 1000 + r % 60000; }

Chain BuildChain(StateBuilder& b, uint64_t n, uint64_t bigSlots, int blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  std::map<common::Hash, uint64_t> balances;
  gentest::FlatStorage storage;
  std::vector<common::Hash> accs, contracts;
  for (uint64_t i = 0; i < n; ++i) {
    common::Hash acc = KeyHash(i);
    accs.push_back(acc);
    balances[acc] = Balance(rng());
    if (i % 8 == 0) {
      contracts.push_back(acc);
      for (uint64_t s = 0; s < (i == 0 ? bigSlots : 40); ++s) storage[acc][KeyHash(s, 1)] = SlotValue(rng());
    }
  }
  Chain c;
  c.roots.push_back(b.Commit(balances, storage));
  c.first = Flat{b.accounts, b.Storage()};
  for (int i = 0; i < blocks; ++i) {
    std::map<common::Hash, uint64_t> changed;
    gentest::FlatStorage slots;
    for (int k = 0; k < 10; ++k) changed[accs[rng() % accs.size()]] = Balance(rng());
    common::Hash contract = contracts[rng() % contracts.size()];
    for (int k = 0; k < 5; ++k) slots[contract][KeyHash(rng() % 40, 1)] = SlotValue(rng());
    c.roots.push_back(b.Commit(changed, slots));
    Block blk;
    for (const auto& [acc, bal] : changed) blk.accounts[acc] = b.accounts.at(acc);
    blk.accounts[contract] = b.accounts.at(contract);  // its storage root moved
    for (const auto& [acc, kv] : slots) {
      for (const auto& [slot, val] : kv) blk.storage[acc][slot] = val;
    }
    c.blocks.push_back(std::move(blk));
  }
  return c;
}

// Waits, bounded, until the disk layer of `tree` has completed generation.
::testing::AssertionResult Completes(Tree& tree) {
  auto disk = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(tree.DiskRoot()));
  if (!disk) return ::testing::AssertionFailure() << "no disk layer";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (disk->Marker() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (disk->Marker()) return ::testing::AssertionFailure() << "generation did not complete";
  return ::testing::AssertionSuccess();
}

// Whether the counts of `now` carry on from those of `before`.
::testing::AssertionResult CarriesOn(const Progress& before, const Progress& now) {
  if (now.accounts < before.accounts || now.slots < before.slots || now.storage < before.storage) {
    return ::testing::AssertionFailure() << "counts went back from " << before.accounts << "/" << before.slots << "/"
                                         << before.storage << " to " << now.accounts << "/" << now.slots << "/"
                                         << now.storage << " (accounts/slots/bytes)";
  }
  if (before.done && !now.done) return ::testing::AssertionFailure() << "a completed generation started again";
  return ::testing::AssertionSuccess();
}

// A completed generation's counts stay in the record that every later
// journal, flush and reload writes (a completed run answers no statistics,
// so the layer keeps them).
TEST(GenerationConcurrent, CompletedCountsOutlastJournalsFlushesAndReloads) {
  StateBuilder b;
  Chain chain = BuildChain(b, 300, 100, 3, 5);
  gentest::OrderedStore db;
  auto tree = std::make_shared<Tree>(Config{}, db, b.tdb.get(), generateSnapshot(db, b.tdb.get(), 1, chain.roots[0]));
  ASSERT_TRUE(Completes(*tree));
  const Progress done = ReadProgress(db);
  ASSERT_TRUE(done.done);
  ASSERT_EQ(done.accounts, 300u);

  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(tree->Update(chain.roots[i + 1], chain.roots[i], {}, chain.blocks[i].accounts,
                             chain.blocks[i].storage));
  }
  auto same = [&](const char* after) {
    Progress p = ReadProgress(db);
    EXPECT_TRUE(p.done) << after;
    EXPECT_EQ(std::tie(p.accounts, p.slots, p.storage), std::tie(done.accounts, done.slots, done.storage))
        << "after " << after;
  };
  ASSERT_TRUE(tree->Journal(chain.roots[3]));
  same("a journal");
  ASSERT_TRUE(tree->Cap(chain.roots[3], 2));
  same("a flush");
  ASSERT_TRUE(tree->Journal(chain.roots[3]));
  tree.reset();
  auto loaded = Tree::Load(Config{}, db, b.tdb.get(), 1 << 20);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  tree = *loaded;
  ASSERT_TRUE(tree->Cap(chain.roots[3], 0));
  same("a reload and a flush");
  ASSERT_TRUE(tree->Journal(chain.roots[3]));
  same("a reload and a journal");
}

// Seeded random operations on a tree over a generating disk layer: blocks,
// merges and flushes at random depths, journals followed by a reload or
// not, reloads without a journal, reloads without a trie database (which
// leave generation where it stands), and steps in which a running
// generation persists its next batch. After every operation the stored
// counts carry on from those before; at the end the generation completes
// with the flat data of its disk root and the counts of a generation run
// in one go at that root. Each run resumed inside a contract's storage
// proves and counts the slot at its marker once more (68 bytes here), so
// the slots may exceed the one-go count by at most the number of runs
// started.
TEST(GenerationConcurrent, RandomOperationsKeepTheCounts) {
  StateBuilder b;
  const Chain chain = BuildChain(b, 1000, 1200, 24, 17);
  std::unordered_map<common::Hash, size_t> index;
  for (size_t i = 0; i < chain.roots.size(); ++i) index[chain.roots[i]] = i;

  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    gentest::OrderedStore db;
    auto tree =
        std::make_shared<Tree>(Config{}, db, b.tdb.get(), generateSnapshot(db, b.tdb.get(), 1, chain.roots[0]));
    size_t head = 0;
    // Whether the disk layer has a generator that a flush restarts, and
    // whether it runs (a journal stops it for good).
    bool worker = true, running = true;
    uint64_t starts = 1;  // generation runs started, at most
    Progress last = ReadProgress(db);
    std::string ops;  // the operations so far, for a failure's message

    auto reload = [&](bool trie) {
      tree.reset();
      auto loaded = Tree::Load(Config{}, db, trie ? b.tdb.get() : nullptr, 1 << 20);
      ASSERT_TRUE(loaded) << loaded.error().Message();
      tree = *loaded;
      worker = running = trie && !ReadProgress(db).done;
      ++starts;
      // A journal written below the head, or none, brings back fewer layers.
      if (!tree->Snapshot(chain.roots[head])) head = index.at(tree->DiskRoot());
    };
    for (int step = 0; step < 100; ++step) {
      switch (rng() % 9) {
        case 0:
        case 1:
        case 2:
          if (head + 1 < chain.roots.size()) {
            ops += "B";
            ASSERT_TRUE(tree->Update(chain.roots[head + 1], chain.roots[head], {}, chain.blocks[head].accounts,
                                     chain.blocks[head].storage));
            ++head;
          }
          break;
        case 3:
        case 4:
          if (chain.roots[head] != tree->DiskRoot()) {
            int keep = static_cast<int>(rng() % 3);
            ops += fmt::format("C{}", keep);
            common::Hash disk = tree->DiskRoot();
            auto capped = tree->Cap(chain.roots[head], keep);
            ASSERT_TRUE(capped) << capped.error().Message();
            if (tree->DiskRoot() != disk) {
              // A flush restarts the generator of a disk layer made with
              // one, also after a journal stopped it.
              worker = running = worker && !ReadProgress(db).done;
              ++starts;
            }
          }
          break;
        case 5:
        case 6: {
          ops += "J";
          auto based = tree->Journal(chain.roots[head]);
          ASSERT_TRUE(based) << based.error().Message();
          running = false;
          if (rng() % 2 == 0) {
            bool trie = rng() % 4 != 0;
            ops += trie ? "L" : "l";
            reload(trie);
          }
          break;
        }
        case 7: {
          bool trie = rng() % 4 != 0;
          ops += trie ? "R" : "r";
          reload(trie);
          break;
        }
        default:
          // A running generation persists its next batch (or completes).
          if (running && !last.done) {
            ops += "g";
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            Progress now = ReadProgress(db);
            while (now.marker == last.marker && now.done == last.done &&
                   std::chrono::steady_clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
              now = ReadProgress(db);
            }
            ASSERT_TRUE(now.marker != last.marker || now.done != last.done)
                << "generation did not move on after " << ops;
          }
          break;
      }
      if (::testing::Test::HasFatalFailure()) return;
      Progress now = ReadProgress(db);
      ASSERT_TRUE(CarriesOn(last, now)) << "after " << ops;
      last = now;
    }

    // A tree without a trie database cannot generate, nor can one whose
    // generator a journal stopped; a reload with one resumes where
    // generation stands.
    if (!running && !last.done) reload(true);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(Completes(*tree)) << "after " << ops;
    size_t at = index.at(tree->DiskRoot());
    EXPECT_TRUE(ReadFlat(db) == chain.At(at)) << "after " << ops;
    Progress got = ReadProgress(db);
    ASSERT_TRUE(got.done);
    EXPECT_TRUE(CarriesOn(last, got)) << "after " << ops;

    gentest::OrderedStore fresh;
    generateSnapshot(fresh, b.tdb.get(), 1, chain.roots[at])->WaitGenerated();
    Progress once = ReadProgress(fresh);
    EXPECT_EQ(got.accounts, once.accounts) << "after " << ops;
    EXPECT_GE(got.slots, once.slots) << "after " << ops;
    EXPECT_LE(got.slots, once.slots + starts) << "after " << ops;
    EXPECT_EQ(got.storage, once.storage + 68 * (got.slots - once.slots)) << "after " << ops;
  }
}

}  // namespace
}  // namespace quenbar::snapshot
