#include "rlp/internal/rlpstruct/rlpstruct.h"

#include <memory>

namespace quenbar::rlpstruct {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string TagError::Error() const {
  std::string field = StructType.empty() ? "field " + Field : StructType + "." + Field;
  return fmt::format("rlp: invalid struct tag {} for {} ({})", Quote(Tag), field, Err);
}

quenbar::Error TagError::ToError() const {
  return quenbar::Error::New(Error()).WithDetail(std::make_shared<TagError>(*this));
}

TagError MakeTagError(const TagCheck& c, std::string struct_type) {
  std::string err;
  switch (c.problem) {
    case Problem::None: break;
    case Problem::NotPointer: err = "field is not a pointer"; break;
    case Problem::AlsoTail: err = "also has \"tail\" tag"; break;
    case Problem::NotLastField: err = "must be on last field"; break;
    case Problem::AlsoOptional: err = "also has \"optional\" tag"; break;
    case Problem::NotSlice: err = "field type is not slice"; break;
    case Problem::UnknownTag: err = "unknown tag"; break;
    case Problem::MustBeOptional:
      err = fmt::format("must be optional because preceding field {} is optional", Quote(c.preceding));
      break;
  }
  return TagError(std::move(struct_type), std::string(c.field), std::string(c.tag), std::move(err));
}

Result<Processed> ProcessFields(std::span<const Field> fields) {
  std::vector<Tags> all(fields.size());
  TagCheck c = CheckFields(fields, all);
  if (!c.ok()) return Unexpected(MakeTagError(c, "").ToError());
  Processed p;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].Exported || all[i].Ignored) continue;
    p.fields.push_back(fields[i]);
    p.tags.push_back(all[i]);
  }
  return p;
}

}  // namespace quenbar::rlpstruct
