#include "common/json.h"

#include <memory>

#include "common/bytes.h"

namespace quenbar::common {

namespace {

void AppendUTF8(std::string& out, uint32_t r) {
  // Bytes are chosen by code point range: U+00E9 becomes 0xc3 0xa9.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Four hex digits at s[i..i+4), or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = HexDigitValue(s[i + k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

}  // namespace

Error NewJSONTypeError(std::string_view value, std::string_view type) {
  auto detail = std::make_shared<JSONTypeError>();
  detail->value = value;
  detail->type = type;
  std::string message = fmt::format("json: cannot unmarshal {} into Go value of type {}", value, type);
  return Error::Wrap(Error(ErrJSONType), std::move(message)).WithDetail(std::move(detail));
}

std::string_view JSONKind(std::string_view raw) noexcept {
  // Empty text falls to "number", like any unrecognised first character.
  if (raw.empty()) return "number";
  switch (raw.front()) {
    case '"': return "string";
    case 'n': return "null";
    case 't':
    case 'f': return "bool";
    case '{': return "object";
    case '[': return "array";
    default: return "number";
  }
}

Result<std::string> UnquoteJSONString(std::string_view raw) {
  if (!IsJSONString(raw)) return Unexpected(ErrJSONString);
  std::string_view s = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // IsJSONString checks only the two ends, so a raw quote inside the token is refused here.
    if (static_cast<uint8_t>(c) < 0x20 || c == '"') return Unexpected(ErrJSONString);
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (i + 1 >= s.size()) return Unexpected(ErrJSONString);
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t r = Hex4(s, i);
        if (r < 0) return Unexpected(ErrJSONString);
        i += 4;
        if (r >= 0xd800 && r < 0xdc00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          int32_t lo = Hex4(s, i + 2);
          if (lo >= 0xdc00 && lo < 0xe000) {
            r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            i += 6;
          }
        }
        // Any surrogate still unpaired, high or low, becomes U+FFFD.
        if (r >= 0xd800 && r < 0xe000) r = 0xfffd;
        AppendUTF8(out, static_cast<uint32_t>(r));
        break;
      }
      default: return Unexpected(ErrJSONString);
    }
  }
  return out;
}

}  // namespace quenbar::common
