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

}  // namespace
}  // namespace quenbar::core
