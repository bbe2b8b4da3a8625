/*
 * Implements big::Int by keeping a Boost cpp_int inside the Int's opaque byte storage.
 * Constructors build that cpp_int in place and the destructor ends it explicitly, so every other
 * member can assume a live cpp_int in rep_, which Access and its short form R reach. Arithmetic,
 * comparison and printing forward to cpp_int. The free functions convert the magnitude to and from
 * bytes, 64-bit words and hex digits, and parse digit text; these conversions drop the sign.
 */
#include "big/big.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <ostream>

#include <boost/multiprecision/cpp_int.hpp>

namespace quenbar::big {

using Rep = boost::multiprecision::cpp_int;

// As a friend of Int it can reach rep_. std::launder is needed because the cpp_int was made by
// placement new inside a byte array. Make default-constructs an Int and then move-assigns the
// value into it.
struct Access {
  static Rep& Of(Int& x) noexcept { return *std::launder(reinterpret_cast<Rep*>(x.rep_)); }
  static const Rep& Of(const Int& x) noexcept { return *std::launder(reinterpret_cast<const Rep*>(x.rep_)); }
  static Int Make(Rep&& r) {
    Int x;
    Of(x) = std::move(r);
    return x;
  }
};

namespace {

// Without this check, placement new could write past rep_ or misalign the cpp_int.
static_assert(sizeof(Rep) <= sizeof(Int) && alignof(Rep) <= 16, "the storage of big::Int must hold a cpp_int");

Rep& R(Int& x) noexcept { return Access::Of(x); }
const Rep& R(const Int& x) noexcept { return Access::Of(x); }

}  // namespace

// A moved-from source still holds a live, moved-from cpp_int, so its destructor stays valid.
// Assignment writes into the existing cpp_int instead of constructing a new one.
Int::Int() noexcept { new (rep_) Rep(); }
Int::Int(const Int& o) { new (rep_) Rep(R(o)); }
Int::Int(Int&& o) noexcept { new (rep_) Rep(std::move(R(o))); }
Int& Int::operator=(const Int& o) {
  R(*this) = R(o);
  return *this;
}
Int& Int::operator=(Int&& o) noexcept {
  R(*this) = std::move(R(o));
  return *this;
}
// A byte array runs no destructor of its own, so the cpp_int must be destroyed here or its heap
// limbs would leak.
Int::~Int() { R(*this).~Rep(); }

void Int::SetInt64(int64_t v) noexcept { R(*this) = v; }
void Int::SetUint64(uint64_t v) noexcept { R(*this) = v; }
int64_t Int::ToInt64() const noexcept { return static_cast<int64_t>(R(*this)); }
uint64_t Int::ToUint64() const { return static_cast<uint64_t>(R(*this)); }

bool Int::is_zero() const noexcept { return R(*this).is_zero(); }
int Int::sign() const noexcept { return R(*this).sign(); }
std::string Int::String() const { return R(*this).str(); }

bool operator==(const Int& a, const Int& b) noexcept { return R(a) == R(b); }
// Maps compare's negative, zero or positive result onto std::strong_ordering.
std::strong_ordering operator<=>(const Int& a, const Int& b) noexcept {
  const int c = R(a).compare(R(b));
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

Int& Int::operator+=(const Int& o) {
  R(*this) += R(o);
  return *this;
}
Int& Int::operator-=(const Int& o) {
  R(*this) -= R(o);
  return *this;
}
Int& Int::operator*=(const Int& o) {
  R(*this) *= R(o);
  return *this;
}
Int& Int::operator/=(const Int& o) {
  R(*this) /= R(o);
  return *this;
}
Int& Int::operator%=(const Int& o) {
  R(*this) %= R(o);
  return *this;
}
Int& Int::operator&=(const Int& o) {
  R(*this) &= R(o);
  return *this;
}
Int& Int::operator|=(const Int& o) {
  R(*this) |= R(o);
  return *this;
}
Int& Int::operator^=(const Int& o) {
  R(*this) ^= R(o);
  return *this;
}
Int& Int::operator<<=(unsigned n) {
  R(*this) <<= n;
  return *this;
}
Int& Int::operator>>=(unsigned n) {
  R(*this) >>= n;
  return *this;
}
Int operator-(const Int& a) { return Access::Make(-R(a)); }

std::ostream& operator<<(std::ostream& os, const Int& x) { return os << R(x); }

// msb gives the zero-based index of the highest set bit and cannot take zero, hence the early
// return. Example: 5 is binary 101, msb 2, so BitLen is 3.
size_t BitLen(const Int& x) noexcept {
  const Rep& r = R(x);
  if (r.is_zero()) return 0;
  return boost::multiprecision::msb(boost::multiprecision::abs(r)) + 1;
}

Int Abs(const Int& x) { return Access::Make(boost::multiprecision::abs(R(x))); }

// Read from the limbs: cpp_int keeps sign and magnitude apart, and its own
// bit_test takes a 32-bit index (and abs would copy the value).
bool Bit(const Int& x, size_t i) noexcept {
  const auto& backend = R(x).backend();
  constexpr size_t kLimbBits = sizeof(boost::multiprecision::limb_type) * 8;
  const size_t limb = i / kLimbBits;
  // Example with 64-bit limbs: i = 70 reads limb 1, bit 6. A limb past the stored ones is a zero
  // bit.
  if (limb >= backend.size()) return false;
  return ((backend.limbs()[limb] >> (i % kLimbBits)) & 1) != 0;
}

Int Pow(const Int& x, unsigned e) { return Access::Make(boost::multiprecision::pow(R(x), e)); }

Int ExpMod(const Int& x, const Int& e, const Int& m) {
  return Access::Make(Rep(boost::multiprecision::powm(R(x), R(e), R(m))));
}

// Masking with 2^64-1 keeps only the low word before the cast.
uint64_t Uint64(const Int& x) noexcept {
  Rep mag = boost::multiprecision::abs(R(x));
  return static_cast<uint64_t>(mag & Rep(UINT64_MAX));
}

common::Bytes ToBytes(const Int& x) {
  common::Bytes out;
  if (x.is_zero()) return out;
  Rep mag = boost::multiprecision::abs(R(x));
  // export_bits writes the most significant byte first, giving minimal big-endian output.
  boost::multiprecision::export_bits(mag, std::back_inserter(out), 8);
  return out;
}

bool FillBytes(const Int& x, std::span<uint8_t> out) {
  common::Bytes b = ToBytes(x);
  if (b.size() > out.size()) return false;
  std::fill(out.begin(), out.end(), 0);
  // Right-aligns the bytes. Example: 0x1234 into 4 bytes gives 00 00 12 34.
  std::copy(b.begin(), b.end(), out.end() - static_cast<ptrdiff_t>(b.size()));
  return true;
}

Int FromBytes(common::BytesView b) {
  Int x;
  if (b.empty()) return x;
  // import_bits reads the first byte as the most significant.
  boost::multiprecision::import_bits(R(x), b.begin(), b.end(), 8);
  return x;
}

Int FromWords(std::span<const uint64_t> words) {
  Int x;
  if (words.empty()) return x;
  // Most significant word first for import_bits.
  std::vector<uint64_t> be(words.rbegin(), words.rend());
  boost::multiprecision::import_bits(R(x), be.begin(), be.end(), 64);
  return x;
}

std::vector<uint64_t> ToWords(const Int& x) {
  std::vector<uint64_t> out;
  Rep rest = boost::multiprecision::abs(R(x));
  // Peels off the least significant word on each pass, so words come out little-endian.
  while (!rest.is_zero()) {
    out.push_back(static_cast<uint64_t>(rest & Rep(UINT64_MAX)));
    rest >>= 64;
  }
  return out;
}

std::string ToHexDigits(const Int& x) {
  if (x.is_zero()) return "0";
  common::Bytes b = ToBytes(x);
  std::string s = common::Bytes2Hex(b);
  // Bytes2Hex gives two digits per byte, so a leading zero nibble is dropped. Example: 0x0abc
  // becomes "0abc", then "abc". The value is nonzero, so a nonzero digit exists.
  size_t nz = s.find_first_not_of('0');
  return s.substr(nz);
}

std::optional<Int> ParseDigits(std::string_view digits, int base) {
  if (digits.empty() || base < 2 || base > 16) return std::nullopt;
  // As many digits as fit a 64-bit word are folded into one multiply-add of
  // the big integer: a long number costs one big operation per word, not per
  // digit.
  size_t chunk = 0;
  // This counts the digits whose value fits one word. Base 10 gives 19 (10^19 < 2^64); base 16
  // gives 15.
  for (uint64_t scale = 1; scale <= UINT64_MAX / static_cast<uint64_t>(base); scale *= base) ++chunk;
  Rep x;
  for (size_t i = 0; i < digits.size(); i += chunk) {
    size_t n = std::min(chunk, digits.size() - i);
    uint64_t word = 0, scale = 1;
    for (size_t k = 0; k < n; ++k) {
      int v = common::HexDigitValue(digits[i + k]);
      // This rejects a non-digit, or a digit at or above base, such as 'a' in base 10.
      if (v < 0 || v >= base) return std::nullopt;
      word = word * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
      scale *= static_cast<uint64_t>(base);
    }
    if (i == 0) {
      x = word;
    } else {
      // scale is base^n for this chunk's n digits, which may be fewer in the last chunk. It shifts
      // the earlier value left before the new word is added.
      x *= scale;
      x += word;
    }
  }
  return Access::Make(std::move(x));
}

std::optional<Int> ParseDecimal(std::string_view text) {
  // A lone "+" or "-" leaves empty text, which ParseDigits refuses. "-0" parses as zero.
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  auto v = ParseDigits(text, 10);
  if (v && negative) *v = -*v;
  return v;
}

}  // namespace quenbar::big
