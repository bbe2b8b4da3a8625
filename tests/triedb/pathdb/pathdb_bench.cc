// Update plus commit of 128 layers of 1,000 nodes, and node reads that fall
// through 128 diff layers.
#include <benchmark/benchmark.h>

#include "core/rawdb/database.h"
#include "triedb/pathdb/layers.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/pathdb/testutil.h"

namespace quenbar::pathdb {
namespace {

using namespace testing;

// Times the path database's two hot paths: building 128 chained diff layers on a fresh in-memory
// store and committing them, and a node lookup that has to pass every diff layer above the disk
// layer. Layer contents are built up front by LayerSet, so the timed loops run only the database
// calls.
constexpr int kLayers = 128;
constexpr int kNodes = 1000;

trienode::MergedNodeSet LayerSet(uint64_t n) {
  auto set = trienode::NewNodeSet(Hash{});
  for (int i = 0; i < kNodes; ++i) {
    // Three path bytes, i%16, i/16%16 and i/256, keep all 1,000 paths distinct; for example, i=300
    // gives {12, 2, 1}.
    std::string path{static_cast<char>(i % 16), static_cast<char>(i / 16 % 16), static_cast<char>(i / 256)};
    set->AddNode(path, NodeFor("layer " + std::to_string(n) + " node " + std::to_string(i) +
                               " with some body to look like a trie node ......................"));
  }
  return trienode::NewWithNodeSet(set);
}

void BM_UpdateAndCommit128Layers(benchmark::State& state) {
  std::vector<trienode::MergedNodeSet> sets;
  // The sets are built before timing starts, so only Update and Commit are measured.
  for (int n = 1; n <= kLayers; ++n) sets.push_back(LayerSet(n));
  for (auto _ : state) {
    // A new store and database in each iteration means every run starts again from state id 0.
    auto disk = rawdb::NewMemoryDatabase();
    auto db = New(*disk, nullptr);
    for (int n = 1; n <= kLayers; ++n) {
      if (!db->Update(RootFor(n), RootFor(n - 1), n, sets[n - 1], StatesFor(n))) state.SkipWithError("update");
    }
    if (!db->Commit(RootFor(kLayers), false)) state.SkipWithError("commit");
  }
  // Counts nodes as items: 128 × 1,000 per iteration.
  state.SetItemsProcessed(state.iterations() * kLayers * kNodes);
}
BENCHMARK(BM_UpdateAndCommit128Layers)->Unit(benchmark::kMillisecond);

void BM_ReadThrough128Layers(benchmark::State& state) {
  auto disk = rawdb::NewMemoryDatabase();
  auto db = New(*disk, nullptr);
  // The bottom node sits in the disk layer's buffer under 128 diff layers
  // that each write other paths.
  auto bottom = NodeFor("bottom");
  if (!db->Update(RootFor(1), RootFor(0), 1, SetOf({{Hash{}, Path({15, 15, 15, 15}), bottom}}), StatesFor(1))) {
    state.SkipWithError("update");
  }
  // LayerSet writes only three-byte paths, so none of these 128 layers holds the four-byte bottom
  // path.
  for (int n = 2; n <= kLayers + 1; ++n) {
    if (!db->Update(RootFor(n), RootFor(n - 1), n, LayerSet(n), StatesFor(n))) state.SkipWithError("update");
  }
  // The reader is opened once, so the loop times only Node.
  auto reader = *db->Reader(RootFor(kLayers + 1));
  std::string path = Path({15, 15, 15, 15});
  for (auto _ : state) {
    auto blob = reader->Node(Hash{}, View(path), bottom.Hash);
    benchmark::DoNotOptimize(blob);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThrough128Layers);

}  // namespace
}  // namespace quenbar::pathdb
