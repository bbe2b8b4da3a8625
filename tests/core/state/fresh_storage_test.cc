// Fresh storage (SetStorage) within one block, in every kind of node
// database with and without a snapshot tree: the committed root is that of
// the same outcome written slot by slot on a state opened at the block's
// base root, and a state opened at the committed root reads that outcome
// through the tries and through the snapshot tree. Named cases first, then
// seeded random blocks against the plain model of freshstate.h.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/sanitizers.h"
#include "freshstate.h"
#include "statetest.h"
#include "testutil/testutil.h"

namespace quenbar::freshstate {
namespace {

using statetest::Addr;
using statetest::Slot;

const common::Address A = Addr(1), B = Addr(2);

Op create(const common::Address& a, uint64_t balance) { return {.kind = Op::Create, .addr = a, .balance = balance}; }
Op balance(const common::Address& a, uint64_t b) { return {.kind = Op::SetBalance, .addr = a, .balance = b}; }
Op set(const common::Address& a, uint64_t k, uint64_t v) {
  return {.kind = Op::SetSlot, .addr = a, .key = Slot(k), .value = Slot(v)};
}
Op read(const common::Address& a, uint64_t k) { return {.kind = Op::Read, .addr = a, .key = Slot(k)}; }
Op storage(const common::Address& a, const std::map<uint64_t, uint64_t>& slots) {
  Op op{.kind = Op::SetStorage, .addr = a};
  for (const auto& [k, v] : slots) op.slots[Slot(k)] = Slot(v);
  return op;
}
Op destroy(const common::Address& a) { return {.kind = Op::Destroy, .addr = a}; }
const Op snapshot{.kind = Op::Snapshot}, revert{.kind = Op::Revert}, endTx{.kind = Op::EndTx},
    root{.kind = Op::Root};

const Universe kUniverse{{A, B}, {Slot(1), Slot(2), Slot(3), Slot(0x100)}, {Addr(9)}, {Slot(7), Slot(0x10000)}};

struct Case {
  const char* name;
  Block base;   // committed first, on a state opened at the empty root
  Block block;  // on a state opened at the base's root
  std::map<uint64_t, uint64_t> want;  // A's slots after the block
  // The block drops the storage of an account stored before it: a Verkle
  // state cannot list that account's slots and refuses the block.
  bool stored = false;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a slot written, hashed, then zeroed by fresh storage",
       {},
       {create(A, 1), set(A, 1, 5), root, storage(A, {{1, 0}})},
       {}},
      {"a stored slot written, hashed, then zeroed by fresh storage",
       {create(A, 1), set(A, 1, 5)},
       {set(A, 1, 6), root, storage(A, {{1, 0}})},
       {},
       true},
      {"a slot set again to the value it holds after a root computation",
       {},
       {create(A, 1), set(A, 1, 5), set(A, 2, 6), root, storage(A, {{1, 5}, {3, 0}})},
       {{1, 5}, {2, 6}}},
      {"stored slots the block has not seen read zero",
       {create(A, 1), set(A, 1, 0x11), set(A, 3, 0x33)},
       {storage(A, {{2, 0x22}}), read(A, 1), read(A, 3)},
       {{2, 0x22}},
       true},
      {"slots read or written before keep their value",
       {create(A, 1), set(A, 1, 0x11), set(A, 2, 0x22), set(A, 3, 0x33)},
       {read(A, 1), set(A, 0x100, 4), endTx, storage(A, {{3, 5}}), read(A, 2)},
       {{1, 0x11}, {3, 5}, {0x100, 4}},
       true},
      {"fresh storage, a root computation, then a write",
       {create(A, 1), set(A, 1, 1)},
       {storage(A, {{2, 2}}), root, set(A, 3, 3), read(A, 1)},
       {{2, 2}, {3, 3}},
       true},
      {"the map's writes reverted, the stored slots still dropped",
       {create(A, 1), set(A, 1, 1), set(A, 2, 2)},
       {read(A, 1), snapshot, storage(A, {{1, 9}, {3, 3}}), revert, read(A, 1), read(A, 2), read(A, 3)},
       {{1, 1}},
       true},
      {"the map's writes reverted after a root computation",
       {},
       {create(A, 1), set(A, 1, 5), root, snapshot, storage(A, {{1, 0}, {2, 7}}), revert, read(A, 2)},
       {{1, 5}}},
      {"a write reverted in an earlier transaction, then fresh storage",
       {create(A, 1), set(A, 1, 6)},
       {snapshot, set(A, 1, 7), revert, endTx, storage(A, {{0x100, 8}}), read(A, 1)},
       {{1, 6}, {0x100, 8}},
       true},
      {"destructed, made again, then fresh storage",
       {},
       {create(A, 1), set(A, 1, 5), root, destroy(A), endTx, create(A, 2), set(A, 2, 3), root,
        storage(A, {{3, 4}}), read(A, 1)},
       {{2, 3}, {3, 4}}},
      {"a stored account destructed, made again, then fresh storage",
       {create(A, 1), set(A, 1, 5)},
       {destroy(A), endTx, create(A, 2), set(A, 2, 3), storage(A, {{3, 4}}), read(A, 1)},
       {{2, 3}, {3, 4}},
       true},
      {"fresh storage twice, the second over what the first kept",
       {},
       {create(A, 1), set(A, 1, 1), root, storage(A, {{2, 2}}), root, storage(A, {{1, 0}}), read(A, 1)},
       {{2, 2}}},
      {"fresh storage twice over a stored account",
       {create(A, 1), set(A, 1, 1), set(A, 2, 2)},
       {storage(A, {{1, 3}}), root, storage(A, {{2, 0}}), read(A, 2)},
       {{1, 3}},
       true},
      {"fresh empty storage",
       {create(A, 1), set(A, 1, 1)},
       {storage(A, {})},
       {},
       true},
      {"fresh storage of an account the block makes, beside a stored one",
       {create(A, 1), set(A, 1, 1)},
       {storage(B, {{1, 1}}), balance(B, 2), read(A, 1)},
       {{1, 1}}},
  };
  return cases;
}

// Each case fails on the code before the rule that fresh storage starts
// the account's trie, and the block's record of its written slots, over
// (and keeps a Verkle account's slots where the tree keeps them).
TEST(FreshStorage, NamedCasesInEveryMode) {
  for (const statetest::Mode& mode : statetest::Modes()) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(fmt::format("{}: {}", mode.name, c.name));
      Blocks run(mode);
      if (!c.base.empty()) {
        ASSERT_EQ(RunBlock(run, kUniverse, c.base, 1), "") << Describe(c.base);
      }
      ASSERT_EQ(RunBlock(run, kUniverse, c.block, 2, c.stored), "") << Describe(c.block);
      if (c.stored && mode.verkle()) continue;
      std::map<common::Hash, common::Hash> want;
      for (const auto& [k, v] : c.want) want[Slot(k)] = Slot(v);
      ASSERT_TRUE(run.world.contains(A));
      EXPECT_EQ(run.world.at(A).slots, want);
    }
  }
}

// --- random blocks -------------------------------------------------------------

// Few accounts and slots, so that the changes of one block meet often. A
// Verkle state never loses an account it finds stored (see RandomBlock):
// its scripts have more accounts to make.
const Universe kRandomUniverse{
    {Addr(1), Addr(2), Addr(3)}, {Slot(1), Slot(2), Slot(0x100)}, {Addr(9)}, {Slot(7), Slot(0x10000)}};
const Universe kVerkleRandomUniverse{{Addr(1), Addr(2), Addr(3), Addr(4), Addr(5), Addr(6)},
                                     kRandomUniverse.keys,
                                     kRandomUniverse.otherAddrs,
                                     kRandomUniverse.otherKeys};

const Universe& RandomUniverse(bool verkle) { return verkle ? kVerkleRandomUniverse : kRandomUniverse; }

// A block of one to four transactions, each ended by a Finalise or a root
// computation. Most changes go to one account and one slot, so that they
// meet: a slot written, hashed, given fresh storage and set again. A Verkle
// state changes the accounts of `base` only in ways that need no listing
// of their slots (no re-making, destroying, emptying or fresh storage), and
// once every account were stored it could give none fresh storage: there
// the account most changes go to is mostly one absent from `base`.
Block RandomBlock(std::mt19937_64& rng, const pathstate::World& base, bool verkle) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const Universe& u = RandomUniverse(verkle);
  std::vector<common::Address> absent;
  for (const common::Address& a : u.addrs) {
    if (verkle && !base.contains(a)) absent.push_back(a);
  }
  const common::Address focus =
      absent.empty() || pick(4) == 0 ? u.addrs[pick(u.addrs.size())] : absent[pick(absent.size())];
  const common::Hash focusKey = u.keys[pick(u.keys.size())];
  enum Kind { kCreate, kBalance, kSlot, kRead, kStorage, kDestroy, kSnapshot, kRevert };
  std::discrete_distribution<int> kinds({1, 2, 6, 3, 4, 1, 2, 2});
  Block b;
  // Often the block begins with the focus slot written and hashed (an
  // account made without a balance would go at the transaction's end).
  if (pick(2) == 0) {
    if (!base.contains(focus)) b.push_back({.kind = Op::Create, .addr = focus, .balance = 1});
    b.push_back({.kind = Op::SetSlot, .addr = focus, .key = focusKey, .value = Slot(1 + pick(2))});
    b.push_back({.kind = Op::Root});
  }
  for (size_t txs = 1 + pick(4); txs > 0; --txs) {
    int open = 0;
    for (size_t ops = 1 + pick(6); ops > 0; --ops) {
      const common::Address a = pick(3) != 0 ? focus : u.addrs[pick(u.addrs.size())];
      const common::Hash k = pick(2) == 0 ? focusKey : u.keys[pick(u.keys.size())];
      const bool listable = !verkle || !base.contains(a);
      switch (kinds(rng)) {
        case kCreate:
          if (listable) b.push_back({.kind = Op::Create, .addr = a, .balance = 1 + pick(3)});
          break;
        case kBalance:
          b.push_back({.kind = Op::SetBalance, .addr = a, .balance = listable ? pick(4) : 1 + pick(3)});
          break;
        case kSlot:
          b.push_back({.kind = Op::SetSlot, .addr = a, .key = k, .value = Slot(pick(3))});
          break;
        case kRead:
          b.push_back({.kind = Op::Read, .addr = a, .key = k});
          break;
        case kStorage: {
          if (!listable) break;
          Op op{.kind = Op::SetStorage, .addr = a};
          for (const common::Hash& key : u.keys) {
            if (pick(2) == 0) op.slots[key] = Slot(pick(3));
          }
          b.push_back(op);
          break;
        }
        case kDestroy:
          if (listable) b.push_back({.kind = Op::Destroy, .addr = a});
          break;
        case kSnapshot:
          b.push_back({.kind = Op::Snapshot});
          ++open;
          break;
        case kRevert:
          if (open > 0) {
            b.push_back({.kind = Op::Revert});
            --open;
          }
          break;
      }
    }
    b.push_back({.kind = pick(2) == 0 ? Op::Root : Op::EndTx});
  }
  return b;
}

// A Verkle state opened at the run's root refuses to drop or destroy the
// storage of an account it finds there.
std::string CheckVerkleRefusal(const Blocks& run, std::mt19937_64& rng) {
  if (run.world.empty()) return "";
  auto it = run.world.begin();
  std::advance(it, static_cast<long>(rng() % run.world.size()));
  auto s = run.chain.Open(run.root);
  if (rng() % 2 == 0) {
    s->SetStorage(it->first, {});
  } else {
    s->SelfDestruct(it->first);
  }
  (void)s->IntermediateRoot(true);
  if (!s->Error() || s->Error()->Message().find("cannot list") == std::string::npos) {
    return "a Verkle state did not refuse: " + (s->Error() ? s->Error()->Message() : std::string("no error"));
  }
  return "";
}

void RunScripts(const statetest::Mode& mode, int scripts) {
  constexpr int kBlocks = 6;
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(scripts); ++seed) {
    std::mt19937_64 rng(seed);
    Blocks run(mode);
    std::string log;
    for (int n = 1; n <= kBlocks; ++n) {
      const Block block = RandomBlock(rng, run.world, mode.verkle());
      log += fmt::format("\n  block {}:{}", n, Describe(block));
      ASSERT_EQ(RunBlock(run, RandomUniverse(mode.verkle()), block, static_cast<uint64_t>(n)), "")
          << "seed " << seed << log;
      if (mode.verkle()) {
        ASSERT_EQ(CheckVerkleRefusal(run, rng), "") << "seed " << seed << log;
      }
    }
  }
}

// Under the sanitizers what counts is how the state and the prefetcher's
// threads use memory, not how many scripts run: each root computation
// starts and joins the prefetcher's workers, and on a loaded machine
// fifteen scripts with a snapshot tree once took 45 s under
// AddressSanitizer (60 ms a script when it was quieter). The slow run
// takes many more.
int Scripts(int normal) {
  if (testutil::SlowRun()) return normal * 20;
#if defined(QUENBAR_TSAN) || defined(QUENBAR_ASAN)
  return std::max(4, normal / 10);
#else
  return normal;
#endif
}

const statetest::Mode& ModeNamed(std::string_view name) {
  for (const statetest::Mode& m : statetest::Modes()) {
    if (name == m.name) return m;
  }
  ADD_FAILURE() << "no mode " << name;
  return statetest::Modes().front();
}

TEST(FreshStorageRandom, Hash) { RunScripts(ModeNamed("hash"), Scripts(400)); }
TEST(FreshStorageRandom, Path) { RunScripts(ModeNamed("path"), Scripts(400)); }
TEST(FreshStorageRandom, Verkle) { RunScripts(ModeNamed("verkle"), Scripts(60)); }
// With a snapshot tree the prefetcher runs: labelled for the thread
// sanitizer.
TEST(FreshStorageRandom, HashWithSnapshotsAndPrefetcher) {
  RunScripts(ModeNamed("hash with a snapshot tree"), Scripts(60));
}
TEST(FreshStorageRandom, PathWithSnapshotsAndPrefetcher) {
  RunScripts(ModeNamed("path with a snapshot tree"), Scripts(60));
}
TEST(FreshStorageRandom, VerkleWithSnapshotsAndPrefetcher) {
  RunScripts(ModeNamed("verkle with a snapshot tree"), Scripts(40));
}

}  // namespace
}  // namespace quenbar::freshstate
