// The contracts at addresses 1 to 4 on a typical input: a valid signature
// for recovery, 128 bytes for the digests and the identity.
#include <benchmark/benchmark.h>

#include "common/bytes.h"
#include "core/vm/contracts.h"

namespace quenbar::vm {
namespace {

// A signature by the key 0x4646..46 (the EIP-155 example) that recovers.
const char* const kSignature =
    "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53"
    "000000000000000000000000000000000000000000000000000000000000001b"
    "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276"
    "67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";

void RunContract(benchmark::State& state, uint8_t address, const common::Bytes& input) {
  const PrecompiledContract& c = *basePrecompiledContracts().at(PrecompileAddress(address));
  if (auto out = c.Run(input); !out || out->empty()) {
    state.SkipWithError("the input does not give an output");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.RequiredGas(input));
    benchmark::DoNotOptimize(c.Run(input));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_Ecrecover(benchmark::State& state) { RunContract(state, 1, common::FromHex(kSignature)); }
void BM_Sha256(benchmark::State& state) { RunContract(state, 2, common::Bytes(128, 0x5a)); }
void BM_Ripemd160(benchmark::State& state) { RunContract(state, 3, common::Bytes(128, 0x5a)); }
void BM_Identity(benchmark::State& state) { RunContract(state, 4, common::Bytes(128, 0x5a)); }
BENCHMARK(BM_Ecrecover);
BENCHMARK(BM_Sha256);
BENCHMARK(BM_Ripemd160);
BENCHMARK(BM_Identity);

}  // namespace
}  // namespace quenbar::vm
