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
      if (rune < 0) return false;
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

bool ScanScalar(std::string_view t, size_t& i) {
  switch (t[i]) {
    case '"':
      return ScanString(t, i);
    case 't':
      return ScanWord(t, i, "true");
    case 'f':
      return ScanWord(t, i, "false");
    case 'n':
      return ScanWord(t, i, "null");
    default:
      if (t[i] == '-' || IsDigit(t[i])) return ScanNumber(t, i);
      return false;
  }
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

std::optional<size_t> FirstInvalidUTF8(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    if (static_cast<unsigned char>(t[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [rune, width] = common::DecodeRune(t, i);
    if (rune < 0) return i;
    i += width;
  }
  return std::nullopt;
}

std::optional<size_t> FirstRawControlInString(std::string_view t) {
  bool inString = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (!inString) {
      inString = c == '"';
    } else if (c == '\\') {
      ++i;  // the escaped byte, a quote or a control character included
      if (i < t.size() && static_cast<unsigned char>(t[i]) < 0x20) return i;
    } else if (c == '"') {
      inString = false;
    } else if (c < 0x20) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace quenbar::json::detail
