// The JSON grammar of RFC 8259 as a scan that stops at the first byte that
// does not fit. Used only to place a syntax error, so it favours being
// plainly right over being fast.
#include "json/fault.h"

#include <string>

#include "common/bytes.h"
#include "common/format.h"
#include "common/text.h"

namespace quenbar::json::detail {

namespace {

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Each scanner starts at the value's first byte and returns true with `i`
// past the value, or false with `i` at the fault (text.size() when the
// text ends inside the value).

// True when t[i..] is a proper beginning of a valid, shortest-form UTF-8
// sequence of two to four bytes that the end of the text cuts short.
bool EndsInsideSequence(std::string_view t, size_t i) {
  const auto c0 = static_cast<unsigned char>(t[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    need = 2;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    need = 3;
    if (c0 == 0xe0) lo = 0xa0;  // shorter forms are overlong
    if (c0 == 0xed) hi = 0x9f;  // beyond lie the surrogates
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    need = 4;
    if (c0 == 0xf0) lo = 0x90;
    if (c0 == 0xf4) hi = 0x8f;  // beyond lies U+10FFFF
  } else {
    return false;
  }
  const size_t left = t.size() - i;
  if (left >= need) return false;
  for (size_t k = 1; k < left; ++k) {
    const auto b = static_cast<unsigned char>(t[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) return false;
  }
  return true;
}

bool ScanString(std::string_view t, size_t& i) {
  ++i;  // the opening quote
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      auto [rune, width] = common::DecodeRune(t, i);
      if (rune < 0) {
        // A sequence cut short by the end of the text could still be
        // completed; any other is wrong from its first byte.
        if (EndsInsideSequence(t, i)) i = t.size();
        return false;
      }
      i += width;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (++i == t.size() || !ScanEscape(t, i)) return false;
  }
  return false;
}

bool ScanWord(std::string_view t, size_t& i, std::string_view word) {
  for (char w : word) {
    if (i == t.size() || t[i] != w) return false;
    ++i;
  }
  return true;
}

// One or more digits.
bool ScanDigits(std::string_view t, size_t& i) {
  if (i == t.size() || !IsDigit(t[i])) return false;
  while (i < t.size() && IsDigit(t[i])) ++i;
  return true;
}

bool ScanNumber(std::string_view t, size_t& i) {
  if (t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!ScanDigits(t, i)) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!ScanDigits(t, i)) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!ScanDigits(t, i)) return false;
  }
  return true;
}

// A byte that ends a literal or number token: white space, a structural
// character or the quote that opens a string. Any other byte belongs to the
// token, as the reader takes tokens.
bool EndsToken(char c) noexcept {
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ',':
    case ':':
    case '"':
      return true;
    default:
      return common::IsJSONSpace(c);
  }
}

// A literal or number. One that is wrong, or runs on into bytes that
// are not its own ("6x", "truex"), is a fault at its first byte, where the
// reader reports a bad token; one cut short by the end of the text is not.
bool ScanToken(std::string_view t, size_t& i) {
  const size_t start = i;
  bool ok;
  switch (t[i]) {
    case 't':
      ok = ScanWord(t, i, "true");
      break;
    case 'f':
      ok = ScanWord(t, i, "false");
      break;
    case 'n':
      ok = ScanWord(t, i, "null");
      break;
    default:
      ok = ScanNumber(t, i);
      break;
  }
  if (!ok && i == t.size()) return false;
  if (ok && (i == t.size() || EndsToken(t[i]))) return true;
  i = start;
  return false;
}

bool ScanScalar(std::string_view t, size_t& i) {
  const char c = t[i];
  if (c == '"') return ScanString(t, i);
  if (c == 't' || c == 'f' || c == 'n' || c == '-' || IsDigit(c)) return ScanToken(t, i);
  return false;
}

}  // namespace

bool ScanEscape(std::string_view t, size_t& i) noexcept {
  switch (t[i]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++i;
      return true;
    case 'u':
      ++i;
      for (int k = 0; k < 4; ++k, ++i) {
        if (i == t.size() || common::HexDigitValue(t[i]) < 0) return false;
      }
      return true;
    default:
      return false;
  }
}

std::optional<size_t> FirstFault(std::string_view t) {
  // What may come next.
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose, kEnd };
  std::string open;  // the brackets open around the position, innermost last
  Want want = Want::kValue;
  auto afterValue = [&] { return open.empty() ? Want::kEnd : Want::kCommaOrClose; };
  size_t i = 0;
  for (;;) {
    while (i < t.size() && common::IsJSONSpace(t[i])) ++i;
    if (i == t.size()) return want == Want::kEnd ? std::nullopt : std::optional<size_t>(i);
    const char c = t[i];
    switch (want) {
      case Want::kEnd:
        return i;
      case Want::kColon:
        if (c != ':') return i;
        ++i;
        want = Want::kValue;
        break;
      case Want::kCommaOrClose:
        if (c == ',') {
          ++i;
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          ++i;
          open.pop_back();
          want = afterValue();
        } else {
          return i;
        }
        break;
      case Want::kKeyOrClose:
      case Want::kKey:
        if (c == '}' && want == Want::kKeyOrClose) {
          ++i;
          open.pop_back();
          want = afterValue();
          break;
        }
        if (c != '"' || !ScanString(t, i)) return i;
        want = Want::kColon;
        break;
      case Want::kValueOrClose:
      case Want::kValue:
        if (c == ']' && want == Want::kValueOrClose) {
          ++i;
          open.pop_back();
          want = afterValue();
        } else if (c == '{' || c == '[') {
          ++i;
          open.push_back(c);
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
        } else {
          if (!ScanScalar(t, i)) return i;
          want = afterValue();
        }
        break;
    }
  }
}

}  // namespace quenbar::json::detail
