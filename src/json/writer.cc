/*
 * Writes compact JSON and reformats finished JSON text. Writer appends tokens to a caller-owned
 * string and uses its one flag, need_comma_, to decide whether the next key or value needs a
 * comma. Indent and Compact walk text byte by byte and copy each string token whole via
 * StringTokenEnd, so quotes, brackets and spaces inside strings never count as structure.
 */
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "common/text.h"

namespace quenbar::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written unchanged inside a string.
constexpr auto kSafe = [] {
  // Only ASCII 0x20 to 0x7f is copied as is; control bytes, the quote, the backslash and the three
  // HTML-sensitive characters are escaped, and bytes of 0x80 and up go through UTF-8 decoding
  // instead.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // start marks the first byte not yet copied, so a run of unescaped bytes is appended in one
  // piece when an escape or the end is reached.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      start = ++i;
      continue;
    }
    auto [rune, n] = common::DecodeRune(s, i);
    // An invalid sequence is replaced, and only the byte at i is skipped, so decoding resumes at
    // the very next byte.
    if (rune < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  // The shortest digits that read back as v, as d.ddd e±x.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double a = std::fabs(v);
  // Zero is excluded so that 0 and -0 take the plain path and print as "0" and "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += sci;
    // "e-07" becomes "e-7"; positive exponents keep two digits.
    const size_t n = out.size();
    if (out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return true;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // Examples: 0.00123 (digits 123, exp -3) gives "0.", two zeros, then 123; 1200 (digits 12, exp
  // 3) gives 12 and two zeros; 123.45 (digits 12345, exp 2) splits after three digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return true;
}

std::string QuoteKey(std::string_view key) {
  std::string out;
  AppendString(out, key);
  out += ':';
  return out;
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Number(std::string_view literal) {
  Separate();
  out_ += literal;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
}

void Writer::RawValue(std::string_view json) {
  Separate();
  out_ += json;
}

// Clearing the flag keeps the first member from getting a comma: BeginObject, Key a, Int 1, Key b,
// Int 2, EndObject gives {"a":1,"b":2}.
void Writer::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

// Separate puts a comma before every key after the first; clearing the flag afterwards keeps one
// out of the value after the colon.
void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  need_comma_ = false;
}

void Writer::RawKey(std::string_view quoted_key_colon) {
  Separate();
  out_ += quoted_key_colon;
  need_comma_ = false;
}

// No Separate here, since a closer never takes a comma; setting the flag gives the next sibling
// one.
void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

namespace {

// Copies the string token starting at json[i] (a quote) and returns the index after it.
size_t CopyString(std::string_view json, size_t i, std::string& out) {
  // An unclosed string (npos) is clamped to the end, so the rest of the input is copied.
  size_t end = std::min(StringTokenEnd(json, i), json.size());
  out.append(json.substr(i, end - i));
  return end;
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int d = 0; d < depth; ++d) out += indent;
}

}  // namespace

size_t StringTokenEnd(std::string_view json, size_t open) noexcept {
  const char* p = json.data();
  size_t i = open + 1;
  while (i < json.size()) {
    const void* q = std::memchr(p + i, '"', json.size() - i);
    if (q == nullptr) break;
    size_t quote = static_cast<size_t>(static_cast<const char*>(q) - p);
    // The quote closes the string unless an odd run of backslashes escapes it.
    size_t backslashes = 0;
    while (quote - backslashes > open + 1 && p[quote - backslashes - 1] == '\\') ++backslashes;
    // Backslashes are counted back only to the first content byte: in "a\\" the quote follows two
    // and closes the string, in "a\"b" it follows one and does not.
    if (backslashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return std::string_view::npos;
}

std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  bool need_indent = false;  // just after '{' or '['
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (common::IsJSONSpace(c)) {
      ++i;
      continue;
    }
    // The newline and depth increase after an opener wait for the next token, so an opener
    // followed directly by its closer stays "{}" or "[]".
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        // continue skips the ++i below, because CopyString already returns the index past the
        // closing quote.
        i = CopyString(json, i, out);
        continue;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" or "[]"
        } else {
          // Example {"a":[]}: "a" goes at depth 1 on a new line, [] stays together, and } returns
          // to depth 0 on its own line.
          --depth;
          Newline(out, prefix, indent, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

std::string Compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (c == '"') {
      i = CopyString(json, i, out);
    } else {
      if (!common::IsJSONSpace(c)) out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace quenbar::json
