// Encoding values: the writer chosen for each C++ type, and the entry points
// Encode and EncodeToBytes.
//
// Writers, in the order they are chosen (first match wins):
//   1. rlp::RawValue: its bytes unchanged.
//   2. an optional/pointer to big::Int: absent 0x80; negative values fail
//      with ErrNegativeBigInt; else the integer.
//   3. big::Int: as 2 for a present value.
//   4. an optional/pointer to uint256::Int: absent 0x80; else the integer.
//   5. uint256::Int.
//   6. any other std::optional, std::unique_ptr, std::shared_ptr: absent is
//      the empty string or list (the element type's nil kind, or the field's
//      "nil"/"nilString"/"nilList" tag); present is the element's encoding.
//      An absent value with its own encoder is written without calling it.
//   7. a type with `Result<void> EncodeRLP(rlp::EncoderBuffer&) const`.
//   8. unsigned integers; 9. bool; 10. std::string; 11. byte vectors;
//   12. fixed-size byte arrays (common::Hash, common::Address, ...): strings.
//   13. other vectors and arrays: lists, or further items of the enclosing
//       record's list for a "tail" field; an empty one is 0xC0.
//   14. records: a list of the encoded fields. Trailing "optional" fields
//       whose value is zero are left out; an optional field before a
//       non-zero one is written with its zero encoding.
//   15. rlp::Value: its tree; holding nothing it is 0xC0.
// Any other type does not compile.
//
// Zero, for the optional-field rule: 0, false, empty text, an absent
// pointer, an empty vector (a plain std::vector cannot be absent; use
// std::optional<std::vector<T>> where an empty list must still be written),
// Value holding nothing, and arrays or records whose members are all zero.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "rlp/encbuffer.h"
#include "rlp/errors.h"
#include "common/freelist.h"
#include "rlp/typeinfo.h"
#include "rlp/value.h"

namespace quenbar::rlp {

// A byte sink: anything with Write(common::BytesView) returning void or a
// Result (a KeccakState, a file writer).
template <class S>
concept ByteSink =
    !std::same_as<std::remove_cvref_t<S>, EncoderBuffer> && requires(S & s, common::BytesView b) {
  s.Write(b);
};

namespace internal {

inline void ClearBuffer(EncoderBuffer& b) noexcept { b.Reset(); }
using RecycledBuffer = common::Recycled<EncoderBuffer, &ClearBuffer>;

inline void WriteByte(EncoderBuffer& w, uint8_t b) { w.Write(common::BytesView(&b, 1)); }

template <class T>
bool IsZero(const T& v);

template <class T, rlpstruct::Tags kTags = rlpstruct::Tags{}>
Result<void> WriteValue(EncoderBuffer& w, const T& v);

inline Result<void> WriteBig(EncoderBuffer& w, const big::Int& v) {
  if (v.sign() < 0) return Unexpected(ErrNegativeBigInt);
  w.WriteBigInt(v);
  return {};
}

// The byte that stands for an absent pointer to T under the given tags.
template <class T, rlpstruct::Tags kTags>
constexpr uint8_t NilByte() {
  if constexpr (kTags.NilOK) {
    static_assert(kTags.NilKind == rlpstruct::NilKindString || kTags.NilKind == rlpstruct::NilKindList,
                  "invalid nil kind value");
    return kTags.NilKind;
  } else {
    return DefaultNil<T>();
  }
}

template <class Seq, class Elem, bool kTail>
Result<void> WriteList(EncoderBuffer& w, const Seq& seq) {
  if constexpr (kTail) {
    for (const Elem& e : seq) RETURN_IF_ERROR(WriteValue<Elem>(w, e));
    return {};
  } else {
    if (std::size(seq) == 0) {
      WriteByte(w, EmptyList);
      return {};
    }
    size_t l = w.List();
    for (const Elem& e : seq) RETURN_IF_ERROR(WriteValue<Elem>(w, e));
    w.ListEnd(l);
    return {};
  }
}

template <class T, size_t J>
Result<void> WriteField(EncoderBuffer& w, const T& v) {
  constexpr auto& info = kRecordInfo<T>;
  constexpr size_t i = info.kept[J];
  return WriteValue<FieldType<T, i>, info.tags[i]>(w, v.*(std::get<i>(kFields<T>).member));
}

// Whether encoded field J is an optional one holding a non-zero value.
template <class T, size_t J>
bool OptionalFieldSet(const T& v) {
  constexpr auto& info = kRecordInfo<T>;
  if constexpr (J < info.first_optional) {
    return false;
  } else {
    constexpr size_t i = info.kept[J];
    return !IsZero(v.*(std::get<i>(kFields<T>).member));
  }
}

template <class T>
Result<void> WriteRecord(EncoderBuffer& w, const T& v) {
  constexpr auto& info = kRecordInfo<T>;
  static_assert(info.check.ok(), "rlp: invalid tag in the record description; RecordTagError<T>() names it");
  constexpr size_t kept = info.num_kept;
  size_t n = kept;
  if constexpr (info.first_optional < kept) {
    // Leave out the trailing optional fields that are zero.
    n = info.first_optional;
    [&]<size_t... J>(std::index_sequence<J...>) {
      ((OptionalFieldSet<T, J>(v) ? void(n = J + 1) : void()), ...);
    }
    (std::make_index_sequence<kept>{});
  }
  size_t l = w.List();
  Result<void> r;
  [&]<size_t... J>(std::index_sequence<J...>) {
    (void)((J >= n || (r = WriteField<T, J>(w, v)).has_value()) && ...);
  }
  (std::make_index_sequence<kept>{});
  if (!r) return r;
  w.ListEnd(l);
  return {};
}

template <class T, rlpstruct::Tags kTags>
Result<void> WriteValue(EncoderBuffer& w, const T& v) {
  if constexpr (std::same_as<T, RawValue>) {
    w.Write(v);
    return {};
  } else if constexpr (PointerTo<T, big::Int>) {
    if (!v) {
      WriteByte(w, EmptyString);
      return {};
    }
    return WriteBig(w, *v);
  } else if constexpr (std::same_as<T, big::Int>) {
    return WriteBig(w, v);
  } else if constexpr (PointerTo<T, uint256::Int>) {
    if (!v) {
      WriteByte(w, EmptyString);
    } else {
      w.WriteUint256(*v);
    }
    return {};
  } else if constexpr (std::same_as<T, uint256::Int>) {
    w.WriteUint256(v);
    return {};
  } else if constexpr (PointerLike<T>) {
    if (!v) {
      WriteByte(w, NilByte<PtrElem<T>, kTags>());
      return {};
    }
    return WriteValue<PtrElem<T>>(w, *v);
  } else if constexpr (Encoder<T>) {
    return v.EncodeRLP(w);
  } else if constexpr (UnsignedInt<T>) {
    w.WriteUint64(v);
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    w.WriteBool(v);
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    w.WriteString(v);
    return {};
  } else if constexpr (ByteVector<T>) {
    w.WriteBytes(v);
    return {};
  } else if constexpr (ByteArray<T>) {
    w.WriteBytes(common::BytesView(v.data(), v.size()));
    return {};
  } else if constexpr (Vector<T>) {
    return WriteList<T, typename VectorTraits<T>::Elem, kTags.Tail>(w, v);
  } else if constexpr (StdArray<T>) {
    return WriteList<T, typename ArrayTraits<T>::Elem, kTags.Tail>(w, v);
  } else if constexpr (Record<T>) {
    return WriteRecord(w, v);
  } else if constexpr (std::same_as<T, Value>) {
    if (const auto* b = v.AsBytes()) {
      w.WriteBytes(*b);
      return {};
    }
    if (const auto* l = v.AsList()) return WriteList<std::vector<Value>, Value, false>(w, *l);
    WriteByte(w, EmptyList);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "rlp: type is not RLP-serializable");
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (UnsignedInt<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, std::string> || Vector<T> || std::same_as<T, RawValue>) {
    return v.empty();
  } else if constexpr (PointerLike<T>) {
    return !v;
  } else if constexpr (std::same_as<T, big::Int> || std::same_as<T, uint256::Int>) {
    return v.is_zero();
  } else if constexpr (FixedBytes<T>) {
    return v.IsZero();
  } else if constexpr (StdArray<T>) {
    for (const auto& e : v) {
      if (!IsZero(e)) return false;
    }
    return true;
  } else if constexpr (std::same_as<T, Value>) {
    return v.IsNil();
  } else if constexpr (Record<T>) {
    // The encoded fields decide: an ignored field may have any type.
    return [&]<size_t... J>(std::index_sequence<J...>) {
      return (IsZero(v.*(std::get<kRecordInfo<T>.kept[J]>(kFields<T>).member)) && ...);
    }
    (std::make_index_sequence<kRecordInfo<T>.num_kept>{});
  } else if constexpr (requires { v == T{}; }) {
    return v == T{};
  } else {
    static_assert(sizeof(T) == 0, "rlp: no zero test for this type");
  }
}

}  // namespace internal

// Encodes v into w at its current position (no pool, no copy). On error the
// bytes written before it stay in w and the whole encoding is to be dropped.
template <class T>
[[nodiscard]] Result<void> Encode(EncoderBuffer& w, const T& v) {
  return internal::WriteValue<T>(w, v);
}

// Encodes v and writes the whole encoding to sink; nothing is written when
// encoding fails, and the first write error is returned.
template <ByteSink S, class T>
[[nodiscard]] Result<void> Encode(S& sink, const T& v) {
  internal::RecycledBuffer buf;
  RETURN_IF_ERROR(internal::WriteValue<T>(*buf, v));
  return buf->WriteTo(sink);
}

// The encoding of v in a new byte string of exactly its size.
template <class T>
[[nodiscard]] Result<common::Bytes> EncodeToBytes(const T& v) {
  internal::RecycledBuffer buf;
  RETURN_IF_ERROR(internal::WriteValue<T>(*buf, v));
  return buf->ToBytes();
}

}  // namespace quenbar::rlp
