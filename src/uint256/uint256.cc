#include "uint256/uint256.h"

#include <algorithm>

namespace quenbar::uint256 {

std::array<uint8_t, 32> Bytes32(const Int& x) noexcept {
  std::array<uint8_t, 32> out{};
  const auto& be = x.backend();
  const auto* limbs = be.limbs();
  constexpr size_t kLimbBytes = sizeof(*limbs);
  for (size_t i = 0; i < be.size(); ++i) {
    auto limb = limbs[i];
    for (size_t j = 0; j < kLimbBytes; ++j) {
      size_t pos = 31 - (i * kLimbBytes + j);
      out[pos] = static_cast<uint8_t>(limb >> (8 * j));
    }
  }
  return out;
}

common::Bytes Bytes(const Int& x) {
  auto full = Bytes32(x);
  auto v = common::TrimLeftZeroes(full);
  return common::Bytes(v.begin(), v.end());
}

Int FromBytes(common::BytesView b) noexcept {
  if (b.size() > 32) b = b.subspan(b.size() - 32);
  Int x = 0;
  for (uint8_t v : b) {
    x <<= 8;
    x |= v;
  }
  return x;
}

std::optional<Int> FromBig(const big::Int& x) {
  if (x.sign() < 0 || big::BitLen(x) > 256) return std::nullopt;
  return static_cast<Int>(x);
}

std::string Hex(const Int& x) { return "0x" + big::ToHexDigits(big::Int(x)); }

}  // namespace quenbar::uint256
