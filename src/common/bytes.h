// Byte strings and the lenient hex helpers of package common.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenbar::common {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// View of a text's bytes (no copy).
[[nodiscard]] inline BytesView AsBytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
[[nodiscard]] inline std::string_view AsText(BytesView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Two lower-case hex digits per byte, no prefix.
[[nodiscard]] std::string Bytes2Hex(BytesView b);
// Appends the lower-case hex digits of b to out.
void AppendHex(std::string& out, BytesView b);

// Decodes pairs of hex digits up to the first bad character; what was decoded
// before it is the result.
[[nodiscard]] Bytes Hex2Bytes(std::string_view s);

// Removes one "0x"/"0X" prefix, pads an odd count with a leading "0" and
// decodes leniently with Hex2Bytes.
[[nodiscard]] Bytes FromHex(std::string_view s);

[[nodiscard]] bool Has0xPrefix(std::string_view s) noexcept;
namespace bytes_internal {
// Digit value of each byte, -1 where it is not a hex digit of either case.
inline constexpr auto kHexValues = [] {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    t[i] = (i >= '0' && i <= '9')   ? static_cast<int8_t>(i - '0')
           : (i >= 'a' && i <= 'f') ? static_cast<int8_t>(i - 'a' + 10)
           : (i >= 'A' && i <= 'F') ? static_cast<int8_t>(i - 'A' + 10)
                                    : int8_t{-1};
  }
  return t;
}();
}  // namespace bytes_internal

// Value of one hex digit, or -1.
[[nodiscard]] constexpr int HexDigitValue(char c) noexcept {
  return bytes_internal::kHexValues[static_cast<uint8_t>(c)];
}
[[nodiscard]] constexpr bool IsHexCharacter(char c) noexcept { return HexDigitValue(c) >= 0; }

[[nodiscard]] std::optional<Bytes> CopyBytes(const std::optional<Bytes>& b);
[[nodiscard]] Bytes LeftPadBytes(BytesView b, size_t length);
[[nodiscard]] Bytes RightPadBytes(BytesView b, size_t length);
[[nodiscard]] BytesView TrimLeftZeroes(BytesView b) noexcept;
[[nodiscard]] BytesView TrimRightZeroes(BytesView b) noexcept;

}  // namespace quenbar::common
