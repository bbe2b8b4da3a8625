// BLAKE2b's compression at 12 rounds per routine the processor offers, and
// the streaming digest, in bytes per second.
#include <benchmark/benchmark.h>

#include "crypto/blake2b/blake2b.h"
#include "crypto/blake2b/compress.h"

namespace quenbar::blake2b {
namespace {

// Compresses one fixed block with 12 rounds per iteration into the same h, so each call starts
// from the previous call's output; a routine the processor lacks is reported as skipped and never
// called.
void RunF(benchmark::State& state, CompressFn fn, bool available) {
  if (!available) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::array<uint64_t, 8> h = iv;
  std::array<uint64_t, 16> m{};
  // Word i repeats byte i eight times, e.g. m[3] = 0x0303030303030303 and m[0] is zero.
  for (size_t i = 0; i < m.size(); ++i) m[i] = 0x0101010101010101 * i;
  for (auto _ : state) {
    fn(h, m, 128, 0, 0, 12);
    benchmark::DoNotOptimize(h);
  }
  // Each iteration compresses exactly one block, so the rate is BlockSize bytes per iteration.
  state.SetBytesProcessed(state.iterations() * BlockSize);
}

void BM_FGeneric(benchmark::State& state) { RunF(state, &fGeneric, true); }
BENCHMARK(BM_FGeneric);
#if defined(__x86_64__)
void BM_FSSE4(benchmark::State& state) { RunF(state, &fSSE4, useSSE4); }
void BM_FAVX(benchmark::State& state) { RunF(state, &fAVX, useAVX); }
void BM_FAVX2(benchmark::State& state) { RunF(state, &fAVX2, useAVX2); }
BENCHMARK(BM_FSSE4);
BENCHMARK(BM_FAVX);
BENCHMARK(BM_FAVX2);
#endif

void BM_Digest512(benchmark::State& state) {
  common::Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  auto d = std::move(*newDigest(Size, {}));
  for (auto _ : state) {
    // Resetting on each pass makes every iteration hash range(0) bytes from scratch: 64 bytes fit
    // in one block, while 65536 bytes span 512 blocks of 128.
    d->Reset();
    d->Write(data);
    benchmark::DoNotOptimize(d->Sum({}));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Digest512)->Arg(64)->Arg(1 << 16);

}  // namespace
}  // namespace quenbar::blake2b
