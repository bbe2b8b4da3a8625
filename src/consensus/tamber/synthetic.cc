// Synthetic model weights: byte 32c + j of a model with the given id is
// (h[j] mod 127) - 63 as a two's-complement byte, where
//   h = Keccak-256("QNBR/synthetic-model/v1" || id (2 bytes BE) || c (8 bytes BE)).
// The bytes depend on the id and the position only.
#include <algorithm>
#include <array>

#include "consensus/tamber/tamber.h"
#include "crypto/keccak.h"

namespace quenbar::tamber {

common::Bytes SyntheticModel(uint16_t id, uint32_t n, uint32_t k) {
  const uint64_t size = uint64_t{n} * uint64_t{k};
  common::Bytes out(size);

  std::array<uint8_t, SyntheticModelDomain.size() + 2 + 8> input{};
  std::copy(SyntheticModelDomain.begin(), SyntheticModelDomain.end(), input.begin());
  uint8_t* tail = input.data() + SyntheticModelDomain.size();
  tail[0] = static_cast<uint8_t>(id >> 8);
  tail[1] = static_cast<uint8_t>(id);
  uint8_t* counter = tail + 2;

  crypto::KeccakState state;
  std::array<uint8_t, 32> h;
  for (uint64_t c = 0; 32 * c < size; ++c) {
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(c >> (56 - 8 * i));
    state.Reset();
    state.Write(input);
    state.Read(h);
    const uint64_t base = 32 * c;
    const uint64_t count = std::min<uint64_t>(32, size - base);
    for (uint64_t j = 0; j < count; ++j) {
      out[base + j] = static_cast<uint8_t>(static_cast<int>(h[j] % 127) - 63);
    }
  }
  return out;
}

}  // namespace quenbar::tamber
