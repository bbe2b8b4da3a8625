// Fuzzes the nine BLS12-381 precompiles. The first byte picks the contract;
// with its top bit set the rest is zero-padded or cut to the contract's next
// valid length, so that mutations reach the decoders and the arithmetic
// instead of stopping at the length check. A run must never crash; a
// successful one must give an output of the contract's size whose points
// decode again (encode, decode, encode is the identity), and the gas must
// depend on the length alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/vm/contracts_bls.h"
#include "crypto/bls12381/g2.h"

using namespace quenbar;

namespace {

struct Shape {
  size_t unit;     // a valid input is a positive multiple of unit
  size_t maxUnits; // bounds the run time of one input
  size_t outSize;
};

constexpr Shape kShapes[9] = {
    {256, 1, 128}, {160, 1, 128}, {160, 8, 128}, {512, 1, 256}, {288, 1, 256},
    {288, 4, 256}, {384, 3, 32},  {64, 1, 128},  {128, 1, 256},
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = (data[0] & 0x7f) % 9;
  const Shape& shape = kShapes[which];
  common::Bytes input(data + 1, data + size);
  if ((data[0] & 0x80) != 0) {
    size_t units = input.size() / shape.unit + 1;
    if (units > shape.maxUnits) units = shape.maxUnits;
    input.resize(units * shape.unit);
  } else if (input.size() > shape.unit * shape.maxUnits) {
    return 0;
  }
  const vm::PrecompiledContract& c = *vm::PrecompiledContractsBLS().at(vm::PrecompileAddress(0x0a + which));
  common::Bytes other(input.size(), 0x5a);
  Check(c.RequiredGas(input) == c.RequiredGas(other));
  auto out = c.Run(input);
  if (!out) return 0;
  Check(out->size() == shape.outSize);
  if (shape.outSize == 32) {
    for (size_t i = 0; i < 31; ++i) Check((*out)[i] == 0);
    Check((*out)[31] <= 1);
  } else if (shape.outSize == 128) {
    bls12381::G1 g;
    auto p = g.DecodePoint(*out);
    Check(p.has_value() && g.EncodePoint(*p) == *out);
  } else {
    bls12381::G2 g;
    auto p = g.DecodePoint(*out);
    Check(p.has_value() && g.EncodePoint(*p) == *out);
  }
  return 0;
}
