// Each BLS12-381 precompile on a typical input, reported beside the gas it
// is charged (counter "gas"), so that prices and running times can be
// compared across the contracts.
#include <benchmark/benchmark.h>

#include <random>

#include "core/vm/contracts_bls.h"
#include "crypto/bls12381/g2.h"

namespace quenbar::vm {
namespace {

namespace bls = bls12381;

// 32 bytes, each the low byte of a separate 64-bit draw.
common::Bytes Scalar(std::mt19937_64& rng) {
  common::Bytes s(32);
  for (auto& b : s) b = static_cast<uint8_t>(rng());
  return s;
}

// A random multiple of the group's generator, so the encoded point lies on the curve and is
// produced by the group's own encoder.
template <class G>
common::Bytes RandomPointOf(std::mt19937_64& rng) {
  G g;
  auto p = g.One();
  common::Bytes s = Scalar(rng);
  g.MulScalar(p, p, big::FromBytes(s));
  return g.EncodePoint(p);
}

// The G2 contracts sit at 0x0d to 0x0f.
common::Bytes RandomPoint(std::mt19937_64& rng, uint8_t address) {
  // Addresses below 0x0d get G1 points; the pairing benchmark passes 0x0a and 0x0d to get one
  // point of each kind.
  return address >= 0x0d ? RandomPointOf<bls::G2>(rng) : RandomPointOf<bls::G1>(rng);
}

void Append(common::Bytes& out, const common::Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A failing run marks the benchmark as errored instead of timing an error path; the gas counter is
// read once after the loop, since RequiredGas depends only on the input.
void Run(benchmark::State& state, uint8_t address, const common::Bytes& input) {
  const PrecompiledContract& c = *PrecompiledContractsBLS().at(PrecompileAddress(address));
  for (auto _ : state) {
    auto out = c.Run(input);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["gas"] = static_cast<double>(c.RequiredGas(input));
}

void BM_Add(benchmark::State& state, uint8_t address) {
  // Seeding with the address gives each benchmark the same input on every run.
  std::mt19937_64 rng(address);
  common::Bytes in = RandomPoint(rng, address);
  Append(in, RandomPoint(rng, address));
  Run(state, address, in);
}
void BM_MultiExp(benchmark::State& state, uint8_t address, int pairs) {
  std::mt19937_64 rng(address);
  common::Bytes in;
  // The input is a sequence of pairs, each an encoded point followed by a 32-byte scalar: 1 pair
  // for the single multiplications, 64 for the multi-exponentiations.
  for (int i = 0; i < pairs; ++i) Append(in, RandomPoint(rng, address)), Append(in, Scalar(rng));
  Run(state, address, in);
}
void BM_Pairing(benchmark::State& state, int pairs) {
  std::mt19937_64 rng(7);
  common::Bytes in;
  // Each pairing pair is a G1 point then a G2 point, so two pairs give a 2 × (128 + 256) =
  // 768-byte input.
  for (int i = 0; i < pairs; ++i) Append(in, RandomPoint(rng, 0x0a)), Append(in, RandomPoint(rng, 0x0d));
  Run(state, 0x10, in);
}
void BM_Map(benchmark::State& state, uint8_t address, size_t size) {
  common::Bytes in(size);
  // The field elements are zeros with a few bytes set; each set byte lies past the first 16 bytes
  // of its 64-byte element, which must stay zero.
  in[20] = 0x12, in[63] = 0x34;
  if (size > 64) in[90] = 0x56;
  Run(state, address, in);
}

BENCHMARK_CAPTURE(BM_Add, G1Add, 0x0a)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MultiExp, G1Mul, 0x0b, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MultiExp, G1MultiExp64, 0x0c, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Add, G2Add, 0x0d)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MultiExp, G2Mul, 0x0e, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MultiExp, G2MultiExp64, 0x0f, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Pairing, Pairing2, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Map, MapG1, 0x11, 64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Map, MapG2, 0x12, 128)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenbar::vm
