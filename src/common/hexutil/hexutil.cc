/*
 * Reads and writes "0x" hex text for byte strings and numbers. Byte readers share CheckByteText
 * for the prefix and even length, and DecodePairs for the digit pairs. Number readers share
 * CheckNumberText, check the digit count themselves, then parse with ParseDigits256 or
 * ParseUint64Digits. IsDecError and internal::JSONError decide which failures become JSON type
 * errors.
 */
#include "common/hexutil/hexutil.h"

#include "common/json.h"

namespace quenbar::hexutil {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The digits after the prefix (required or optional) with an even count.
Result<std::string_view> CheckByteText(std::string_view input, bool prefix_required) {
  // Empty text passes with no digits, so UnmarshalFixed reports a length error unless `out` is
  // empty too.
  if (input.empty()) return input;
  if (common::Has0xPrefix(input)) {
    input.remove_prefix(2);
  } else if (prefix_required) {
    return Unexpected(ErrMissingPrefix);
  }
  if (input.size() % 2 != 0) return Unexpected(ErrOddLength);
  return input;
}

// Decodes an even number of validated-or-not digits into out; false on the
// first bad character (out then holds the bytes before it).
bool DecodePairs(std::string_view digits, uint8_t* out) noexcept {
  // The condition i + 1 < size stops before a lone trailing digit, which callers handle
  // themselves. HexDigitValue gives 0..15 or -1, so the OR below is negative exactly when either
  // digit is bad.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = common::HexDigitValue(digits[i]);
    int lo = common::HexDigitValue(digits[i + 1]);
    if ((hi | lo) < 0) return false;
    *out++ = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Result<void> UnmarshalFixed(std::string_view type_name, std::string_view input, std::span<uint8_t> out,
                            bool prefix_required) {
  ASSIGN_OR_RETURN(std::string_view digits, CheckByteText(input, prefix_required));
  // Lengths are compared in digit pairs: 6 digits for a 4-byte target is 3 against 4, reported as
  // length 6, want 8.
  if (digits.size() / 2 != out.size()) {
    return Unexpected(common::Errorf("hex string has length {}, want {} for {}", digits.size(),
                                     2 * out.size(), type_name));
  }
  // Every digit is checked before any byte is written, so `out` is untouched on failure and
  // DecodePairs cannot fail below.
  for (char c : digits) {
    if (!common::IsHexCharacter(c)) return Unexpected(ErrSyntax);
  }
  DecodePairs(digits, out.data());
  return {};
}

}  // namespace

bool IsDecError(const Error& err) noexcept {
  // A wrapped error counts as no fixed value, even when its cause is one.
  if (err.HasCause()) return false;
  for (const ErrorKind* k : {&ErrEmptyString, &ErrSyntax, &ErrMissingPrefix, &ErrOddLength, &ErrEmptyNumber,
                             &ErrLeadingZero, &ErrUint64Range, &ErrUintRange, &ErrBig256Range}) {
    if (err.Is(*k)) return true;
  }
  return false;
}

std::string Encode(common::BytesView b) {
  std::string out;
  out.reserve(2 + 2 * b.size());
  out = "0x";
  common::AppendHex(out, b);
  return out;
}

std::string EncodeUint64(uint64_t v) {
  // This holds 16 digits for 64 bits plus the prefix. Digits fill from the end, so 0x1a writes 'a'
  // then '1', and the do-while writes one '0' for zero.
  char buf[18];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = kHex[v & 0x0f];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  return std::string(p, end);
}

std::string EncodeBig(const big::Int& v) {
  int sign = v.sign();
  if (sign == 0) return "0x0";
  std::string digits = big::ToHexDigits(v);
  return (sign > 0 ? "0x" : "-0x") + digits;
}

Result<common::Bytes> Decode(std::string_view input) {
  if (input.empty()) return Unexpected(ErrEmptyString);
  if (!common::Has0xPrefix(input)) return Unexpected(ErrMissingPrefix);
  std::string_view digits = input.substr(2);
  common::Bytes out(digits.size() / 2);
  // Full pairs are decoded first, and with an odd count the lone last digit decides the error:
  // "0xabc" is ErrOddLength, "0xabz" ErrSyntax.
  if (!DecodePairs(digits, out.data())) return Unexpected(ErrSyntax);
  if (digits.size() % 2 != 0) {
    return Unexpected(common::IsHexCharacter(digits.back()) ? ErrOddLength : ErrSyntax);
  }
  return out;
}

Result<std::string_view> CheckNumberText(std::string_view input) {
  if (input.empty()) return input;
  if (!common::Has0xPrefix(input)) return Unexpected(ErrMissingPrefix);
  std::string_view digits = input.substr(2);
  if (digits.empty()) return Unexpected(ErrEmptyNumber);
  // "0x0" passes as a single digit. "0x0g" fails here as ErrLeadingZero before its digits are
  // checked.
  if (digits.size() > 1 && digits[0] == '0') return Unexpected(ErrLeadingZero);
  return digits;
}

Result<void> UnmarshalFixedText(std::string_view type_name, std::string_view input, std::span<uint8_t> out) {
  return UnmarshalFixed(type_name, input, out, /*prefix_required=*/true);
}

Result<void> UnmarshalFixedUnprefixedText(std::string_view type_name, std::string_view input,
                                          std::span<uint8_t> out) {
  return UnmarshalFixed(type_name, input, out, /*prefix_required=*/false);
}

Result<void> UnmarshalFixedJSON(std::string_view type_name, std::string_view raw, std::span<uint8_t> out) {
  if (!common::IsJSONString(raw)) return Unexpected(common::NewJSONTypeError("non-string", type_name));
  // The surrounding quotes are dropped and nothing is unescaped.
  auto r = UnmarshalFixedText(type_name, raw.substr(1, raw.size() - 2), out);
  if (!r) return Unexpected(internal::JSONError(std::move(r).error(), type_name));
  return {};
}

namespace internal {

Result<std::array<uint8_t, 32>> ParseDigits256(std::string_view digits) {
  if (digits.size() > 64) return Unexpected(ErrBig256Range);
  // The array is zeroed because digits are ORed in, and empty digits give zero.
  std::array<uint8_t, 32> out{};
  // Fill from the least significant end, two digits per byte.
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    int d = common::HexDigitValue(digits[n - 1 - i]);
    if (d < 0) return Unexpected(ErrSyntax);
    // Digit i from the end goes to byte 31 - i/2, in the high nibble for odd i: "abc" makes
    // out[31] 0xbc and out[30] 0x0a.
    out[31 - i / 2] |= static_cast<uint8_t>(d << (4 * (i % 2)));
  }
  return out;
}

Result<uint64_t> ParseUint64Digits(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    int d = common::HexDigitValue(c);
    if (d < 0) return Unexpected(ErrSyntax);
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

Error JSONError(Error err, std::string_view type_name) {
  // Other errors, such as UnmarshalFixed's length error, pass through unchanged.
  if (!IsDecError(err)) return err;
  return common::NewJSONTypeError(err.Message(), type_name);
}

}  // namespace internal

}  // namespace quenbar::hexutil
