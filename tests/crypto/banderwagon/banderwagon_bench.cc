#include <array>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/banderwagon/commit.h"

namespace quenbar::banderwagon {
namespace {

Fr Scalar(std::mt19937_64& rng) { return Fr::FromReduced(U256{rng(), rng(), rng(), rng() >> 4}); }

void BM_FieldMul(benchmark::State& state) {
  Fp a = Fp::FromUint64(12345), b = Fp::FromUint64(678910);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldMul);

// The portable product, for comparison with the one operator* selects.
void BM_FieldMulPortable(benchmark::State& state) {
  Fp a = Fp::FromUint64(12345), b = Fp::FromUint64(678910);
  for (auto _ : state) {
    a = Fp::MulPortable(a, b);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldMulPortable);

void BM_FieldInverse(benchmark::State& state) {
  Fp a = Fp::FromUint64(12345);
  for (auto _ : state) {
    a = a.Inverse() + Fp::One();
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldInverse);

// One full-width scalar times a basis point from its table (8-bit windows
// for index 0, 6-bit for index 100).
void BM_BasisMultiple(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const size_t index = static_cast<size_t>(state.range(0));
  Fr s = Scalar(rng);
  Element acc;
  AddBasisMultiple(acc, index, s);  // builds the table outside the timing
  for (auto _ : state) {
    AddBasisMultiple(acc, index, s);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BasisMultiple)->Arg(0)->Arg(100);

// A commitment to 256 full-width scalars (an internal node with every child).
void BM_CommitFull(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<Fr> scalars(kBasisSize);
  for (Fr& s : scalars) s = Scalar(rng);
  benchmark::DoNotOptimize(Commit(scalars));
  for (auto _ : state) benchmark::DoNotOptimize(Commit(scalars));
  state.SetItemsProcessed(state.iterations() * kBasisSize);
}
BENCHMARK(BM_CommitFull);

// A tree key: the Pedersen hash of five scalars (2 + 256·64, the address's
// two halves, the tree index's two halves) and its serialised form.
void BM_TreeKey(benchmark::State& state) {
  std::mt19937_64 rng(4);
  const std::array<Term, 5> terms{Term{0, Fr::FromUint64(16386)},
                                  Term{1, Fr::FromReduced(U256{0, rng() << 32, 0, 0})},
                                  Term{2, Fr::FromReduced(U256{rng(), rng(), 0, 0})},
                                  Term{3, Fr::FromUint64(rng() & 0xffff)}, Term{4, Fr::Zero()}};
  benchmark::DoNotOptimize(CommitSparse(terms));
  for (auto _ : state) benchmark::DoNotOptimize(CommitSparse(terms).Bytes());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeKey);

// A commitment to one non-zero full-width value (at an internal node's slot).
void BM_CommitOne(benchmark::State& state) {
  std::mt19937_64 rng(5);
  const std::array<Term, 1> term{Term{100, Scalar(rng)}};
  benchmark::DoNotOptimize(CommitSparse(term));
  for (auto _ : state) benchmark::DoNotOptimize(CommitSparse(term));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitOne);

// A commitment to one non-zero 64-bit value, as most of a leaf's values are
// (a balance, a nonce): the windows above its highest bit are skipped, which
// a full-width value does not allow. For the published figures of a
// commitment to one value, which are of such values.
void BM_CommitOneShort(benchmark::State& state) {
  std::mt19937_64 rng(6);
  const std::array<Term, 1> term{Term{100, Fr::FromUint64(rng() | (uint64_t{1} << 63))}};
  benchmark::DoNotOptimize(CommitSparse(term));
  for (auto _ : state) benchmark::DoNotOptimize(CommitSparse(term));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitOneShort);

void BM_Serialize(benchmark::State& state) {
  std::mt19937_64 rng(3);
  Element p = Basis()[1].ScalarMul(Scalar(rng));
  for (auto _ : state) benchmark::DoNotOptimize(p.Bytes());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Serialize);

// The same with the wide tables a large genesis builds first. Tables stay
// as first built, so run these alone: --benchmark_filter=Wide.
void BuildWide() {
  BuildTables([](size_t n, common::FunctionRef<void(size_t)> fn) {
    for (size_t i = 0; i < n; ++i) fn(i);
  });
}

void BM_WideTreeKey(benchmark::State& state) {
  BuildWide();
  BM_TreeKey(state);
}
BENCHMARK(BM_WideTreeKey);

void BM_WideCommitOne(benchmark::State& state) {
  BuildWide();
  BM_CommitOne(state);
}
BENCHMARK(BM_WideCommitOne);

void BM_WideCommitOneShort(benchmark::State& state) {
  BuildWide();
  BM_CommitOneShort(state);
}
BENCHMARK(BM_WideCommitOneShort);

void BM_WideCommitFull(benchmark::State& state) {
  BuildWide();
  BM_CommitFull(state);
}
BENCHMARK(BM_WideCommitFull);

}  // namespace
}  // namespace quenbar::banderwagon
