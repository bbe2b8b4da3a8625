// The base-field and tower operations every curve operation is made of.
#include <benchmark/benchmark.h>

#include "crypto/bls12381/fp12.h"

namespace quenbar::bls12381 {
namespace {

const fe kA = feFromHex("0793154fd85631d966ef2470460c78f6a928ad9f5bdbfac21df39753aa278ba751bdfcf95a84188e29d670675e4c9c7c");
const fe kB = feFromHex("144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d584c1d");

// Applies `op` to one value over and over, so each result feeds the next.
template <class T, class Op>
void Loop(benchmark::State& state, T value, Op op) {
  for (auto _ : state) {
    op(value);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FpMul(benchmark::State& state) { Loop(state, kA, [](fe& c) { mul(c, c, kB); }); }
void BM_FpSquare(benchmark::State& state) { Loop(state, kA, [](fe& c) { square(c, c); }); }
void BM_FpInverse(benchmark::State& state) { Loop(state, kA, [](fe& c) { inverse(c, c); }); }
void BM_Fp2Mul(benchmark::State& state) {
  Loop(state, fe2{kA, kB}, [](fe2& c) { mul(c, c, fe2{kB, kA}); });
}
void BM_Fp12Mul(benchmark::State& state) {
  fe12 c, d;
  c.c0.c0 = {kA, kB}, c.c1.c2 = {kB, kA}, d.c0.c1 = {kB, kB}, d.c1.c0 = {kA, kA};
  Loop(state, c, [&d](fe12& v) { mul(v, v, d); });
}

BENCHMARK(BM_FpMul);
BENCHMARK(BM_FpSquare);
BENCHMARK(BM_FpInverse);
BENCHMARK(BM_Fp2Mul);
BENCHMARK(BM_Fp12Mul);

}  // namespace
}  // namespace quenbar::bls12381
