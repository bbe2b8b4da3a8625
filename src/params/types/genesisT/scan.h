// Byte scans shared by the readers of a genesis file in pieces (blocks.cc,
// large_member.cc, outside.cc, in_order.cc): the next byte of a kind,
// sixteen bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quenbar::genesisT::scan {

[[nodiscard]] inline bool IsSpace(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using Lanes = uint8_t __attribute__((vector_size(16)));

// The high bits of sixteen lanes that are all ones or zero: one
// instruction on x86-64, else eight lanes' gathered by one product.
template <class Hit>
[[nodiscard]] inline uint64_t Bits(Hit hit) noexcept {
#if defined(__SSE2__)
  using Chars = char __attribute__((vector_size(16)));
  Chars lanes;
  std::memcpy(&lanes, &hit, sizeof lanes);
  return static_cast<uint32_t>(__builtin_ia32_pmovmskb128(lanes));
#else
  uint64_t lanes[2];
  std::memcpy(lanes, &hit, sizeof lanes);
  uint64_t bits = 0;
  for (int h = 0; h < 2; ++h) bits |= (((lanes[h] & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56) << (8 * h);
  return bits;
#endif
}

// The first byte at or after i that is not white space, or `to`.
[[nodiscard]] inline size_t SkipSpace(const uint8_t* p, size_t i, size_t to) noexcept {
  while (i + 16 <= to) {
    Lanes v;
    std::memcpy(&v, p + i, sizeof v);
    const uint64_t space = Bits((v == ' ') | (v == '\n') | (v == '\t') | (v == '\r'));
    if (space != 0xffff) return i + static_cast<size_t>(__builtin_ctzll(~space));
    i += 16;
  }
  while (i < to && IsSpace(p[i])) ++i;
  return i;
}

// The first quote or backslash at or after i, or `to`: the end of a
// string's plain text.
[[nodiscard]] inline size_t NextQuoteOrBackslash(const uint8_t* p, size_t i, size_t to) noexcept {
  while (i + 16 <= to) {
    Lanes v;
    std::memcpy(&v, p + i, sizeof v);
    if (const uint64_t hit = Bits((v == '"') | (v == '\\')); hit != 0) {
      return i + static_cast<size_t>(__builtin_ctzll(hit));
    }
    i += 16;
  }
  while (i < to && p[i] != '"' && p[i] != '\\') ++i;
  return i;
}

// Passes over a string's text from p[at], inside the string (`escape` set
// where the byte before is a backslash that escapes p[at]), to its closing
// quote: true with `at` at that quote; false with `at` = n where the text
// goes on past p[n - 1], `escape` carried to the next bytes.
[[nodiscard]] inline bool ToClosingQuote(const uint8_t* p, size_t& at, size_t n, bool& escape) noexcept {
  while (at < n) {
    if (escape) {
      escape = false;
      ++at;
      continue;
    }
    at = NextQuoteOrBackslash(p, at, n);
    if (at == n) return false;
    if (p[at] == '"') return true;
    escape = true;
    ++at;
  }
  return false;
}

// ToClosingQuote, the bytes passed over, the quote with them, appended to
// `out` where it is given: true with `at` after the quote.
inline bool ThroughClosingQuote(const uint8_t* p, size_t& at, size_t n, bool& escape, std::string* out) {
  const size_t from = at;
  const bool closed = ToClosingQuote(p, at, n, escape);
  if (closed) ++at;
  if (out != nullptr) out->append(reinterpret_cast<const char*>(p + from), at - from);
  return closed;
}

// A byte of a value in brackets, outside its strings: a quote opens a
// string, a bracket opens or closes a level. True where it closes the
// value's outermost level.
inline bool BracketStep(uint8_t c, bool& inString, bool& escape, uint64_t& depth) noexcept {
  if (c == '"') {
    inString = true;
    escape = false;
    return false;
  }
  if (c == '{' || c == '[') {
    ++depth;
    return false;
  }
  return (c == '}' || c == ']') && --depth == 0;
}

// The first byte at or after i that may change the state of a walk over a
// value in brackets, or `to`: a quote, a bracket or a backslash (and a bar,
// which one comparison takes with the backslash), passed to the caller.
[[nodiscard]] inline size_t NextStructural(const uint8_t* p, size_t i, size_t to) noexcept {
  while (i + 16 <= to) {
    Lanes v;
    std::memcpy(&v, p + i, sizeof v);
    // '[' '\\' ']' and '{' '|' '}' differ by 0x20 only.
    const Lanes x = v | 0x20;
    if (const uint64_t hit = Bits((v == '"') | (x == '{') | (x == '|') | (x == '}')); hit != 0) {
      return i + static_cast<size_t>(__builtin_ctzll(hit));
    }
    i += 16;
  }
  while (i < to) {
    const uint8_t x = p[i] | 0x20;
    if (p[i] == '"' || x == '{' || x == '|' || x == '}') break;
    ++i;
  }
  return i;
}

}  // namespace quenbar::genesisT::scan
