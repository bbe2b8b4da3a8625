// The Montgomery multiplication of the BN254 field, portable and MULX.
#include <benchmark/benchmark.h>

#include "crypto/bn256/bn256.h"

namespace quenbar::bn256 {
namespace {

// Multiplies a by a fixed b in place, so each iteration depends on the last and the loop measures
// chained multiplications. A path the processor lacks is reported as an error and skipped.
void RunMul(benchmark::State& state, void (*mul)(gfP&, const gfP&, const gfP&) noexcept, bool available) {
  if (!available) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  gfP a = twistGen.x.x;
  const gfP b = twistGen.y.y;
  for (auto _ : state) {
    mul(a, a, b);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GfpMulGeneric(benchmark::State& state) { RunMul(state, &gfpMulGeneric, true); }
// The MULX path runs only when hasBMI2 is set.
void BM_GfpMulBMI2(benchmark::State& state) { RunMul(state, &gfpMulBMI2, hasBMI2); }
BENCHMARK(BM_GfpMulGeneric);
BENCHMARK(BM_GfpMulBMI2);

}  // namespace
}  // namespace quenbar::bn256
