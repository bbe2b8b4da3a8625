// Walking and proving a stored trie.
//
//   BM_Iterate/N           the key-value iterator over a stored trie of N
//                          random 32-byte keys (every node loaded from the
//                          node reader and decoded); items are keys
//   BM_ProveVerifyRange/N  proving the two edges of a run of N consecutive
//                          keys of a 100,000-key trie and verifying the run;
//                          items are keys of the run
#include <map>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "ethdb/memorydb/memorydb.h"
#include "testutil/testutil.h"
#include "trie/iterator.h"
#include "trie/memnodes.h"
#include "trie/proof.h"
#include "trie/trie.h"

namespace quenbar::trie {
namespace {

struct Stored {
  testing::MemNodes db;
  std::vector<common::Bytes> keys;
  std::vector<common::Bytes> values;
  common::Hash root;
};

// Account-sized values under random keys, committed and kept by hash.
Stored& StoredTrie(size_t n) {
  static std::map<size_t, std::unique_ptr<Stored>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Stored>();
  std::mt19937_64 rng(n);
  testutil::BytesMap kv;
  while (kv.size() < n) {
    common::Bytes k(32), v(72);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    kv[k] = v;
  }
  Trie t = Trie::NewEmpty(nullptr);
  for (const auto& [k, v] : kv) {
    slot->keys.push_back(k);
    slot->values.push_back(v);
    (void)t.Update(k, v);
  }
  auto c = t.Commit(false);
  slot->db.Apply(c->nodes.get());
  slot->root = c->root;
  return *slot;
}

void BM_Iterate(benchmark::State& state) {
  Stored& s = StoredTrie(static_cast<size_t>(state.range(0)));
  size_t seen = 0;
  for (auto _ : state) {
    auto t = Trie::New(TrieID(s.root), &s.db);
    auto it = t->NodeIterator({});
    Iterator kv = NewIterator(std::move(*it));
    seen = 0;
    while (kv.Next()) ++seen;
    if (seen != s.keys.size() || !kv.Err) state.SkipWithError("incomplete walk");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(seen));
}

void BM_ProveVerifyRange(benchmark::State& state) {
  Stored& s = StoredTrie(100'000);
  auto n = static_cast<size_t>(state.range(0));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    size_t from = rng() % (s.keys.size() - n);
    auto t = Trie::New(TrieID(s.root), &s.db);
    auto proof = memorydb::New();
    (void)t->Prove(s.keys[from], *proof);
    (void)t->Prove(s.keys[from + n - 1], *proof);
    auto r = VerifyRangeProof(s.root, s.keys[from], std::span(s.keys).subspan(from, n),
                              std::span(s.values).subspan(from, n), proof.get());
    if (!r || !*r) state.SkipWithError("range refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

BENCHMARK(BM_Iterate)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProveVerifyRange)->Arg(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenbar::trie
