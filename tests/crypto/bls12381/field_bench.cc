// The base-field and tower operations every curve operation is made of.
#include <benchmark/benchmark.h>

#include "crypto/bls12381/fp12.h"

namespace quenbar::bls12381 {
namespace {

const fe kA = feFromHex("0793154fd85631d966ef2470460c78f6a928ad9f5bdbfac21df39753aa278ba751bdfcf95a84188e29d670675e4c9c7c");
const fe kB = feFromHex("144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d584c1d");

void BM_FpMul(benchmark::State& state) {
  fe c = kA;
  for (auto _ : state) {
    mul(c, c, kB);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_FpSquare(benchmark::State& state) {
  fe c = kA;
  for (auto _ : state) {
    square(c, c);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_FpInverse(benchmark::State& state) {
  fe c = kA;
  for (auto _ : state) {
    inverse(c, c);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Fp2Mul(benchmark::State& state) {
  fe2 c{kA, kB}, d{kB, kA};
  for (auto _ : state) {
    mul(c, c, d);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Fp12Mul(benchmark::State& state) {
  fe12 c, d;
  c.c0.c0 = {kA, kB}, c.c1.c2 = {kB, kA}, d.c0.c1 = {kB, kB}, d.c1.c0 = {kA, kA};
  for (auto _ : state) {
    mul(c, c, d);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FpMul);
BENCHMARK(BM_FpSquare);
BENCHMARK(BM_FpInverse);
BENCHMARK(BM_Fp2Mul);
BENCHMARK(BM_Fp12Mul);

}  // namespace
}  // namespace quenbar::bls12381
