// Generation of the flat snapshot of 100,000 accounts (every tenth a
// contract with 50 slots) from a fresh store, and the recomputation of the
// state root (storage roots included) from that flat data.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "gentest.h"

namespace quenbar::snapshot {
namespace {

constexpr uint64_t kAccounts = 100000;
constexpr uint64_t kSlots = kAccounts / 10 * 50;

struct Fixture {
  gentest::StateBuilder b;
  common::Hash root;
  Fixture() { root = gentest::BuildState(b, kAccounts, 10, 50, 50); }
};

Fixture& State() {
  static Fixture* f = new Fixture();
  return *f;
}

void ClearFlat(ethdb::KeyValueStore& db) {
  auto batch = db.NewBatch();
  // Only the flat entries: a trie node's bare hash may begin with either
  // prefix letter.
  for (auto [prefix, length] : {std::pair{rawdb::SnapshotAccountPrefix, 33}, {rawdb::SnapshotStoragePrefix, 65}}) {
    auto it = db.NewIterator(common::AsBytes(prefix), {});
    while (it->Next()) {
      if (it->Key()->size() == static_cast<size_t>(length)) (void)batch->Delete(*it->Key());
    }
    it->Release();
  }
  (void)batch->Write();
}

void BM_GenerateSnapshot(benchmark::State& state) {
  Fixture& f = State();
  for (auto _ : state) {
    state.PauseTiming();
    ClearFlat(*f.b.db);
    state.ResumeTiming();
    auto layer = generateSnapshot(*f.b.db, f.b.tdb.get(), 16, f.root);
    layer->WaitGenerated();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAccounts));
  state.counters["slots/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kSlots),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void BM_RegenerateRootFromFlatData(benchmark::State& state) {
  Fixture& f = State();
  ClearFlat(*f.b.db);
  f.b.WriteFlat();
  Tree tree(Config{}, *f.b.db, f.b.tdb.get(),
            std::make_shared<diskLayer>(*f.b.db, f.b.tdb.get(), nullptr, f.root, std::nullopt));
  // The process's user and system time over the timed runs alone, apart
  // from the fixture's: spinning and waking workers show as system time.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto r = tree.Verify(f.root);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  getrusage(RUSAGE_SELF, &after);
  double user = Seconds(after.ru_utime) - Seconds(before.ru_utime);
  double sys = Seconds(after.ru_stime) - Seconds(before.ru_stime);
  auto runs = static_cast<double>(state.iterations());
  state.counters["user_s"] = user / runs;
  state.counters["sys_s"] = sys / runs;
  state.counters["sys_share"] = user + sys > 0 ? sys / (user + sys) : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAccounts));
  state.counters["slots/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kSlots),
                                                 benchmark::Counter::kIsRate);
}
// The CPU column is the whole process's: the storage checks run on workers.
BENCHMARK(BM_RegenerateRootFromFlatData)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace
}  // namespace quenbar::snapshot
