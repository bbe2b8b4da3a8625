// The generator context's iterators and removals, the progress lines, and
// trie roots regenerated from flat data.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/platform/process.h"
#include "gentest.h"
#include "triedb/teststore.h"
#include "trie/stacktrie.h"

namespace quenbar::snapshot {
namespace {

using gentest::KeyHash;

common::Hash H(uint8_t first, uint8_t last = 0) {
  common::Hash h;
  h[0] = first;
  h[31] = last;
  return h;
}

common::Bytes Join(const common::Hash& a, const common::Hash& b) {
  common::Bytes m = a.Bytes();
  m.insert(m.end(), b.b.begin(), b.b.end());
  return m;
}

// Storage entries of accounts 1 and 2 (no account holds them), 5 and 7.
void SeedStorage(ethdb::KeyValueStore& db) {
  for (uint8_t acc : {1, 2, 5, 7}) {
    for (uint8_t s = 1; s <= 3; ++s) rawdb::WriteStorageSnapshot(db, H(acc), H(s), common::Bytes{acc, s});
  }
}

size_t StorageOf(ethdb::KeyValueStore& db, uint8_t acc) {
  size_t n = 0;
  for (uint8_t s = 1; s <= 3; ++s) n += rawdb::ReadStorageSnapshot(db, H(acc), H(s)).empty() ? 0 : 1;
  return n;
}

TEST(GeneratorContext, RemovesStorageBeforeAtAndAfterAccounts) {
  gentest::OrderedStore db;
  SeedStorage(db);
  generatorStats stats;
  {
    generatorContext ctx(stats, db, std::nullopt, std::nullopt);
    ASSERT_TRUE(ctx.removeStorageBefore(H(5)));
    EXPECT_EQ(stats.dangling, 6u);
    // The account's own first entry is held back for the next reader.
    ASSERT_TRUE(ctx.iterator("storage").Next());
    EXPECT_EQ(common::Bytes(ctx.iterator("storage").Key()->begin(), ctx.iterator("storage").Key()->end()),
              rawdb::storageSnapshotKey(H(5), H(1)));
    ctx.iterator("storage").Hold();

    ASSERT_TRUE(ctx.removeStorageAt(H(5)));
    EXPECT_EQ(stats.dangling, 6u) << "an account's own storage is wiped, not dangling";
    EXPECT_TRUE(ctx.removeStorageAt(H(6))) << "nothing of account 6; account 7's entry is held";
    auto behind = ctx.removeStorageAt(H(8));
    ASSERT_FALSE(behind);
    EXPECT_TRUE(behind.error().Is(errInvalidIteratorPosition));
    ASSERT_TRUE(ctx.removeStorageLeft());
    EXPECT_EQ(stats.dangling, 8u) << "account 7's first entry went to the position check";
    ASSERT_TRUE(ctx.batch->Write());
  }
  EXPECT_EQ(StorageOf(db, 1) + StorageOf(db, 2) + StorageOf(db, 5), 0u);
  EXPECT_EQ(StorageOf(db, 7), 1u) << "the entry met behind the position is left alone";
}

TEST(GeneratorContext, ReopenedIteratorsServeTheSameEntryOrStayExhausted) {
  gentest::OrderedStore db;
  for (uint8_t i = 1; i <= 3; ++i) rawdb::WriteAccountSnapshot(db, H(i), common::Bytes{i});
  generatorStats stats;
  generatorContext ctx(stats, db, H(2).Bytes(), std::nullopt);
  ctx.reopenIterator("account");
  ASSERT_TRUE(ctx.iterator("account").Next());
  EXPECT_EQ(ctx.iterator("account").Value()->front(), 2);
  ctx.reopenIterator("account");
  ASSERT_TRUE(ctx.iterator("account").Next());
  EXPECT_EQ(ctx.iterator("account").Value()->front(), 3);

  ctx.reopenIterator("storage");  // nothing stored: exhausted for good
  rawdb::WriteStorageSnapshot(db, H(9), H(9), common::Bytes{9});
  EXPECT_FALSE(ctx.iterator("storage").Next());
}

TEST(GeneratorStats, ProgressLines) {
  auto rec = std::make_shared<gentest::Recorder>();
  log::Logger logger = log::NewLogger(rec);
  generatorStats stats;
  stats.start -= std::chrono::seconds(2);
  common::Bytes half(32, 0);
  half[0] = 0x80;
  struct Case {
    const char* name;
    std::optional<common::Bytes> marker;
    common::Hash root;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> counts{"accounts", "slots", "storage", "dangling", "elapsed"};
  auto with = [&](std::vector<std::string> head, bool eta) {
    head.insert(head.end(), counts.begin(), counts.end());
    if (eta) head.emplace_back("eta");
    return head;
  };
  const Case cases[] = {
      {"done", std::nullopt, H(1), with({"root"}, false)},
      {"nothing covered", common::Bytes{}, H(1), with({"root"}, false)},
      {"zero root is left out", common::Bytes{}, common::Hash{}, with({}, false)},
      {"an account", half, H(1), with({"root", "at"}, true)},
      {"inside storage", Join(common::BytesToHash(half), H(3)), H(1), with({"root", "in", "at"}, true)},
      {"no distance yet", common::Bytes(32, 0), H(1), with({"root", "at"}, false)},
      {"the end of the key space", common::Bytes(32, 0xff), H(1), with({"root", "at"}, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stats.Log("Generating state snapshot", c.root, c.marker, logger);
    EXPECT_EQ(rec->records.back().message, "Generating state snapshot");
    EXPECT_EQ(rec->LastKeys(), c.keys);
  }
  // A run that reached the end of the key space within its first
  // millisecond: the estimate is made without a division by zero.
  generatorStats fresh;
  fresh.Log("Generating state snapshot", H(1), common::Bytes(32, 0xff), logger);
  EXPECT_EQ(rec->LastKeys().back(), "eta");
}

TEST(IncreaseKey, CarriesAndOverflows) {
  EXPECT_EQ(increaseKey(common::Bytes{0x00, 0xff}), (common::Bytes{0x01, 0x00}));
  EXPECT_EQ(increaseKey(common::Bytes{0x12, 0x34}), (common::Bytes{0x12, 0x35}));
  EXPECT_EQ(increaseKey(common::Bytes(32, 0xff)), std::nullopt);
  EXPECT_EQ(increaseKey(common::Bytes{}), std::nullopt);
}

// Entries of a fixed list, as either kind of snapshot iterator.
template <class Base>
class ListIterator : public Base {
 public:
  explicit ListIterator(std::vector<std::pair<common::Hash, common::Bytes>> entries) : entries_(std::move(entries)) {}
  bool Next() override { return ++pos_ < entries_.size(); }
  Result<void> Error() const override { return {}; }
  common::Hash Hash() const override { return entries_[pos_].first; }
  void Release() override {}

 protected:
  std::vector<std::pair<common::Hash, common::Bytes>> entries_;
  size_t pos_ = SIZE_MAX;
};

class AccountList final : public ListIterator<AccountIterator> {
 public:
  using ListIterator::ListIterator;
  common::BytesView Account() const override { return entries_[pos_].second; }
};

class SlotList final : public ListIterator<StorageIterator> {
 public:
  using ListIterator::ListIterator;
  common::BytesView Slot() const override { return entries_[pos_].second; }
};

common::Bytes Slim(uint64_t nonce, const common::Hash& root) {
  types::StateAccount a;
  a.Nonce = nonce;
  a.Balance = uint256::Int(nonce);
  a.Root = root;
  a.CodeHash = types::EmptyCodeHash.Bytes();
  return types::SlimAccountRLP(a);
}

TEST(GenerateTrieRoot, EmptyAndStorageMode) {
  AccountList none(std::vector<std::pair<common::Hash, common::Bytes>>{});
  generateStats stats;
  auto [root, err] = generateTrieRoot(nullptr, "", none, common::Hash{}, stackTrieGenerate, nullptr, &stats, true);
  EXPECT_TRUE(err);
  EXPECT_EQ(root, types::EmptyRootHash);
  EXPECT_EQ(stats.accounts(), 0u);

  std::vector<std::pair<common::Hash, common::Bytes>> slots;
  trie::StackTrie want;
  for (uint64_t i = 0; i < 5; ++i) slots.emplace_back(KeyHash(i), gentest::SlotValue(i));
  std::sort(slots.begin(), slots.end());
  for (const auto& [k, v] : slots) ASSERT_TRUE(want.Update(k.View(), v));
  SlotList it(slots);
  auto [sroot, serr] = generateTrieRoot(nullptr, "", it, H(7), stackTrieGenerate, nullptr, &stats, false);
  EXPECT_TRUE(serr);
  EXPECT_EQ(sroot, want.Hash());
  EXPECT_EQ(stats.slots(), 5u);
  EXPECT_EQ(stats.running(), 0u) << "a finished walk leaves no progress entry";
}

// The builder runs on the caller's thread for a trie smaller than one
// hand-over batch and on its own thread from the first full batch on; the
// root and the count must not depend on which, nor lose a leaf at the switch.
TEST(GenerateTrieRoot, ConcurrentBuilderAroundTheBatchSize) {
  for (size_t n : {0, 1, 254, 255, 256, 257, 511, 512, 513, 3000}) {
    SCOPED_TRACE(n);
    std::vector<std::pair<common::Hash, common::Bytes>> slots;
    for (uint64_t i = 0; i < n; ++i) slots.emplace_back(KeyHash(i, 3), gentest::SlotValue(i));
    std::sort(slots.begin(), slots.end());
    trie::StackTrie want;
    for (const auto& [k, v] : slots) ASSERT_TRUE(want.Update(k.View(), v));
    generateStats stats;
    SlotList it(slots);
    auto [root, err] = generateTrieRoot(nullptr, "", it, H(9), stackTrieGenerate, nullptr, &stats, false);
    EXPECT_TRUE(err);
    EXPECT_EQ(root, want.Hash());
    EXPECT_EQ(stats.slots(), n);
  }
}

TEST(GenerateTrieRoot, StorageCheckFailures) {
  // 40 accounts; the storage check of account 13 computes a wrong root.
  std::vector<std::pair<common::Hash, common::Bytes>> accounts;
  for (uint64_t i = 0; i < 40; ++i) accounts.emplace_back(KeyHash(i), Slim(i, KeyHash(i, 5)));
  std::sort(accounts.begin(), accounts.end());
  common::Hash bad = accounts[13].first;
  std::atomic<int> running{0}, finished{0};
  leafCallbackFn check = [&](ethdb::KeyValueWriter*, const common::Hash& acc, const common::Hash&,
                             generateStats*) -> Result<common::Hash> {
    ++running;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++finished;
    for (const auto& [h, slim] : accounts) {
      if (h == acc) return acc == bad ? common::Hash{} : types::FullAccount(slim)->Root;
    }
    return common::Hash{};
  };
  {
    AccountList it(accounts);
    auto [root, err] = generateTrieRoot(nullptr, "", it, common::Hash{}, stackTrieGenerate, check, nullptr, false);
    ASSERT_FALSE(err);
    common::Hash recorded = types::FullAccount(accounts[13].second)->Root;
    EXPECT_EQ(err.error().Message(), fmt::format("invalid subroot(path {:x}), want {:x}, have {:x}", bad, recorded,
                                                 common::Hash{}));
    EXPECT_EQ(running.load(), finished.load()) << "every started check has ended";
  }
  // An account that does not decode stops the walk after the running
  // checks ended, with the root of the accounts before it.
  running = finished = 0;
  bad = common::Hash{};
  auto broken = accounts;
  broken[20].second = common::Bytes{0xc1, 0x05};
  trie::StackTrie before;
  for (size_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(before.Update(broken[i].first.View(), *types::FullAccountRLP(broken[i].second)));
  }
  AccountList it(broken);
  auto [root, err] = generateTrieRoot(nullptr, "", it, common::Hash{}, stackTrieGenerate, check, nullptr, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(root, before.Hash());
  EXPECT_EQ(running.load(), 20);
  EXPECT_EQ(finished.load(), 20);
}

// Ends the process with a message when a step of a test runs longer than
// `limit`: a test that would otherwise hang until the runner's timeout
// fails at once. Each Step starts the next step with the whole limit
// again, so that the bound holds for each round, whatever the number of
// rounds and however slowly a loaded machine runs them; a round that hangs
// for good is caught all the same.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(std::chrono::seconds limit, const char* message)
      : limit_(limit), message_(message), deadline_(Clock::now() + limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Step(int step) {
    std::lock_guard lock(mu_);
    step_ = step;
    deadline_ = Clock::now() + limit_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (Clock::now() >= deadline_) {
        std::fprintf(stderr, "%s (round %d ran longer than %lld s)\n", message_, step_,
                     static_cast<long long>(limit_.count()));
        std::_Exit(2);
      }
      // Woken early only at the end; a step moved the deadline meanwhile is
      // seen when this wait ends.
      cv_.wait_until(lock, deadline_);
    }
  }

  const std::chrono::seconds limit_;
  const char* const message_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int step_ = 0;
  Clock::time_point deadline_;
  std::thread thread_;  // last: starts once the fields above are set
};

// A round of the storage-check tests took about a second at most on a
// loaded machine under a sanitizer; a lost wake-up hangs it for good.
constexpr auto kRoundLimit = std::chrono::seconds(30);

// Seeded rounds of storage checks of random length, a few of them failing,
// against a model: never more checks at once than there are usable
// processors, every check ended on return, the error is a failing
// account's, and the root is that of a prefix of the accounts reaching at
// least the first failing one (all of them without a failure).
TEST(GenerateTrieRoot, ConcurrentStorageChecksAgainstModel) {
  Watchdog watchdog(kRoundLimit, "storage checks stalled");
  std::mt19937_64 rng(35);
  const int bound = static_cast<int>(platform::UsableProcessors());
  for (uint8_t round = 0; round < 30; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    watchdog.Step(round);
    size_t n = rng() % 120;
    std::vector<std::pair<common::Hash, common::Bytes>> accounts;
    for (uint64_t i = 0; i < n; ++i) accounts.emplace_back(KeyHash(i, round), Slim(i, KeyHash(i, 5)));
    std::sort(accounts.begin(), accounts.end());
    // Per account: its recorded root, how long its check takes, and
    // whether it fails; fixed before any worker runs.
    std::map<common::Hash, std::tuple<common::Hash, int, bool>> plan;
    std::optional<size_t> firstFailing;
    const unsigned failOneIn = round % 3 == 0 ? 0 : 40;
    for (size_t i = 0; i < n; ++i) {
      bool fails = failOneIn != 0 && rng() % failOneIn == 0;
      if (fails && !firstFailing) firstFailing = i;
      int micros = rng() % 4 == 0 ? static_cast<int>(rng() % 300) : 0;
      plan[accounts[i].first] = {types::FullAccount(accounts[i].second)->Root, micros, fails};
    }
    std::atomic<int> running{0}, peak{0}, started{0}, finished{0};
    leafCallbackFn check = [&](ethdb::KeyValueWriter*, const common::Hash& acc, const common::Hash&,
                               generateStats*) -> Result<common::Hash> {
      int now = ++running;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      ++started;
      const auto& [recorded, micros, fails] = plan.at(acc);
      if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
      --running;
      ++finished;
      return fails ? common::Hash{} : recorded;
    };
    AccountList it(accounts);
    auto [root, err] = generateTrieRoot(nullptr, "", it, common::Hash{}, stackTrieGenerate, check, nullptr, false);
    EXPECT_LE(peak.load(), bound);
    EXPECT_EQ(started.load(), finished.load()) << "every started check has ended";

    std::vector<common::Hash> prefixRoots;  // prefixRoots[k]: the root of the first k accounts
    for (size_t k = 0; k <= n; ++k) {
      trie::StackTrie st;
      for (size_t i = 0; i < k; ++i) {
        ASSERT_TRUE(st.Update(accounts[i].first.View(), *types::FullAccountRLP(accounts[i].second)));
      }
      prefixRoots.push_back(st.Hash());
    }
    if (!firstFailing) {
      EXPECT_TRUE(err);
      EXPECT_EQ(root, prefixRoots[n]);
      EXPECT_EQ(started.load(), static_cast<int>(n));
      continue;
    }
    ASSERT_FALSE(err);
    std::set<std::string> allowed;
    for (const auto& [acc, p] : plan) {
      if (std::get<2>(p)) {
        allowed.insert(fmt::format("invalid subroot(path {:x}), want {:x}, have {:x}", acc, std::get<0>(p),
                                   common::Hash{}));
      }
    }
    EXPECT_TRUE(allowed.contains(err.error().Message())) << err.error().Message();
    auto fed = std::find(prefixRoots.begin() + static_cast<ptrdiff_t>(*firstFailing) + 1, prefixRoots.end(), root);
    EXPECT_NE(fed, prefixRoots.end()) << "the root of the accounts fed up to the failure";
  }
}

// Accounts for walks with storage checks, in key order: `n` of them keyed
// by `keySeed`, the recorded storage root of each, and the root of them all.
struct Checked {
  std::vector<std::pair<common::Hash, common::Bytes>> accounts;
  std::map<common::Hash, common::Hash> recorded;
  common::Hash root;
};
Checked CheckedAccounts(uint64_t n, uint8_t keySeed, uint8_t rootSeed) {
  Checked c;
  for (uint64_t i = 0; i < n; ++i) c.accounts.emplace_back(KeyHash(i, keySeed), Slim(i, KeyHash(i, rootSeed)));
  std::sort(c.accounts.begin(), c.accounts.end());
  trie::StackTrie st;
  for (const auto& [h, slim] : c.accounts) {
    c.recorded[h] = types::FullAccount(slim)->Root;
    EXPECT_TRUE(st.Update(h.View(), *types::FullAccountRLP(slim)));
  }
  c.root = st.Hash();
  return c;
}

// Thousands of checks, nearly all instant and a few slow: the walk laps the
// pool's queue again and again while slow checks stay running, and a check
// that is claimed but not yet read must keep its account and recorded root.
// A check handed another account's root fails the walk.
TEST(GenerateTrieRoot, ConcurrentChecksKeepTheirOwnAccount) {
  Watchdog watchdog(kRoundLimit, "storage checks stalled");
  const auto [accounts, recorded, want] = CheckedAccounts(8000, 7, 8);
  leafCallbackFn check = [&](ethdb::KeyValueWriter*, const common::Hash& acc, const common::Hash&,
                             generateStats*) -> Result<common::Hash> {
    if (acc[1] == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return recorded.at(acc);
  };
  AccountList it(accounts);
  auto [root, err] =
      generateTrieRoot(nullptr, "", it, common::Hash{}, stackTrieGenerate, check, nullptr, false);
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(root, want);
}

// Accounts of a fixed list whose walk stops for a while before some of them.
class PausingAccountList final : public ListIterator<AccountIterator> {
 public:
  PausingAccountList(std::vector<std::pair<common::Hash, common::Bytes>> entries, std::map<size_t, int> pauses)
      : ListIterator(std::move(entries)), pauses_(std::move(pauses)) {}
  bool Next() override {
    if (auto p = pauses_.find(pos_ + 1); p != pauses_.end()) {
      std::this_thread::sleep_for(std::chrono::microseconds(p->second));
    }
    return ListIterator::Next();
  }
  common::BytesView Account() const override { return entries_[pos_].second; }

 private:
  std::map<size_t, int> pauses_;  // before entry i, a pause of so many microseconds
};

// The walk stops again and again for longer than an idle worker spins, so
// the workers go to sleep, and each burst of checks after a stop must wake
// them. A lost wake-up leaves checks queued with every worker asleep while
// the walk waits for their tokens for ever; a watchdog turns that into a
// failure. Every check runs once, with its own account, never more than
// the bound at once.
TEST(GenerateTrieRoot, ConcurrentChecksWakeSleepingWorkers) {
  Watchdog watchdog(kRoundLimit, "storage checks stalled: a sleeping worker was never woken");
  std::mt19937_64 rng(36);
  const int bound = static_cast<int>(platform::UsableProcessors());
  for (uint8_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    watchdog.Step(round);
    constexpr size_t n = 600;
    std::vector<std::pair<common::Hash, common::Bytes>> accounts;
    for (uint64_t i = 0; i < n; ++i) accounts.emplace_back(KeyHash(i, 40 + round), Slim(i, KeyHash(i, 9)));
    std::sort(accounts.begin(), accounts.end());
    std::map<common::Hash, std::pair<common::Hash, int>> plan;  // recorded root, check time in microseconds
    std::map<size_t, int> pauses;
    trie::StackTrie want;
    for (size_t i = 0; i < n; ++i) {
      int micros = rng() % 4 == 0 ? static_cast<int>(20 + rng() % 80) : 0;
      plan[accounts[i].first] = {types::FullAccount(accounts[i].second)->Root, micros};
      if (rng() % 8 == 0) pauses[i] = static_cast<int>(300 + rng() % 300);
      ASSERT_TRUE(want.Update(accounts[i].first.View(), *types::FullAccountRLP(accounts[i].second)));
    }
    std::atomic<int> running{0}, peak{0};
    std::mutex seenMu;
    std::map<common::Hash, int> seen;
    leafCallbackFn check = [&](ethdb::KeyValueWriter*, const common::Hash& acc, const common::Hash&,
                               generateStats*) -> Result<common::Hash> {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      const auto& [recorded, micros] = plan.at(acc);
      if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
      {
        std::lock_guard lock(seenMu);
        ++seen[acc];
      }
      --running;
      return recorded;
    };
    PausingAccountList it(accounts, pauses);
    auto [root, err] = generateTrieRoot(nullptr, "", it, common::Hash{}, stackTrieGenerate, check, nullptr, false);
    ASSERT_TRUE(err) << err.error().Message();
    EXPECT_EQ(root, want.Hash());
    EXPECT_LE(peak.load(), bound);
    EXPECT_EQ(seen.size(), n);
    for (const auto& [acc, times] : seen) EXPECT_EQ(times, 1) << "account " << fmt::format("{:x}", acc);
  }
}

// Thousands of short walks whose checks all end together, just as the walk
// has stopped spinning and goes to sleep for the last tokens: each token
// that comes back in that window must still wake it, or it sleeps for ever
// with every token home. A watchdog turns that into a failure.
TEST(GenerateTrieRoot, ConcurrentChecksEndingTogetherWakeTheWalk) {
  Watchdog watchdog(kRoundLimit, "storage checks stalled: the walk slept through its last tokens");
  const auto [accounts, recorded, want] = CheckedAccounts(platform::UsableProcessors() + 2, 50, 51);
  for (int round = 0; round < 2000; ++round) {
    watchdog.Step(round);
    // Past the walk's brief spin for tokens, and the same instant for all.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(40 + round % 40);
    leafCallbackFn check = [&](ethdb::KeyValueWriter*, const common::Hash& acc, const common::Hash&,
                               generateStats*) -> Result<common::Hash> {
      std::this_thread::sleep_until(end);
      return recorded.at(acc);
    };
    AccountList it(accounts);
    auto [root, err] = generateTrieRoot(nullptr, "", it, common::Hash{}, stackTrieGenerate, check, nullptr, false);
    ASSERT_TRUE(err) << err.error().Message();
    ASSERT_EQ(root, want) << "round " << round;
  }
}

// A store whose iterators over one account's storage fail half way.
class FailingStorageStore final : public ethdb::KeyValueStore {
 public:
  FailingStorageStore(ethdb::KeyValueStore& inner, const common::Hash& account) : inner_(inner) {
    prefix_ = rawdb::storageSnapshotsKey(account);
  }
  Result<common::Bytes> Get(common::BytesView key) override { return inner_.Get(key); }
  Result<bool> Has(common::BytesView key) override { return inner_.Has(key); }
  Result<void> Put(common::BytesView key, common::BytesView value) override { return inner_.Put(key, value); }
  Result<void> Delete(common::BytesView key) override { return inner_.Delete(key); }
  std::unique_ptr<ethdb::Batch> NewBatch() override { return inner_.NewBatch(); }
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int n) override { return inner_.NewBatchWithSize(n); }
  std::unique_ptr<ethdb::Iterator> NewIterator(common::BytesView prefix, common::BytesView start) override {
    auto it = inner_.NewIterator(prefix, start);
    if (!std::equal(prefix.begin(), prefix.end(), prefix_.begin(), prefix_.end())) return it;
    return std::make_unique<FailingIterator>(std::move(it));
  }
  Result<std::unique_ptr<ethdb::Snapshot>> NewSnapshot() override { return inner_.NewSnapshot(); }
  Result<std::string> Stat(std::string_view p) override { return inner_.Stat(p); }
  Result<void> Compact(common::BytesView a, common::BytesView b) override { return inner_.Compact(a, b); }
  Result<void> Close() override { return {}; }

 private:
  class FailingIterator final : public ethdb::Iterator {
   public:
    explicit FailingIterator(std::unique_ptr<ethdb::Iterator> it) : it_(std::move(it)) {}
    bool Next() override {
      if (++n_ > 2) return false;
      return it_->Next();
    }
    std::optional<common::BytesView> Key() const override { return it_->Key(); }
    std::optional<common::BytesView> Value() const override { return it_->Value(); }
    Result<void> Error() const override {
      if (n_ > 2) return Unexpected(testutil::ErrInjectedRead);
      return {};
    }
    void Release() override { it_->Release(); }

   private:
    std::unique_ptr<ethdb::Iterator> it_;
    int n_ = 0;
  };
  ethdb::KeyValueStore& inner_;
  common::Bytes prefix_;
};

TEST(Verify, ReportsMismatchesAndIteratorFailures) {
  gentest::StateBuilder b;
  common::Hash root = gentest::BuildState(b, 200, 20, 10, 50);
  b.WriteFlat();
  {
    Tree tree(Config{}, *b.db, b.tdb.get(),
              std::make_shared<diskLayer>(*b.db, b.tdb.get(), nullptr, root, std::nullopt));
    EXPECT_TRUE(tree.Verify(root));
  }
  // A flat account that differs from the trie.
  common::Hash first = b.accounts.begin()->first;
  rawdb::WriteAccountSnapshot(*b.db, first, Slim(99, types::EmptyRootHash));
  {
    Tree tree(Config{}, *b.db, b.tdb.get(),
              std::make_shared<diskLayer>(*b.db, b.tdb.get(), nullptr, root, std::nullopt));
    auto r = tree.Verify(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("state root hash mismatch: got ", 0), 0u) << r.error().Message();
    EXPECT_NE(r.error().Message().find(fmt::format("want {:x}", root)), std::string::npos);
  }
  rawdb::WriteAccountSnapshot(*b.db, first, b.accounts.at(first));
  // A storage walk cut short by a failed read is that failure, not a
  // mismatch of a partial root.
  FailingStorageStore faulty(*b.db, gentest::KeyHash(0));
  Tree tree(Config{}, faulty, b.tdb.get(), std::make_shared<diskLayer>(faulty, b.tdb.get(), nullptr, root, std::nullopt));
  auto r = tree.Verify(root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(testutil::ErrInjectedRead)) << r.error().Message();
}

}  // namespace
}  // namespace quenbar::snapshot
