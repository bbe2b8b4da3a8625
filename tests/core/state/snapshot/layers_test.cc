// Reads of single layers: the diff layer's precedence rules and memory
// figure, flattening, the disk layer's generation marker and its cache.
#include <gtest/gtest.h>

#include "snaptest.h"

namespace quenbar::snapshot {
namespace {

using snaptest::Disk;
using snaptest::H;
using snaptest::V;

// Each account's balance is ten times its nonce (nonce 3 gives balance 30), so a value read back
// shows which write or layer it came from.
common::Bytes slim(uint64_t nonce) {
  types::StateAccount a;
  a.Nonce = nonce;
  a.Balance = uint256::Int(nonce * 10);
  return types::SlimAccountRLP(a);
}

TEST(DiffLayer, ReadsFollowTheNewestLayerThatKnowsTheKey) {
  memorydb::Database db;
  // On disk: accounts 1, 2 and 3, each with slot 1.
  for (uint8_t a : {1, 2, 3}) {
    // Account 1's disk slot 1 must stay hidden later, because layer 1 destructs account 1 before
    // writing it again.
    rawdb::WriteAccountSnapshot(db, H(a), slim(a));
    rawdb::WriteStorageSnapshot(db, H(a), H(1), V("disk"));
  }
  auto disk = Disk(db, H(0xd0));
  // Layer 1: account 1 destructed and re-created, account 2 destructed,
  // account 4 stored empty (deleted), slot 1 of account 3 deleted.
  auto l1 = disk->Update(H(0xa1), {H(1), H(2)}, {{H(1), slim(11)}, {H(4), {}}},
                         {{H(1), {{H(2), V("new")}}}, {H(3), {{H(1), {}}}}});
  // Layer 2 only adds account 5, so every other read has to pass through it to layer 1 or to the
  // disk.
  auto l2 = l1->Update(H(0xa2), {}, {{H(5), slim(5)}}, {});

  struct Case {
    const char* name;
    common::Hash account;
    common::Bytes want;
  };
  const Case accounts[] = {
      {"re-created in the same layer reads its new value", H(1), slim(11)},
      {"destructed reads empty", H(2), {}},
      {"untouched falls through to disk", H(3), slim(3)},
      {"stored empty reads empty", H(4), {}},
      {"written in the top layer", H(5), slim(5)},
      {"unknown everywhere", H(6), {}},
  };
  for (const auto& c : accounts) {
    SCOPED_TRACE(c.name);
    auto got = l2->AccountRLP(c.account);
    // Every case expects a successful read, and an empty byte string means absent. The assertion
    // ends a case that fails, so the dereference below never sees an error.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(*l2->Account(H(4)), std::nullopt) << "an empty encoding is no account, not an error";
  // Account decodes the slim form that layer 2 stored for account 5 with nonce 5.
  EXPECT_EQ((*l2->Account(H(5)))->Nonce, 5u);

  struct SlotCase {
    const char* name;
    common::Hash account, slot;
    common::Bytes want;
  };
  const SlotCase slots[] = {
      {"slot of a destructed account hides the disk", H(1), H(1), {}},
      {"slot written after re-creation", H(1), H(2), V("new")},
      {"slot of a destructed account", H(2), H(1), {}},
      {"deleted slot", H(3), H(1), {}},
      {"slot only on disk of an untouched account", H(5), H(1), {}},
  };
  for (const auto& c : slots) {
    SCOPED_TRACE(c.name);
    auto got = l2->Storage(c.account, c.slot);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DiffLayer, MemoryCountsKeysValuesAndSortedLists) {
  memorydb::Database db;
  auto disk = Disk(db, H(0xd0));
  auto empty = disk->Update(H(0xa0), {}, {}, {});
  // A layer with no writes and no destructs reports zero bytes.
  EXPECT_EQ(empty->Memory(), 0u);

  auto l = disk->Update(H(0xa1), {H(1), H(9)}, {{H(2), V("abc")}, {H(1), V("x")}},
                        {{H(2), {{H(1), V("12")}, {H(2), {}}}}, {H(3), {{H(1), V("1")}}}});
  // 2 accounts (32 + value), 3 slots (32 + value), 2 destructs (32).
  uint64_t base = (32 + 3) + (32 + 1) + (32 + 2) + 32 + (32 + 1) + 2 * 32;
  // Worked: 35 + 33 + 34 + 32 + 33 + 64 = 231. A slot stored empty still costs its 32-byte key.
  EXPECT_EQ(l->Memory(), base);

  auto accounts = l->AccountList();
  EXPECT_EQ(*accounts, (std::vector<common::Hash>{H(1), H(2), H(9)})) << "sorted, destructed ones included once";
  // The list has three hashes because account 1 is both destructed and written but appears once.
  // That adds 3 × 32 = 96 bytes.
  EXPECT_EQ(l->Memory(), base + 3 * 32);
  EXPECT_EQ(l->AccountList(), accounts) << "built once";

  auto [slots, destructed] = l->StorageList(H(2));
  EXPECT_EQ(*slots, (std::vector<common::Hash>{H(1), H(2)}));
  EXPECT_FALSE(destructed);
  // 32 per cached list (one so far) plus 32.
  EXPECT_EQ(l->Memory(), base + 3 * 32 + 32 + 32);
  (void)l->StorageList(H(3));
  // The second cached storage list, for account 3, raises the figure by another 96 bytes above the
  // first list's 64.
  EXPECT_EQ(l->Memory(), base + 3 * 32 + 64 + 2 * 32 + 32);

  // Account 9 is only destructed, so there is no list to build: a null list comes back together
  // with the destructed flag.
  auto [none, gone] = l->StorageList(H(9));
  EXPECT_EQ(none, nullptr) << "no slots of the account in the layer";
  EXPECT_TRUE(gone);
  EXPECT_EQ(l->Memory(), base + 3 * 32 + 64 + 2 * 32 + 32) << "nothing built";
}

TEST(DiffLayer, FlattenMergesIntoTheParentWhichGoesStale) {
  memorydb::Database db;
  rawdb::WriteAccountSnapshot(db, H(7), slim(7));
  auto disk = Disk(db, H(0xd0));
  auto a = disk->Update(H(0xa1), {}, {{H(1), slim(1)}, {H(2), slim(2)}}, {{H(1), {{H(1), V("a1")}, {H(2), V("a2")}}}});
  // b destructs account 2, which a wrote, and account 7, which exists only on disk, so both must
  // read empty after the merge.
  auto b = a->Update(H(0xa2), {H(2), H(7)}, {{H(1), slim(10)}}, {{H(1), {{H(2), V("b2")}}}});

  auto merged = std::dynamic_pointer_cast<diffLayer>(b->flatten());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Root(), H(0xa2));
  EXPECT_EQ(merged->Parent(), disk);
  // The merged layer's memory is exactly the sum of the two layers' figures.
  EXPECT_EQ(merged->Memory(), a->Memory() + b->Memory());
  EXPECT_TRUE(a->Stale());
  EXPECT_FALSE(b->Stale()) << "the merged child keeps valid maps";
  // Once a is merged into b, a refuses reads with ErrSnapshotStale instead of serving maps it no
  // longer owns.
  EXPECT_TRUE(a->AccountRLP(H(1)).error().Is(ErrSnapshotStale));

  EXPECT_EQ(*merged->AccountRLP(H(1)), slim(10));
  EXPECT_EQ(*merged->AccountRLP(H(2)), common::Bytes{}) << "destructed above";
  EXPECT_EQ(*merged->AccountRLP(H(7)), common::Bytes{}) << "destructed above, on disk below";
  // Slot 1 of account 1 survives from a because b writes only slot 2 of that account and does not
  // destruct it.
  EXPECT_EQ(*merged->Storage(H(1), H(1)), V("a1"));
  EXPECT_EQ(*merged->Storage(H(1), H(2)), V("b2"));
  // The merged list includes the accounts that were only destructed (2 and 7), in hash order.
  EXPECT_EQ(*merged->AccountList(), (std::vector<common::Hash>{H(1), H(2), H(7)}));
}

TEST(DiffLayerDeathTest, TwoChildrenFlattenedIntoOneParent) {
  memorydb::Database db;
  auto disk = Disk(db, H(0xd0));
  auto a = disk->Update(H(0xa1), {}, {}, {});
  auto b = a->Update(H(0xa2), {}, {}, {});
  auto c = a->Update(H(0xa3), {}, {}, {});
  (void)b->flatten();
  // Flattening b makes the shared parent a stale. Flattening its sibling c afterwards exits the
  // process with code 2.
  EXPECT_EXIT((void)c->flatten(), testing::ExitedWithCode(2), "parent diff layer is stale");
}

TEST(DiskLayer, TheMarkerBoundsWhatIsCovered) {
  memorydb::Database db;
  common::Hash m = H(0x50);
  common::Bytes mslot = m.Bytes();
  common::Hash s = H(0x30);
  // The storage marker is 64 bytes: the account hash followed by the slot hash.
  mslot.insert(mslot.end(), s.b.begin(), s.b.end());

  struct Case {
    const char* name;
    std::optional<common::Bytes> marker;
    bool account50, account51, slot50_30, slot50_31, account4f_slot;
  };
  const Case cases[] = {
      {"absent marker covers everything", std::nullopt, true, true, true, true, true},
      {"empty marker covers nothing", common::Bytes{}, false, false, false, false, false},
      {"account marker covers the account, not its slots", m.Bytes(), true, false, false, false, true},
      {"slot marker covers the account and slots up to it", mslot, true, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = Disk(db, H(0xd0), c.marker);
    // A read that fails for any reason other than ErrNotCoveredYet is reported as a test failure,
    // not counted as uncovered.
    auto covered = [](const Result<common::Bytes>& r) {
      if (r) return true;
      EXPECT_TRUE(r.error().Is(ErrNotCoveredYet)) << r.error().Message();
      return false;
    };
    EXPECT_EQ(covered(disk->AccountRLP(m)), c.account50);
    EXPECT_EQ(covered(disk->AccountRLP(H(0x51))), c.account51);
    EXPECT_EQ(covered(disk->Storage(m, s)), c.slot50_30);
    EXPECT_EQ(covered(disk->Storage(m, H(0x31))), c.slot50_31);
    EXPECT_EQ(covered(disk->Storage(H(0x4f), H(0xff))), c.account4f_slot);
  }
}

TEST(DiskLayer, AbsentKeysAreCachedButFailedReadsAreNot) {
  testutil::TestStore db;
  rawdb::WriteAccountSnapshot(db, H(1), slim(1));
  auto disk = Disk(db, H(0xd0));

  EXPECT_EQ(*disk->AccountRLP(H(2)), common::Bytes{});
  rawdb::WriteAccountSnapshot(db, H(2), slim(2));
  EXPECT_EQ(*disk->AccountRLP(H(2)), common::Bytes{}) << "the absence was cached";

  db.FailGets(true);
  // Account 1 has not been read yet, so nothing is cached for it, and the injected failure reaches
  // the caller.
  auto failed = disk->AccountRLP(H(1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(testutil::ErrInjectedRead));
  auto failedSlot = disk->Storage(H(1), H(1));
  EXPECT_EQ(*failedSlot, common::Bytes{}) << "a key the store does not hold is absent, failing reads or not";
  db.FailGets(false);
  EXPECT_EQ(*disk->AccountRLP(H(1)), slim(1)) << "the failure left nothing behind in the cache";
  EXPECT_EQ(*disk->AccountRLP(H(1)), slim(1));
}

TEST(DiskLayerDeathTest, StoredAccountThatDoesNotDecodeStops) {
  memorydb::Database db;
  // These bytes do not decode as an account.
  rawdb::WriteAccountSnapshot(db, H(1), common::Bytes{0xc1, 0xb8});
  auto disk = Disk(db, H(0xd0));
  EXPECT_EQ(*disk->AccountRLP(H(1)), (common::Bytes{0xc1, 0xb8})) << "the raw form is handed out as stored";
  // AccountRLP returns the stored bytes untouched, but decoding them through Account exits with
  // code 2 and an rlp message.
  EXPECT_EXIT((void)disk->Account(H(1)), testing::ExitedWithCode(2), "rlp: ");
}

TEST(DiskLayer, StaleLayerRefusesReads) {
  memorydb::Database db;
  auto disk = Disk(db, H(0xd0));
  auto diff = disk->Update(H(0xa1), {}, {{H(1), slim(1)}}, {});
  // Writing the diff into the disk layer supersedes the old disk layer.
  auto next = diffToDisk(diff);
  ASSERT_TRUE(next);
  EXPECT_TRUE(disk->Stale());
  EXPECT_TRUE(disk->AccountRLP(H(1)).error().Is(ErrSnapshotStale));
  EXPECT_TRUE(disk->Storage(H(1), H(1)).error().Is(ErrSnapshotStale));
  EXPECT_EQ(*(*next)->AccountRLP(H(1)), slim(1));
  EXPECT_EQ(rawdb::ReadAccountSnapshot(db, H(1)), slim(1));
}

}  // namespace
}  // namespace quenbar::snapshot
