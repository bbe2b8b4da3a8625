// Every precompiled contract of both tables on the same input: pricing and
// running must neither crash nor trip a sanitizer, and a run gives an output
// or an error, never both (Result guarantees the shape).
#include <cstddef>
#include <cstdint>

#include "core/vm/contracts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenbar;
  const common::BytesView input(data, size);
  for (const auto* table : {&vm::basePrecompiledContracts(), &vm::PrecompiledContractsBLS()}) {
    for (const auto& [address, contract] : *table) {
      (void)contract->RequiredGas(input);
      auto out = contract->Run(input);
      if (out && address == vm::PrecompileAddress(4) && *out != common::Bytes(data, data + size)) __builtin_trap();
    }
  }
  return 0;
}
