// The project's JSON layer: reading documents into C++ values and writing
// them back with exact bytes.
//
//   Unmarshal(text, value)   reads a whole document into value (codec.h)
//   Marshal(value)           compact JSON text
//   MarshalIndent(value, prefix, indent)
//                            the same, indented (two spaces: "", "  ")
//
// Reading rules (every document of the system): see record.h for objects;
// a value of the wrong JSON kind or a number out of range is a type error
// that is reported after the rest of the document was read, unless a graver
// error (malformed JSON, a value type refusing its text) ends the read first.
// The reader changes its target as it goes; a caller that must not see a
// partial result reads into a fresh value first.
#pragma once

#include <string>
#include <string_view>

#include "json/codec.h"
#include "json/errors.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace quenbar::json {

template <class T, class C = Codec<T>>
[[nodiscard]] Result<void> Unmarshal(std::string_view text, T& out, ParseOptions options = {}) {
  return Parse(
      text, [&out](Value& v) { return ReadValue<T, C>(v, out); }, options);
}

template <class T, class C = Codec<T>>
[[nodiscard]] std::string Marshal(const T& in) {
  std::string out;
  Writer w(out);
  C::Write(w, in);
  return out;
}

template <class T, class C = Codec<T>>
[[nodiscard]] std::string MarshalIndent(const T& in, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal<T, C>(in), prefix, indent);
}

}  // namespace quenbar::json
