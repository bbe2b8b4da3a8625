// The JSON syntax rule, written a second time for tests: a plain
// recursive-descent checker that shares no code with the reader's check
// (json/check.h), giving the offset of a text's first fault and what was
// expected there, in the same words. Tests and fuzz targets hold the check,
// the whole reader and the block reader to it. Header-only, so that the fuzz
// targets, which do not link the test library, can use it too.
//
// The rule: one value with optional white space around it (RFC 8259);
// strings of valid UTF-8 without a raw control character, escapes of the
// right form; at most 1024 objects and arrays nested. The fault is the
// length of the longest prefix that can still begin such a text, except
// that a literal or number token that is wrong is placed at its first byte,
// as is a UTF-8 sequence that is not valid; a text that ends inside the
// document faults at its length; the byte that opens the 1025th level is a
// fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quenbar::testutil {

struct JsonModelFault {
  size_t offset;
  std::string expected;
  bool operator==(const JsonModelFault&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const JsonModelFault& f) {
  return os << "{offset " << f.offset << ": expected " << f.expected << "}";
}

class JsonModel {
 public:
  // nullopt when `text` is one well-formed document standing inside
  // `outerDepth` objects and arrays (which count toward the limit).
  [[nodiscard]] static std::optional<JsonModelFault> Check(std::string_view text, size_t outerDepth = 0) {
    JsonModel m(text, outerDepth >= 1024 ? 0 : 1024 - outerDepth);
    if (!m.Value(0, "a value")) return m.fault_;
    m.Space();
    if (m.i_ < text.size()) return JsonModelFault{m.i_, "the end of the text"};
    return std::nullopt;
  }

 private:
  JsonModel(std::string_view t, size_t limit) : t_(t), limit_(limit) {}

  static constexpr std::string_view kEnd = " before the end of the text";

  bool Fault(size_t at, std::string what) {
    fault_ = JsonModelFault{at, std::move(what)};
    return false;
  }
  // The text ends where `what` was wanted.
  bool Ends(std::string_view what) { return Fault(t_.size(), std::string(what) + std::string(kEnd)); }
  bool AtEnd() const { return i_ == t_.size(); }

  static bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void Space() {
    while (!AtEnd() && IsWhite(t_[i_])) ++i_;
  }

  // A value at t_[i_] (after white space) inside `depth` levels; `what`
  // names what the position takes ("a value", or "a value or ']'" first in
  // an array).
  bool Value(size_t depth, std::string_view what) {
    Space();
    if (AtEnd()) return Ends(what);
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      if (depth + 1 > limit_) return Fault(i_, "at most 1024 nested objects and arrays");
      return c == '{' ? Object(depth + 1) : Array(depth + 1);
    }
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') return Token();
    return Fault(i_, std::string(what));
  }

  bool Object(size_t level) {
    ++i_;
    for (bool first = true;; first = false) {
      Space();
      const std::string_view name = first ? "a member name or '}'" : "a member name";
      if (AtEnd()) return Ends(name);
      if (first && t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != '"') return Fault(i_, std::string(name));
      if (!String()) return false;
      Space();
      if (AtEnd()) return Ends("':'");
      if (t_[i_] != ':') return Fault(i_, "':'");
      ++i_;
      if (!Value(level, "a value")) return false;
      Space();
      if (AtEnd()) return Ends("',' or '}'");
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return Fault(i_, "',' or '}'");
      ++i_;
    }
  }

  bool Array(size_t level) {
    ++i_;
    Space();
    if (!AtEnd() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (bool first = true;; first = false) {
      if (!Value(level, first ? "a value or ']'" : "a value")) return false;
      Space();
      if (AtEnd()) return Ends("',' or ']'");
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') return Fault(i_, "',' or ']'");
      ++i_;
    }
  }

  // Width of the UTF-8 sequence that begins at t_[i] (a byte from 0x80 on):
  // 0 when it is not valid, SIZE_MAX when the text ends inside a sequence
  // that some bytes after it would complete.
  size_t Utf8Width(size_t i) const {
    const auto c = static_cast<unsigned char>(t_[i]);
    const size_t width = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (width == 0) return 0;
    auto valid = [&](const std::string& b) {
      uint32_t cp = static_cast<unsigned char>(b[0]) & (0x7f >> width);
      for (size_t k = 1; k < width; ++k) {
        const auto x = static_cast<unsigned char>(b[k]);
        if ((x & 0xc0) != 0x80) return false;
        cp = cp << 6 | (x & 0x3f);
      }
      const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      return cp >= least[width] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    };
    if (i + width <= t_.size()) return valid(std::string(t_.substr(i, width))) ? width : 0;
    for (char second : {'\x80', '\x90', '\xa0'}) {
      std::string b(t_.substr(i));
      if (b.size() == 1) b += second;
      while (b.size() < width) b += '\x80';
      if (valid(b)) return SIZE_MAX;
    }
    return 0;
  }

  // The string whose opening quote is t_[i_]; past its closing quote.
  bool String() {
    for (++i_;;) {
      if (AtEnd()) return Ends("a string's closing quote");
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fault(i_, "a string's closing quote (a control character must be escaped)");
      if (c == '\\') {
        if (++i_ == t_.size()) return Ends("an escape character");
        const char e = t_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ == t_.size()) return Ends("the rest of a \\u escape");
            const char h = t_[i_];
            const bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
            if (!hex) return Fault(i_, "four hex digits after \\u");
          }
        } else if (e == 0 || std::strchr("\"\\/bfnrt", e) == nullptr) {
          return Fault(i_, "an escape character");
        }
        ++i_;
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      const size_t width = Utf8Width(i_);
      if (width == SIZE_MAX) return Ends("the rest of a UTF-8 sequence");
      if (width == 0) return Fault(i_, "valid UTF-8");
      i_ += width;
    }
  }

  // JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool IsNumber(std::string_view s) {
    size_t i = 0;
    auto digits = [&] {
      const size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
      return false;
    }
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == s.size();
  }

  // A literal or number: the bytes up to white space, a structural
  // character or a quote.
  bool Token() {
    const size_t start = i_;
    size_t end = start;
    while (end < t_.size() && !IsWhite(t_[end]) &&
           (t_[end] == 0 || std::strchr("{}[],:\"", t_[end]) == nullptr)) {
      ++end;
    }
    const std::string_view token = t_.substr(start, end - start);
    std::string_view word;
    if (token[0] == 't') word = "true";
    if (token[0] == 'f') word = "false";
    if (token[0] == 'n') word = "null";
    if (word.empty() ? IsNumber(token) : token == word) {
      i_ = end;
      return true;
    }
    if (end == t_.size()) {
      // Cut short by the end of the text, where more bytes could complete it.
      if (!word.empty() && word.starts_with(token))
        return Ends("the rest of the literal " + std::string(word));
      if (word.empty() && IsNumber(std::string(token) + "0")) return Ends("a digit");
    }
    return Fault(start, word.empty() ? "a well-formed number" : "the literal " + std::string(word));
  }

  std::string_view t_;
  size_t limit_;
  size_t i_ = 0;
  JsonModelFault fault_{};
};

}  // namespace quenbar::testutil
