// Building a secure trie of N random accounts and hashing it, against the
// cost of its Keccak-256 calls alone.
//
//   BM_SecureTrieHash/N   insert N random 32-byte keys with account-sized
//                         values into a state trie and hash it
//   BM_KeccakOnly/N       the same Keccak-256 calls on the same inputs (the
//                         N keys and every node encoding the trie hashes),
//                         with nothing else
//   BM_KeccakManyOnly/N   the same inputs in batches of 64 through
//                         Keccak256Many, the floor of the batched hashing
//   BM_StackTrie/N        the same pairs, keys sorted, through one stack trie
//   BM_HashSorted/N       the same through HashSorted (subtrees side by side)
//   BM_TrieCommit/N       the node set, leaves included, of the hashed trie
//                         of the same pairs, as a state commit collects it
//                         for the account trie (built and hashed once)
//
// Counters: ns_per_key (per inserted key) and keccak_calls (per trie built).
#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/types/hashes.h"
#include "crypto/crypto.h"
#include "trie/committer.h"
#include "trie/memnodes.h"
#include "trie/secure_trie.h"
#include "trie/stacktrie.h"

namespace quenbar::trie {
namespace {

struct Input {
  std::vector<common::Bytes> keys;
  std::vector<common::Bytes> values;
};

// Account-sized values: the full encoding of an account with a nonce, a
// balance, the empty storage root and the empty code hash is 70 to 80 bytes.
const Input& Inputs(size_t n) {
  static std::map<size_t, Input> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937_64 rng(n);
  Input in;
  in.keys.reserve(n);
  in.values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    common::Bytes k(32);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    common::Bytes v(72 + rng() % 8);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    in.keys.push_back(std::move(k));
    in.values.push_back(std::move(v));
  }
  return cache.emplace(n, std::move(in)).first->second;
}

void BM_SecureTrieHash(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Input& in = Inputs(n);
  testing::MemNodes db;
  uint64_t calls = 0;
  for (auto _ : state) {
    auto t = StateTrie::New(StateTrieID(types::EmptyRootHash), &db);
    uint64_t before = crypto::KeccakCallCount();
    for (size_t i = 0; i < n; ++i) t->MustUpdate(in.keys[i], in.values[i]);
    benchmark::DoNotOptimize(t->Hash());
    calls = crypto::KeccakCallCount() - before;
    state.PauseTiming();
    t = Unexpected(Error::New("drop"));  // free the trie outside the timing
    state.ResumeTiming();
  }
  state.counters["ns_per_key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["keccak_calls"] = static_cast<double>(calls);
}

// Every input the trie of the first n inputs hashes: the keys, then each
// node with a hash, which is in the trie's commit.
std::vector<common::Bytes> HashedInputs(size_t n) {
  const Input& in = Inputs(n);
  testing::MemNodes db;
  auto t = StateTrie::New(StateTrieID(types::EmptyRootHash), &db);
  for (size_t i = 0; i < n; ++i) t->MustUpdate(in.keys[i], in.values[i]);
  auto c = t->Commit(false);
  std::vector<common::Bytes> all = in.keys;
  for (auto& [path, node] : c->nodes->Nodes) all.push_back(std::move(node.Blob));
  return all;
}

void KeccakCounters(benchmark::State& state, size_t n, size_t calls) {
  state.counters["ns_per_key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["keccak_calls"] = static_cast<double>(calls);
}

void BM_KeccakOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<common::Bytes> inputs = HashedInputs(n);
  crypto::KeccakState sha;
  for (auto _ : state) {
    for (const auto& b : inputs) benchmark::DoNotOptimize(crypto::HashData(sha, b));
  }
  KeccakCounters(state, n, inputs.size());
}

void BM_KeccakManyOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<common::Bytes> inputs = HashedInputs(n);
  const std::vector<common::BytesView> views(inputs.begin(), inputs.end());
  std::vector<common::Hash> out(views.size());
  constexpr size_t kBatch = 64;
  for (auto _ : state) {
    for (size_t i = 0; i < views.size(); i += kBatch) {
      const size_t len = std::min(kBatch, views.size() - i);
      crypto::Keccak256Many(std::span(views).subspan(i, len), std::span(out).subspan(i, len));
    }
    benchmark::DoNotOptimize(out.data());
  }
  KeccakCounters(state, n, inputs.size());
}

// The inputs in key order, as stack-trie pairs.
std::vector<KeyValue> SortedPairs(size_t n) {
  const Input& in = Inputs(n);
  std::vector<KeyValue> kv;
  kv.reserve(n);
  for (size_t i = 0; i < n; ++i) kv.emplace_back(in.keys[i], in.values[i]);
  std::ranges::sort(kv, [](const KeyValue& a, const KeyValue& b) {
    return std::ranges::lexicographical_compare(a.first, b.first);
  });
  return kv;
}

void BM_StackTrie(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<KeyValue> kv = SortedPairs(n);
  StackTrie st;
  for (auto _ : state) {
    st.Reset();
    for (const auto& [k, v] : kv) (void)st.Update(k, v);
    benchmark::DoNotOptimize(st.Hash());
  }
  state.counters["ns_per_key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_HashSorted(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<KeyValue> kv = SortedPairs(n);
  for (auto _ : state) benchmark::DoNotOptimize(HashSorted(n, [&](size_t i) { return kv[i]; }));
  state.counters["ns_per_key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_TrieCommit(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const Input& in = Inputs(n);
  Trie t = Trie::NewEmpty(nullptr);
  for (size_t i = 0; i < n; ++i) t.MustUpdate(in.keys[i], in.values[i]);
  (void)t.Hash();
  for (auto _ : state) {
    auto set = trienode::NewNodeSet(common::Hash{});
    benchmark::DoNotOptimize(Committer(*set, t.GetTracer(), true).Commit(t.Root()));
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_key"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(BM_SecureTrieHash)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SecureTrieHash)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_KeccakOnly)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakOnly)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_KeccakManyOnly)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeccakManyOnly)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StackTrie)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackTrie)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HashSorted)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashSorted)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TrieCommit)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quenbar::trie
