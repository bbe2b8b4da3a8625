// The balance arithmetic of the world state and the conversions to and from
// its stored bytes, on full-width operands.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "uint256/uint256.h"

namespace quenbar::uint256 {
namespace {

// Seed 1 gives the same operands on every run; shifting the top word right by one keeps each
// operand below 2^255.
std::vector<Int> Operands(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Int> v(n);
  for (auto& x : v) x = Int::FromWords({rng(), rng(), rng(), rng() >> 1});
  return v;
}

template <class Op>
void Run(benchmark::State& state, Op op) {
  // The operands are built before the timed loop, so their setup is not measured.
  const std::vector<Int> v = Operands(1024);
  Int acc = 1;
  for (auto _ : state) {
    // Each pass chains 1023 operations over neighbouring pairs, and each result feeds the next
    // through acc.
    for (size_t i = 0; i + 1 < v.size(); ++i) acc = op(acc, v[i], v[i + 1]);
    benchmark::DoNotOptimize(acc);
  }
  // Each iteration counts v.size() - 1 = 1023 items, one per chained operation.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size() - 1));
}

void BM_AddSub(benchmark::State& state) {
  Run(state, [](const Int& acc, const Int& a, const Int& b) { return acc + a - b; });
}
void BM_Mul(benchmark::State& state) {
  Run(state, [](const Int& acc, const Int& a, const Int&) { return acc * (a | 1); });  // odd: the product never wears down to 0
}
void BM_Div(benchmark::State& state) {
  // Both operands are below 2^255, so b >> 100 is below 2^155, and the quotient of two full-width
  // operands is around 100 bits.
  Run(state, [](const Int& acc, const Int& a, const Int& b) { return acc + a / (b >> 100); });
}
void BM_BytesRoundTrip(benchmark::State& state) {
  // XOR into acc makes every round trip's result feed the accumulator.
  Run(state, [](const Int& acc, const Int& a, const Int&) { return acc ^ FromBytes(Bytes32(a)); });
}
void BM_Compare(benchmark::State& state) {
  // The comparison decides what acc becomes, so its result is used.
  Run(state, [](const Int& acc, const Int& a, const Int& b) { return a < b ? acc + 1 : acc; });
}

BENCHMARK(BM_AddSub);
BENCHMARK(BM_Mul);
BENCHMARK(BM_Div);
BENCHMARK(BM_BytesRoundTrip);
BENCHMARK(BM_Compare);

}  // namespace
}  // namespace quenbar::uint256
