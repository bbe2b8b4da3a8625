// How each C++ type is read from and written to JSON.
//
// Codec<T> holds, for one type:
//   static Result<void> Read(Value& v, T& out);  // v is not null (see below)
//   static void Write(Writer& w, const T& in);
//   static bool IsEmpty(const T& in);            // "omitempty": left out when true
//   static std::string TypeName();               // target name in type errors
//   kNullable: null makes the value absent (SetNull); otherwise null leaves it
//              as it was. kReadsNull: null is handed to Read like any value.
//
// Provided: bool, the integer types (JSON integers in range), std::string,
// std::optional<T> (absent: null), std::vector<T> (null: empty), std::map and
// std::unordered_map (member names by key text, written in ascending byte
// order of the names), RawMessage, records (types with JsonRecord(), see
// record.h) and value types that carry their own forms:
//   read:  Result<void> ReadJSON(json::Value&)        streaming, preferred
//          Result<void> UnmarshalJSON(std::string_view raw)   raw JSON text
//          Result<void> UnmarshalText(std::string_view text)  JSON strings only, unescaped
//   write: void WriteJSON(json::Writer&) const
//          std::string MarshalJSON() const             ready JSON text
//          std::string MarshalText() const             written as a JSON string
// Map keys use UnmarshalText / MarshalText, decimal text for integers, or the
// text itself for std::string. A byte string (std::vector<uint8_t>) has no
// codec: give the field a hex codec (see Via in record.h).
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "json/errors.h"
#include "json/value.h"
#include "json/writer.h"

namespace quenbar::json {

template <class T>
struct Codec;

// Members of a codec with their usual values.
struct CodecDefaults {
  static constexpr bool kNullable = false;
  static constexpr bool kReadsNull = false;
};

template <class T>
concept HasReadJSON = requires(T& t, Value& v) {
  { t.ReadJSON(v) } -> std::same_as<Result<void>>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept HasWriteJSON = requires(const T& t, Writer& w) {
  t.WriteJSON(w);
};
template <class T>
concept HasMarshalJSON = requires(const T& t) {
  { t.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasMarshalText = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasJsonRecord = requires {
  T::JsonRecord();
};
template <class T>
concept HasJsonTypeName = requires {
  { T::kJsonTypeName } -> std::convertible_to<std::string_view>;
};

// A type that reads and writes itself.
template <class T>
concept SelfCoded = (HasReadJSON<T> || HasUnmarshalJSON<T> ||
                     HasUnmarshalText<T>)&&(HasWriteJSON<T> || HasMarshalJSON<T> || HasMarshalText<T>);

// Reads v into out by codec C, applying the null rule.
template <class T, class C = Codec<T>>
[[nodiscard]] Result<void> ReadValue(Value& v, T& out) {
  if constexpr (!C::kReadsNull) {
    if (v.IsNull()) {
      if constexpr (C::kNullable) C::SetNull(out);
      return v.Skip();
    }
  }
  return C::Read(v, out);
}

template <class T, class C = Codec<T>>
void WriteValue(Writer& w, const T& in) {
  C::Write(w, in);
}

// ---- scalars ----

template <>
struct Codec<bool> : CodecDefaults {
  static Result<void> Read(Value& v, bool& out) {
    if (v.kind() != Kind::kBool) return v.Mismatch("bool");
    ASSIGN_OR_RETURN(out, v.Bool());
    return {};
  }
  static void Write(Writer& w, bool in) { w.Bool(in); }
  static bool IsEmpty(bool in) { return !in; }
  static std::string TypeName() { return "bool"; }
};

namespace detail {
template <class T>
std::string IntegerTypeName() {
  constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
  return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(bits);
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Codec<T>
    : CodecDefaults {
  static Result<void> Read(Value& v, T& out) {
    if (v.kind() != Kind::kNumber) return v.Mismatch(TypeName());
    ASSIGN_OR_RETURN(std::string_view token, v.Raw());
    if constexpr (std::is_signed_v<T>) {
      auto n = ParseIntToken(token);
      if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
        return v.MismatchAs("number " + common::Bounded(token), TypeName());
      }
      out = static_cast<T>(*n);
    } else {
      auto n = ParseUintToken(token);
      if (!n || *n > std::numeric_limits<T>::max())
        return v.MismatchAs("number " + common::Bounded(token), TypeName());
      out = static_cast<T>(*n);
    }
    return {};
  }
  static void Write(Writer& w, T in) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(in);
    } else {
      w.Uint(in);
    }
  }
  static bool IsEmpty(T in) { return in == 0; }
  static std::string TypeName() { return detail::IntegerTypeName<T>(); }
};

template <>
struct Codec<std::string> : CodecDefaults {
  static Result<void> Read(Value& v, std::string& out) {
    if (v.kind() != Kind::kString) return v.Mismatch("string");
    ASSIGN_OR_RETURN(std::string_view s, v.String());
    out.assign(s);
    return {};
  }
  static void Write(Writer& w, const std::string& in) { w.String(in); }
  static bool IsEmpty(const std::string& in) { return in.empty(); }
  static std::string TypeName() { return "string"; }
};

// The exact JSON text of a value, null included, kept for a later reader.
// Written back without its white space; written null when empty.
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

template <>
struct Codec<RawMessage> : CodecDefaults {
  static constexpr bool kReadsNull = true;
  static Result<void> Read(Value& v, RawMessage& out) {
    ASSIGN_OR_RETURN(std::string_view raw, v.Raw());
    out.text.assign(raw);
    return {};
  }
  static void Write(Writer& w, const RawMessage& in) {
    if (in.text.empty()) {
      w.Null();
    } else {
      w.RawValue(Compact(in.text));
    }
  }
  static bool IsEmpty(const RawMessage& in) { return in.text.empty(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

// ---- value types with their own forms ----

template <class T>
std::string TypeNameOf() {
  if constexpr (HasJsonTypeName<T>) {
    return std::string(T::kJsonTypeName);
  } else if constexpr (requires { Codec<T>::TypeName(); }) {
    return Codec<T>::TypeName();
  } else {
    return "value";
  }
}

template <class T>
requires SelfCoded<T>
struct Codec<T> : CodecDefaults {
  static Result<void> Read(Value& v, T& out) {
    if constexpr (HasReadJSON<T>) {
      return out.ReadJSON(v);
    } else if constexpr (HasUnmarshalJSON<T>) {
      ASSIGN_OR_RETURN(std::string_view raw, v.Raw());
      return out.UnmarshalJSON(raw);
    } else {
      if (v.kind() != Kind::kString) return v.Mismatch(TypeNameOf<T>());
      ASSIGN_OR_RETURN(std::string_view text, v.String());
      return out.UnmarshalText(text);
    }
  }
  static void Write(Writer& w, const T& in) {
    if constexpr (HasWriteJSON<T>) {
      in.WriteJSON(w);
    } else if constexpr (HasMarshalJSON<T>) {
      w.RawValue(std::string(in.MarshalJSON()));
    } else {
      w.String(std::string(in.MarshalText()));
    }
  }
  // What omitempty sees: a number-like value is empty at 0, a sequence when
  // it has no elements, a type may say itself (IsJsonEmpty); others never.
  static bool IsEmpty(const T& in) {
    if constexpr (requires { in.IsJsonEmpty(); }) {
      return in.IsJsonEmpty();
    } else if constexpr (requires { in.empty(); }) {
      return in.empty();
    } else if constexpr (std::is_convertible_v<T, uint64_t>) {
      return static_cast<uint64_t>(in) == 0;
    } else {
      return false;
    }
  }
  static std::string TypeName() {
    if constexpr (HasJsonTypeName<T>) {
      return std::string(T::kJsonTypeName);
    } else {
      return "value";
    }
  }
};

// ---- absent-able values ----

template <class T>
struct Codec<std::optional<T>> : CodecDefaults {
  static constexpr bool kNullable = true;
  static void SetNull(std::optional<T>& out) { out.reset(); }
  static Result<void> Read(Value& v, std::optional<T>& out) {
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out);
  }
  static void Write(Writer& w, const std::optional<T>& in) {
    if (in) {
      Codec<T>::Write(w, *in);
    } else {
      w.Null();
    }
  }
  static bool IsEmpty(const std::optional<T>& in) { return !in.has_value(); }
  static std::string TypeName() { return "*" + TypeNameOf<T>(); }
};

template <class T>
struct Codec<std::vector<T>> : CodecDefaults {
  static_assert(!std::is_same_v<T, uint8_t>, "a byte string needs a text codec (hexutil.Bytes)");
  static constexpr bool kNullable = true;
  static void SetNull(std::vector<T>& out) { out.clear(); }
  static Result<void> Read(Value& v, std::vector<T>& out) {
    if (v.kind() != Kind::kArray) return v.Mismatch(TypeName());
    out.clear();
    return v.ForEachElement([&out](Value& e) -> Result<void> {
      out.emplace_back();
      return ReadValue(e, out.back());
    });
  }
  static void Write(Writer& w, const std::vector<T>& in) {
    w.BeginArray();
    for (const T& e : in) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool IsEmpty(const std::vector<T>& in) { return in.empty(); }
  static std::string TypeName() { return "[]" + TypeNameOf<T>(); }
};

// ---- maps ----

template <class K>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static Result<bool> Read(Value&, std::string_view key, std::string& out) {
    out.assign(key);
    return true;
  }
  static std::string Text(const std::string& k) { return k; }
  static std::string TypeName() { return "string"; }
};

template <class K>
requires(std::is_integral_v<K> && !std::is_same_v<K, bool>) struct KeyCodec<K> {
  // False (and a recorded type error) when the name is no number in range:
  // that member is then left out.
  static Result<bool> Read(Value& v, std::string_view key, K& out) {
    bool ok;
    if constexpr (std::is_signed_v<K>) {
      auto n = ParseDecimal<int64_t>(key);
      ok = n && *n >= std::numeric_limits<K>::min() && *n <= std::numeric_limits<K>::max();
      if (ok) out = static_cast<K>(*n);
    } else {
      auto n = ParseDecimal<uint64_t>(key);
      ok = n && *n <= std::numeric_limits<K>::max();
      if (ok) out = static_cast<K>(*n);
    }
    if (!ok) v.NoteTypeError("number " + common::Bounded(key), TypeName());
    return ok;
  }
  static std::string Text(K k) { return std::to_string(k); }
  static std::string TypeName() { return detail::IntegerTypeName<K>(); }

 private:
  // Decimal digits; a sign only for signed keys.
  template <class N>
  static std::optional<N> ParseDecimal(std::string_view s) {
    if constexpr (std::is_signed_v<N>) {
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    N v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  }
};

template <class K>
requires(HasUnmarshalText<K>&& HasMarshalText<K>) struct KeyCodec<K> {
  static Result<bool> Read(Value&, std::string_view key, K& out) {
    RETURN_IF_ERROR(out.UnmarshalText(key));
    return true;
  }
  static std::string Text(const K& k) { return std::string(k.MarshalText()); }
  static std::string TypeName() { return TypeNameOf<K>(); }
};

namespace detail {

template <class M>
struct MapCodec : CodecDefaults {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static constexpr bool kNullable = true;
  static void SetNull(M& out) { out.clear(); }
  // Members are added to what the map holds; each value is read fresh, then
  // its name, so a later member of the same key replaces an earlier one.
  static Result<void> Read(Value& v, M& out) {
    if (v.kind() != Kind::kObject) return v.Mismatch(TypeName());
    return v.ForEachMember([&out](std::string_view name, Value& m) -> Result<void> {
      V value{};
      RETURN_IF_ERROR(ReadValue(m, value));
      K key{};
      ASSIGN_OR_RETURN(bool ok, KeyCodec<K>::Read(m, name, key));
      // Ordered input (what the writer produces) inserts in constant time.
      if (ok) out.insert_or_assign(out.end(), std::move(key), std::move(value));
      return {};
    });
  }
  static void Write(Writer& w, const M& in) {
    std::vector<std::pair<std::string, const V*>> entries;
    entries.reserve(in.size());
    for (const auto& [k, val] : in) entries.emplace_back(KeyCodec<K>::Text(k), &val);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A large map is most of the document: grow the output once.
    w.Out().reserve(w.Out().size() + in.size() * 48);
    w.BeginObject();
    for (const auto& [name, val] : entries) {
      w.Key(name);
      Codec<V>::Write(w, *val);
    }
    w.EndObject();
  }
  static bool IsEmpty(const M& in) { return in.empty(); }
  static std::string TypeName() { return "map[" + KeyCodec<K>::TypeName() + "]" + TypeNameOf<V>(); }
};

}  // namespace detail

template <class K, class V, class Cmp, class A>
struct Codec<std::map<K, V, Cmp, A>> : detail::MapCodec<std::map<K, V, Cmp, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : detail::MapCodec<std::unordered_map<K, V, H, E, A>> {};

// ---- records (see record.h) ----

template <class T>
requires(HasJsonRecord<T> && !SelfCoded<T>) struct Codec<T> : CodecDefaults {
  static Result<void> Read(Value& v, T& out) { return T::JsonRecord().Read(v, out); }
  static void Write(Writer& w, const T& in) { T::JsonRecord().Write(w, in); }
  static bool IsEmpty(const T&) { return false; }
  static std::string TypeName() { return std::string(T::JsonRecord().Name()); }
};

}  // namespace quenbar::json
