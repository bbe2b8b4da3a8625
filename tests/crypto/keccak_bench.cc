// Keccak-256 through a kept state (the hot path of trie hashing) against the
// one-shot digest, and a long squeeze.
#include <benchmark/benchmark.h>

#include "common/bytes.h"
#include "crypto/crypto.h"

namespace quenbar::crypto {
namespace {

void BM_HashData(benchmark::State& state) {
  common::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  KeccakState st;
  for (auto _ : state) benchmark::DoNotOptimize(HashData(st, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashData)->Arg(32)->Arg(135)->Arg(532);

void BM_Keccak256Digest(benchmark::State& state) {
  common::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(Keccak256Digest(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Keccak256Digest)->Arg(32)->Arg(135)->Arg(532);

void BM_Squeeze(benchmark::State& state) {
  common::Bytes out(static_cast<size_t>(state.range(0)));
  KeccakState st;
  for (auto _ : state) {
    st.Reset();
    st.Read(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Squeeze)->Arg(4096);

}  // namespace
}  // namespace quenbar::crypto
