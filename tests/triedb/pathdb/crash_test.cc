// A writer of the path-keyed database killed with SIGKILL at random
// instants (during updates, commits with their state histories and
// flushes, and journalling), over a store whose reported writes are
// durable. After every kill the database is reopened: its head must be a
// journalled head or the persisted state, no older than what the writer saw
// committed, and every node of every layer must read back with its hash; the
// state histories must reach exactly up to the disk layer. A journal only
// holds while the persisted state is the one it was written over: a flush
// after it (a later commit) makes it unmatched, and the layers it held are
// then gone. QUENBAR_CRASH_KILLS sets the number of kills.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "core/rawdb/accessors.h"
#include "core/rawdb/freezer_testutil.h"
#include "core/rawdb/resettable_freezer.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/logstore.h"
#include "triedb/pathdb/testutil.h"
#include "testutil/crash.h"
#include "triedb/teststore.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

void Report(int fd, char op, uint64_t value) { quenbar::testutil::ReportProgress(fd, op, value); }

struct Opened {
  std::shared_ptr<LogStore> kv;
  std::unique_ptr<ethdb::Database> disk;
  std::unique_ptr<Database> db;
};

Opened Open(const std::string& dir) {
  Opened o;
  auto kv = LogStore::Open(dir + "/kv.log");
  if (!kv) return o;
  o.kv = *kv;
  o.disk = testutil::NewTestDatabaseWithAncientDir(o.kv, dir + "/ancient");
  Config conf{.StateHistory = 20, .CleanCacheSize = 1 << 16, .DirtyCacheSize = 2048};
  o.db = New(*o.disk, &conf);
  return o;
}

uint64_t HeadOf(Database& db) {
  uint64_t head = 0;
  DatabaseTestPeer::Tree(db).forEach([&head](const layer& l) { head = std::max(head, l.stateID()); });
  return head;
}

[[noreturn]] void RunWriter(const std::string& dir, int fd, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (;;) {
    Opened o = Open(dir);
    if (o.db == nullptr) ::_exit(3);
    uint64_t head = HeadOf(*o.db);
    int updates = 5 + static_cast<int>(rng() % 25);
    for (int i = 0; i < updates; ++i) {
      uint64_t n = head + 1;
      Report(fd, 'u', n);
      if (!o.db->Update(RootFor(n), RootFor(head), n, SetOf(BlockEntries(n)), StatesFor(n))) ::_exit(4);
      head = n;
      if (rng() % 8 == 0) {
        if (!o.db->Commit(RootFor(head), false)) ::_exit(5);
        Report(fd, 'C', head);
      }
    }
    // Reported before the call: a kill between the journal reaching the
    // disk and a report sent after it would leave a valid journalled head
    // that the checker had never heard of.
    Report(fd, 'J', head);
    if (!o.db->Journal(RootFor(head))) ::_exit(6);
    (void)o.db->Close();
  }
}

// The node block `n`'s state holds at each position its blocks write.
std::vector<Entry> StateOf(uint64_t n) {
  std::vector<Entry> out;
  for (uint64_t p = 0; p < 16; ++p) {
    if (n < p || (p == 0 && n < 16)) continue;
    uint64_t m = n - (n - p) % 16;
    out.push_back(BlockEntries(m)[0]);
  }
  for (uint64_t k = 0; k < 3; ++k) {
    if (n < k || (k == 0 && n < 3)) continue;
    out.push_back(BlockEntries(n - (n - k) % 3)[1]);
  }
  if (n > 0) out.push_back(BlockEntries(n)[2]);
  return out;
}

TEST(PathdbCrashTest, KilledWriterReopensAtAConsistentState) {
  const char* env = std::getenv("QUENBAR_CRASH_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 12;
  rawdb::testing::TempDir dir;
  std::mt19937_64 rng(std::random_device{}());
  std::set<uint64_t> journals;
  uint64_t durable = 0, attempted = 0, nodes = 0, journalled = 0, persisted = 0;
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kills; ++k) {
    uint64_t seed = rng();
    auto child = quenbar::testutil::RunAndKill([&](int fd) { RunWriter(dir.path(), fd, seed); },
                                               static_cast<useconds_t>(50000 + rng() % 750000));
    ASSERT_TRUE(child.signalled) << "writer stopped by itself with status " << child.status;
    for (const auto& r : child.records) {
      if (r.op == 'u') attempted = std::max(attempted, r.value);
      if (r.op == 'C') durable = std::max(durable, r.value);
      if (r.op == 'J') journals.insert(r.value);
    }

    Opened o = Open(dir.path());
    ASSERT_NE(o.db, nullptr);
    Database& db = *o.db;
    uint64_t head = HeadOf(db);
    if (std::getenv("QUENBAR_CRASH_TRACE") != nullptr) {
      std::fprintf(stderr, "kill %d: head %llu bottom %llu durable %llu attempted %llu\n", k,
                   (unsigned long long)head, (unsigned long long)DatabaseTestPeer::Tree(db).bottom()->stateID(),
                   (unsigned long long)durable, (unsigned long long)attempted);
    }
    EXPECT_GE(head, durable) << "kill " << k;
    EXPECT_LE(head, attempted) << "kill " << k;
    // The head is the persisted state, or the head of a journal written
    // since (a flush after a journal leaves that journal unmatched).
    auto bottom = DatabaseTestPeer::Tree(db).bottom();
    if (bottom->stateID() == rawdb::ReadPersistentStateID(*o.disk) && head == bottom->stateID()) {
      ++persisted;
    } else {
      EXPECT_TRUE(journals.contains(head)) << "kill " << k << ": head " << head;
      ++journalled;
    }
    // Every layer serves its state's nodes with their hashes.
    for (uint64_t id = bottom->stateID(); id <= head; ++id) {
      auto reader = db.Reader(RootFor(id));
      ASSERT_TRUE(reader) << "kill " << k << ": layer " << id << " of [" << bottom->stateID() << ", " << head << "]";
      for (const auto& e : StateOf(id)) {
        auto blob = (*reader)->Node(e.owner, View(e.path), e.node.Hash);
        ASSERT_TRUE(blob) << "kill " << k << ": " << blob.error().Message();
        ASSERT_EQ(*blob, e.node.Blob);
        ++nodes;
      }
    }
    // Histories reach exactly up to the disk layer.
    auto& freezer = DatabaseTestPeer::Freezer(db);
    EXPECT_EQ(*freezer.Ancients(), bottom->stateID()) << "kill " << k;
    if (bottom->stateID() > *freezer.Tail()) {
      auto h = readHistory(freezer, bottom->stateID());
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(h->m.root, RootFor(bottom->stateID()));
    }
    ASSERT_TRUE(db.Close());
    attempted = head;  // what the next writer starts from
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("pathdb crash test: %d kills, %llu reopened at the journalled head, %llu at the persisted state, "
              "%llu nodes checked, %.1f s\n",
              kills, static_cast<unsigned long long>(journalled), static_cast<unsigned long long>(persisted),
              static_cast<unsigned long long>(nodes), seconds);
}

}  // namespace
}  // namespace quenbar::pathdb
