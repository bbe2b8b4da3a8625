#include "common/types.h"

#include "crypto/keccak.h"

namespace quenbar::common {

std::string Hash::Hex() const {
  std::string out = "0x";
  AppendHex(out, View());
  return out;
}

std::string Hash::TerminalString() const {
  std::string out;
  AppendHex(out, View().first(3));
  out += "..";
  AppendHex(out, View().last(3));
  return out;
}

std::string Address::LowerHex() const {
  std::string out = "0x";
  AppendHex(out, View());
  return out;
}

std::string Address::Hex() const {
  std::string out = LowerHex();
  auto digest = crypto::Keccak256Digest(AsBytes(std::string_view(out).substr(2)));
  for (size_t i = 0; i < 40; ++i) {
    char& c = out[2 + i];
    uint8_t nibble = (i % 2 == 0) ? digest[i / 2] >> 4 : digest[i / 2] & 0x0f;
    if (c >= 'a' && c <= 'f' && nibble > 7) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsHexAddress(std::string_view s) noexcept {
  if (Has0xPrefix(s)) s.remove_prefix(2);
  if (s.size() != 2 * AddressLength) return false;
  for (char c : s) {
    if (!IsHexCharacter(c)) return false;
  }
  return true;
}

}  // namespace quenbar::common
