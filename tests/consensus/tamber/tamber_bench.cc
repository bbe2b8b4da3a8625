// The two costs of the genesis command in this package: writing synthetic
// model files (one Keccak-256 per 32 bytes) and the parameter commitment of a
// full registry.
#include <benchmark/benchmark.h>

#include "consensus/tamber/tamber.h"

namespace quenbar::tamber {
namespace {

void BM_SyntheticModel(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(SyntheticModel(1, n, 2048));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2048);
}
BENCHMARK(BM_SyntheticModel)->Arg(128)->Arg(4096);

void BM_ConfigCommitment(benchmark::State& state) {
  ctypes::TamberConfig c;
  c.MaxSupply = *big::ParseDecimal("1000000000000000000000000000");
  c.ModelRegistryBlock = 1;
  for (uint16_t i = 0; i < 4096; ++i) {
    common::Hash h;
    h[0] = static_cast<uint8_t>(i >> 8);
    h[1] = static_cast<uint8_t>(i);
    c.ModelRegistry.push_back({i, 4096, 14336, h, "llama-3.1-8b/L31.down"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(ConfigCommitment(c, big::Int(6637)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ConfigCommitment);

}  // namespace
}  // namespace quenbar::tamber
