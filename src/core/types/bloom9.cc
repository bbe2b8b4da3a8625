/*
 * Implements the log filter's bit selection and the operations built on it: adding and testing
 * values, right-aligned byte loading, and conversion to a number and to text. Add and Test both go
 * through bloomValues, so the two always agree on which three bits a value owns.
 */
#include "core/types/bloom9.h"

#include <algorithm>

#include "common/hexutil/hexutil.h"
#include "core/types/hashes.h"

namespace quenbar::types {

std::array<BloomBit, 3> bloomValues(common::BytesView data, std::span<uint8_t, 6> scratch) noexcept {
  common::Hash digest = HashEncoded(data);
  std::copy_n(digest.data(), 6, scratch.begin());
  std::array<BloomBit, 3> out;
  for (size_t i = 0; i < 3; ++i) {
    uint8_t hi = scratch[2 * i], lo = scratch[2 * i + 1];
    // Example: digest bytes 0x01 and 0x23 give the word 291, so the byte is 255 - 36 = 219 and the
    // mask is 1 << 3 = 8. The mask can use lo & 7 because the word's low three bits are those of
    // lo.
    size_t bit = (static_cast<size_t>(hi) << 8 | lo) & (BloomBitLength - 1);
    out[i] = {BloomByteLength - 1 - bit / 8, static_cast<uint8_t>(1u << (lo & 7))};
  }
  return out;
}

void Bloom::add(common::BytesView data, std::span<uint8_t, 6> scratch) noexcept {
  for (auto [index, mask] : bloomValues(data, scratch)) b[index] |= mask;
}

bool Bloom::Test(common::BytesView data) const noexcept {
  uint8_t scratch[6];
  for (auto [index, mask] : bloomValues(data, scratch)) {
    // All three bits must be set: a single clear bit proves the value was never added.
    if ((b[index] & mask) != mask) return false;
  }
  return true;
}

void Bloom::SetBytes(common::BytesView d) {
  if (d.size() > BloomByteLength) common::Fatalf("bloom bytes too big {} {}", BloomByteLength, d.size());
  // The copy is right-aligned and ends at the last byte, so a short input fills the low-order end
  // of the big-endian number.
  std::copy(d.begin(), d.end(), b.end() - static_cast<ptrdiff_t>(d.size()));
}

big::Int Bloom::Big() const { return big::FromBytes(View()); }

std::string Bloom::MarshalText() const { return hexutil::Encode(View()); }

Result<void> Bloom::UnmarshalText(std::string_view text) {
  return hexutil::UnmarshalFixedText("Bloom", text, b);
}

}  // namespace quenbar::types
