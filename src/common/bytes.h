// Byte strings and the lenient hex helpers of package common.
#pragma once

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
[[nodiscard]] bool IsHexCharacter(char c) noexcept;
// Value of one hex digit, or -1.
[[nodiscard]] int HexDigitValue(char c) noexcept;

[[nodiscard]] std::optional<Bytes> CopyBytes(const std::optional<Bytes>& b);
[[nodiscard]] Bytes LeftPadBytes(BytesView b, size_t length);
[[nodiscard]] Bytes RightPadBytes(BytesView b, size_t length);
[[nodiscard]] BytesView TrimLeftZeroes(BytesView b) noexcept;
[[nodiscard]] BytesView TrimRightZeroes(BytesView b) noexcept;

}  // namespace quenbar::common
