// Account reads through 128 diff layers, with the bloom filter sending
// misses straight to the disk layer and without it (walking every layer),
// and a merged iteration over 100,000 accounts in five layers.
#include <random>

#include <benchmark/benchmark.h>

#include "core/rawdb/accessors.h"
#include "core/state/snapshot/iterator.h"
#include "core/state/snapshot/layers.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::snapshot {

// Lets the benchmark call diffLayer's accountRLP directly, so the same lookups can be timed with
// the filter and without it.
class LayerBenchPeer {
 public:
  // The read of a diff layer without consulting its filter.
  static Result<common::Bytes> unfiltered(diffLayer& l, const common::Hash& h) { return l.accountRLP(h, 0); }
};

namespace {

common::Hash randomHash(std::mt19937_64& rng) {
  common::Hash h;
  // Fills the 32 bytes with four 8-byte draws. A fixed seed makes every Layered build produce the
  // same keys.
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t v = rng();
    std::memcpy(h.data() + i, &v, 8);
  }
  return h;
}

// Builds a store of `disk` accounts with 70-byte values, a disk layer with no marker and a 64 MiB
// cache, and then `layers` diff layers of `perLayer` new random accounts each, chained by random
// roots. `top` is the newest layer.
struct Layered {
  memorydb::Database db;
  std::shared_ptr<Tree> tree;
  std::shared_ptr<diffLayer> top;
  std::vector<common::Hash> onDisk;

  Layered(int layers, int perLayer, int disk) {
    std::mt19937_64 rng(1);
    common::Bytes value(70, 0x42);
    for (int i = 0; i < disk; ++i) {
      onDisk.push_back(randomHash(rng));
      rawdb::WriteAccountSnapshot(db, onDisk.back(), value);
    }
    auto base = std::make_shared<diskLayer>(db, nullptr, std::make_shared<bytecache::Cache>(64 << 20),
                                            randomHash(rng), std::nullopt);
    tree = std::make_shared<Tree>(Config{}, db, nullptr, base);
    common::Hash parent = base->Root();
    for (int l = 0; l < layers; ++l) {
      AccountData data;
      for (int i = 0; i < perLayer; ++i) data[randomHash(rng)] = value;
      common::Hash root = randomHash(rng);
      (void)tree->Update(root, parent, {}, std::move(data), {});
      parent = root;
    }
    top = std::dynamic_pointer_cast<diffLayer>(tree->Snapshot(parent));
  }
};

void BM_AccountRead128Layers(benchmark::State& state) {
  // Static so that both arguments share one build: 128 × 200 = 25,600 diff entries over 20,000
  // disk accounts.
  static Layered l(128, 200, 20000);
  bool bloom = state.range(0) != 0;
  size_t i = 0;
  for (auto _ : state) {
    // Only the disk's own keys are read, which no diff layer writes. Every read therefore misses
    // all 128 layers before it reaches the disk.
    const common::Hash& h = l.onDisk[i++ % l.onDisk.size()];
    auto v = bloom ? l.top->AccountRLP(h) : LayerBenchPeer::unfiltered(*l.top, h);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(bloom ? "bloom on" : "bloom off");
}
BENCHMARK(BM_AccountRead128Layers)->Arg(1)->Arg(0);

void BM_MergedIteration100k(benchmark::State& state) {
  // Four diff layers of 12,500 accounts plus 50,000 disk accounts give the 100,000 that the loop
  // checks.
  static Layered l(4, 12500, 50000);
  for (auto _ : state) {
    auto it = l.tree->AccountIterator(l.top->Root(), {});
    int64_t n = 0;
    while ((*it)->Next()) {
      benchmark::DoNotOptimize((*it)->Account());
      ++n;
    }
    (*it)->Release();
    if (n != 100000) state.SkipWithError("wrong account count");
    // Adds each pass's count to the running total, so the reported rate covers all iterations.
    state.SetItemsProcessed(state.items_processed() + n);
  }
}
BENCHMARK(BM_MergedIteration100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenbar::snapshot
