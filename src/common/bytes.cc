/*
 * Hex encoding and lenient hex decoding of byte strings, plus zero padding and zero trimming of
 * byte views. Bytes2Hex is built on AppendHex. FromHex strips a prefix and pads an odd count, then
 * hands the text to Hex2Bytes, which stops at the first pair holding a non-digit.
 */
#include "common/bytes.h"

#include <algorithm>

namespace quenbar::common {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

void AppendHex(std::string& out, BytesView b) {
  size_t at = out.size();
  // Grows the string once to its final size and then writes digits by index; e.g. appending {0xab}
  // to "x" resizes it to 3 and writes 'a' and 'b' at positions 1 and 2.
  out.resize(at + 2 * b.size());
  for (uint8_t v : b) {
    out[at++] = kHexDigits[v >> 4];
    out[at++] = kHexDigits[v & 0x0f];
  }
}

std::string Bytes2Hex(BytesView b) {
  std::string out;
  AppendHex(out, b);
  return out;
}

bool Has0xPrefix(std::string_view s) noexcept {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

Bytes Hex2Bytes(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  // The test i + 1 < size drops an unpaired last digit: "abc" yields only {0xab}.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigitValue(s[i]);
    int lo = HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Bytes FromHex(std::string_view s) {
  if (Has0xPrefix(s)) s.remove_prefix(2);
  // Padding at the front keeps the value: "abc" becomes "0abc" and decodes to {0x0a, 0xbc}.
  if (s.size() % 2 == 1) {
    std::string padded = "0";
    padded.append(s);
    return Hex2Bytes(padded);
  }
  return Hex2Bytes(s);
}

std::optional<Bytes> CopyBytes(const std::optional<Bytes>& b) { return b; }

Bytes LeftPadBytes(BytesView b, size_t length) {
  // An input already as long as `length` or longer is copied whole, never cut.
  if (b.size() >= length) return Bytes(b.begin(), b.end());
  Bytes out(length, 0);
  std::copy(b.begin(), b.end(), out.begin() + static_cast<ptrdiff_t>(length - b.size()));
  return out;
}

Bytes RightPadBytes(BytesView b, size_t length) {
  if (b.size() >= length) return Bytes(b.begin(), b.end());
  Bytes out(length, 0);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

BytesView TrimLeftZeroes(BytesView b) noexcept {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.subspan(i);
}

BytesView TrimRightZeroes(BytesView b) noexcept {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return b.first(n);
}

}  // namespace quenbar::common
