#include "uint256/uint256.h"

#include <algorithm>

#include "common/hexutil/hexutil.h"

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

std::string Hex(const Int& x) {
  auto full = Bytes32(x);
  std::string digits = common::Bytes2Hex(full);
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0x0";
  return "0x" + digits.substr(nz);
}

Result<Int> FromHex(std::string_view s) {
  if (s.empty()) return Unexpected(hexutil::ErrEmptyString);
  ASSIGN_OR_RETURN(std::string_view digits, hexutil::CheckNumberText(s));
  if (digits.size() > 64) return Unexpected(hexutil::ErrBig256Range);
  ASSIGN_OR_RETURN(auto be, hexutil::internal::ParseDigits256(digits));
  return FromBytes(be);
}

}  // namespace quenbar::uint256
