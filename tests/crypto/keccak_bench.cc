// Keccak-256 through a kept state (the hot path of trie hashing) against the
// one-shot digest, a long squeeze, and batches through each path the CPU
// has. "per_perm" is the time per Keccak-f permutation of one input: a
// 20-byte input (an address) takes one, a 136-byte one (a full block, then
// the padding alone) two.
#include <benchmark/benchmark.h>

#include <vector>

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

void BM_Keccak256Many(benchmark::State& state) {
  const auto path = static_cast<KeccakPath>(state.range(0));
  if (!KeccakPathSupported(path)) {
    state.SkipWithError((std::string("this CPU lacks the ") + KeccakPathName(path) + " path").c_str());
    return;
  }
  state.SetLabel(KeccakPathName(path));
  const size_t len = static_cast<size_t>(state.range(1));
  constexpr size_t kBatch = 256;  // about one worker's chunk of addresses
  std::vector<common::Bytes> data;
  for (size_t i = 0; i < kBatch; ++i) data.emplace_back(len, static_cast<uint8_t>(i));
  std::vector<std::span<const uint8_t>> in(data.begin(), data.end());
  std::vector<Digest256> out(kBatch);
  for (auto _ : state) {
    Keccak256Many(path, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  const double perms = static_cast<double>(len / KeccakState::BlockSize() + 1) * kBatch;
  state.counters["per_perm"] = benchmark::Counter(perms * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_Keccak256Many)->ArgsProduct({{static_cast<int64_t>(KeccakPath::kScalar),
                                           static_cast<int64_t>(KeccakPath::kAvx2),
                                           static_cast<int64_t>(KeccakPath::kAvx512)},
                                          {20, 110, 136, 532}});

}  // namespace
}  // namespace quenbar::crypto
