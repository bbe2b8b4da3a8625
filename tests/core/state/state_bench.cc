// Committing a genesis-sized state: N accounts with a balance each, one in
// ten also with 10 storage slots, filled the way the genesis computation
// fills a state and committed once. Reports seconds per run, the heap held
// by the filled state before the commit (account objects, journal) and the
// process's peak resident memory, both per account.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"
#include "memory_store.h"

namespace quenbar::state {
namespace {

common::Address address(uint64_t i) {
  uint8_t seed[8];
  for (int k = 0; k < 8; ++k) seed[k] = static_cast<uint8_t>(i >> (8 * k));
  return common::BytesToAddress(crypto::Keccak256Hash(common::BytesView(seed, 8)).View());
}

double heapInUse() { return static_cast<double>(mallinfo2().uordblks); }

double peakResident() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

void BM_CommitGenesisState(benchmark::State& st) {
  const auto n = static_cast<uint64_t>(st.range(0));
  double filled = 0, fillSeconds = 0, commitSeconds = 0;
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    auto disk = rawdb::NewMemoryDatabase();
    std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*disk, nullptr);
    double base = heapInUse();
    auto s = *New(types::EmptyRootHash, NewDatabaseWithNodeDB(*disk, tdb), nullptr);
    s->Reserve(n);  // as the genesis computation does
    for (uint64_t i = 0; i < n; ++i) {
      common::Address a = address(i);
      s->AddBalance(a, uint256::Int(i + 1) * 1000000000000000000ull);
      s->SetCode(a, {});
      s->SetNonce(a, 0);
      if (i % 10 == 0) {
        for (uint64_t k = 0; k < 10; ++k) {
          common::Hash key, value;
          key.b[31] = static_cast<uint8_t>(k);
          value.b[31] = static_cast<uint8_t>(k + 1);
          value.b[0] = static_cast<uint8_t>(i);
          s->SetState(a, key, value);
        }
      }
    }
    filled = heapInUse() - base;
    auto filledAt = std::chrono::steady_clock::now();
    auto root = s->Commit(0, false);
    fillSeconds += std::chrono::duration<double>(filledAt - start).count();
    commitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - filledAt).count();
    if (!root) st.SkipWithError(root.error().Message().c_str());
    benchmark::DoNotOptimize(root);
    st.PauseTiming();
    s.reset();
    tdb.reset();
    disk.reset();
    st.ResumeTiming();
  }
  st.counters["fill_seconds"] = fillSeconds / static_cast<double>(st.iterations());
  st.counters["commit_seconds"] = commitSeconds / static_cast<double>(st.iterations());
  st.counters["filled_bytes_per_account"] = filled / static_cast<double>(n);
  st.counters["peak_rss_bytes_per_account"] = peakResident() / static_cast<double>(n);
  st.counters["peak_rss_MiB"] = peakResident() / (1024.0 * 1024.0);
  st.SetItemsProcessed(static_cast<int64_t>(n) * st.iterations());
}

// Run one size per process for a meaningful peak: --benchmark_filter=/1000000
BENCHMARK(BM_CommitGenesisState)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);

// An in-memory store whose reads (Get, Has) each take about `delay` with
// the reading thread asleep, as a read from a disk or over a network does.
// Writes are not delayed. Counts the reads and the time they took.
class SlowStore final : public statetest::MemoryStore {
 public:
  explicit SlowStore(std::chrono::nanoseconds delay) : delay_(delay) {}

  Result<common::Bytes> Get(common::BytesView key) override {
    wait();
    return inner.Get(key);
  }
  Result<bool> Has(common::BytesView key) override {
    wait();
    return inner.Has(key);
  }

  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> readNanos{0};

 private:
  void wait() {
    // A sleeping thread wakes up to the timer slack (50 µs by default)
    // late; a reader waiting for its device wakes up when the data is in.
    thread_local bool precise = prctl(PR_SET_TIMERSLACK, 1000UL) == 0;
    (void)precise;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(delay_);
    readNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    ++reads;
  }

  std::chrono::nanoseconds delay_;
};

// A block over a stored state: 10,000 accounts with 10 slots each are in
// the store (tries written out, a snapshot layer in memory); a block of 100
// transactions changes every balance and every slot, 100 accounts per
// transaction, and is committed. With the prefetcher (argument 1) the tries'
// nodes are loaded on workers while the transactions run; without it (0)
// the root computation loads them. Reports the whole block and the commit
// alone; each run starts from a fresh node database, so nothing is cached.
// With `store` set, the state is read from that store (the snapshot layer
// stays in memory), and the store's reads per block and their mean time
// are reported too.
void commitStoredState(benchmark::State& st, const std::shared_ptr<SlowStore>& store) {
  constexpr uint64_t kAccounts = 10000, kSlots = 10, kTransactions = 100;
  const bool prefetch = st.range(0) != 0;
  auto disk = store ? rawdb::NewDatabase(store) : rawdb::NewMemoryDatabase();
  auto tree = snapshot::Tree::New({}, *disk, nullptr, types::EmptyRootHash, 1 << 20);
  auto slot = [](uint64_t k) {
    common::Hash h;
    h.b[31] = static_cast<uint8_t>(k);
    return h;
  };
  auto value = [](uint64_t i, uint64_t k, uint8_t round) {
    common::Hash h;
    h.b[0] = round;
    h.b[24] = static_cast<uint8_t>(i >> 8);
    h.b[25] = static_cast<uint8_t>(i);
    h.b[31] = static_cast<uint8_t>(k + 1);
    return h;
  };
  common::Hash root;
  {
    std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*disk, nullptr);
    auto s = *New(types::EmptyRootHash, NewDatabaseWithNodeDB(*disk, tdb), tree);
    for (uint64_t i = 0; i < kAccounts; ++i) {
      s->AddBalance(address(i), uint256::Int(i + 1));
      for (uint64_t k = 0; k < kSlots; ++k) s->SetState(address(i), slot(k), value(i, k, 1));
    }
    auto committed = s->Commit(1, false);
    if (!committed || !tdb->Commit(*committed, false)) {
      st.SkipWithError("cannot store the state");
      return;
    }
    root = *committed;
  }
  double commitSeconds = 0, storageUpdateSeconds = 0;
  const int64_t readsBefore = store ? store->reads.load() : 0;
  const int64_t readNanosBefore = store ? store->readNanos.load() : 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*disk, nullptr);
    auto s = *New(root, NewDatabaseWithNodeDB(*disk, tdb), tree);
    st.ResumeTiming();
    if (prefetch) s->StartPrefetcher("bench");
    for (uint64_t tx = 0; tx < kTransactions; ++tx) {
      for (uint64_t i = tx; i < kAccounts; i += kTransactions) {
        s->AddBalance(address(i), uint256::Int(1));
        for (uint64_t k = 0; k < kSlots; ++k) s->SetState(address(i), slot(k), value(i, k, 2));
      }
      s->Finalise(false);
    }
    auto start = std::chrono::steady_clock::now();
    auto committed = s->Commit(2, false);
    commitSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    storageUpdateSeconds += std::chrono::duration<double>(s->StorageUpdates).count();
    if (!committed) st.SkipWithError(committed.error().Message().c_str());
    st.PauseTiming();
    s.reset();
    tdb.reset();
    st.ResumeTiming();
  }
  st.counters["commit_seconds"] = commitSeconds / static_cast<double>(st.iterations());
  // Writing the slots into the storage tries, loading their nodes on the
  // way (only measured with RUVIK_METRICS_EXPENSIVE set).
  st.counters["storage_update_seconds"] = storageUpdateSeconds / static_cast<double>(st.iterations());
  st.SetItemsProcessed(static_cast<int64_t>(kAccounts) * st.iterations());
  if (store) {
    const auto reads = static_cast<double>(store->reads.load() - readsBefore);
    st.counters["store_reads"] = reads / static_cast<double>(st.iterations());
    st.counters["read_micros"] =
        reads > 0 ? static_cast<double>(store->readNanos.load() - readNanosBefore) / reads / 1000 : 0;
  }
}

void BM_CommitStoredState(benchmark::State& st) { commitStoredState(st, nullptr); }
BENCHMARK(BM_CommitStoredState)->ArgName("prefetch")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same block over a store whose reads take about 20 µs each.
void BM_CommitStoredStateSlowReads(benchmark::State& st) {
  commitStoredState(st, std::make_shared<SlowStore>(std::chrono::microseconds(20)));
}
BENCHMARK(BM_CommitStoredStateSlowReads)
    ->ArgName("prefetch")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A block over a stored Verkle state: 20,000 accounts are in the node
// database; a block takes a payment from N of them (spread over the key
// space) and is committed. Reports the commit alone (the changed leaves'
// values, their commitments, the inner nodes above them and the nodes
// serialised): from a few changed stems to half the tree.
void BM_CommitVerkleChanges(benchmark::State& st) {
  constexpr uint64_t kAccounts = 20000;
  const auto n = static_cast<uint64_t>(st.range(0));
  static const triedb::Config verkle{false, true, nullptr, &pathdb::Defaults};
  static auto disk = rawdb::NewMemoryDatabase();
  static std::shared_ptr<Database> db = NewDatabaseWithConfig(*disk, &verkle);
  static const common::Hash root = [] {
    auto s = *New(types::EmptyRootHash, db, nullptr);
    for (uint64_t i = 0; i < kAccounts; ++i) {
      s->AddBalance(address(i), uint256::Int(i + 1) * 1000000000000000000ull);
      s->SetNonce(address(i), 1);
    }
    return *s->Commit(1, false);
  }();
  const uint64_t stride = kAccounts / n;
  uint64_t round = 0;
  for (auto _ : st) {
    auto s = *New(root, db, nullptr);
    ++round;
    // A payment: the balance's lower half changes by a full-width scalar.
    for (uint64_t i = 0; i < n; ++i) s->SubBalance(address(i * stride), uint256::Int(round));
    auto start = std::chrono::steady_clock::now();
    auto committed = s->Commit(2, false);
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!committed) st.SkipWithError(committed.error().Message().c_str());
  }
  st.SetItemsProcessed(static_cast<int64_t>(n) * st.iterations());
}
BENCHMARK(BM_CommitVerkleChanges)
    ->ArgName("changed")
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
}  // namespace quenbar::state
