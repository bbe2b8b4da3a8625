// The in-memory store under the genesis write pattern: trie nodes keyed by
// their 32-byte hash, written in batches, then iterated.
#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "ethdb/memorydb/memorydb.h"

namespace quenbar::memorydb {
namespace {

// Keys hashes the 8 bytes of each index i with Keccak256, giving n hash keys in index order.
std::vector<common::Hash> Keys(size_t n) {
  std::vector<common::Hash> keys(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = i;
    keys[i] = crypto::Keccak256Hash(common::BytesView(reinterpret_cast<const uint8_t*>(&v), sizeof v));
  }
  return keys;
}

// Each timed iteration builds a new store, so the measured time includes creating the store as
// well as writing the n keys.
void BM_BatchWrite(benchmark::State& state) {
  auto keys = Keys(static_cast<size_t>(state.range(0)));
  const common::Bytes node(110, 0xcd);
  for (auto _ : state) {
    auto db = New();
    auto batch = db->NewBatch();
    // Writing at the flush threshold and then calling Reset keeps each Write to the records added
    // since the last flush. Without Reset, every flush would apply all earlier records again,
    // because a batch keeps its records after Write.
    for (const auto& k : keys) {
      (void)batch->Put(k.View(), node);
      if (batch->ValueSize() >= ethdb::BatchFlushSize) {
        (void)batch->Write();
        batch->Reset();
      }
    }
    (void)batch->Write();
  }
  // One item is one key written, so 100000 items are counted per iteration.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchWrite)->Arg(100000);

void BM_Iterate(benchmark::State& state) {
  // The store is filled once, before the timed loop, so only the iteration itself is measured.
  auto db = New();
  const common::Bytes node(110, 0xcd);
  for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) (void)db->Put(k.View(), node);
  for (auto _ : state) {
    auto it = db->NewIterator({}, {});
    size_t n = 0;
    while (it->Next()) n += it->Value()->size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Iterate)->Arg(100000);

}  // namespace
}  // namespace quenbar::memorydb
