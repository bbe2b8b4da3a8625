// Records: a type's JSON object form described as a table of its fields.
//
// A record type declares `static const json::Record<T>& JsonRecord();` and
// defines it once, usually in its .cc file:
//
//   const json::Record<CliqueConfig>& CliqueConfig::JsonRecord() {
//     static const json::Record<CliqueConfig> record("ctypes.CliqueConfig", {
//         json::Field<&CliqueConfig::Period>("period"),
//         json::Field<&CliqueConfig::Epoch>("epoch", json::kOmitEmpty),
//     });
//     return record;
//   }
//
// The table serves both directions. Writing puts the members out in table
// order, leaving out kOmitEmpty fields whose codec calls them empty. Reading
// takes each member of the object in document order: it sets the field whose
// key equals the member name or, when none does, the first field whose key
// equals it ignoring letter case; members that name no field are skipped (and
// still checked); a later duplicate overwrites an earlier one; null makes an
// absent-able field (optional, list, map) absent and leaves others unchanged.
//
// A field may name its own codec, for a member type whose JSON form is not
// its type's own (Field<&T::Code, Via<hexutil::Bytes>>(...), or a codec
// written for one layout's rule).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"

namespace quenbar::json {

inline constexpr uint8_t kOmitEmpty = 1;

template <class T>
struct FieldInfo {
  std::string_view key;
  uint8_t flags = 0;
  Result<void> (*read)(Value&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;
  bool (*is_empty)(const T&) = nullptr;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

template <auto Member, class C>
Result<void> ReadMember(Value& v, typename MemberTraits<decltype(Member)>::Class& obj) {
  return ReadValue<typename MemberTraits<decltype(Member)>::Type, C>(v, obj.*Member);
}
template <auto Member, class C>
void WriteMember(Writer& w, const typename MemberTraits<decltype(Member)>::Class& obj) {
  C::Write(w, obj.*Member);
}
template <auto Member, class C>
bool MemberIsEmpty(const typename MemberTraits<decltype(Member)>::Class& obj) {
  return C::IsEmpty(obj.*Member);
}

// Member name → field index: exact names first, then names folded as the
// original reader folds them (ASCII letters, plus the Kelvin sign and the long
// s, which fold to K and S). Not a template, to keep record code small.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<std::string_view>& keys);
  ~KeyIndex();
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  // Index of the field the member name sets, or -1.
  [[nodiscard]] int Find(std::string_view name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Folds a member name for case-insensitive matching.
[[nodiscard]] std::string FoldName(std::string_view name);

// Shared part of reading a record object (not a template).
using ReadFieldFn = common::FunctionRef<Result<void>(int index, Value& member)>;
[[nodiscard]] Result<void> ReadRecord(Value& v, std::string_view record_name, const KeyIndex& index,
                                      const std::vector<std::string_view>& keys, ReadFieldFn read);

}  // namespace detail

// The field `Member` under JSON key `key`, with codec C (by default the
// member type's own).
template <auto Member, class C = Codec<typename detail::MemberTraits<decltype(Member)>::Type>>
[[nodiscard]] FieldInfo<typename detail::MemberTraits<decltype(Member)>::Class> Field(std::string_view key,
                                                                                      uint8_t flags = 0) {
  return {key, flags, &detail::ReadMember<Member, C>, &detail::WriteMember<Member, C>,
          &detail::MemberIsEmpty<Member, C>};
}

template <class T>
class Record {
 public:
  // `name` is the record's type name in type errors ("ctypes.CliqueConfig").
  Record(std::string_view name, std::initializer_list<FieldInfo<T>> fields)
      : Record(name, std::vector(fields)) {}
  Record(std::string_view name, std::vector<FieldInfo<T>> fields)
      : name_(name), fields_(std::move(fields)), keys_(MakeKeys(fields_)), index_(keys_) {
    for (const auto& f : fields_) quoted_.push_back(QuoteKey(f.key));
  }

  [[nodiscard]] std::string_view Name() const noexcept { return name_; }
  [[nodiscard]] const std::vector<FieldInfo<T>>& Fields() const noexcept { return fields_; }

  [[nodiscard]] Result<void> Read(Value& v, T& out) const {
    return detail::ReadRecord(v, name_, index_, keys_,
                              [&](int i, Value& member) { return fields_[i].read(member, out); });
  }

  void Write(Writer& w, const T& in) const {
    w.BeginObject();
    for (size_t i = 0; i < fields_.size(); ++i) {
      const FieldInfo<T>& f = fields_[i];
      if ((f.flags & kOmitEmpty) && f.is_empty(in)) continue;
      w.RawKey(quoted_[i]);
      f.write(w, in);
    }
    w.EndObject();
  }

 private:
  static std::vector<std::string_view> MakeKeys(const std::vector<FieldInfo<T>>& fields) {
    std::vector<std::string_view> keys;
    for (const auto& f : fields) keys.push_back(f.key);
    return keys;
  }

  std::string_view name_;
  std::vector<FieldInfo<T>> fields_;
  std::vector<std::string_view> keys_;
  detail::KeyIndex index_;
  std::vector<std::string> quoted_;
};

// A field codec that reads and writes a member through the text form of
// another type W: W must be constructible from the member's value and give
// it back by conversion or by ToInt() (hexutil::Bytes for a byte string,
// math::HexOrDecimal64 for a uint64_t, math::HexOrDecimal256 for a big::Int).
template <class W>
struct Via : CodecDefaults {
  template <class M>
  static Result<void> Read(Value& v, M& out) {
    W w(out);
    RETURN_IF_ERROR(Codec<W>::Read(v, w));
    if constexpr (requires { static_cast<M>(std::move(w)); }) {
      out = static_cast<M>(std::move(w));
    } else {
      out = w.ToInt();
    }
    return {};
  }
  template <class M>
  static void Write(Writer& w, const M& in) {
    Codec<W>::Write(w, W(in));
  }
  template <class M>
  static bool IsEmpty(const M& in) {
    return Codec<W>::IsEmpty(W(in));
  }
  static std::string TypeName() { return Codec<W>::TypeName(); }
};

// The codec C for a std::optional member: null or absence as for any
// optional, the value itself by C.
template <class C>
struct OptionalOf : CodecDefaults {
  static constexpr bool kNullable = true;
  template <class M>
  static void SetNull(std::optional<M>& out) {
    out.reset();
  }
  template <class M>
  static Result<void> Read(Value& v, std::optional<M>& out) {
    if (!out) out.emplace();
    return C::Read(v, *out);
  }
  template <class M>
  static void Write(Writer& w, const std::optional<M>& in) {
    if (in) {
      C::Write(w, *in);
    } else {
      w.Null();
    }
  }
  template <class M>
  static bool IsEmpty(const std::optional<M>& in) {
    return !in.has_value();
  }
  static std::string TypeName() { return "*" + C::TypeName(); }
};

}  // namespace quenbar::json
