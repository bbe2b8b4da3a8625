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

common::Bytes Scalar(std::mt19937_64& rng) {
  common::Bytes s(32);
  for (auto& b : s) b = static_cast<uint8_t>(rng());
  return s;
}

template <class G>
common::Bytes RandomPoint(std::mt19937_64& rng) {
  G g;
  auto p = g.One();
  common::Bytes s = Scalar(rng);
  g.MulScalar(p, p, big::FromBytes(s));
  return g.EncodePoint(p);
}

void Append(common::Bytes& out, const common::Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

void Run(benchmark::State& state, uint8_t address, const common::Bytes& input) {
  const PrecompiledContract& c = *PrecompiledContractsBLS().at(PrecompileAddress(address));
  for (auto _ : state) {
    auto out = c.Run(input);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["gas"] = static_cast<double>(c.RequiredGas(input));
}

void BM_G1Add(benchmark::State& state) {
  std::mt19937_64 rng(1);
  common::Bytes in = RandomPoint<bls::G1>(rng);
  Append(in, RandomPoint<bls::G1>(rng));
  Run(state, 0x0a, in);
}
void BM_G1Mul(benchmark::State& state) {
  std::mt19937_64 rng(2);
  common::Bytes in = RandomPoint<bls::G1>(rng);
  Append(in, Scalar(rng));
  Run(state, 0x0b, in);
}
void BM_G1MultiExp64(benchmark::State& state) {
  std::mt19937_64 rng(3);
  common::Bytes in;
  for (int i = 0; i < 64; ++i) Append(in, RandomPoint<bls::G1>(rng)), Append(in, Scalar(rng));
  Run(state, 0x0c, in);
}
void BM_G2Add(benchmark::State& state) {
  std::mt19937_64 rng(4);
  common::Bytes in = RandomPoint<bls::G2>(rng);
  Append(in, RandomPoint<bls::G2>(rng));
  Run(state, 0x0d, in);
}
void BM_G2Mul(benchmark::State& state) {
  std::mt19937_64 rng(5);
  common::Bytes in = RandomPoint<bls::G2>(rng);
  Append(in, Scalar(rng));
  Run(state, 0x0e, in);
}
void BM_G2MultiExp64(benchmark::State& state) {
  std::mt19937_64 rng(6);
  common::Bytes in;
  for (int i = 0; i < 64; ++i) Append(in, RandomPoint<bls::G2>(rng)), Append(in, Scalar(rng));
  Run(state, 0x0f, in);
}
void BM_Pairing2(benchmark::State& state) {
  std::mt19937_64 rng(7);
  common::Bytes in;
  for (int i = 0; i < 2; ++i) Append(in, RandomPoint<bls::G1>(rng)), Append(in, RandomPoint<bls::G2>(rng));
  Run(state, 0x10, in);
}
void BM_MapG1(benchmark::State& state) {
  common::Bytes in(64);
  in[20] = 0x12, in[63] = 0x34;
  Run(state, 0x11, in);
}
void BM_MapG2(benchmark::State& state) {
  common::Bytes in(128);
  in[20] = 0x12, in[63] = 0x34, in[90] = 0x56;
  Run(state, 0x12, in);
}

BENCHMARK(BM_G1Add)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G1Mul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G1MultiExp64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G2Add)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G2Mul)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G2MultiExp64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pairing2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapG1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapG2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenbar::vm
