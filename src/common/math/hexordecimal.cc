/*
 * Turns configuration text into 64-bit, big and 256-bit integers. Each type's UnmarshalJSON strips
 * the quotes and hands the text to UnmarshalText, which calls ParseUint64, ParseBig256 or
 * ParseUint256. The result is stored only on success, so a failed read keeps the old value.
 * ParseBig256 and the decimal branch of ParseUint256 share ParseMagnitude256, which bounds the
 * magnitude to 256 bits.
 */
#include <limits>

#include "common/format.h"
#include "common/hexutil/hexutil.h"
#include "common/math/math.h"

namespace quenbar::math {

namespace {

// Decimal digits of 2^256 - 1; a longer significant part is out of range.
constexpr size_t kMaxDecimalDigits256 = 78;

std::string_view TrimLeadingZeros(std::string_view digits) {
  size_t i = digits.find_first_not_of('0');
  // All zeros gives an empty view, which the caller reads as 0: "000" -> "".
  return i == std::string_view::npos ? digits.substr(digits.size()) : digits.substr(i);
}

bool AllDigits(std::string_view s, int base) {
  for (char c : s) {
    int v = common::HexDigitValue(c);
    // A negative value marks a non-digit, and the base bound rejects hex letters in decimal, so
    // "1a" fails for base 10.
    if (v < 0 || v >= base) return false;
  }
  return true;
}

// One or more digits of the base, a magnitude of at most 256 bits.
std::optional<big::Int> ParseMagnitude256(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  // Most numbers fit a word (a genesis file's balances, one per account):
  // their digits are checked and read straight into it in one pass.
  if (digits.size() <= (base == 16 ? 16 : 19)) {
    // Sixteen hex digits fill at most 64 bits, and nineteen decimal digits stay below 10^19, under
    // 2^64, so the word cannot overflow.
    uint64_t word = 0;
    for (char c : digits) {
      const int v = common::HexDigitValue(c);
      if (v < 0 || v >= base) return std::nullopt;
      word = word * static_cast<uint64_t>(base) + static_cast<uint64_t>(v);
    }
    return big::Int(word);
  }
  if (!AllDigits(digits, base)) return std::nullopt;
  std::string_view significant = TrimLeadingZeros(digits);
  // The digit count cuts off long inputs cheaply. 64 hex digits are exactly 256 bits, but 78
  // decimal digits reach past 2^256 - 1, hence the bit-length check after parsing.
  size_t limit = base == 16 ? 64 : kMaxDecimalDigits256;
  if (significant.size() > limit) return std::nullopt;
  if (significant.empty()) return big::Int(0);
  auto v = big::ParseDigits(significant, base);
  if (!v || big::BitLen(*v) > 256) return std::nullopt;
  return v;
}

Error InvalidNumber(std::string_view text) {
  return common::Errorf("invalid hex or decimal integer {}", common::QuoteBounded(text));
}

// A string token loses its quotes; any other token is its own text.
std::string_view StripQuotes(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"') return raw.substr(1, raw.size() - 2);
  return raw;
}

}  // namespace

std::optional<uint64_t> ParseUint64(std::string_view s) noexcept {
  if (s.empty()) return 0;
  int base = 10;
  if (common::Has0xPrefix(s)) {
    s.remove_prefix(2);
    base = 16;
  }
  // A bare "0x" has no digits and fails, unlike the empty string.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = common::HexDigitValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    auto [mul, mul_over] = SafeMul(v, static_cast<uint64_t>(base));
    auto [sum, add_over] = SafeAdd(mul, static_cast<uint64_t>(d));
    // Either overflow rejects the whole text: "18446744073709551616" (2^64) fails at its last
    // digit.
    if (mul_over || add_over) return std::nullopt;
    v = sum;
  }
  return v;
}

std::optional<big::Int> ParseBig256(std::string_view s) {
  if (s.empty()) return big::Int(0);
  int base = 10;
  if (common::Has0xPrefix(s)) {
    s.remove_prefix(2);
    base = 16;
  }
  // The sign may only follow the prefix. "0x-ff" is -255, while "-0xff" is read as decimal and
  // fails at the 'x'.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = ParseMagnitude256(s, base);
  if (v && negative) *v = -*v;
  return v;
}

std::optional<uint256::Int> ParseUint256(std::string_view s) {
  if (s.empty()) return uint256::Int(0);
  if (common::Has0xPrefix(s)) {
    auto v = uint256::FromHex(s);
    if (!v) return std::nullopt;
    return *v;
  }
  auto v = ParseMagnitude256(s, 10);
  if (!v) return std::nullopt;
  // The decimal magnitude is at most 256 bits here.
  return uint256::WrapBig(*v);
}

std::string HexOrDecimal64::MarshalText() const { return hexutil::EncodeUint64(v_); }

Result<void> HexOrDecimal64::UnmarshalText(std::string_view text) {
  auto v = ParseUint64(text);
  if (!v) return Unexpected(InvalidNumber(text));
  v_ = *v;
  return {};
}

Result<void> HexOrDecimal64::UnmarshalJSON(std::string_view raw) { return UnmarshalText(StripQuotes(raw)); }

std::string HexOrDecimal256::MarshalText() const { return hexutil::EncodeBig(v_); }

Result<void> HexOrDecimal256::UnmarshalText(std::string_view text) {
  auto v = ParseBig256(text);
  if (!v) return Unexpected(InvalidNumber(text));
  v_ = std::move(*v);
  return {};
}

Result<void> HexOrDecimal256::UnmarshalJSON(std::string_view raw) { return UnmarshalText(StripQuotes(raw)); }

std::string HexOrDecimalUint256::MarshalText() const { return uint256::Hex(v_); }

Result<void> HexOrDecimalUint256::UnmarshalText(std::string_view text) {
  auto v = ParseUint256(text);
  if (!v) return Unexpected(InvalidNumber(text));
  v_ = *v;
  return {};
}

Result<void> HexOrDecimalUint256::UnmarshalJSON(std::string_view raw) {
  return UnmarshalText(StripQuotes(raw));
}

}  // namespace quenbar::math
