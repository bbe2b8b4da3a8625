// The state root of the public 8,893-account allocation with the Verkle tree
// active at genesis, and, for comparison, as a Merkle Patricia trie. The
// commitments of different stems are committed side by side on the trie's
// workers; run under `taskset -c 0` for the one-core figure. Beside them the
// long road the hash step avoids: the flush step's world state over a
// Verkle, path-keyed node database, committed and written to the store.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/platform/fs.h"
#include "core/genesis.h"
#include "core/rawdb/database.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"
#include "testutil/testutil.h"

namespace quenbar::core {
namespace {

const genesisT::GenesisAlloc& MainnetAlloc() {
  static const genesisT::GenesisAlloc* alloc = [] {
    auto* g = new genesisT::Genesis;
    if (!g->UnmarshalJSON(testutil::ReadFile(testutil::TestData("fixtures/mainnet-as-devnet.json")))) {
      std::fprintf(stderr, "fixture does not decode\n");
      std::abort();
    }
    return &*g->Alloc;
  }();
  return *alloc;
}

void BM_MainnetAllocRoot(benchmark::State& state) {
  const bool verkle = state.range(0) != 0;
  const genesisT::GenesisAlloc& alloc = MainnetAlloc();
  for (auto _ : state) benchmark::DoNotOptimize(gaHash(alloc, verkle));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(alloc.size()));
  state.SetLabel(verkle ? "verkle" : "merkle");
}
BENCHMARK(BM_MainnetAllocRoot)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainnetVerkleStateCommit(benchmark::State& state) {
  const genesisT::GenesisAlloc& alloc = MainnetAlloc();
  static constexpr triedb::Config conf{false, true, nullptr, &pathdb::Defaults};
  for (auto _ : state) {
    auto store = rawdb::NewMemoryDatabase();
    std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*store, &conf);
    if (!gaFlush(alloc, tdb, *store)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(alloc.size()));
}
BENCHMARK(BM_MainnetVerkleStateCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check road's two ways with a genesis file: read into a specification
// whose allocation is a map, then hashed (0), or hashed as it is read (1).
void BM_MainnetFileToBlock(benchmark::State& state) {
  const bool taking = state.range(0) != 0;
  auto file = platform::ReadWholeFile(testutil::TestData("fixtures/mainnet-as-devnet.json"));
  if (!file) std::abort();
  for (auto _ : state) {
    genesisT::Genesis g;
    if (taking) {
      AllocRootBuilder builder;
      if (!g.UnmarshalJSONTakingAlloc(*file, builder)) std::abort();
      benchmark::DoNotOptimize(GenesisBlockWithRoot(g, builder.Root()).Hash());
    } else {
      if (!g.UnmarshalJSON(*file)) std::abort();
      benchmark::DoNotOptimize(GenesisToBlock(g, nullptr).Hash());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(MainnetAlloc().size()));
  state.SetLabel(taking ? "hashed as read" : "map, then hashed");
}
BENCHMARK(BM_MainnetFileToBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenbar::core
