/*
 * Benchmarks Cache's Set and GetInto under a 64 MiB budget, using 65,536 fixed pseudo-random
 * 32-byte keys. It measures writes of two value sizes, reads that hit on one and on four threads,
 * and reads that miss on an empty cache.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/bytecache/bytecache.h"

namespace quenbar::bytecache {
namespace {

constexpr size_t kBudget = 64 << 20;
constexpr size_t kKeys = 1 << 16;

// An xorshift step with shifts 13, 7 and 17 from a fixed seed, so every run draws the same keys;
// each key byte is the low byte of a new step.
std::vector<common::Bytes> Keys() {
  std::vector<common::Bytes> keys(kKeys, common::Bytes(32));
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& k : keys) {
    for (auto& b : k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
  }
  return keys;
}

// Trie-node sized values under 32-byte hash keys.
void BM_Set(benchmark::State& state) {
  // Static, so the keys are built once per process, outside the timed loop.
  static const auto keys = Keys();
  Cache cache(kBudget);
  common::Bytes value(static_cast<size_t>(state.range(0)), 0xab);
  size_t i = 0;
  for (auto _ : state) cache.Set(keys[i++ % kKeys], value);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(value.size()));
}
// The arguments are value lengths in bytes.
BENCHMARK(BM_Set)->Arg(100)->Arg(532);

void BM_GetHit(benchmark::State& state) {
  static const auto keys = Keys();
  // Cache and fill are static, so every thread of every run reads one cache filled once: 65,536
  // keys of 300-byte values, well under the budget.
  static Cache cache(kBudget);
  static bool filled = [] {
    common::Bytes value(300, 0xcd);
    for (const auto& k : keys) cache.Set(k, value);
    return true;
  }();
  (void)filled;
  common::Bytes out;
  // Threads start 7919 keys apart so they do not read the same keys in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetInto(keys[i++ % kKeys], out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetHit)->Threads(1)->Threads(4);

void BM_GetMiss(benchmark::State& state) {
  static const auto keys = Keys();
  // A new, empty cache, so every GetInto misses.
  Cache cache(kBudget);
  common::Bytes out;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetInto(keys[i++ % kKeys], out));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetMiss);

}  // namespace
}  // namespace quenbar::bytecache
