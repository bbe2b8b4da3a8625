// Generation of the flat snapshot from the trie: fresh runs, runs resumed at
// a marker, interrupted runs, repair of damaged flat data, failures, and the
// read-ahead of the account walk.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "gentest.h"
#include "triedb/teststore.h"

namespace quenbar::snapshot {

class GeneratorTestPeer {
 public:
  static std::optional<generatorStats> interrupt(diskLayer& d) { return d.genAbort_->Interrupt(); }
};

namespace {

using gentest::Flat;
using gentest::KeyHash;
using gentest::ReadFlat;
using gentest::ReadProgress;
using gentest::StateBuilder;
using Peer = GeneratorTestPeer;

Flat Want(const StateBuilder& b) { return Flat{b.accounts, b.Storage()}; }

// The estimate of flat bytes that a run writing all of `f` reports.
uint64_t StorageEstimate(const Flat& f) {
  double total = 0;
  for (const auto& [acc, slim] : f.accounts) total += static_cast<double>(1 + 32 + slim.size());
  for (const auto& [acc, kv] : f.storage) {
    for (const auto& [slot, val] : kv) total += static_cast<double>(1 + 64 + val.size());
  }
  return static_cast<uint64_t>(total);
}

// The estimate a run confirming all of `f` reports: the full account
// encoding's length less the 32 bytes that the slim one leaves out for an
// empty storage root or empty code.
uint64_t ConfirmedEstimate(const Flat& f) {
  double total = 0;
  for (const auto& [acc, slim] : f.accounts) {
    auto a = *types::FullAccount(slim);
    size_t n = types::FullAccountEncoding(a).size();
    if (a.Root == types::EmptyRootHash) n -= 32;
    if (common::BytesToHash(*a.CodeHash) == types::EmptyCodeHash) n -= 32;
    total += static_cast<double>(1 + 32 + n);
  }
  for (const auto& [acc, kv] : f.storage) {
    for (const auto& [slot, val] : kv) total += static_cast<double>(1 + 64 + val.size());
  }
  return static_cast<uint64_t>(total);
}

void ClearFlat(ethdb::KeyValueStore& db) {
  Flat f = ReadFlat(db);
  for (const auto& [acc, slim] : f.accounts) rawdb::DeleteAccountSnapshot(db, acc);
  for (const auto& [acc, kv] : f.storage) {
    for (const auto& [slot, val] : kv) rawdb::DeleteStorageSnapshot(db, acc, slot);
  }
}

// A generation marker inside an account's storage: account hash, slot hash.
common::Bytes StorageMarker(const common::Hash& a, const common::Hash& s) {
  common::Bytes m = a.Bytes();
  m.insert(m.end(), s.b.begin(), s.b.end());
  return m;
}

size_t SlotCount(const gentest::FlatStorage& s) {
  size_t n = 0;
  for (const auto& [acc, kv] : s) n += kv.size();
  return n;
}

// One block of a test chain: what it changed, as the tree's Update takes it.
struct Block {
  AccountData accounts;
  StorageData storage;
};

struct RandomBlocks {
  uint32_t seed;
  int count;
  // Each block sets 20 balances among `accs` and five slots (keys below
  // `slots`) of one contract, account step * n for an n below `contracts`.
  uint64_t step, contracts, slots;
};

// Commits random blocks on top of `b`'s state, appending their roots.
std::vector<Block> CommitRandomBlocks(StateBuilder& b, const std::vector<common::Hash>& accs,
                                      std::vector<common::Hash>& roots, const RandomBlocks& p) {
  std::vector<Block> blocks;
  std::mt19937 rng(p.seed);
  for (int i = 0; i < p.count; ++i) {
    std::map<common::Hash, uint64_t> balances;
    gentest::FlatStorage slots;
    for (int k = 0; k < 20; ++k) balances[accs[rng() % accs.size()]] = rng();
    common::Hash contract = KeyHash(p.step * (rng() % p.contracts));
    balances[contract] = rng();
    for (int k = 0; k < 5; ++k) slots[contract][KeyHash(rng() % p.slots, 1)] = gentest::SlotValue(rng());
    roots.push_back(b.Commit(balances, slots));
    Block blk;
    for (const auto& [acc, bal] : balances) blk.accounts[acc] = b.accounts.at(acc);
    for (const auto& [acc, kv] : slots) {
      for (const auto& [slot, val] : kv) blk.storage[acc][slot] = val;
    }
    blocks.push_back(std::move(blk));
  }
  return blocks;
}

TEST(Generation, FreshRunOverTenThousandAccounts) {
  StateBuilder b;
  // 40 contracts: one with 2,500 slots (three storage ranges), 39 with 300.
  common::Hash root = gentest::BuildState(b, 10000, 250, 300, 2500);
  auto layer = generateSnapshot(*b.db, b.tdb.get(), 1, root);
  layer->WaitGenerated();

  Flat want = Want(b);
  EXPECT_FALSE(layer->Marker().has_value());
  EXPECT_TRUE(ReadFlat(*b.db) == want);
  auto p = ReadProgress(*b.db);
  EXPECT_TRUE(p.done);
  EXPECT_FALSE(p.wiping);
  EXPECT_TRUE(p.marker.empty());
  EXPECT_EQ(p.accounts, 10000u);
  EXPECT_EQ(p.slots, 300u * 39 + 2500);
  EXPECT_EQ(p.storage, StorageEstimate(want));
  EXPECT_EQ(*b.db->Get(common::AsBytes(rawdb::SnapshotRootKey)), root.Bytes());

  // The flat data regenerates the state root, storage roots included.
  Tree tree(Config{}, *b.db, b.tdb.get(), layer);
  auto verified = tree.Verify(root);
  EXPECT_TRUE(verified) << verified.error().Message();
}

TEST(Generation, EmptyStateCompletesWithOneProvenRange) {
  StateBuilder b;
  auto layer = generateSnapshot(*b.db, b.tdb.get(), 1, types::EmptyRootHash);
  layer->WaitGenerated();
  auto p = ReadProgress(*b.db);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.accounts, 0u);
  EXPECT_TRUE(ReadFlat(*b.db) == Flat{});
}

TEST(Generation, CorrectFlatDataIsOnlyConfirmed) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 700, 20, 30, 1500);
  b.WriteFlat();
  Flat before = ReadFlat(*b.db);
  auto layer = gentest::Generating(*b.db, b.tdb.get(), root, common::Bytes{});
  layer->WaitGenerated();
  EXPECT_TRUE(ReadFlat(*b.db) == before);
  auto p = ReadProgress(*b.db);
  EXPECT_EQ(p.accounts, 700u);
  EXPECT_EQ(p.slots, SlotCount(b.Storage()));
  // Confirmed entries are sized from the full form without re-encoding.
  EXPECT_EQ(p.storage, ConfirmedEstimate(Want(b)));
  Tree tree(Config{}, *b.db, b.tdb.get(), layer);
}

// Every position a run can be interrupted at: the run resumed there writes
// what lies beyond, counts neither the marker's account nor what lies
// before it, and ends with the complete flat data.
TEST(Generation, ResumesAtItsMarker) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 600, 50, 40, 2500);
  Flat want = Want(b);
  std::vector<common::Hash> accs;
  for (const auto& [acc, slim] : want.accounts) accs.push_back(acc);
  common::Hash big = KeyHash(0);  // the contract with 2,500 slots
  std::vector<common::Hash> bigSlots;
  for (const auto& [slot, val] : want.storage.at(big)) bigSlots.push_back(slot);
  common::Hash contract;  // some other contract
  for (const auto& [acc, kv] : want.storage) {
    if (acc != big) contract = acc;
  }
  common::Hash plain;  // an account without storage, not the first
  for (size_t i = 1; i < accs.size(); ++i) {
    if (!want.storage.contains(accs[i])) {
      plain = accs[i];
      break;
    }
  }
  struct Case {
    const char* name;
    common::Bytes marker;
  };
  const Case cases[] = {
      {"nothing covered", {}},
      {"first account", accs.front().Bytes()},
      {"account without storage", plain.Bytes()},
      {"contract, storage not covered", contract.Bytes()},
      {"first slot of a contract", StorageMarker(big, bigSlots.front())},
      {"inside a storage range", StorageMarker(big, bigSlots[700])},
      {"at the end of a storage range", StorageMarker(big, bigSlots[1023])},
      {"last slot of a contract", StorageMarker(big, bigSlots.back())},
      {"last account", accs.back().Bytes()},
      {"beyond every account", common::Bytes(32, 0xff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFlat(*b.db);
    // What a run stopped at the marker has written: everything at or
    // before it.
    auto covered = [&](common::BytesView key) {
      return !std::lexicographical_compare(c.marker.begin(), c.marker.end(), key.begin(), key.end());
    };
    uint64_t accounts = 0, slots = 0;
    bool markerAccount = c.marker.size() >= 32;
    common::Hash mAcc = markerAccount ? common::BytesToHash(common::BytesView(c.marker).first(32)) : common::Hash{};
    for (const auto& [acc, slim] : want.accounts) {
      if (covered(acc.View()) && !c.marker.empty()) {
        rawdb::WriteAccountSnapshot(*b.db, acc, slim);
      }
      if (c.marker.empty() || acc > mAcc) ++accounts;
    }
    for (const auto& [acc, kv] : want.storage) {
      for (const auto& [slot, val] : kv) {
        common::Bytes key = StorageMarker(acc, slot);
        if (!c.marker.empty() && covered(key)) rawdb::WriteStorageSnapshot(*b.db, acc, slot, val);
        // The marker's slot is proven again and counted again.
        bool again = c.marker.size() == 64 && acc == mAcc &&
                     !std::lexicographical_compare(key.begin(), key.end(), c.marker.begin(), c.marker.end());
        if (c.marker.empty() || acc > mAcc || again || (c.marker.size() == 32 && acc == mAcc)) ++slots;
      }
    }
    auto layer = gentest::Generating(*b.db, b.tdb.get(), root, c.marker);
    layer->WaitGenerated();
    EXPECT_TRUE(ReadFlat(*b.db) == want);
    auto p = ReadProgress(*b.db);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.accounts, accounts);
    EXPECT_EQ(p.slots, slots);
    EXPECT_FALSE(Peer::interrupt(*layer).has_value()) << "a completed run answers none";
  }
}

TEST(Generation, InterruptedAtManyPointsCompletesTheSame) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 300, 10, 60, 1500);
  Flat want = Want(b);
  std::mt19937 rng(7);
  std::optional<common::Bytes> marker = common::Bytes{};
  generatorStats stats;
  int runs = 0;
  int stalled = 0;  // runs in a row that were interrupted before any progress
  while (marker) {
    // Each run that gets anywhere moves the marker on, so only runs in a
    // row that do not can mean a fault; a slow run may stop after a single
    // entry, which with the read-ahead takes many runs under a sanitizer.
    ++runs;
    ASSERT_LT(stalled, 200) << "no progress after " << runs << " runs";
    auto layer = gentest::Generating(*b.db, b.tdb.get(), root, marker, stats);
    // Mostly at once (the worker stops at its next entry), now and then
    // after a while; a slow machine (or a sanitizer build) may need longer
    // before a run gets anywhere, so the wait grows while runs stall.
    if (runs % 4 == 0 || stalled > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500) * (1 + stalled));
    }
    auto got = Peer::interrupt(*layer);
    std::optional<common::Bytes> before = std::move(marker);
    marker = layer->Marker();
    stalled = marker == before ? stalled + 1 : 0;
    if (!got) break;  // completed before the request
    stats = *got;
    auto p = ReadProgress(*b.db);
    EXPECT_EQ(p.marker, *marker) << "the persisted marker is the layer's";
    EXPECT_EQ(p.accounts, stats.accounts);
  }
  // Where the interruptions fall depends on the scheduler (the table above
  // covers every kind of position); what must hold is the result.
  EXPECT_FALSE(marker.has_value());
  EXPECT_TRUE(ReadFlat(*b.db) == want);
  auto p = ReadProgress(*b.db);
  EXPECT_TRUE(p.done);
  // Every account is counted once over all runs.
  EXPECT_EQ(p.accounts, 300u);
  EXPECT_GE(p.slots, SlotCount(want.storage));
}

// Each damage of the flat data is found by the range proofs and repaired by
// the trie walk; storage of no account is counted as dangling.
TEST(Generation, RepairsDamagedFlatData) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 500, 25, 50, 1200);
  Flat want = Want(b);
  std::vector<common::Hash> accs;
  for (const auto& [acc, slim] : want.accounts) accs.push_back(acc);
  std::vector<common::Hash> contracts;
  for (const auto& [acc, kv] : want.storage) contracts.push_back(acc);
  common::Hash big = KeyHash(0);
  common::Hash plain = accs[1];
  for (const auto& a : accs) {
    if (!want.storage.contains(a)) plain = a;
  }
  common::Hash absentBefore = common::Hash{};  // sorts before every account
  common::Hash absentAfter = common::MaxHash;
  common::Hash absentBetween = accs[200];
  absentBetween[31] ^= 1;
  auto slot = [&](const common::Hash& acc, size_t i) {
    auto it = want.storage.at(acc).begin();
    std::advance(it, static_cast<long>(i));
    return it->first;
  };

  struct Case {
    const char* name;
    std::function<void(ethdb::KeyValueStore&)> damage;
  };
  const Case cases[] = {
      {"missing accounts", [&](auto& db) {
         for (size_t i = 0; i < accs.size(); i += 3) rawdb::DeleteAccountSnapshot(db, accs[i]);
       }},
      {"an extra account with storage, between two good ones", [&](auto& db) {
         rawdb::WriteAccountSnapshot(db, absentBetween, want.accounts.at(plain));
         rawdb::WriteStorageSnapshot(db, absentBetween, KeyHash(1), gentest::SlotValue(1));
       }},
      {"wrong account values", [&](auto& db) {
         rawdb::WriteAccountSnapshot(db, accs[10], want.accounts.at(accs[11]));
         rawdb::WriteAccountSnapshot(db, accs.back(), common::Bytes{0xc0});  // does not convert
       }},
      {"missing, extra and wrong slots", [&](auto& db) {
         rawdb::DeleteStorageSnapshot(db, big, slot(big, 3));
         rawdb::DeleteStorageSnapshot(db, big, slot(big, 1100));
         rawdb::WriteStorageSnapshot(db, big, KeyHash(99999, 1), gentest::SlotValue(5));
         rawdb::WriteStorageSnapshot(db, contracts[3], slot(contracts[3], 7), gentest::SlotValue(123456));
       }},
      {"a contract's whole storage missing", [&](auto& db) {
         for (const auto& [s, v] : want.storage.at(contracts[2])) rawdb::DeleteStorageSnapshot(db, contracts[2], s);
       }},
      {"storage of an account without storage", [&](auto& db) {
         rawdb::WriteStorageSnapshot(db, plain, KeyHash(5, 1), gentest::SlotValue(5));
       }},
      {"dangling storage before, between and after the accounts", [&](auto& db) {
         rawdb::WriteStorageSnapshot(db, absentBefore, KeyHash(1, 1), gentest::SlotValue(1));
         rawdb::WriteStorageSnapshot(db, absentBefore, KeyHash(2, 1), gentest::SlotValue(2));
         rawdb::WriteStorageSnapshot(db, absentBetween, KeyHash(3, 1), gentest::SlotValue(3));
         rawdb::WriteStorageSnapshot(db, absentAfter, KeyHash(4, 1), gentest::SlotValue(4));
       }},
      {"an empty slot value", [&](auto& db) { rawdb::WriteStorageSnapshot(db, big, slot(big, 2), {}); }},
      {"everything gone", [&](auto& db) { ClearFlat(db); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearFlat(*b.db);
    b.WriteFlat();
    c.damage(*b.db);
    ASSERT_FALSE(ReadFlat(*b.db) == want);
    auto layer = gentest::Generating(*b.db, b.tdb.get(), root, common::Bytes{});
    layer->WaitGenerated();
    EXPECT_TRUE(ReadFlat(*b.db) == want);
    auto p = ReadProgress(*b.db);
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.accounts, want.accounts.size());
    EXPECT_EQ(p.slots, SlotCount(want.storage));
    auto stats = Peer::interrupt(*layer);
    EXPECT_FALSE(stats.has_value());
    Tree tree(Config{}, *b.db, b.tdb.get(), layer);
    auto verified = tree.Verify(root);
    EXPECT_TRUE(verified) << verified.error().Message();
  }
}

// Deletions of dangling storage that cannot be written fail the run: the
// marker stays, the next run removes them. (Dropping the failed write would
// leave them behind a marker that has passed them.)
TEST(Generation, FailedWriteOfDanglingRemovalsFailsTheRun) {
  auto store = std::make_shared<testutil::TestStore>();
  StateBuilder b(store);
  common::Hash root = gentest::BuildState(b, 50, 10, 5, 5);
  Flat want = Want(b);
  // More than one batch of deletions, all before the first account.
  for (uint64_t i = 0; i < 2000; ++i) {
    rawdb::WriteStorageSnapshot(*b.db, common::Hash{}, KeyHash(i, 3), gentest::SlotValue(i));
  }
  int written = store->BatchWrites();
  store->FailBatchWritesAfter(0);
  auto failed = gentest::Generating(*b.db, b.tdb.get(), root, common::Bytes{});
  auto stats = Peer::interrupt(*failed);
  ASSERT_TRUE(stats.has_value()) << "a failed run answers with its statistics";
  EXPECT_EQ(store->BatchWrites(), written) << "the first write failed";
  EXPECT_EQ(failed->Marker(), common::Bytes{}) << "the marker did not move";

  store->FailBatchWritesAfter(-1);
  auto layer = gentest::Generating(*b.db, b.tdb.get(), root, common::Bytes{}, *stats);
  layer->WaitGenerated();
  EXPECT_TRUE(ReadFlat(*b.db) == want);
}

TEST(Generation, FailsWithoutItsTrieAndKeepsTheMarker) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 50, 10, 5, 5);
  common::Hash unknown = KeyHash(12345, 6);
  auto layer = gentest::Generating(*b.db, b.tdb.get(), unknown, common::Bytes{});
  auto stats = Peer::interrupt(*layer);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->accounts, 0u);
  EXPECT_EQ(layer->Marker(), common::Bytes{});
  (void)root;
}

// A generator nobody interrupts is stopped, its progress persisted, and
// joined when its layer goes; the progress lets a later run resume.
TEST(Generation, DroppedLayerStopsAndJoinsItsGenerator) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 3000, 100, 50, 200);
  {
    auto layer = generateSnapshot(*b.db, b.tdb.get(), 1, root);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto p = ReadProgress(*b.db);
  std::optional<common::Bytes> marker;
  if (!p.done) marker = p.marker;
  generatorStats stats;
  stats.accounts = p.accounts;
  stats.slots = p.slots;
  auto layer = gentest::Generating(*b.db, b.tdb.get(), root, marker, stats);
  layer->WaitGenerated();
  EXPECT_TRUE(ReadFlat(*b.db) == Want(b));
  EXPECT_EQ(ReadProgress(*b.db).accounts, 3000u);
}

TEST(Generation, RebuildStartsOverAtTheRoot) {
  StateBuilder b;
  common::Hash root = gentest::BuildState(b, 400, 40, 20, 20);
  Tree tree(Config{}, *b.db, b.tdb.get(),
            std::make_shared<diskLayer>(*b.db, b.tdb.get(), nullptr, types::EmptyRootHash, std::nullopt));
  rawdb::WriteSnapshotDisabled(*b.db);
  tree.Rebuild(root);
  EXPECT_FALSE(*b.db->Has(common::AsBytes(rawdb::snapshotDisabledKey)));
  auto layer = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(root));
  ASSERT_TRUE(layer);
  layer->WaitGenerated();
  EXPECT_TRUE(ReadFlat(*b.db) == Want(b));
  EXPECT_TRUE(tree.Verify(root));
}

// Generation runs while blocks add diff layers, capping flushes them into
// the disk layer (stopping and restarting the generator on the new root),
// readers read, and the tree is journalled.
TEST(GenerationConcurrent, DiffLayersFlushesAndJournals) {
  StateBuilder b;
  std::vector<common::Hash> roots{gentest::BuildState(b, 400, 10, 40, 300)};
  std::vector<common::Hash> accs;
  for (const auto& [acc, slim] : b.accounts) accs.push_back(acc);
  const std::vector<Block> blocks =
      CommitRandomBlocks(b, accs, roots, {.seed = 3, .count = 12, .step = 10, .contracts = 40, .slots = 60});

  auto tree = std::make_shared<Tree>(Config{}, *b.db, b.tdb.get(), generateSnapshot(*b.db, b.tdb.get(), 1, roots[0]));
  std::atomic<bool> stop{false};
  std::atomic<size_t> head{0};
  std::thread reader([&] {
    std::mt19937 r(9);
    while (!stop) {
      auto layer = tree->Snapshot(roots[head.load()]);
      if (!layer) continue;
      auto got = layer->AccountRLP(accs[r() % accs.size()]);
      if (!got) {
        EXPECT_TRUE(got.error().Is(ErrNotCoveredYet) || got.error().Is(ErrSnapshotStale)) << got.error().Message();
      }
    }
  });
  for (size_t i = 1; i < roots.size(); ++i) {
    ASSERT_TRUE(tree->Update(roots[i], roots[i - 1], {}, blocks[i - 1].accounts, blocks[i - 1].storage));
    head = i;
    ASSERT_TRUE(tree->Cap(roots[i], 2));
    if (i % 4 == 0) {
      ASSERT_TRUE(tree->Journal(roots[i]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(tree->Cap(roots.back(), 0));
  stop = true;
  reader.join();
  auto disk = std::dynamic_pointer_cast<diskLayer>(tree->Snapshot(roots.back()));
  ASSERT_TRUE(disk);
  disk->WaitGenerated();
  EXPECT_TRUE(ReadFlat(*b.db) == Want(b));
  auto verified = tree->Verify(roots.back());
  EXPECT_TRUE(verified) << verified.error().Message();
}

// A journal written in the middle of generation keeps its marker; the tree
// loaded from it resumes generation there (not from the start: every
// account is counted once over both runs) and completes it, also when a
// flush moves the disk layer to the head's root meanwhile.
TEST(GenerationConcurrent, ReloadedTreeResumesGenerationFromTheJournalledMarker) {
  struct Case {
    const char* name;
    std::optional<size_t> account;  // the marker's account (index); none: a real run stopped by the journal
    std::optional<size_t> slot;     // the marker's slot in the big contract's storage
    bool flush;                     // Cap(head, 0) on the reloaded tree
  };
  const Case cases[] = {
      {"stopped by the journal", std::nullopt, std::nullopt, false},
      {"stopped by the journal, then flushed", std::nullopt, std::nullopt, true},
      {"just begun", 0, std::nullopt, false},
      {"at an account", 211, std::nullopt, false},
      {"inside a contract's storage", 0, 700, false},
      {"inside a contract's storage, then flushed", 0, 700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateBuilder b;
    std::vector<common::Hash> roots{gentest::BuildState(b, 600, 50, 40, 2500)};
    const Flat atDisk = Want(b);
    std::vector<common::Hash> accs;
    for (const auto& [acc, slim] : atDisk.accounts) accs.push_back(acc);
    // Three blocks, committed before generation starts (so that a real run
    // is still going when the journal stops it).
    const std::vector<Block> blocks =
        CommitRandomBlocks(b, accs, roots, {.seed = 11, .count = 3, .step = 50, .contracts = 12, .slots = 40});

    // The disk layer: generating from scratch, or as a run stopped at the
    // marker left it (what lies at or before the marker written, its
    // statistics held by a generator that waits for its requester).
    std::shared_ptr<diskLayer> disk;
    if (!c.account) {
      disk = generateSnapshot(*b.db, b.tdb.get(), 1, roots[0]);
    } else {
      common::Bytes marker;
      if (c.slot) {
        common::Hash big = KeyHash(0);
        auto it = atDisk.storage.at(big).begin();
        std::advance(it, static_cast<long>(*c.slot));
        marker = StorageMarker(big, it->first);
      } else if (*c.account > 0) {
        marker = accs[*c.account].Bytes();
      }
      auto covered = [&](common::BytesView key) {
        return !marker.empty() && !std::lexicographical_compare(marker.begin(), marker.end(), key.begin(), key.end());
      };
      generatorStats stats;
      for (const auto& [acc, slim] : atDisk.accounts) {
        if (covered(acc.View())) {
          rawdb::WriteAccountSnapshot(*b.db, acc, slim);
          ++stats.accounts;
        }
      }
      for (const auto& [acc, kv] : atDisk.storage) {
        for (const auto& [slot, val] : kv) {
          if (covered(StorageMarker(acc, slot))) rawdb::WriteStorageSnapshot(*b.db, acc, slot, val);
        }
      }
      rawdb::WriteSnapshotRoot(*b.db, roots[0]);
      disk = std::make_shared<diskLayer>(*b.db, b.tdb.get(), std::make_shared<bytecache::Cache>(1 << 20), roots[0],
                                         marker);
      disk->StartGenerator([stats](GeneratorControl& control) { idleGenerator(control, stats); });
    }

    // Three blocks on top, as diff layers, journalled at the head.
    auto tree = std::make_shared<Tree>(Config{}, *b.db, b.tdb.get(), disk);
    for (size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(tree->Update(roots[i + 1], roots[i], {}, blocks[i].accounts, blocks[i].storage));
    }
    const common::Hash head = roots.back();
    auto based = tree->Journal(head);
    ASSERT_TRUE(based) << based.error().Message();
    EXPECT_EQ(*based, roots[0]);
    // A real run may have completed before the journal stopped it; then
    // there is nothing to resume, and its counts were not journalled.
    const bool resumes = !ReadProgress(*b.db).done;
    EXPECT_TRUE(resumes || !c.account);
    tree.reset();
    disk.reset();

    auto loaded = Tree::Load(Config{}, *b.db, b.tdb.get(), 1 << 20);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    tree = std::move(*loaded);
    ASSERT_TRUE(tree->Snapshot(head)) << "the journalled layers came back";
    common::Hash genRoot = roots[0];
    Flat want = atDisk;
    if (c.flush) {
      ASSERT_TRUE(tree->Cap(head, 0));
      genRoot = head;
      want = Want(b);
    }
    auto generating = std::dynamic_pointer_cast<diskLayer>(tree->Snapshot(genRoot));
    ASSERT_TRUE(generating);
    // Bounded, so that a generation that never resumes fails instead of
    // waiting for good.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (generating->Marker() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(generating->Marker().has_value()) << "generation did not resume";
    EXPECT_TRUE(ReadFlat(*b.db) == want);
    auto p = ReadProgress(*b.db);
    EXPECT_TRUE(p.done);
    // Also when the flush comes after the resumed run's completion, which
    // answers no statistics.
    if (resumes) {
      EXPECT_EQ(p.accounts, 600u) << "every account counted once over both runs";
    }
    auto verified = tree->Verify(head);
    EXPECT_TRUE(verified) << verified.error().Message();
  }
}

// The read-ahead of the account walk against a plain walk of the same tries:
// the same leaves and the same ending (a bound, the end, a missing node),
// and each contract's storage leaves in full or marked incomplete.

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
