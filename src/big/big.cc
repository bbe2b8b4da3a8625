#include "big/big.h"

#include <algorithm>
#include <iterator>

namespace quenbar::big {

common::Bytes ToBytes(const Int& x) {
  common::Bytes out;
  if (x.is_zero()) return out;
  Int mag = boost::multiprecision::abs(x);
  boost::multiprecision::export_bits(mag, std::back_inserter(out), 8);
  return out;
}

bool FillBytes(const Int& x, std::span<uint8_t> out) {
  common::Bytes b = ToBytes(x);
  if (b.size() > out.size()) return false;
  std::fill(out.begin(), out.end(), 0);
  std::copy(b.begin(), b.end(), out.end() - static_cast<ptrdiff_t>(b.size()));
  return true;
}

Int FromBytes(common::BytesView b) {
  Int x;
  if (b.empty()) return x;
  boost::multiprecision::import_bits(x, b.begin(), b.end(), 8);
  return x;
}

std::string ToDecimal(const Int& x) { return x.str(); }

std::string ToHexDigits(const Int& x) {
  if (x.is_zero()) return "0";
  common::Bytes b = ToBytes(x);
  std::string s = common::Bytes2Hex(b);
  size_t nz = s.find_first_not_of('0');
  return s.substr(nz);
}

std::optional<Int> ParseDigits(std::string_view digits, int base) {
  if (digits.empty() || base < 2 || base > 16) return std::nullopt;
  // As many digits as fit a 64-bit word are folded into one multiply-add of
  // the big integer: a long number costs one big operation per word, not per
  // digit.
  size_t chunk = 0;
  for (uint64_t scale = 1; scale <= UINT64_MAX / static_cast<uint64_t>(base); scale *= base) ++chunk;
  Int x;
  for (size_t i = 0; i < digits.size(); i += chunk) {
    size_t n = std::min(chunk, digits.size() - i);
    uint64_t word = 0, scale = 1;
    for (size_t k = 0; k < n; ++k) {
      int v = common::HexDigitValue(digits[i + k]);
      if (v < 0 || v >= base) return std::nullopt;
      word = word * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
      scale *= static_cast<uint64_t>(base);
    }
    if (i == 0) {
      x = word;
    } else {
      x *= scale;
      x += word;
    }
  }
  return x;
}

std::optional<Int> ParseDecimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  auto v = ParseDigits(text, 10);
  if (v && negative) *v = -*v;
  return v;
}

}  // namespace quenbar::big
