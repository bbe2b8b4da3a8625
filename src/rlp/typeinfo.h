// How C++ types map onto RLP: the classification that the writers
// (rlp/encode.h) and decoders (rlp/decode.h) dispatch on, record
// descriptions, and printed type names for messages.
//
// A record lists its encoded fields, in encoding order, in a static member
// function:
//
//   struct Header {
//     common::Hash ParentHash;
//     ...
//     std::optional<big::Int> BaseFee;
//     static constexpr auto RLPFields() {
//       return rlp::Fields(rlp::Field("ParentHash", &Header::ParentHash), ...,
//                          rlp::Field("BaseFee", &Header::BaseFee, "optional"));
//     }
//   };
//
// The third argument holds the field's keywords (see rlpstruct.h). They are
// parsed and checked by the compiler: a record with a bad tag does not
// compile when it is encoded or decoded, and RecordTagError<T>() gives the
// message that explains why. Each (type, tags) pair gets its own writer and
// decoder as a template instance, built once by the compiler; recursive
// types work through std::vector and std::unique_ptr.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "big/big.h"
#include "common/error.h"
#include "common/types.h"
#include "rlp/internal/rlpstruct/rlpstruct.h"
#include "rlp/value.h"
#include "uint256/uint256.h"

namespace quenbar::rlp {

class EncoderBuffer;
class Stream;

// A type with its own encoding.
template <class T>
concept Encoder = requires(const T& v, EncoderBuffer& w) {
  { v.EncodeRLP(w) } -> std::same_as<Result<void>>;
};

// A type with its own decoding.
template <class T>
concept Decoder = requires(T& v, Stream& s) {
  { v.DecodeRLP(s) } -> std::same_as<Result<void>>;
};

// A type described field by field.
template <class T>
concept Record = requires {
  T::RLPFields();
};

// One field of a record description.
template <class C, class M>
struct FieldDesc {
  using Type = M;
  std::string_view name;
  M C::*member;
  std::string_view tags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, std::string_view tags = {}) {
  return {name, member, tags};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

namespace internal {

template <class T>
struct PtrTraits : std::false_type {};
template <class U>
struct PtrTraits<std::optional<U>> : std::true_type {
  using Elem = U;
};
template <class U>
struct PtrTraits<std::unique_ptr<U>> : std::true_type {
  using Elem = U;
};
template <class U>
struct PtrTraits<std::shared_ptr<U>> : std::true_type {
  using Elem = U;
};

// std::optional, std::unique_ptr and std::shared_ptr: a value that may be absent.
template <class T>
concept PointerLike = PtrTraits<T>::value;
template <class T>
using PtrElem = typename PtrTraits<T>::Elem;
template <class T, class E>
concept PointerTo = PointerLike<T> && std::same_as<PtrElem<T>, E>;

template <class T>
struct VectorTraits : std::false_type {};
template <class U, class A>
struct VectorTraits<std::vector<U, A>> : std::true_type {
  using Elem = U;
};
template <class T>
concept Vector = VectorTraits<T>::value && !std::same_as<T, RawValue>;
template <class T>
concept ByteVector = Vector<T> && std::same_as<typename VectorTraits<T>::Elem, uint8_t>;

template <class T>
struct ArrayTraits : std::false_type {};
template <class U, size_t N>
struct ArrayTraits<std::array<U, N>> : std::true_type {
  using Elem = U;
  static constexpr size_t kLength = N;
};
template <class T>
concept StdArray = ArrayTraits<T>::value;

// common::Hash, common::Address and every other FixedBytes<N>.
template <class T>
concept FixedBytes = requires {
  T::kLength;
}
&&std::is_base_of_v<common::FixedBytes<T::kLength>, T>;

template <class T>
concept UnsignedInt = std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char8_t> &&
                      !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// Fixed-size byte arrays are byte strings.
template <class T>
concept ByteArray = FixedBytes<T> ||(StdArray<T>&& std::same_as<typename ArrayTraits<T>::Elem, uint8_t>);

template <class T>
constexpr rlpstruct::Kind KindOf() {
  using K = rlpstruct::Kind;
  if constexpr (std::same_as<T, RawValue>) {
    return K::Slice;
  } else if constexpr (std::same_as<T, Value>) {
    return K::Interface;
  } else if constexpr (std::same_as<T, bool>) {
    return K::Bool;
  } else if constexpr (UnsignedInt<T>) {
    switch (sizeof(T)) {
      case 1:
        return K::Uint8;
      case 2:
        return K::Uint16;
      case 4:
        return K::Uint32;
      default:
        return K::Uint64;
    }
  } else if constexpr (std::signed_integral<T>) {
    return K::Int;
  } else if constexpr (std::floating_point<T>) {
    return K::Float;
  } else if constexpr (std::same_as<T, std::string>) {
    return K::String;
  } else if constexpr (Vector<T>) {
    return K::Slice;
  } else if constexpr (StdArray<T> || FixedBytes<T>) {
    return K::Array;
  } else if constexpr (PointerLike<T>) {
    return K::Ptr;
  } else if constexpr (std::is_class_v<T>) {
    return K::Struct;
  } else {
    return K::Other;
  }
}

// The element type of arrays, vectors and pointers; void for the rest.
template <class T>
constexpr auto ElemId() {
  if constexpr (std::same_as<T, RawValue> || FixedBytes<T>) {
    return std::type_identity<uint8_t>{};
  } else if constexpr (Vector<T>) {
    return std::type_identity<typename VectorTraits<T>::Elem>{};
  } else if constexpr (StdArray<T>) {
    return std::type_identity<typename ArrayTraits<T>::Elem>{};
  } else if constexpr (PointerLike<T>) {
    return std::type_identity<PtrElem<T>>{};
  } else {
    return std::type_identity<void>{};
  }
}
template <class T>
using ElemOf = typename decltype(ElemId<T>())::type;

// The description of T and of its elements, as deep as the tag rules look
// (a pointer to an array of bytes). Descriptions have no names: messages
// take them from TypeName<T>().
struct TypeChain {
  std::array<rlpstruct::Type, 3> t{};
  // Links each level to the next; call once the chain sits where it stays.
  constexpr const rlpstruct::Type* Link() {
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i + 1].Kind != rlpstruct::Kind::Invalid) t[i].Elem = &t[i + 1];
    }
    return &t[0];
  }
};

template <class T, size_t kAt = 0>
constexpr void FillChain(TypeChain& c) {
  c.t[kAt] = rlpstruct::Type{{}, KindOf<T>(), Encoder<T>, Decoder<T>, nullptr};
  if constexpr (kAt + 1 < 3 && !std::is_void_v<ElemOf<T>>) FillChain<ElemOf<T>, kAt + 1>(c);
}

// Nil kind of T when no tag says otherwise.
template <class T>
constexpr rlpstruct::NilKind DefaultNil() {
  TypeChain c;
  FillChain<T>(c);
  return c.Link()->DefaultNilValue();
}

// The description of a record as the encoder and decoder use it.
template <class T>
using FieldTuple = decltype(T::RLPFields());
template <class T>
inline constexpr size_t kNumFields = std::tuple_size_v<FieldTuple<T>>;
template <class T>
inline constexpr FieldTuple<T> kFields = T::RLPFields();
template <class T, size_t I>
using FieldType = typename std::tuple_element_t<I, FieldTuple<T>>::Type;

template <size_t N>
struct RecordInfo {
  std::array<std::string_view, N> names{};
  std::array<rlpstruct::Tags, N> tags{};  // by description index
  rlpstruct::TagCheck check;
  std::array<size_t, N> kept{};    // description index of each encoded field
  std::array<bool, N> optional{};  // by encoded position
  size_t num_kept = 0;
  size_t first_optional = 0;  // encoded position of the first "optional" field, or num_kept
};

template <class T>
constexpr RecordInfo<kNumFields<T>> MakeRecordInfo() {
  constexpr size_t n = kNumFields<T>;
  RecordInfo<n> info;
  std::array<TypeChain, n> types{};
  std::array<rlpstruct::Field, n> fields{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    (FillChain<FieldType<T, I>>(types[I]), ...);
    ((fields[I] = rlpstruct::Field{std::get<I>(kFields<T>).name, static_cast<int>(I), true, types[I].Link(),
                                   std::get<I>(kFields<T>).tags}),
     ...);
  }
  (std::make_index_sequence<n>{});
  for (size_t i = 0; i < n; ++i) info.names[i] = fields[i].Name;
  info.check = rlpstruct::CheckFields(fields, info.tags);
  if (!info.check.ok()) return info;
  for (size_t i = 0; i < n; ++i) {
    if (info.tags[i].Ignored) continue;
    info.optional[info.num_kept] = info.tags[i].Optional;
    info.kept[info.num_kept++] = i;
  }
  info.first_optional = info.num_kept;
  for (size_t j = 0; j < info.num_kept; ++j) {
    if (info.optional[j]) {
      info.first_optional = j;
      break;
    }
  }
  return info;
}

template <Record T>
inline constexpr RecordInfo<kNumFields<T>> kRecordInfo = MakeRecordInfo<T>();

// The type name as the compiler prints it, cleaned of namespace noise.
std::string CleanTypeName(std::string_view pretty_function);

template <class T>
constexpr std::string_view PrettyName() {
  return __PRETTY_FUNCTION__;
}

template <class T>
std::string BuildTypeName();

}  // namespace internal

// The printed name of T in messages ("uint64_t", "std::vector<common::Hash>",
// "types::Header").
template <class T>
const std::string& TypeName() {
  static const std::string name = internal::BuildTypeName<T>();
  return name;
}

// True when the record description's tags are valid.
template <Record T>
inline constexpr bool ValidRecord = internal::kRecordInfo<T>.check.ok();

// The tag error of a record description, as the message names it, or
// nothing when the description is valid.
template <Record T>
std::optional<Error> RecordTagError() {
  constexpr auto& info = internal::kRecordInfo<T>;
  if (info.check.ok()) return std::nullopt;
  return rlpstruct::MakeTagError(info.check, TypeName<T>()).ToError();
}

namespace internal {

template <class T>
std::string BuildTypeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, uint8_t>) {
    return "uint8_t";
  } else if constexpr (std::same_as<T, uint16_t>) {
    return "uint16_t";
  } else if constexpr (std::same_as<T, uint32_t>) {
    return "uint32_t";
  } else if constexpr (std::same_as<T, uint64_t>) {
    return "uint64_t";
  } else if constexpr (std::same_as<T, std::string>) {
    return "std::string";
  } else if constexpr (std::same_as<T, RawValue>) {
    return "rlp::RawValue";
  } else if constexpr (std::same_as<T, Value>) {
    return "rlp::Value";
  } else if constexpr (std::same_as<T, big::Int>) {
    return "big::Int";
  } else if constexpr (std::same_as<T, uint256::Int>) {
    return "uint256::Int";
  } else if constexpr (Vector<T>) {
    return "std::vector<" + TypeName<typename VectorTraits<T>::Elem>() + ">";
  } else if constexpr (StdArray<T>) {
    return "std::array<" + TypeName<typename ArrayTraits<T>::Elem>() + ", " +
           std::to_string(ArrayTraits<T>::kLength) + ">";
  } else if constexpr (PointerLike<T>) {
    std::string inner = TypeName<PtrElem<T>>();
    if constexpr (std::same_as<T, std::optional<PtrElem<T>>>) return "std::optional<" + inner + ">";
    if constexpr (std::same_as<T, std::unique_ptr<PtrElem<T>>>) return "std::unique_ptr<" + inner + ">";
    return "std::shared_ptr<" + inner + ">";
  } else {
    return CleanTypeName(PrettyName<T>());
  }
}

}  // namespace internal
}  // namespace quenbar::rlp
