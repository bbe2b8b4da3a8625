// The JSON writer: compact text, byte for byte what the system's documents
// contain, plus an indenter.
//
// Writer appends to a caller's string and places the commas itself: a value
// after a value in an array or object gets one. Strings are escaped the way
// the original writer escapes them: \" \\ \n \r \t, \u00XX for other control
// characters, and "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026,
// \u2028, \u2029 (safe inside HTML); bytes that are not valid UTF-8 become
// \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenbar::json {

class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  void Null();
  void Bool(bool v);
  void Uint(uint64_t v);
  void Int(int64_t v);
  // A number whose literal the caller made (a big integer's digits).
  void Number(std::string_view literal);
  void String(std::string_view s);
  // Ready JSON text of one value, appended as it is.
  void RawValue(std::string_view json);

  void BeginObject();
  void Key(std::string_view key);
  // A key already written as a JSON string followed by ':' (see QuoteKey).
  void RawKey(std::string_view quoted_key_colon);
  void EndObject();
  void BeginArray();
  void EndArray();

  [[nodiscard]] std::string& Out() noexcept { return out_; }

 private:
  void Separate() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string (quotes and escapes).
void AppendString(std::string& out, std::string_view s);
// Appends a floating value as the original writer writes one: the shortest
// text that reads back as v, in plain notation for 0 and 1e-6 <= |v| < 1e21,
// else in exponent notation ("1e-7", "1e+21"). JSON has no NaN or
// infinities: for those it appends nothing and returns false.
[[nodiscard]] bool AppendFloat(std::string& out, double v);
// "\"key\":", for Writer::RawKey.
[[nodiscard]] std::string QuoteKey(std::string_view key);

// Indents compact or spaced JSON text: every element of an object or array
// on its own line, starting with `prefix` and one `indent` per level; a space
// after each ':'; empty objects and arrays stay "{}" and "[]". The result
// does not begin with prefix or indentation. Input must be valid JSON.
[[nodiscard]] std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent);
// Removes the white space between tokens.
[[nodiscard]] std::string Compact(std::string_view json);

// The index just after the string token whose opening quote is at
// json[open], skipping escaped characters; npos when it is not closed.
[[nodiscard]] size_t StringTokenEnd(std::string_view json, size_t open) noexcept;

}  // namespace quenbar::json
