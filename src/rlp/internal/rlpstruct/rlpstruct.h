// Which fields of a record take part in its RLP encoding, and what their
// "rlp" keywords mean.
//
// The keywords of one field form a comma-separated list; each piece is
// trimmed of surrounding white space:
//   "-"          the field is not encoded
//   "nil"        a pointer that may be absent, written as the empty value of
//                its element type; "nilString" / "nilList" force 0x80 / 0xC0
//   "optional"   the field may be missing at the end of the list; so must
//                every later field be
//   "tail"       the last field, a sequence taking all remaining items
//
// The parser works on plain descriptions of types and fields so that it can
// run both at compile time (record descriptions are checked by the compiler)
// and at run time (ProcessFields, with the error texts of TagError).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace quenbar::rlpstruct {

enum class Kind : uint8_t {
  Invalid,
  Bool,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uint,     // machine word
  Uintptr,  // address-sized word
  Int,      // signed integers
  Float,
  String,
  Array,  // fixed-size
  Slice,  // sequence
  Ptr,    // a value that may be absent
  Struct,
  Interface,
  Other,  // maps, functions, ...: never encodable
};

// Encoding of an absent pointer: 0x80 (empty string) or 0xC0 (empty list).
using NilKind = uint8_t;
inline constexpr NilKind NilKindString = 0x80;
inline constexpr NilKind NilKindList = 0xC0;

[[nodiscard]] constexpr bool IsUint(Kind k) noexcept { return k >= Kind::Uint8 && k <= Kind::Uintptr; }

// The neutral view of a value type that the tag rules work on.
struct Type {
  std::string_view Name;
  rlpstruct::Kind Kind = rlpstruct::Kind::Invalid;
  bool IsEncoder = false;                 // the type has its own RLP encoder
  bool IsDecoder = false;                 // the type has its own RLP decoder
  const rlpstruct::Type* Elem = nullptr;  // element of an array, sequence or pointer

  // Nil kind when no tag says otherwise: the empty string for integers,
  // texts, bools and byte strings, the empty list for everything else.
  [[nodiscard]] constexpr NilKind DefaultNilValue() const noexcept {
    if (IsUint(Kind) || Kind == rlpstruct::Kind::String || Kind == rlpstruct::Kind::Bool || IsByteArray()) {
      return NilKindString;
    }
    return NilKindList;
  }
  // An 8-bit unsigned type without an encoder of its own.
  [[nodiscard]] constexpr bool IsByte() const noexcept {
    return Kind == rlpstruct::Kind::Uint8 && !IsEncoder;
  }
  [[nodiscard]] constexpr bool IsByteArray() const noexcept {
    return (Kind == rlpstruct::Kind::Slice || Kind == rlpstruct::Kind::Array) && Elem != nullptr &&
           Elem->IsByte();
  }
};

// One record field, in declaration order.
struct Field {
  std::string_view Name;
  int Index = 0;  // position among all fields of the record
  bool Exported = true;
  const rlpstruct::Type* Type = nullptr;
  std::string_view Tag;  // the comma-separated "rlp" keywords
};

// Parsed keywords of one field (usable as a template argument).
struct Tags {
  uint8_t NilKind = 0;  // NilKindString or NilKindList, set together with NilOK
  bool NilOK = false;
  bool Optional = false;
  bool Tail = false;
  bool Ignored = false;

  constexpr bool operator==(const Tags&) const = default;
};

// What is wrong with a tag, as found by the compile-time parser.
enum class Problem : uint8_t {
  None,
  NotPointer,      // "field is not a pointer"
  AlsoTail,        // also has "tail" tag
  NotLastField,    // "must be on last field"
  AlsoOptional,    // also has "optional" tag
  NotSlice,        // "field type is not slice"
  UnknownTag,      // "unknown tag"
  MustBeOptional,  // "must be optional because preceding field %q is optional"
};

struct TagCheck {
  Problem problem = Problem::None;
  std::string_view field;      // the offending field
  std::string_view tag;        // the offending keyword; empty for the ordering rule
  std::string_view preceding;  // first optional or tail field, for MustBeOptional
  [[nodiscard]] constexpr bool ok() const noexcept { return problem == Problem::None; }
};

// Parses the keywords of field f into *out; last_public is the Index of the
// record's last public field.
constexpr TagCheck ParseTag(const Field& f, int last_public, Tags* out) noexcept {
  Tags ts;
  std::string_view rest = f.Tag;
  bool more = true;
  while (more) {
    size_t comma = rest.find(',');
    std::string_view piece = common::TrimSpace(rest.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) rest.remove_prefix(comma + 1);
    auto fail = [&](Problem p) { return TagCheck{p, f.Name, piece, {}}; };
    if (piece.empty()) {
    } else if (piece == "-") {
      ts.Ignored = true;
    } else if (piece == "nil" || piece == "nilString" || piece == "nilList") {
      if (f.Type == nullptr || f.Type->Kind != Kind::Ptr) return fail(Problem::NotPointer);
      ts.NilOK = true;
      if (piece == "nil") {
        ts.NilKind = f.Type->Elem != nullptr ? f.Type->Elem->DefaultNilValue() : NilKindList;
      } else {
        ts.NilKind = piece == "nilString" ? NilKindString : NilKindList;
      }
    } else if (piece == "optional") {
      if (ts.Tail) return fail(Problem::AlsoTail);
      ts.Optional = true;
    } else if (piece == "tail") {
      if (f.Index != last_public) return fail(Problem::NotLastField);
      if (ts.Optional) return fail(Problem::AlsoOptional);
      if (f.Type == nullptr || f.Type->Kind != Kind::Slice) return fail(Problem::NotSlice);
      ts.Tail = true;
    } else {
      return fail(Problem::UnknownTag);
    }
  }
  *out = ts;
  return {};
}

// Parses the tags of every public field into tags[i] (fields[i]; non-public
// fields get zero tags and are never read) and applies the ordering rule to
// the fields that are kept. The kept fields are the public ones without "-".
constexpr TagCheck CheckFields(std::span<const Field> fields, std::span<Tags> tags) noexcept {
  int last_public = 0;
  for (const Field& f : fields) {
    if (f.Exported) last_public = f.Index;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    tags[i] = Tags{};
    if (!fields[i].Exported) continue;
    TagCheck c = ParseTag(fields[i], last_public, &tags[i]);
    if (!c.ok()) return c;
  }
  std::string_view first_optional;
  bool any_optional = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].Exported || tags[i].Ignored) continue;
    if (tags[i].Optional || tags[i].Tail) {
      if (!any_optional) first_optional = fields[i].Name;
      any_optional = true;
    } else if (any_optional) {
      return TagCheck{Problem::MustBeOptional, fields[i].Name, {}, first_optional};
    }
  }
  return {};
}

// A tag error, also attached as the detail of the Error that carries it.
struct TagError : common::ErrorDetail {
  std::string StructType;  // empty until the caller names the record
  std::string Field;
  std::string Tag;
  std::string Err;

  TagError(std::string struct_type, std::string field, std::string tag, std::string err)
      : StructType(std::move(struct_type)),
        Field(std::move(field)),
        Tag(std::move(tag)),
        Err(std::move(err)) {}

  // "rlp: invalid struct tag %q for %s (%s)".
  [[nodiscard]] std::string Error() const;
  // The error value with this detail attached.
  [[nodiscard]] quenbar::Error ToError() const;
};

// The TagError for a failed check, naming struct_type (may be empty).
[[nodiscard]] TagError MakeTagError(const TagCheck& c, std::string struct_type);

struct Processed {
  std::vector<Field> fields;
  std::vector<Tags> tags;
};

// Selects and validates the encoded fields of one record; a failure is the
// TagError (as detail) with an empty StructType.
[[nodiscard]] Result<Processed> ProcessFields(std::span<const Field> fields);

}  // namespace quenbar::rlpstruct
