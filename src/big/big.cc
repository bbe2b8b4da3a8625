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
  if (digits.empty()) return std::nullopt;
  Int x;
  for (char c : digits) {
    int v = common::HexDigitValue(c);
    if (v < 0 || v >= base) return std::nullopt;
    x *= base;
    x += v;
  }
  return x;
}

}  // namespace quenbar::big
