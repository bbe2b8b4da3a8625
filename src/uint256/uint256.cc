/*
 * Implements the out-of-line parts of the 256-bit integer: division, remainder and decimal text
 * through boost's uint256_t, and conversions between the integer and big-endian bytes, big
 * integers and hex text. Values of 64 bits or fewer take a plain machine-word path. Wider values
 * are copied limb by limb into the boost value and back.
 */
#include "uint256/uint256.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/hexutil/hexutil.h"

namespace quenbar::uint256 {

namespace {

using Wide = boost::multiprecision::uint256_t;
// The limb copies below assume 64-bit limbs; this check fails the build otherwise.
static_assert(sizeof(*Wide().backend().limbs()) == sizeof(uint64_t));

// The wide type's own words, copied without arithmetic.
Wide ToWide(const Int& x) {
  Wide w;
  auto& be = w.backend();
  // All four limbs are filled, then normalize drops high zero limbs so boost sees the true size.
  be.resize(4, 4);
  std::copy_n(x.words().begin(), 4, be.limbs());
  be.normalize();
  return w;
}

Int FromWide(const Wide& w) {
  std::array<uint64_t, 4> words{};
  const auto& be = w.backend();
  // Only the limbs in use are copied, and the rest of words stays zero.
  std::copy_n(be.limbs(), be.size(), words.begin());
  return Int::FromWords(words);
}

}  // namespace

Int& Int::operator/=(const Int& o) {
  if (o.is_zero()) throw std::overflow_error("Integer Division by zero.");
  if (IsUint64(*this) && IsUint64(o)) {
    // When both values fit one word, native division gives the same quotient without boost.
    return *this = w_[0] / o.w_[0];
  }
  return *this = FromWide(ToWide(*this) / ToWide(o));
}

Int& Int::operator%=(const Int& o) {
  if (o.is_zero()) throw std::overflow_error("Integer Division by zero.");
  if (IsUint64(*this) && IsUint64(o)) {
    return *this = w_[0] % o.w_[0];
  }
  return *this = FromWide(ToWide(*this) % ToWide(o));
}

std::string Int::String() const {
  if (IsUint64(*this)) return std::to_string(w_[0]);
  return ToWide(*this).str();
}

std::ostream& operator<<(std::ostream& os, const Int& x) { return os << x.String(); }

std::array<uint8_t, 32> Bytes32(const Int& x) noexcept {
  std::array<uint8_t, 32> out{};
  const auto& words = x.words();
  for (size_t i = 0; i < 4; ++i) {
    // Byte j of word i lands at 31-(8i+j): the low byte of words[0] goes to out[31] and the top
    // byte of words[3] to out[0].
    for (size_t j = 0; j < 8; ++j) out[31 - (i * 8 + j)] = static_cast<uint8_t>(words[i] >> (8 * j));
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
  std::array<uint64_t, 4> words{};
  for (size_t k = 0; k < b.size(); ++k) {
    // The last input byte is bit 0; with three bytes, byte 0 goes to bit 16 of words[0].
    const size_t bit = 8 * (b.size() - 1 - k);
    words[bit / 64] |= static_cast<uint64_t>(b[k]) << (bit % 64);
  }
  return Int::FromWords(words);
}

std::optional<Int> FromBig(const big::Int& x) {
  if (x.sign() < 0) return std::nullopt;
  const size_t bits = big::BitLen(x);
  if (bits > 256) return std::nullopt;
  // Most numbers fit a word: no list of words is made for them.
  if (bits <= 64) return Int(static_cast<uint64_t>(x));
  return WrapBig(x);
}

Int WrapBig(const big::Int& x) {
  std::vector<uint64_t> mag = big::ToWords(x);
  std::array<uint64_t, 4> words{};
  std::copy_n(mag.begin(), std::min<size_t>(mag.size(), 4), words.begin());
  Int v = Int::FromWords(words);
  // A negative x is subtracted from zero, which wraps to 2^256 minus its truncated magnitude.
  return x.sign() < 0 ? Int() - v : v;
}

big::Int ToBig(const Int& x) { return big::FromWords(x.words()); }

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
  // More than 64 digits cannot fit 32 bytes, so they are rejected before parsing.
  if (digits.size() > 64) return Unexpected(hexutil::ErrBig256Range);
  ASSIGN_OR_RETURN(auto be, hexutil::internal::ParseDigits256(digits));
  return FromBytes(be);
}

}  // namespace quenbar::uint256
