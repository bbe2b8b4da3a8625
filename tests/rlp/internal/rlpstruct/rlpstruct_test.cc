/*
 * Checks the tag parser that turns a record's field descriptions into encoding rules. A Type holds
 * a name, a Kind, two flags and an optional element type, and Ptr wraps a type as a pointer to it.
 * A Field gives the name, index, public flag, type and tag string. ProcessFields returns the kept
 * fields with their Tags, or a TagError. CheckFields does the same parsing in constant evaluation.
 * The tests cover default nil kinds, every tag error message, which fields are kept, and how the
 * nil tags pick the empty value.
 */
#include "rlp/internal/rlpstruct/rlpstruct.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenbar::rlpstruct {
namespace {

constexpr Type kUint64{"uint64", Kind::Uint64};
constexpr Type kByte{"uint8", Kind::Uint8};
// The third argument is true here. A slice of this type therefore defaults to an empty list,
// unlike the plain byte slice kBytes.
constexpr Type kEncByte{"EncByte", Kind::Uint8, true};
constexpr Type kString{"string", Kind::String};
constexpr Type kBool{"bool", Kind::Bool};
constexpr Type kBytes{"[]byte", Kind::Slice, false, false, &kByte};
constexpr Type kByteArray{"[20]byte", Kind::Array, false, false, &kByte};
constexpr Type kEncBytes{"[]EncByte", Kind::Slice, false, false, &kEncByte};
constexpr Type kRecord{"Rec", Kind::Struct};
constexpr Type kUints{"[]uint64", Kind::Slice, false, false, &kUint64};
constexpr Type kIface{"any", Kind::Interface};

// Ptr is constexpr so that the pointer types can take part in the static_assert below.
constexpr Type Ptr(const Type* elem) { return Type{"*", Kind::Ptr, false, false, elem}; }
constexpr Type kPtrUint = Ptr(&kUint64);
constexpr Type kPtrString = Ptr(&kString);
constexpr Type kPtrBool = Ptr(&kBool);
constexpr Type kPtrByteArray = Ptr(&kByteArray);
constexpr Type kPtrRecord = Ptr(&kRecord);
constexpr Type kPtrUints = Ptr(&kUints);

// Compile-time use: the same parser decides a record description's tags.
constexpr bool ParsesAtCompileTime() {
  // The tag " nil , optional " has spaces around both names, which the parser trims. "nil" on a
  // pointer to uint64 picks an empty string.
  Field fs[] = {{"A", 0, true, &kUint64, ""}, {"B", 1, true, &kPtrUint, " nil , optional "}};
  Tags ts[2];
  // CheckFields fills ts in step with fs, one Tags entry per field.
  return CheckFields(fs, ts).ok() && ts[1].NilOK && ts[1].Optional && ts[1].NilKind == NilKindString;
}
// The build fails if the parser cannot run in constant evaluation or gives different tags there.
static_assert(ParsesAtCompileTime());

// Scalars, strings, byte slices and byte arrays default to an empty string. Other slices, records
// and interfaces default to an empty list.
TEST(DefaultNilValue, StringForScalarsAndByteStrings) {
  struct Case {
    const Type* t;
    NilKind want;
  };
  const Case cases[] = {
      {&kUint64, NilKindString},
      {&kString, NilKindString},
      {&kBool, NilKindString},
      {&kBytes, NilKindString},
      {&kByteArray, NilKindString},
      {&kEncBytes, NilKindList},  // elements with an encoder of their own are not bytes
      {&kRecord, NilKindList},
      {&kUints, NilKindList},
      {&kIface, NilKindList},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t->DefaultNilValue(), c.want) << c.t->Name;
}

// An empty result means success, so each error case compares the whole message.
std::string ErrorOf(const std::vector<Field>& fields) {
  auto r = ProcessFields(fields);
  if (r) return "";
  return r.error().Message();
}

TEST(ProcessFields, TagErrors) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string want;
  };
  // Only the first offending tag is reported. A "-" field after "tail" still breaks the last-field
  // rule, so ignored fields count for placement. When "optional" and "tail" are combined,
  // whichever comes second in the tag is the one named.
  const std::vector<Case> cases = {
      {"nil on a non-pointer",
       {{"A", 0, true, &kUint64, "nil"}},
       R"(rlp: invalid struct tag "nil" for field A (field is not a pointer))"},
      {"nilList on a non-pointer",
       {{"A", 0, true, &kUint64, "nilList"}},
       R"(rlp: invalid struct tag "nilList" for field A (field is not a pointer))"},
      {"unknown",
       {{"A", 0, true, &kUint64, "optional,bogus"}},
       R"(rlp: invalid struct tag "bogus" for field A (unknown tag))"},
      {"tail not last",
       {{"A", 0, true, &kUints, "tail"}, {"B", 1, true, &kUint64, ""}},
       R"(rlp: invalid struct tag "tail" for field A (must be on last field))"},
      {"tail not last even before an ignored field",
       {{"A", 0, true, &kUints, "tail"}, {"B", 1, true, &kUint64, "-"}},
       R"(rlp: invalid struct tag "tail" for field A (must be on last field))"},
      {"tail not a slice",
       {{"A", 0, true, &kUint64, "tail"}},
       R"(rlp: invalid struct tag "tail" for field A (field type is not slice))"},
      {"optional then tail",
       {{"A", 0, true, &kUints, "optional,tail"}},
       R"(rlp: invalid struct tag "tail" for field A (also has "optional" tag))"},
      {"tail then optional",
       {{"A", 0, true, &kUints, "tail,optional"}},
       R"(rlp: invalid struct tag "optional" for field A (also has "tail" tag))"},
      {"spaces are trimmed",
       {{"A", 0, true, &kUints, " optional , tail "}},
       R"(rlp: invalid struct tag "tail" for field A (also has "optional" tag))"},
      {"plain after optional",
       {{"A", 0, true, &kUint64, ""}, {"B", 1, true, &kUint64, "optional"}, {"C", 2, true, &kUint64, ""}},
       R"(rlp: invalid struct tag "" for field C (must be optional because preceding field "B" is optional))"},
      {"plain after tail is caught by the last-field rule first",
       {{"A", 0, true, &kUints, "tail"}, {"B", 1, true, &kUint64, ""}},
       R"(rlp: invalid struct tag "tail" for field A (must be on last field))"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.fields), c.want) << c.name;
}

TEST(ProcessFields, SelectsFields) {
  // Non-public fields are skipped unread (even with a bad tag); "-" drops
  // a field; an ignored field after an optional one breaks no ordering.
  std::vector<Field> fields = {
      {"a", 0, false, &kUint64, "bogus"}, {"B", 1, true, &kPtrRecord, "nil"},
      {"C", 2, true, &kUint64, "-"},      {"D", 3, true, &kPtrUint, "nilList,optional"},
      {"E", 4, true, &kUint64, "-"},      {"F", 5, true, &kUints, "tail"},
  };
  auto r = ProcessFields(fields);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->fields.size(), 3u);
  EXPECT_EQ(r->fields[0].Name, "B");
  EXPECT_EQ(r->fields[1].Name, "D");
  EXPECT_EQ(r->fields[2].Name, "F");
  // Tags are built as NilKind, NilOK, Optional, Tail, then a fifth flag that is false in every
  // case here. B has "nil" on a pointer to a record, so its NilKind is list.
  EXPECT_EQ(r->tags[0], (Tags{NilKindList, true, false, false, false}));
  EXPECT_EQ(r->tags[1], (Tags{NilKindList, true, true, false, false}));
  // F has no nil tag, so its NilKind stays 0. Its fourth flag marks the tail.
  EXPECT_EQ(r->tags[2], (Tags{0, false, false, true, false}));

  // No public field, or only an ignored one: nothing to encode.
  EXPECT_TRUE(ProcessFields(std::vector<Field>{{"a", 0, false, &kUint64, ""}})->fields.empty());
  EXPECT_TRUE(ProcessFields(std::vector<Field>{{"A", 0, true, &kUint64, "-"}})->fields.empty());
}

// Plain "nil" follows the pointed-to type's DefaultNilValue. "nilList" and "nilString" override it
// in either direction.
TEST(ProcessFields, NilKinds) {
  struct Case {
    const Type* t;
    const char* tag;
    NilKind want;
  };
  const Case cases[] = {
      {&kPtrUint, "nil", NilKindString},   {&kPtrString, "nil", NilKindString},
      {&kPtrBool, "nil", NilKindString},   {&kPtrByteArray, "nil", NilKindString},
      {&kPtrRecord, "nil", NilKindList},   {&kPtrUints, "nil", NilKindList},
      {&kPtrUint, "nilList", NilKindList}, {&kPtrRecord, "nilString", NilKindString},
  };
  for (const auto& c : cases) {
    std::vector<Field> fields = {{"A", 0, true, c.t, c.tag}};
    auto r = ProcessFields(fields);
    ASSERT_TRUE(r) << c.tag;
    EXPECT_TRUE(r->tags[0].NilOK);
    EXPECT_EQ(r->tags[0].NilKind, c.want) << c.tag << " on a pointer to " << c.t->Elem->Name;
  }
}

// When a record name is given, the message names "Record.Field" instead of "field X".
TEST(TagError, NamesTheRecordWhenKnown) {
  TagError e("types.Header", "BaseFee", "bogus", "unknown tag");
  EXPECT_EQ(e.Error(), R"(rlp: invalid struct tag "bogus" for types.Header.BaseFee (unknown tag))");
  // ToError wraps the TagError in a general Error, and As<TagError> gets it back with its fields
  // intact.
  Error err = e.ToError();
  ASSERT_NE(err.As<TagError>(), nullptr);
  EXPECT_EQ(err.As<TagError>()->Field, "BaseFee");
}

}  // namespace
}  // namespace quenbar::rlpstruct
