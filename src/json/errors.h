// Error values of the JSON layer.
//
// Two families:
//  * ErrSyntax: the text is not well-formed JSON. The message names what is
//    wrong and where ("json: malformed JSON at offset 17: ..."): the first
//    byte at which the text can no longer be JSON, the length of the text
//    when it ends too early. Only a fault the grammar does not show (a
//    document too large for the parser) has no offset.
//  * Type errors (common::ErrJSONType, built by common::NewJSONTypeError): a
//    JSON value does not fit its target (a string where a number belongs, a
//    number out of range). Inside a record the reader names the field:
//      json: cannot unmarshal <value> into Go value of type <type>
//      json: cannot unmarshal <value> into Go struct field <Record>.<path> of type <type>
//    <value> is the JSON kind ("string", "object", "bool", ...) or, for
//    numbers, "number " and the literal; <type> names the target type;
//    <path> joins the member keys of records from the document root.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace quenbar::json {

inline constexpr common::ErrorKind ErrSyntax{"json: malformed JSON"};
// The parser could not get memory for the document's index: not a fault of
// the text.
inline constexpr common::ErrorKind ErrOutOfMemory{"out of memory"};

// Where a type error happened; attached once, by the innermost record.
struct TypeErrorContext : common::JSONTypeError {
  std::string record;
  std::string field;
};

// A syntax error at byte offset `offset` of the document.
[[nodiscard]] Error SyntaxError(size_t offset, std::string_view what);

// A syntax error whose place in the document is not known
// ("json: malformed JSON: ...").
[[nodiscard]] Error SyntaxErrorUnplaced(std::string_view what);

// A type error (common::ErrJSONType) that has no field context yet gets the
// record name and field path; other errors are returned unchanged. `record`
// may be qualified ("ctypes.CliqueConfig"); the message uses its last element.
[[nodiscard]] Error WithFieldContext(const Error& err, std::string_view record, std::string_view field);

}  // namespace quenbar::json
