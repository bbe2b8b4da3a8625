// Decodes arbitrary 32-byte strings as Banderwagon elements: a decoder
// failure is an error value, and whatever decodes re-encodes to the same
// bytes (the encoding is canonical).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/banderwagon/element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quenbar::banderwagon::Element;
  for (size_t off = 0; off + 32 <= size; off += 32) {
    std::array<uint8_t, 32> in;
    std::memcpy(in.data(), data + off, 32);
    auto e = Element::FromBytes(in);
    if (e && e->Bytes() != in) std::abort();
  }
  return 0;
}
