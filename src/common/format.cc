/*
 * Quoting and length bounding of text for messages. DecodeRune is the one UTF-8 step that every
 * scan uses. PrintsAsItself and AppendQuoted classify each code point through
 * IsNonPrintingAbove7E. Bounded and QuoteBounded first cut the input with ShownPrefix, so only
 * whole sequences up to kShownBytes are shown, and then choose plain or quoted text.
 */
#include "common/format.h"

namespace quenbar::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points above U+007E that do not print: C1 controls, spaces other than
// U+0020, line and paragraph separators, format characters, private use and
// non-characters. Code points not yet assigned print as they are.
bool IsNonPrintingAbove7E(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  // The ranges must stay sorted ascending and disjoint: the scan returns false at the first range
  // that starts above r.
  static constexpr Range kRanges[] = {
      {0x7f, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  // One mask test covers these two code points in every plane; e.g. 0x1fffe & 0xfffe == 0xfffe.
  if ((r & 0xfffe) == 0xfffe) return true;  // U+xFFFE and U+xFFFF
  for (const auto& range : kRanges) {
    if (r < range.lo) return false;
    if (r <= range.hi) return true;
  }
  return false;
}

void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  // Writes exactly `digits` digits, most significant first, zero-padded: v=0x7 with digits=4 gives
  // "0007".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0x0f];
}

}  // namespace

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - i;
  // cont checks against the bytes left, so a sequence cut off at the end of s decodes as -1
  // instead of reading past the end.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 are excluded because they could only start overlong two-byte forms.
  if (c0 >= 0xc2 && c0 <= 0xdf && cont(1)) return {((c0 & 0x1f) << 6) | (b(1) & 0x3f), 2};
  if (c0 >= 0xe0 && c0 <= 0xef && cont(1) && cont(2)) {
    int32_t r = ((c0 & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    // The lower bound rejects overlong three-byte forms, and surrogates are rejected too. A
    // rejected sequence falls through to -1 with width 1, so callers start again at the next byte.
    if (r >= 0x800 && (r < 0xd800 || r > 0xdfff)) return {r, 3};
  }
  if (c0 >= 0xf0 && c0 <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    // The bounds reject overlong four-byte forms and values above U+10FFFF, even when the lead
    // byte is 0xf4.
    if (r >= 0x10000 && r <= 0x10ffff) return {r, 4};
  }
  return {-1, 1};
}

namespace {

// How many bytes of `s` a message shows.
size_t ShownPrefix(std::string_view s) {
  // Steps over whole sequences so a cut never splits one, with invalid bytes counting as width 1.
  // With 127 bytes taken and a two-byte sequence next, n stays at 127.
  if (s.size() <= kShownBytes) return s.size();
  size_t n = 0;
  while (n < s.size()) {
    size_t width = DecodeRune(s, n).second;
    if (n + width > kShownBytes) break;
    n += width;
  }
  return n;
}

std::string CutMark(std::string_view s) { return fmt::format("... ({} bytes)", s.size()); }

}  // namespace

bool PrintsAsItself(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    // The -1 of an invalid byte falls under r < 0x20, so invalid UTF-8 never prints as itself.
    if (r < 0x20 || r == 0x7f || (r > 0x7f && IsNonPrintingAbove7E(r))) return false;
    i += width;
  }
  return true;
}

std::string Bounded(std::string_view s) {
  size_t n = ShownPrefix(s);
  // Only the shown prefix is tested, so a control byte beyond the cut does not force quoting.
  if (!PrintsAsItself(s.substr(0, n))) return QuoteBounded(s);
  if (n == s.size()) return std::string(s);
  return std::string(s.substr(0, n)) + CutMark(s);
}

std::string QuoteBounded(std::string_view s) {
  size_t n = ShownPrefix(s);
  std::string out = Quote(s.substr(0, n));
  if (n < s.size()) out += CutMark(s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // The reserve is only a lower bound, since escapes write several characters for one byte.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    // An invalid byte has width 1 and is escaped alone, by its raw value.
    if (r < 0) {
      out += "\\x";
      AppendHexDigits(out, static_cast<uint8_t>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7f) {
      out += static_cast<char>(r);
    } else if (r > 0x7f && !IsNonPrintingAbove7E(r)) {
      // Printable non-ASCII is copied as its own bytes, which DecodeRune has already accepted as
      // valid.
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            AppendHexDigits(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHexDigits(out, static_cast<uint32_t>(r), 4);
          } else {
            out += "\\U";
            AppendHexDigits(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace quenbar::common
