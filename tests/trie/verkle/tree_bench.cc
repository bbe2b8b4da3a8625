// The Verkle tree's commitments: a tree of N random keys committed from
// scratch, and one value changed in a committed tree of 10,000 keys (the
// difference at two basis points plus the path to the root, not a full
// commitment).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "trie/verkle/tree.h"

namespace quenbar::verkle {
namespace {

const auto kNoStore = [](common::BytesView) -> Result<common::Bytes> {
  return Unexpected(common::Error::New("no store"));
};

std::vector<Key> RandomKeys(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Key> keys(n);
  for (Key& k : keys) {
    for (auto& b : k) b = static_cast<uint8_t>(rng());
  }
  return keys;
}

void BM_CommitFresh(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Tree t;
    for (const Key& k : keys) (void)t.Insert(k, k, kNoStore);
    benchmark::DoNotOptimize(t.Commit());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CommitFresh)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// One account's leaf (version, balance, nonce, code hash, code size) in an
// empty tree: C1 of its values, the leaf commitment, and the root's one term.
void BM_LeafCommitment(benchmark::State& state) {
  std::mt19937_64 rng(2);
  Stem stem;
  for (auto& b : stem) b = static_cast<uint8_t>(rng());
  std::vector<Entry> values(5, Entry{0, Value{}});
  for (uint8_t i = 0; i < 5; ++i) values[i].index = i;
  for (size_t b = 0; b < 8; ++b) values[1].value[b] = static_cast<uint8_t>(rng());
  for (auto& b : values[3].value) b = static_cast<uint8_t>(rng());
  for (auto _ : state) {
    Tree t;
    (void)t.InsertValuesAtStem(stem, values, kNoStore);
    benchmark::DoNotOptimize(t.Commit());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeafCommitment);

void BM_UpdateOneValue(benchmark::State& state) {
  const auto keys = RandomKeys(10000);
  Tree t;
  for (const Key& k : keys) (void)t.Insert(k, k, kNoStore);
  (void)t.Commit();
  Value v{};
  size_t i = 0;
  for (auto _ : state) {
    v[0] = static_cast<uint8_t>(++i);
    (void)t.Insert(keys[i % keys.size()], v, kNoStore);
    benchmark::DoNotOptimize(t.Commit());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateOneValue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenbar::verkle
