// The trie prefetcher's workers, figures and hand-overs. This program runs
// with metrics on (the "--metrics" argument), so the meters count.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/platform/process.h"
#include "common/sanitizers.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/trie_prefetcher.h"
#include "metrics/metrics.h"
#include "pathstate.h"
#include "statetest.h"

namespace quenbar::state {

// Reads the subfetcher's stop request.
struct PrefetcherTestPeer {
  static bool stopping(subfetcher& f) {
    std::lock_guard l(f.lock_);
    return f.stop_;
  }
};

namespace {

using statetest::Addr;
using statetest::Slot;

// What the fake tries were asked, by all threads, with a gate that can hold
// every read until it is opened.
struct ReadLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reads;  // "account <hex>" or "storage <hex>"
  std::vector<std::thread::id> readers;  // the thread of each read
  bool gateOpen = true;
  int opened = 0;

  void record(std::string what) {
    std::unique_lock l(mu);
    reads.push_back(std::move(what));
    readers.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(l, [&] { return gateOpen; });
  }
  // Waits until `n` reads were recorded; false after a few seconds.
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return reads.size() >= n; });
  }
  void setGate(bool open) {
    std::lock_guard l(mu);
    gateOpen = open;
    cv.notify_all();
  }
  std::vector<std::string> sorted() {
    std::lock_guard l(mu);
    auto out = reads;
    std::ranges::sort(out);
    return out;
  }
};

class FakeTrie final : public Trie {
 public:
  FakeTrie(std::shared_ptr<ReadLog> log, common::Hash root) : log_(std::move(log)), root_(root) {}

  Result<std::optional<types::StateAccount>> GetAccount(const common::Address& address) override {
    log_->record("account " + common::Bytes2Hex(address.View()));
    return std::optional<types::StateAccount>();
  }
  Result<common::Bytes> GetStorage(const common::Address&, common::BytesView key) override {
    log_->record("storage " + common::Bytes2Hex(key));
    return common::Bytes{};
  }
  common::Hash Hash() override { return root_; }

  Result<TrieCommit> Commit(bool) override { return Unexpected(common::Error::New("unused")); }
  Result<void> DeleteAccount(const common::Address&) override { return {}; }
  Result<void> DeleteStorage(const common::Address&, common::BytesView) override { return {}; }
  common::Bytes GetKey(common::BytesView) override { return {}; }
  Result<trie::NodeIterator> NodeIterator(common::BytesView) override {
    return Unexpected(common::Error::New("unused"));
  }
  Result<void> Prove(common::BytesView, ethdb::KeyValueWriter&) override { return {}; }
  Result<void> UpdateAccount(const common::Address&, const types::StateAccount&) override { return {}; }
  Result<void> UpdateContractCode(const common::Address&, const common::Hash&, common::BytesView) override {
    return {};
  }
  Result<void> UpdateStorage(const common::Address&, common::BytesView, common::BytesView) override { return {}; }

  std::shared_ptr<ReadLog> log_;
  common::Hash root_;
  bool copied_ = false;  // made by CopyTrie, not opened
};

// Opens fake tries; a root in `failing` cannot be opened.
class FakeDB final : public Database {
 public:
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  common::Hash failing = Slot(0xbad);
  statetest::Env env;

  Result<std::unique_ptr<Trie>> OpenTrie(const common::Hash& root) override { return open(root); }
  Result<std::unique_ptr<Trie>> OpenStorageTrie(const common::Hash&, const common::Address&, const common::Hash& root,
                                                Trie* self) override {
    EXPECT_EQ(self, nullptr) << "a worker opens its trie on its own";
    return open(root);
  }
  std::unique_ptr<Trie> CopyTrie(const Trie& t) override {
    const auto& f = dynamic_cast<const FakeTrie&>(t);
    auto out = std::make_unique<FakeTrie>(f.log_, f.root_);
    out->copied_ = true;
    return out;
  }
  Result<Code> ContractCode(const common::Address&, const common::Hash&) override {
    return Unexpected(common::Error::New("not found"));
  }
  Result<int> ContractCodeSize(const common::Address&, const common::Hash&) override { return 0; }
  ethdb::KeyValueStore& DiskDB() override { return *env.disk; }
  triedb::Database& TrieDB() override { return *env.triedb; }

 private:
  Result<std::unique_ptr<Trie>> open(const common::Hash& root) {
    if (root == failing) return Unexpected(common::Error::New("missing trie node"));
    {
      std::lock_guard l(log->mu);
      ++log->opened;
    }
    return std::make_unique<FakeTrie>(log, root);
  }
};

// The meters of one namespace, counted from the figure's construction.
struct Figures {
  explicit Figures(std::string ns) : ns_(std::move(ns)) {
    for (std::string_view suffix : {"/deliverymiss", "/account/load", "/account/dup", "/account/skip",
                                    "/account/waste", "/storage/load", "/storage/dup", "/storage/skip",
                                    "/storage/waste"}) {
      base_.emplace(suffix, count(suffix));
    }
  }
  int64_t operator()(std::string_view suffix) const { return count(suffix) - base_.at(std::string(suffix)); }

 private:
  int64_t count(std::string_view suffix) const {
    return metrics::GetOrRegisterMeter("trie/prefetch/" + ns_ + std::string(suffix), nullptr)->Snapshot().Count();
  }
  std::string ns_;
  std::map<std::string, int64_t> base_;
};

const common::Hash kStateRoot = Slot(0x5747e);
const common::Hash kStorageRoot = Slot(0x570);
const common::Address kAccount = Addr(7);
const common::Hash kOwner = crypto::Keccak256Hash(kAccount.View());

common::Bytes key(const common::Address& a) { return a.Bytes(); }
common::Bytes key(const common::Hash& h) { return h.Bytes(); }
std::string read(std::string_view kind, const common::Bytes& k) { return std::string(kind) + " " + common::Bytes2Hex(k); }

size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// The count once threads that ended have left the list: a joined thread
// may stay listed for a moment.
size_t settledThreadCount() {
  size_t n = threadCount();
  for (int i = 0; i < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t m = threadCount();
    if (m == n) break;
    n = m;
  }
  return n;
}

bool threadsSettleAt(size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadCount() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The packed key lists against a plain list of byte strings: keys of any
// length (empty ones included), appended whole or from a position, the
// position past the end included.
TEST(PrefetcherKeys, KeyListMatchesAPlainList) {
  std::mt19937_64 rng(35);
  auto randomKey = [&] {
    common::Bytes k(rng() % 41);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    return k;
  };
  auto same = [](const KeyList& got, const std::vector<common::Bytes>& want) {
    if (got.size() != want.size() || got.empty() != want.empty()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!std::ranges::equal(got[i], want[i])) return false;
    }
    return true;
  };
  for (int round = 0; round < 50; ++round) {
    KeyList a, b;
    std::vector<common::Bytes> ma, mb;
    for (int op = 0; op < 60; ++op) {
      switch (rng() % 4) {
        case 0:
        case 1: {
          common::Bytes k = randomKey();
          a.push_back(k);
          ma.push_back(k);
          common::Bytes k2 = randomKey();
          b.push_back(k2);
          mb.push_back(k2);
          break;
        }
        case 2: {
          const size_t from = rng() % (mb.size() + 2);
          a.append(b, from);
          for (size_t i = from; i < mb.size(); ++i) ma.push_back(mb[i]);
          break;
        }
        default:
          std::swap(a, b);
          std::swap(ma, mb);
      }
      ASSERT_TRUE(same(a, ma)) << "round " << round << " op " << op;
      ASSERT_TRUE(same(b, mb)) << "round " << round << " op " << op;
    }
  }
  const common::Bytes x = {1, 2, 3}, empty;
  EXPECT_TRUE(same(KeyList{x, empty, x}, {x, empty, x}));
}

// The open-addressing set against a plain set. The values share their
// first eight bytes in small groups, so that they land on the same slot and
// probe past each other, and the zero hash (a free slot's mark) is one of
// them. Room reserved on the way, more or less than the set holds, keeps
// what it holds.
TEST(PrefetcherKeys, HashSetMatchesAPlainSet) {
  std::mt19937_64 rng(108);
  std::vector<common::Hash> values(300);
  for (size_t i = 1; i < values.size(); ++i) {
    values[i].b[0] = static_cast<uint8_t>(i / 3);  // three per placement
    values[i].b[31] = static_cast<uint8_t>(i % 3 + 1);
  }
  for (int round = 0; round < 20; ++round) {
    hashSet got;
    std::unordered_set<common::Hash> want;
    for (int op = 0; op < 500; ++op) {
      const common::Hash& h = values[rng() % values.size()];
      if (rng() % 50 == 0) {
        got.reserve(rng() % 400);
      } else if (rng() % 2 == 0) {
        ASSERT_EQ(got.insert(h), want.insert(h).second) << h.Hex();
      } else {
        ASSERT_EQ(got.contains(h), want.contains(h)) << h.Hex();
      }
      ASSERT_EQ(got.size(), want.size());
    }
    for (const common::Hash& h : values) ASSERT_EQ(got.contains(h), want.contains(h)) << h.Hex();
  }
}

TEST(PrefetcherThreads, MetricsAreOn) { ASSERT_TRUE(metrics::Enabled()) << "run with --metrics"; }

// Each key is read once per trie, by a worker and never by the caller, and
// a trie's keys handed over at once are read by one worker; a repeated key
// counts as a duplicate, and a 20-byte key on a storage trie is an account
// lookup on that trie. A worker is started per trie up to the usable
// processors, so on one processor a single worker reads both tries. The
// figures at close: loads, duplicates, nothing skipped, and the loads the
// state did not report as used.
TEST(PrefetcherThreads, LoadsEachKeyOnceOnItsWorker) {
  auto db = std::make_shared<FakeDB>();
  const Figures got("loads");
  const size_t threadsBefore = settledThreadCount();
  const size_t workers = std::min<size_t>(2, platform::UsableProcessors());
  {
    triePrefetcher p(db, kStateRoot, "loads");
    // Duplicates come before the last read, so that once every read is
    // seen, every key was taken.
    p.prefetch({}, kStateRoot, {}, {key(Addr(1)), key(Addr(1)), key(Addr(2))});
    p.prefetch(kOwner, kStorageRoot, kAccount, {key(Slot(1)), key(Slot(1)), key(Addr(3))});
    ASSERT_TRUE(db->log->waitFor(4));
    EXPECT_EQ(threadCount(), threadsBefore + workers) << "a worker per trie, up to the usable processors";

    auto accounts = p.trie({}, kStateRoot);
    ASSERT_NE(accounts, nullptr);
    EXPECT_EQ(accounts->Hash(), kStateRoot);
    auto storage = p.trie(kOwner, kStorageRoot);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->Hash(), kStorageRoot);
    p.used({}, kStateRoot, {key(Addr(2))});
    p.used(kOwner, kStorageRoot, {key(Slot(9))});
    p.used(kOwner, kStorageRoot, {key(Slot(1)), key(Addr(3))});  // replaces the first report
    p.close();
    EXPECT_TRUE(threadsSettleAt(threadsBefore));
  }
  std::vector<std::string> want = {read("account", key(Addr(1))), read("account", key(Addr(2))),
                                   read("account", key(Addr(3))), read("storage", key(Slot(1)))};
  std::ranges::sort(want);
  EXPECT_EQ(db->log->sorted(), want);
  EXPECT_EQ(db->log->opened, 2);
  // The account trie read Addr(1) and Addr(2), the storage trie Addr(3) and
  // Slot(1).
  std::map<std::string, std::thread::id> readBy;
  for (size_t i = 0; i < db->log->reads.size(); ++i) readBy[db->log->reads[i]] = db->log->readers[i];
  const std::unordered_set<std::thread::id> readers(db->log->readers.begin(), db->log->readers.end());
  EXPECT_FALSE(readers.contains(std::this_thread::get_id())) << "a key was read by the caller";
  EXPECT_LE(readers.size(), workers);
  EXPECT_EQ(readBy[read("account", key(Addr(1)))], readBy[read("account", key(Addr(2)))]);
  EXPECT_EQ(readBy[read("storage", key(Slot(1)))], readBy[read("account", key(Addr(3)))]);

  EXPECT_EQ(got("/account/load"), 2);
  EXPECT_EQ(got("/account/dup"), 1);
  EXPECT_EQ(got("/account/skip"), 0);
  EXPECT_EQ(got("/account/waste"), 1);
  EXPECT_EQ(got("/storage/load"), 2);
  EXPECT_EQ(got("/storage/dup"), 1);
  EXPECT_EQ(got("/storage/skip"), 0);
  EXPECT_EQ(got("/storage/waste"), 0);
  EXPECT_EQ(got("/deliverymiss"), 0);
}

// Workers asleep are woken only as far as queued tries need them: however
// the tries arrive, in bursts while the workers are busy or one by one
// after they fell asleep, every one is loaded.
TEST(PrefetcherThreads, EveryTrieIsLoadedWhateverTheBursts) {
  auto db = std::make_shared<FakeDB>();
  std::mt19937_64 rng(109);
  triePrefetcher p(db, kStateRoot, "bursts");
  uint64_t tries = 0;
  for (int round = 0; round < 40; ++round) {
    const uint64_t burst = rng() % 30 + 1;
    for (uint64_t i = 0; i < burst; ++i, ++tries) {
      p.prefetch(Slot(tries + 1), kStorageRoot, Addr(tries + 1), {key(Slot(tries + 1))});
    }
    if (rng() % 2 == 0) {
      // Let the workers drain the queue and fall asleep.
      ASSERT_TRUE(db->log->waitFor(tries)) << "round " << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(db->log->waitFor(tries)) << "a queued trie was never loaded";
  EXPECT_EQ(db->log->sorted().size(), tries);
}

// Handing a trie over stops its worker: keys prefetched afterwards stay
// queued and count as skipped. A trie never prefetched is a delivery miss.
TEST(PrefetcherThreads, LateRequestsAreSkippedAndUnknownTriesMissed) {
  auto db = std::make_shared<FakeDB>();
  const Figures got("late");
  triePrefetcher p(db, kStateRoot, "late");
  EXPECT_EQ(p.trie({}, kStateRoot), nullptr);
  EXPECT_EQ(got("/deliverymiss"), 1);

  p.prefetch({}, kStateRoot, {}, {key(Addr(1))});
  ASSERT_TRUE(db->log->waitFor(1));
  ASSERT_NE(p.trie({}, kStateRoot), nullptr);
  ASSERT_NE(p.trie({}, kStateRoot), nullptr) << "a stopped worker still hands out its trie";
  p.prefetch({}, kStateRoot, {}, {key(Addr(2)), key(Addr(3))});
  p.close();
  EXPECT_EQ(db->log->sorted(), std::vector<std::string>{read("account", key(Addr(1)))});
  EXPECT_EQ(got("/account/load"), 1);
  EXPECT_EQ(got("/account/skip"), 2);
  EXPECT_EQ(got("/account/waste"), 1);
  EXPECT_EQ(got("/deliverymiss"), 1);
}

// The root computation takes the loaded trie itself, not a copy: a copy
// would share every loaded node with the subfetcher's trie, so that each
// write copied the nodes on its way and the closing prefetcher freed the
// ones the commit replaced. Asking again gets the trie opened anew, and a
// copy of the prefetcher made afterwards holds that one.
TEST(PrefetcherThreads, HandsOverTheLoadedTrieItself) {
  auto db = std::make_shared<FakeDB>();
  const Figures got("handover");
  triePrefetcher p(db, kStateRoot, "handover");
  p.prefetch({}, kStateRoot, {}, {key(Addr(1))});
  ASSERT_TRUE(db->log->waitFor(1));
  auto taken = p.trie({}, kStateRoot);
  ASSERT_NE(taken, nullptr);
  EXPECT_FALSE(dynamic_cast<FakeTrie&>(*taken).copied_) << "handed a copy";
  EXPECT_EQ(db->log->opened, 1);

  auto again = p.trie({}, kStateRoot);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again.get(), taken.get());
  EXPECT_EQ(again->Hash(), kStateRoot);
  EXPECT_EQ(db->log->opened, 2) << "opened anew";
  auto copied = p.copy();
  EXPECT_NE(copied->trie({}, kStateRoot), nullptr);
  p.close();
  EXPECT_EQ(got("/deliverymiss"), 0);
  EXPECT_EQ(got("/account/load"), 1);
}

// A trie that cannot be opened is not fatal: its worker ends, its
// deliveries are misses, and a copy holds nothing for it.
TEST(PrefetcherThreads, FailedOpenIsAMiss) {
  auto db = std::make_shared<FakeDB>();
  const Figures got("failed");
  triePrefetcher p(db, kStateRoot, "failed");
  p.prefetch(kOwner, db->failing, kAccount, {key(Slot(1))});
  p.prefetch({}, kStateRoot, {}, {key(Addr(1))});
  ASSERT_TRUE(db->log->waitFor(1));

  auto copied = p.copy();
  EXPECT_EQ(copied->trie(kOwner, db->failing), nullptr);
  EXPECT_EQ(got("/deliverymiss"), 1);
  EXPECT_NE(copied->trie({}, kStateRoot), nullptr);
  EXPECT_EQ(p.trie(kOwner, db->failing), nullptr);
  EXPECT_EQ(got("/deliverymiss"), 2);
  p.close();
  EXPECT_EQ(got("/storage/skip"), 1) << "the failed worker never took its keys";
  EXPECT_EQ(got("/storage/load"), 0);
}

// Copies are inactive: they hand out a fresh copy of what was loaded per
// request, ignore prefetch and used, and a copy of a copy drops the tries
// that were never loaded.
TEST(PrefetcherThreads, CopiesServeWhatWasLoaded) {
  auto db = std::make_shared<FakeDB>();
  const Figures got("copies");
  const size_t threadsBefore = settledThreadCount();
  triePrefetcher p(db, kStateRoot, "copies");
  p.prefetch({}, kStateRoot, {}, {key(Addr(1))});
  p.prefetch(kOwner, db->failing, kAccount, {key(Slot(1))});
  ASSERT_TRUE(db->log->waitFor(1));
  auto copied = p.copy();
  p.close();
  ASSERT_TRUE(threadsSettleAt(threadsBefore));

  auto first = copied->trie({}, kStateRoot);
  auto second = copied->trie({}, kStateRoot);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  copied->prefetch(kOwner, kStorageRoot, kAccount, {key(Slot(2))});
  copied->used({}, kStateRoot, {key(Addr(1))});
  EXPECT_EQ(threadCount(), threadsBefore) << "a copy starts no worker";
  EXPECT_EQ(copied->trie(kOwner, kStorageRoot), nullptr);

  const int64_t misses = got("/deliverymiss");
  auto again = copied->copy();
  EXPECT_NE(again->trie({}, kStateRoot), nullptr);
  EXPECT_EQ(again->trie(kOwner, db->failing), nullptr);
  EXPECT_EQ(got("/deliverymiss"), misses + 1);
  copied->close();
  EXPECT_EQ(db->log->sorted(), std::vector<std::string>{read("account", key(Addr(1)))});
}

// Running out of threads is not fatal: a worker that cannot start is a
// trie that cannot be opened. The child asks for thread stacks larger than
// the address space it has left, so no worker starts however many
// processors the pool may use. (Sanitizers reserve their shadow memory up
// front, so they cannot run with such a limit.)
TEST(PrefetcherThreads, WorkersThatCannotStartAreMisses) {
#if defined(QUENBAR_ASAN) || defined(QUENBAR_TSAN)
  GTEST_SKIP() << "address-space limits do not work under sanitizers";
#else
  auto db = std::make_shared<FakeDB>();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + (12 << 20), used + (12 << 20)};
    pthread_attr_t bigStacks;
    if (pthread_attr_init(&bigStacks) != 0 || pthread_attr_setstacksize(&bigStacks, 64 << 20) != 0 ||
        pthread_setattr_default_np(&bigStacks) != 0) {
      _exit(3);
    }
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    int misses = 0;
    {
      triePrefetcher p(db, kStateRoot, "nothreads");
      for (uint64_t i = 1; i <= 8; ++i) p.prefetch(Slot(i), kStorageRoot, Addr(i), {key(Slot(1))});
      for (uint64_t i = 1; i <= 8; ++i) misses += p.trie(Slot(i), kStorageRoot) == nullptr ? 1 : 0;
    }
    _exit(misses == 8 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end normally";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set, 4: a worker started";
#endif
}

// Asking a worker to stop does not wait for it when the system holds it
// back in the middle of a key (a worker of the lowest priority may wait
// long for a processor): the caller learns the trie is not ready, other
// tries go on loading, and the key finishes later with the rest left
// queued. stopLoading ends every worker before close; tries stay
// deliverable throughout.
TEST(PrefetcherThreads, StopRequestsWaitForNoWorker) {
  auto db = std::make_shared<FakeDB>();
  const Figures got("ahead");
  const size_t threadsBefore = settledThreadCount();
  triePrefetcher p(db, kStateRoot, "ahead");
  EXPECT_TRUE(p.requestStop(kOwner, kStorageRoot)) << "no worker for an unknown trie";
  db->log->setGate(false);
  p.prefetch(kOwner, kStorageRoot, kAccount, {key(Slot(1)), key(Slot(2)), key(Slot(3))});
  ASSERT_TRUE(db->log->waitFor(1));  // held inside the first read

  std::atomic<int> ready = -1;
  std::thread asker([&] { ready = p.requestStop(kOwner, kStorageRoot) ? 1 : 0; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ready < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ready, 0) << "1: the held worker counted as stopped, -1: the request waited for it";
  db->log->setGate(true);
  asker.join();

  p.prefetch({}, kStateRoot, {}, {key(Addr(1))});
  ASSERT_TRUE(db->log->waitFor(2)) << "the account trie goes on loading";
  EXPECT_NE(p.trie(kOwner, kStorageRoot), nullptr);
  EXPECT_TRUE(p.requestStop(kOwner, kStorageRoot));

  p.stopLoading();
  EXPECT_TRUE(threadsSettleAt(threadsBefore)) << "the workers end before close";
  p.prefetch({}, kStateRoot, {}, {key(Addr(2))});
  p.prefetch(Slot(9), kStorageRoot, Addr(9), {key(Slot(4))});  // stopped from the start
  EXPECT_NE(p.trie({}, kStateRoot), nullptr);
  EXPECT_NE(p.trie(Slot(9), kStorageRoot), nullptr) << "opened by the caller";
  p.close();

  std::vector<std::string> want = {read("account", key(Addr(1))), read("storage", key(Slot(1)))};
  std::ranges::sort(want);
  EXPECT_EQ(db->log->sorted(), want);
  EXPECT_EQ(got("/storage/load"), 1);
  EXPECT_EQ(got("/storage/skip"), 3);
  EXPECT_EQ(got("/account/load"), 1);
  EXPECT_EQ(got("/account/skip"), 1);
  EXPECT_EQ(got("/deliverymiss"), 0);
}

// A stop that arrives while a task list is being loaded puts the unloaded
// keys back; the key in flight finishes loading. A copy asked for meanwhile
// is answered all the same.
TEST(PrefetcherThreads, StopWhileLoadingRequeuesTheRest) {
  auto db = std::make_shared<FakeDB>();
  db->log->setGate(false);
  subfetcher f(db, kStateRoot, {}, kStateRoot, {});
  f.schedule({key(Addr(1)), key(Addr(2)), key(Addr(3))});
  ASSERT_TRUE(db->log->waitFor(1));  // held inside the first read

  std::unique_ptr<Trie> copied;
  std::thread peeker([&] { copied = f.peek(); });
  std::thread stopper([&] { f.abort(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!PrefetcherTestPeer::stopping(f) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(PrefetcherTestPeer::stopping(f));
  db->log->setGate(true);
  stopper.join();
  peeker.join();

  EXPECT_NE(copied, nullptr);
  EXPECT_EQ(f.loaded(), 1u);
  EXPECT_EQ(f.queued(), 2u);
  EXPECT_EQ(db->log->sorted(), std::vector<std::string>{read("account", key(Addr(1)))});
  f.schedule({key(Addr(4))});
  EXPECT_EQ(f.queued(), 3u) << "keys scheduled after the end stay queued";
  EXPECT_NE(f.peek(), nullptr) << "answered from the stored trie";
}

void stateUsesTheLoadedTries(uint64_t changed) {
  statetest::Env env;
  auto tree = snapshot::Tree::New({}, *env.disk, nullptr, types::EmptyRootHash, 1 << 20);
  common::Hash base;
  {
    auto w = *New(types::EmptyRootHash, env.db, tree);
    for (uint64_t i = 1; i <= 2 * changed; ++i) {
      w->AddBalance(Addr(i), uint256::Int(i));
      for (uint64_t j = 1; j <= 3; ++j) w->SetState(Addr(i), Slot(j), Slot(i * j));
    }
    base = *w->Commit(1, false);
  }
  auto change = [&](StateDB& s) {
    for (uint64_t i = 1; i <= changed; ++i) {
      s.AddBalance(Addr(i), uint256::Int(1));
      s.SetState(Addr(i), Slot(1), Slot(1000 + i));
      s.SetState(Addr(i), Slot(7), Slot(7));
    }
    s.Finalise(true);
    s.SetState(Addr(1), Slot(3), Slot(33));  // a second transaction
    s.AddBalance(Addr(3 * changed), uint256::Int(5));
    s.Finalise(true);
  };
  auto plain = *New(base, env.db, tree);
  change(*plain);
  const common::Hash want = plain->IntermediateRoot(true);

  const std::string ns = "state" + std::to_string(changed);
  const Figures got(ns);
  const size_t threadsBefore = settledThreadCount();
  auto s = *New(base, env.db, tree);
  s->StartPrefetcher(ns);
  change(*s);
  EXPECT_GT(threadCount(), threadsBefore);
  // The copy serves what was loaded when it was made.
  auto copied = s->Copy();
  EXPECT_EQ(s->IntermediateRoot(true), want);
  EXPECT_TRUE(threadsSettleAt(threadsBefore)) << "the prefetcher ends with the root computation";
  // Every key handed over was loaded, found a duplicate, or (when the
  // worker had not reached it as its trie was taken) skipped.
  EXPECT_EQ(got("/deliverymiss"), 0);
  EXPECT_EQ(got("/account/load") + got("/account/dup") + got("/account/skip"), static_cast<int64_t>(changed + 2));
  EXPECT_EQ(got("/account/waste"), 0);
  // Two slots of each account, one more of the first.
  EXPECT_EQ(got("/storage/load") + got("/storage/dup") + got("/storage/skip"), static_cast<int64_t>(2 * changed + 1));
  EXPECT_EQ(got("/storage/waste"), 0);
  EXPECT_EQ(copied->IntermediateRoot(true), want);
  EXPECT_FALSE(s->Error().has_value());

  // Stopping, restarting and destroying the state join the workers.
  auto t = *New(base, env.db, tree);
  t->StartPrefetcher("state2");
  t->AddBalance(Addr(1), uint256::Int(1));
  t->Finalise(true);
  t->StartPrefetcher("state2");
  t->AddBalance(Addr(2), uint256::Int(1));
  t->Finalise(true);
  t->StopPrefetcher();
  EXPECT_TRUE(threadsSettleAt(threadsBefore));
  t->StartPrefetcher("state2");
  t->AddBalance(Addr(3), uint256::Int(1));
  t->Finalise(true);
  t.reset();
  EXPECT_TRUE(threadsSettleAt(threadsBefore));

  // Without a snapshot layer no prefetcher starts.
  auto bare = env.Open(base);
  bare->StartPrefetcher("bare");
  bare->AddBalance(Addr(1), uint256::Int(1));
  bare->Finalise(true);
  EXPECT_EQ(threadCount(), threadsBefore);
}

// The world state with a snapshot layer: changed accounts and slots are
// loaded at each transaction's end, the root computation takes the loaded
// tries (no delivery miss, nothing wasted) and reaches the same root as a
// state without prefetching; the prefetcher ends with it. The larger block
// has its storage tries written side by side, which must still report
// every trie's used slots.
TEST(PrefetcherThreads, StateUsesTheLoadedTries) {
  for (const uint64_t changed : {10, 100}) {
    SCOPED_TRACE(changed);
    stateUsesTheLoadedTries(changed);
  }
}

// Random scripts over a state with a snapshot tree, on both node
// databases: transactions, root computations and commits, with a
// prefetcher started, started again, stopped and the state copied in
// between. Whenever and however often a prefetcher runs, every root
// computed and committed is the root of a plain model of the contents.
// (A prefetcher started after a root computation once handed back an
// account trie without that computation's writes.)
class PrefetchScript {
 public:
  using Opener = std::function<Result<std::unique_ptr<StateDB>>(const common::Hash&)>;
  PrefetchScript(uint64_t seed, Opener open) : rng_(seed), open_(std::move(open)) {}

  // False once a check failed; the script stops there.
  bool Run(int steps) {
    if (!reopen(types::EmptyRootHash)) return false;
    for (int step = 0; step < steps; ++step) {
      const int pick = below(100);
      if (pick < 40) {
        tx();
      } else if (pick < 55) {
        log_ += " start";
        state_->StartPrefetcher("script");
      } else if (pick < 60) {
        log_ += " stop";
        state_->StopPrefetcher();
      } else if (pick < 67) {
        log_ += " copy";
        state_ = state_->Copy();
      } else if (pick < 85) {
        log_ += " root";
        if (!check(state_->IntermediateRoot(true))) return false;
      } else if (!commit()) {
        return false;
      }
    }
    return commit();
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  const common::Address& someAccount() { return kAccounts[static_cast<size_t>(below(static_cast<int>(kAccounts.size())))]; }
  common::Hash someSlot() { return Slot(static_cast<uint64_t>(1 + below(4))); }
  common::Hash someValue() { return Slot(static_cast<uint64_t>(below(3))); }  // zero deletes

  void tx() {
    using pathstate::Op;
    pathstate::Tx t;
    std::vector<common::Address> gone;  // destructed in this transaction
    log_ += " tx(";
    for (int n = 1 + below(3); n > 0; --n) {
      const common::Address& a = someAccount();
      if (std::ranges::find(gone, a) != gone.end()) continue;
      const std::string name = std::to_string(a.b[19]);
      switch (below(6)) {
        case 0: {
          std::map<common::Hash, common::Hash> slots;
          for (int k = below(3); k > 0; --k) slots[someSlot()] = someValue();
          t.push_back(Op{.kind = Op::Create,
                         .addr = a,
                         .nonce = static_cast<uint64_t>(below(2)),
                         .balance = static_cast<uint64_t>(1 + below(3)),
                         .slots = slots});
          log_ += " create" + name;
          break;
        }
        case 1:
        case 2:
          t.push_back(Op{.kind = Op::SetSlot, .addr = a, .key = someSlot(), .value = someValue()});
          log_ += " slot" + name;
          break;
        case 3:
          t.push_back(Op{.kind = Op::SetNonce, .addr = a, .nonce = static_cast<uint64_t>(below(3))});
          log_ += " nonce" + name;
          break;
        case 4:
          t.push_back(Op{.kind = Op::SetBalance, .addr = a, .balance = static_cast<uint64_t>(below(4))});
          log_ += " balance" + name;
          break;
        default:
          t.push_back(Op{.kind = Op::Destroy, .addr = a});
          gone.push_back(a);
          log_ += " destroy" + name;
          break;
      }
    }
    log_ += " )";
    pathstate::ApplyTx(world_, t);
    pathstate::ApplyTx(*state_, t);  // ends with Finalise
  }

  bool check(const common::Hash& root) {
    const common::Hash want = pathstate::RootOf(world_);
    if (root == want && !state_->Error()) return true;
    ADD_FAILURE() << "root " << root.Hex() << ", the model's " << want.Hex()
                  << (state_->Error() ? ", error " + state_->Error()->Message() : "") << "\n after" << log_;
    return false;
  }

  bool commit() {
    log_ += " commit";
    auto root = state_->Commit(++block_, true);
    if (!root) {
      ADD_FAILURE() << root.error().Message() << "\n after" << log_;
      return false;
    }
    // A committed state is done with: the next block starts at its root.
    return check(*root) && reopen(*root);
  }

  bool reopen(const common::Hash& root) {
    auto s = open_(root);
    if (!s) {
      ADD_FAILURE() << "opening " << root.Hex() << ": " << s.error().Message();
      return false;
    }
    state_ = std::move(*s);
    return true;
  }

  inline static const std::vector<common::Address> kAccounts = {Addr(1), Addr(2), Addr(3), Addr(4), Addr(5), Addr(6)};
  std::mt19937_64 rng_;
  Opener open_;
  pathstate::World world_;
  std::unique_ptr<StateDB> state_;
  uint64_t block_ = 0;
  std::string log_;
};

TEST(PrefetcherThreads, RestartedPrefetchersGiveTheRootsOfNone) {
#if defined(QUENBAR_TSAN)
  constexpr uint64_t kScripts = 8;
#else
  constexpr uint64_t kScripts = 40;
#endif
  constexpr int kSteps = 30;
  // Each node database opens a fresh one per script.
  const std::vector<std::pair<std::string, std::function<bool(uint64_t)>>> backends = {
      {"hash-keyed",
       [](uint64_t seed) {
         statetest::Env env;
         auto tree = snapshot::Tree::New({}, *env.disk, nullptr, types::EmptyRootHash, 1 << 20);
         return PrefetchScript(seed, [&](const common::Hash& root) { return New(root, env.db, tree); }).Run(kSteps);
       }},
      {"path-keyed",
       [](uint64_t seed) {
         pathstate::Node node({.snapshots = true});
         return PrefetchScript(seed, [&](const common::Hash& root) { return node.Open(root); }).Run(kSteps);
       }},
  };
  for (const auto& [name, run] : backends) {
    SCOPED_TRACE(name);
    for (uint64_t seed = 1; seed <= kScripts; ++seed) {
      SCOPED_TRACE(seed);
      if (!run(seed)) break;
    }
  }
}

}  // namespace
}  // namespace quenbar::state
