/*
 * Implements the text, JSON and query-layer readers of the hex types. Each JSON read goes through
 * ReadJSONString, which strips the quotes, calls the type's UnmarshalText and turns fixed hex
 * errors into JSON type errors. The number readers run CheckNumberText and bound the digit count
 * before parsing, so a parse never exceeds its width.
 */
#include "common/hexutil/json.h"

#include "common/json.h"

namespace quenbar::hexutil {

namespace {

// The string token's contents handed to `read`, or the JSON type error.
template <class Read>
Result<void> ReadJSONString(std::string_view raw, std::string_view type_name, Read&& read) {
  if (!common::IsJSONString(raw)) return Unexpected(common::NewJSONTypeError("non-string", type_name));
  auto r = read(raw.substr(1, raw.size() - 2));
  if (!r) return Unexpected(internal::JSONError(std::move(r).error(), type_name));
  return {};
}

Result<uint64_t> ReadUint64(std::string_view text) {
  ASSIGN_OR_RETURN(std::string_view digits, CheckNumberText(text));
  // Seventeen or more digits cannot fit 64 bits and are refused before parsing.
  if (digits.size() > 16) return Unexpected(ErrUint64Range);
  return internal::ParseUint64Digits(digits);
}

Error UnexpectedType(const common::AnyValue& input, std::string_view scalar) {
  return common::Errorf("unexpected type {} for {}", input.KindName(), scalar);
}

}  // namespace

Result<void> Bytes::UnmarshalText(std::string_view text) {
  // Empty text skips the prefix check and gives the empty byte string. UnmarshalGraphQL instead
  // goes through Decode, which refuses it.
  if (!text.empty()) {
    if (!common::Has0xPrefix(text)) return Unexpected(ErrMissingPrefix);
    text.remove_prefix(2);
    if (text.size() % 2 != 0) return Unexpected(ErrOddLength);
  }
  common::Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = common::HexDigitValue(text[2 * i]);
    int lo = common::HexDigitValue(text[2 * i + 1]);
    if ((hi | lo) < 0) return Unexpected(ErrSyntax);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The value is replaced only after every pair decodes, so a bad digit leaves the old bytes.
  common::Bytes::operator=(std::move(out));
  return {};
}

Result<void> Bytes::UnmarshalJSON(std::string_view raw) {
  return ReadJSONString(raw, "hexutil.Bytes", [this](std::string_view t) { return UnmarshalText(t); });
}

Result<void> Bytes::UnmarshalGraphQL(const common::AnyValue& input) {
  const auto* text = input.Get<std::string>();
  if (text == nullptr) return Unexpected(UnexpectedType(input, "Bytes"));
  ASSIGN_OR_RETURN(common::Bytes data, Decode(*text));
  common::Bytes::operator=(std::move(data));
  return {};
}

Result<void> Big::UnmarshalText(std::string_view text) {
  ASSIGN_OR_RETURN(std::string_view digits, CheckNumberText(text));
  // Sixty-five or more digits exceed 256 bits.
  if (digits.size() > 64) return Unexpected(ErrBig256Range);
  ASSIGN_OR_RETURN(auto be, internal::ParseDigits256(digits));
  v_ = big::FromBytes(be);
  return {};
}

Result<void> Big::UnmarshalJSON(std::string_view raw) {
  return ReadJSONString(raw, "*hexutil.Big", [this](std::string_view t) { return UnmarshalText(t); });
}

Result<void> Big::UnmarshalGraphQL(const common::AnyValue& input) {
  if (const auto* text = input.Get<std::string>()) return UnmarshalText(*text);
  if (const auto* i = input.Get<int32_t>()) {
    v_ = *i;
    return {};
  }
  return Unexpected(UnexpectedType(input, "BigInt"));
}

Result<void> Uint64::UnmarshalText(std::string_view text) {
  ASSIGN_OR_RETURN(v_, ReadUint64(text));
  return {};
}

Result<void> Uint64::UnmarshalJSON(std::string_view raw) {
  return ReadJSONString(raw, "hexutil.Uint64", [this](std::string_view t) { return UnmarshalText(t); });
}

Result<void> Uint64::UnmarshalGraphQL(const common::AnyValue& input) {
  if (const auto* text = input.Get<std::string>()) return UnmarshalText(*text);
  if (const auto* i = input.Get<int32_t>()) {
    // The value is sign-extended first, so -1 becomes 0xffffffffffffffff, not 0xffffffff.
    v_ = static_cast<uint64_t>(static_cast<int64_t>(*i));
    return {};
  }
  return Unexpected(UnexpectedType(input, "Long"));
}

Result<void> Uint::UnmarshalText(std::string_view text) {
  auto r = ReadUint64(text);
  if (!r) {
    // The limit is the same as Uint64, but reported as ErrUintRange. Both kinds are fixed hex
    // errors, so JSON reads still turn them into type errors.
    if (r.error().Is(ErrUint64Range)) return Unexpected(ErrUintRange);
    return Unexpected(std::move(r).error());
  }
  v_ = *r;
  return {};
}

Result<void> Uint::UnmarshalJSON(std::string_view raw) {
  return ReadJSONString(raw, "hexutil.Uint", [this](std::string_view t) { return UnmarshalText(t); });
}

}  // namespace quenbar::hexutil
