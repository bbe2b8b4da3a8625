/*
 * Turns the result of the constexpr field check into a runtime error or a filtered field list.
 * ProcessFields runs CheckFields over every field and stops at the first failing TagCheck.
 * MakeTagError converts that check into a TagError, which is then attached as the detail of the
 * returned Error. On success, only public fields without "-" are kept, in declaration order, each
 * paired with its parsed Tags.
 */
#include "rlp/internal/rlpstruct/rlpstruct.h"

#include <memory>

#include "common/format.h"

namespace quenbar::rlpstruct {

std::string TagError::Error() const {
  // With no record name the text reads like "field Foo"; once StructType is set it reads
  // "Rec.Foo".
  std::string field = StructType.empty() ? "field " + Field : StructType + "." + Field;
  return fmt::format("rlp: invalid struct tag {} for {} ({})", common::Quote(Tag), field, Err);
}

quenbar::Error TagError::ToError() const {
  return quenbar::Error::New(Error()).WithDetail(std::make_shared<TagError>(*this));
}

TagError MakeTagError(const TagCheck& c, std::string struct_type) {
  std::string err;
  switch (c.problem) {
    case Problem::None:
      break;
    case Problem::NotPointer:
      err = "field is not a pointer";
      break;
    case Problem::AlsoTail:
      err = "also has \"tail\" tag";
      break;
    case Problem::NotLastField:
      err = "must be on last field";
      break;
    case Problem::AlsoOptional:
      err = "also has \"optional\" tag";
      break;
    case Problem::NotSlice:
      err = "field type is not slice";
      break;
    case Problem::UnknownTag:
      err = "unknown tag";
      break;
    case Problem::MustBeOptional:
      // The preceding field is the first optional or tail field that CheckFields met.
      err =
          fmt::format("must be optional because preceding field {} is optional", common::Quote(c.preceding));
      break;
  }
  return TagError(std::move(struct_type), std::string(c.field), std::string(c.tag), std::move(err));
}

Result<Processed> ProcessFields(std::span<const Field> fields) {
  std::vector<Tags> all(fields.size());
  TagCheck c = CheckFields(fields, all);
  // StructType is left empty here, so the message uses the "field X" form.
  if (!c.ok()) return Unexpected(MakeTagError(c, "").ToError());
  Processed p;
  for (size_t i = 0; i < fields.size(); ++i) {
    // p.fields and p.tags are pushed together, so index i of one always matches index i of the
    // other.
    if (!fields[i].Exported || all[i].Ignored) continue;
    p.fields.push_back(fields[i]);
    p.tags.push_back(all[i]);
  }
  return p;
}

}  // namespace quenbar::rlpstruct
