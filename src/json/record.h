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
//
// A mirror is a record read first and only then taken over into the type it
// stands for, its target (named by `using Target = ...;` in the mirror), so
// that a value can be checked, or a required field found missing, after the
// whole object was read. Its fields are declared with Mirror<&M::X, &T::X>,
// and Record::TakeOver moves them across in table order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/codec.h"

namespace quenbar::json {

inline constexpr uint8_t kOmitEmpty = 1;
// A mirror field that must hold a value when it is taken over.
inline constexpr uint8_t kRequired = 2;

namespace detail {

struct NoTarget {};
// T::Target of a mirror; T must be complete, or a mirror would silently be
// taken for a plain record.
template <class T>
struct TargetOf {
  static_assert(sizeof(T) > 0);
  using type = NoTarget;
};
template <class T>
requires requires { typename T::Target; }
struct TargetOf<T> {
  using type = typename T::Target;
};

}  // namespace detail

template <class T>
struct FieldInfo {
  using Target = typename detail::TargetOf<T>::type;
  std::string_view key;
  uint8_t flags = 0;
  Result<void> (*read)(Value&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;
  bool (*is_empty)(const T&) = nullptr;
  // Of a mirror field: moves its value into the target and says whether
  // there was one. Fields that are only written have none.
  bool (*take)(T&, Target&) = nullptr;
  // Of a required field whose absence is an error kind of its own; others
  // report MissingFieldError.
  const ErrorKind* missing = nullptr;
};

// "missing required field '<key>' <context>", the context naming the object
// ("for Header").
[[nodiscard]] Error MissingFieldError(std::string_view key, std::string_view context);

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

// "for Header" of a record named "types.Header".
[[nodiscard]] std::string ForRecord(std::string_view record_name);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace detail

// Moves a value read into a mirror into the target's member: a number kept
// in a text form by its ToInt(), an integer cut to the member's width (a
// receipt's type is the low byte of the number read), anything else as it
// converts.
struct Assign {
  template <class S, class D>
  void operator()(S&& from, D& to) const {
    if constexpr (requires { from.ToInt(); }) {
      to = std::move(from.ToInt());
    } else if constexpr (std::is_arithmetic_v<D>) {
      to = static_cast<D>(from);
    } else {
      to = std::forward<S>(from);
    }
  }
};

// Takes the value of a mirror's member `from` into `to` by `conv`, when it
// has one: a std::optional that holds none, or a null pointer, has none and
// leaves `to` as it was.
template <class S, class D, class Conv = Assign>
bool TakeValue(S& from, D& to, Conv conv = {}) {
  if constexpr (detail::kIsOptional<S>) {
    if (!from) return false;
    conv(std::move(*from), to);
  } else if constexpr (requires { from == nullptr; }) {
    if (from == nullptr) return false;
    to = std::move(from);
  } else {
    conv(std::move(from), to);
  }
  return true;
}

// The field `Member` under JSON key `key`, with codec C (by default the
// member type's own).
template <auto Member, class C = Codec<typename detail::MemberTraits<decltype(Member)>::Type>>
[[nodiscard]] FieldInfo<typename detail::MemberTraits<decltype(Member)>::Class> Field(std::string_view key,
                                                                                      uint8_t flags = 0) {
  return {key, flags, &detail::ReadMember<Member, C>, &detail::WriteMember<Member, C>,
          &detail::MemberIsEmpty<Member, C>};
}

// A mirror's field `From` under JSON key `key`, taken over into the target's
// member `To` by Conv; with codec C as for Field. A kRequired field may name
// the error kind of its absence.
template <auto From, auto To, class C = Codec<typename detail::MemberTraits<decltype(From)>::Type>,
          class Conv = Assign>
[[nodiscard]] FieldInfo<typename detail::MemberTraits<decltype(From)>::Class> Mirror(
    std::string_view key, uint8_t flags = 0, const ErrorKind* missing = nullptr) {
  using M = typename detail::MemberTraits<decltype(From)>::Class;
  static_assert(
      std::is_same_v<typename FieldInfo<M>::Target, typename detail::MemberTraits<decltype(To)>::Class>,
      "a mirror field is taken into a member of the mirror's target");
  FieldInfo<M> f = Field<From, C>(key, flags);
  f.take = [](M& m, typename FieldInfo<M>::Target& t) { return TakeValue(m.*From, t.*To, Conv{}); };
  f.missing = missing;
  return f;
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

  // Takes a mirror read by this record over into its target, field by field
  // in table order: a field with a value replaces the target's member, one
  // without leaves it as it was, unless it is kRequired: then the taking
  // stops with that field's error, the fields before it taken.
  [[nodiscard]] Result<void> TakeOver(T& mirror, typename FieldInfo<T>::Target& target) const {
    for (const FieldInfo<T>& f : fields_) {
      if (f.take == nullptr || f.take(mirror, target) || !(f.flags & kRequired)) continue;
      if (f.missing != nullptr) return Unexpected(*f.missing);
      return Unexpected(MissingFieldError(f.key, detail::ForRecord(name_)));
    }
    return {};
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
