#include "trie/encoding.h"

#include "common/error.h"

namespace quenbar::trie {

common::Bytes KeybytesToHex(common::BytesView key) {
  common::Bytes out(key.size() * 2 + 1);
  for (size_t i = 0; i < key.size(); ++i) {
    out[2 * i] = key[i] >> 4;
    out[2 * i + 1] = key[i] & 0x0f;
  }
  out.back() = kTerminator;
  return out;
}

common::Bytes HexToKeybytes(common::BytesView hex) {
  if (HasTerm(hex)) hex = hex.first(hex.size() - 1);
  if (hex.size() % 2 != 0) common::Fatal("can't convert hex key of odd length");
  common::Bytes out(hex.size() / 2);
  DecodeNibbles(hex, out.data());
  return out;
}

uint8_t* WriteCompact(common::BytesView hex, uint8_t* out) noexcept {
  uint8_t flag = 0;
  if (HasTerm(hex)) {
    flag = 0x20;
    hex = hex.first(hex.size() - 1);
  }
  out[0] = flag;
  if (hex.size() % 2 == 1) {
    out[0] |= static_cast<uint8_t>(0x10 | hex[0]);
    hex = hex.subspan(1);
  }
  DecodeNibbles(hex, out + 1);
  return out + 1 + hex.size() / 2;
}

common::Bytes HexToCompact(common::BytesView hex) {
  common::Bytes out(CompactLen(hex.size(), HasTerm(hex)));
  WriteCompact(hex, out.data());
  return out;
}

std::span<uint8_t> HexToCompactInPlace(std::span<uint8_t> hex) noexcept {
  size_t n = hex.size();
  // The compact form of the empty key is one byte: it does not fit in place.
  if (n == 0) common::Fatal("trie: compact form of an empty key cannot be written in place");
  bool term = n > 0 && hex[n - 1] == kTerminator;
  if (term) --n;
  size_t out_len = n / 2 + 1;
  uint8_t flag = term ? 0x20 : 0x00;
  // Output byte i (i >= 1) packs the nibbles at 2i-1, 2i (odd count) or
  // 2i-2, 2i-1 (even count): never behind i, so a forward walk reads every
  // nibble before it is overwritten. Only byte 0 needs its inputs saved.
  size_t ni = n % 2;
  if (ni == 1) flag |= static_cast<uint8_t>(0x10 | hex[0]);
  uint8_t first = out_len > 1 ? static_cast<uint8_t>(hex[ni] << 4 | hex[ni + 1]) : 0;
  for (size_t bi = 2; bi < out_len; ++bi) {
    size_t at = ni + 2 * (bi - 1);
    hex[bi] = static_cast<uint8_t>(hex[at] << 4 | hex[at + 1]);
  }
  if (out_len > 1) hex[1] = first;
  hex[0] = flag;
  return hex.first(out_len);
}

common::Bytes CompactToHex(common::BytesView compact) {
  if (compact.empty()) return {};
  // Expand every byte into two nibbles and append the terminator.
  common::Bytes base(compact.size() * 2 + 1);
  for (size_t i = 0; i < compact.size(); ++i) {
    base[2 * i] = compact[i] >> 4;
    base[2 * i + 1] = compact[i] & 0x0f;
  }
  base.back() = kTerminator;
  if (base[0] < 2) base.pop_back();  // extension: no terminator
  size_t chop = 2 - (base[0] & 1);
  base.erase(base.begin(), base.begin() + static_cast<ptrdiff_t>(chop));
  return base;
}

size_t PrefixLen(common::BytesView a, common::BytesView b) noexcept {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

void DecodeNibbles(common::BytesView nibbles, uint8_t* out) noexcept {
  for (size_t bi = 0, ni = 0; ni + 1 < nibbles.size(); bi++, ni += 2) {
    out[bi] = static_cast<uint8_t>(nibbles[ni] << 4 | nibbles[ni + 1]);
  }
}

}  // namespace quenbar::trie
