// Decoding values: the decoder chosen for each C++ type, decode errors that
// name the path to the failing value, and the entry points Stream::Decode,
// DecodeBytes and Decode.
//
// Decoders, in the order they are chosen (first match wins); each accepts
// exactly what the writer of the same type produces and nothing else:
//   1. rlp::RawValue: the next value's whole encoding.
//   2-5. big::Int and uint256::Int, absent-able or not: a canonical integer
//      (no leading zero byte; uint256 refuses more than 32 bytes). An absent
//      target gets a zero value first, which stays when the read fails.
//   6. std::optional, std::unique_ptr, std::shared_ptr: the element, stored
//      only on success. With a "nil" tag the empty string or list of the
//      element's nil kind makes the target absent.
//   7. a type with `Result<void> DecodeRLP(rlp::Stream&)`.
//   8. unsigned integers; 9. bool; 10. std::string.
//   11. byte vectors; fixed-size byte arrays need exactly their length;
//       other vectors and arrays: lists ("tail": the rest of the record).
//   12. records: a list with one item per encoded field; missing trailing
//       items are allowed only for "optional" fields, which become zero.
//   13. rlp::Value: the tree of the input.
//
// A decode error reads "rlp: <what> for <type>, decoding into (T).F[2].G":
// the target type, then each field and index from the outside in. Values
// decoded before a failure keep their new contents.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "rlp/errors.h"
#include "common/freelist.h"
#include "rlp/stream.h"
#include "rlp/typeinfo.h"
#include "rlp/value.h"

namespace quenbar::rlp {

// Detail of a decode error (see Error::OwnDetail / Error::As).
struct DecodeError : common::ErrorDetail {
  std::string Msg;
  std::string Type;
  std::vector<std::string> Ctx;  // path entries, innermost first

  // "rlp: <Msg> for <Type>[, decoding into <Ctx from last to first>]".
  [[nodiscard]] std::string Message() const;
};

namespace internal {

using NameFn = const std::string& (*)();

// A decode error; `cause` (a stream error) stays recognisable through Is.
[[nodiscard]] Error NewDecodeError(std::string msg, NameFn type, std::optional<Error> cause = std::nullopt);
// The stream errors that describe a malformed value become decode errors for
// the type; every other error passes unchanged.
[[nodiscard]] Error WrapStreamError(Error err, NameFn type);
// Extends the path of a decode error; other errors pass unchanged.
[[nodiscard]] Error AddErrorContext(Error err, std::string ctx);
// The path entries of a record field (".F") and a list element ("[i]").
[[nodiscard]] Error AddFieldContext(Error err, std::string_view field);
[[nodiscard]] Error AddIndexContext(Error err, size_t index);
// The last path entry, "(T)", for a decode error that has a path.
[[nodiscard]] Error AddTargetContext(Error err, NameFn type);

struct StreamAccess {
  static void ClearKind(Stream& s) noexcept { s.kind_ = -1; }
  static uint8_t ByteVal(const Stream& s) noexcept { return s.byteval_; }
  static Result<void> ReadFull(Stream& s, uint8_t* out, size_t n) { return s.ReadFull(out, n); }
  // Bytes of memory input after the position (0 for a reader).
  static size_t Unread(const Stream& s) noexcept { return s.reader_ ? 0 : s.mem_.size() - s.pos_; }
};

[[nodiscard]] Result<void> DecodeByteArray(Stream& s, std::span<uint8_t> a, NameFn type);

// Drops the reference to the caller's input.
inline void ClearStream(Stream& s) noexcept { s.Reset(common::BytesView{}); }
using RecycledStream = common::Recycled<Stream, &ClearStream>;

template <class T, rlpstruct::Tags kTags = rlpstruct::Tags{}>
Result<void> DecodeValue(Stream& s, T& v);

template <class R>
Result<void> Wrapped(const R& r, NameFn type) {
  if (!r) return Unexpected(WrapStreamError(r.error(), type));
  return {};
}

template <class P>
void EmplaceZero(P& p) {
  using E = PtrElem<P>;
  if constexpr (std::same_as<P, std::optional<E>>) {
    p.emplace();
  } else if constexpr (std::same_as<P, std::unique_ptr<E>>) {
    p = std::make_unique<E>();
  } else {
    p = std::make_shared<E>();
  }
}

// Decodes the elements of the current list into v until the list ends,
// reusing v's elements and dropping those beyond the input's.
template <class V>
Result<void> DecodeSliceElems(Stream& s, V& v) {
  using E = typename VectorTraits<V>::Elem;
  size_t i = 0;
  for (;; ++i) {
    if (i == v.size()) v.emplace_back();
    auto r = DecodeValue<E>(s, v[i]);
    if (!r) {
      if (r.error().Is(EOL)) break;
      return Unexpected(AddIndexContext(std::move(r).error(), i));
    }
  }
  if (i < v.size()) v.erase(v.begin() + static_cast<ptrdiff_t>(i), v.end());
  return {};
}

template <class V>
Result<void> DecodeListSlice(Stream& s, V& v) {
  auto size = s.List();
  RETURN_IF_ERROR(Wrapped(size, &TypeName<V>));
  if (*size == 0) {
    v.clear();
    return s.ListEnd();
  }
  RETURN_IF_ERROR(DecodeSliceElems(s, v));
  return s.ListEnd();
}

template <class A>
Result<void> DecodeListArray(Stream& s, A& a) {
  using E = typename ArrayTraits<A>::Elem;
  RETURN_IF_ERROR(Wrapped(s.List(), &TypeName<A>));
  for (size_t i = 0; i < a.size(); ++i) {
    auto r = DecodeValue<E>(s, a[i]);
    if (!r) {
      if (r.error().Is(EOL))
        return Unexpected(NewDecodeError("input list has too few elements", &TypeName<A>));
      return Unexpected(AddIndexContext(std::move(r).error(), i));
    }
  }
  return Wrapped(s.ListEnd(), &TypeName<A>);
}

template <class T, size_t J>
Result<void> DecodeField(Stream& s, T& v) {
  constexpr auto& info = kRecordInfo<T>;
  constexpr size_t i = info.kept[J];
  return DecodeValue<FieldType<T, i>, info.tags[i]>(s, v.*(std::get<i>(kFields<T>).member));
}

template <class T, size_t J>
void ZeroFieldsFrom(T& v, size_t from) {
  if (J >= from) {
    constexpr size_t i = kRecordInfo<T>.kept[J];
    v.*(std::get<i>(kFields<T>).member) = FieldType<T, i>{};
  }
}

template <class T>
Result<void> DecodeRecord(Stream& s, T& v) {
  constexpr auto& info = kRecordInfo<T>;
  static_assert(info.check.ok(), "rlp: invalid tag in the record description; RecordTagError<T>() names it");
  RETURN_IF_ERROR(Wrapped(s.List(), &TypeName<T>));
  Result<void> res;
  bool done = false;
  auto one = [&]<size_t J>(std::integral_constant<size_t, J>) {
    if (done) return;
    auto r = DecodeField<T, J>(s, v);
    if (r) return;
    done = true;
    if (!r.error().Is(EOL)) {
      constexpr std::string_view name = kRecordInfo<T>.names[kRecordInfo<T>.kept[J]];
      res = Unexpected(AddFieldContext(std::move(r).error(), name));
    } else if (kRecordInfo<T>.optional[J]) {
      // The input ends before this optional field: it and every later one
      // are zero, whatever the target held.
      [&]<size_t... K>(std::index_sequence<K...>) { (ZeroFieldsFrom<T, K>(v, J), ...); }
      (std::make_index_sequence<kRecordInfo<T>.num_kept>{});
    } else {
      res = Unexpected(NewDecodeError("too few elements", &TypeName<T>));
    }
  };
  [&]<size_t... J>(std::index_sequence<J...>) { (one(std::integral_constant<size_t, J>{}), ...); }
  (std::make_index_sequence<info.num_kept>{});
  if (!res) return res;
  return Wrapped(s.ListEnd(), &TypeName<T>);
}

template <class T, rlpstruct::Tags kTags>
Result<void> DecodePointer(Stream& s, T& v) {
  using E = PtrElem<T>;
  if constexpr (kTags.NilOK) {
    constexpr Kind nil_kind = kTags.NilKind == rlpstruct::NilKindString ? Kind::String : Kind::List;
    auto h = s.Kind();
    if (!h) {
      v.reset();
      return Unexpected(WrapStreamError(std::move(h).error(), &TypeName<T>));
    }
    if (h->kind != Kind::Byte && h->size == 0) {
      if (h->kind != nil_kind) {
        return Unexpected(NewDecodeError(fmt::format("wrong kind of empty value (got {}, want {})",
                                                     KindString(h->kind), KindString(nil_kind)),
                                         &TypeName<T>));
      }
      // Consume the empty value so the stream moves on to the next one.
      StreamAccess::ClearKind(s);
      v.reset();
      return {};
    }
  }
  if (v) return DecodeValue<E>(s, *v);
  T fresh;
  EmplaceZero(fresh);
  RETURN_IF_ERROR(DecodeValue<E>(s, *fresh));
  v = std::move(fresh);
  return {};
}

inline Result<void> DecodeInterface(Stream& s, Value& v) {
  ASSIGN_OR_RETURN(KindSize h, s.Kind());
  if (h.kind == Kind::List) {
    std::vector<Value> items;
    RETURN_IF_ERROR(DecodeListSlice(s, items));
    v = Value(std::move(items));
    return {};
  }
  ASSIGN_OR_RETURN(common::Bytes b, s.Bytes());
  v = Value(std::move(b));
  return {};
}

template <class T, rlpstruct::Tags kTags>
Result<void> DecodeValue(Stream& s, T& v) {
  if constexpr (std::same_as<T, RawValue>) {
    ASSIGN_OR_RETURN(common::Bytes b, s.Raw());
    v = RawValue(std::move(b));
    return {};
  } else if constexpr (PointerTo<T, big::Int>) {
    if (!v) EmplaceZero(v);
    return Wrapped(s.ReadBigInt(*v), &TypeName<T>);
  } else if constexpr (std::same_as<T, big::Int>) {
    return Wrapped(s.ReadBigInt(v), &TypeName<T>);
  } else if constexpr (PointerTo<T, uint256::Int>) {
    if (!v) EmplaceZero(v);
    return Wrapped(s.ReadUint256(*v), &TypeName<T>);
  } else if constexpr (std::same_as<T, uint256::Int>) {
    return Wrapped(s.ReadUint256(v), &TypeName<T>);
  } else if constexpr (PointerLike<T>) {
    return DecodePointer<T, kTags>(s, v);
  } else if constexpr (Decoder<T>) {
    return v.DecodeRLP(s);
  } else if constexpr (UnsignedInt<T>) {
    auto r = s.ReadUint(static_cast<int>(sizeof(T) * 8));
    RETURN_IF_ERROR(Wrapped(r, &TypeName<T>));
    v = static_cast<T>(*r);
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    auto r = s.Bool();
    RETURN_IF_ERROR(Wrapped(r, &TypeName<T>));
    v = *r;
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    auto r = s.Bytes();
    RETURN_IF_ERROR(Wrapped(r, &TypeName<T>));
    v.assign(r->begin(), r->end());
    return {};
  } else if constexpr (ByteVector<T>) {
    auto r = s.Bytes();
    RETURN_IF_ERROR(Wrapped(r, &TypeName<T>));
    v.assign(r->begin(), r->end());
    return {};
  } else if constexpr (ByteArray<T>) {
    return DecodeByteArray(s, std::span<uint8_t>(v.data(), v.size()), &TypeName<T>);
  } else if constexpr (Vector<T>) {
    if constexpr (kTags.Tail) {
      return DecodeSliceElems(s, v);
    } else {
      return DecodeListSlice(s, v);
    }
  } else if constexpr (StdArray<T>) {
    return DecodeListArray(s, v);
  } else if constexpr (Record<T>) {
    return DecodeRecord(s, v);
  } else if constexpr (std::same_as<T, Value>) {
    return DecodeInterface(s, v);
  } else {
    static_assert(sizeof(T) == 0, "rlp: type is not RLP-serializable");
  }
}

}  // namespace internal

template <class T>
Result<void> Stream::Decode(T& target) {
  auto r = internal::DecodeValue<T>(*this, target);
  if (!r) return Unexpected(internal::AddTargetContext(std::move(r).error(), &TypeName<T>));
  return {};
}

template <class T>
Result<void> Stream::Decode(T* target) {
  if (target == nullptr) return Unexpected(ErrDecodeIntoNil);
  return Decode(*target);
}

// Decodes exactly one value from b into target; bytes after it fail with
// ErrMoreThanOneValue (the target then holds the first value).
template <class T>
[[nodiscard]] Result<void> DecodeBytes(common::BytesView b, T& target) {
  internal::RecycledStream s;
  s->Reset(b, b.size());
  RETURN_IF_ERROR(s->Decode(target));
  if (internal::StreamAccess::Unread(*s) > 0) return Unexpected(ErrMoreThanOneValue);
  return {};
}

template <class T>
[[nodiscard]] Result<void> DecodeBytes(common::BytesView b, T* target) {
  if (target == nullptr) return Unexpected(ErrDecodeIntoNil);
  return DecodeBytes(b, *target);
}

// Decodes one value from r into target, without a limit; what follows the
// value is not examined.
template <class T>
[[nodiscard]] Result<void> Decode(Reader& r, T& target) {
  internal::RecycledStream s;
  s->Reset(r, 0);
  return s->Decode(target);
}

}  // namespace quenbar::rlp
