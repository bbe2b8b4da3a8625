/*
 * Gives Hash, Address and UnprefixedAddress their text, JSON, database, query-layer and formatted
 * forms. Hex parsing goes to hexutil, which writes straight into the value's byte array. Scanned
 * and query input comes as an AnyValue and is refused unless it holds bytes or a string. Every
 * Format call ends in FormatVerb, with the display text computed by the caller; for Address that
 * text is the checksum form, cased from a Keccak-256 digest of its own lower-case digits.
 */
#include "common/types.h"

#include <cctype>

#include "common/anyvalue.h"
#include "common/hexutil/hexutil.h"
#include "common/json.h"
#include "crypto/keccak.h"

namespace quenbar::common {

namespace {

// The verbs shared by hashes and addresses: `display` is the v/s text,
// `digits` the plain lower-case digits, `name` the word of the bad-verb form.
std::string FormatVerb(char verb, bool alternate, BytesView bytes, const std::string& display,
                       std::string_view name) {
  switch (verb) {
    case 'v':
    case 's':
      return display;
    case 'q':
      return "\"" + display + "\"";
    case 'x':
    case 'X': {
      std::string out = alternate ? "0x" : "";
      AppendHex(out, bytes);
      // The whole string is upper-cased, prefix included, so an alternate 'X' gives "0X" and
      // upper-case digits.
      if (verb == 'X') {
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return out;
    }
    // Each byte in decimal, space-separated: bytes 0x01 and 0xff give "[1 255]".
    case 'd': {
      std::string out = "[";
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(bytes[i]);
      }
      out += ']';
      return out;
    }
    // Any other verb ignores `display`: 'z' on a hash gives "%!z(hash=", then the lower-case
    // digits, then ")".
    default: {
      std::string out = fmt::format("%!{}({}=", verb, name);
      AppendHex(out, bytes);
      out += ')';
      return out;
    }
  }
}

template <size_t N>
Result<void> ScanFixed(const AnyValue& src, std::string_view type_name, FixedBytes<N>& out) {
  const auto* b = src.Get<Bytes>();
  if (b == nullptr) return Unexpected(Errorf("can't scan {} into {}", src.KindName(), type_name));
  // The length must match exactly. Unlike SetBytes, which pads or cuts, a shorter or longer byte
  // string is refused here.
  if (b->size() != N) {
    return Unexpected(Errorf("can't scan []byte of len {} into {}, want {}", b->size(), type_name, N));
  }
  out.SetBytes(*b);
  return {};
}

template <class T>
Result<void> GraphQLText(const AnyValue& input, std::string_view type_name, T& out) {
  // Only a string input is accepted, and its content is parsed as the type's text form.
  const auto* s = input.Get<std::string>();
  if (s == nullptr) return Unexpected(Errorf("unexpected type {} for {}", input.KindName(), type_name));
  return out.UnmarshalText(*s);
}

}  // namespace

std::string Hash::Hex() const {
  std::string out = "0x";
  AppendHex(out, View());
  return out;
}

// A hash beginning ab cd ef and ending 12 34 56 gives "abcdef..123456".
std::string Hash::TerminalString() const {
  std::string out;
  AppendHex(out, View().first(3));
  out += "..";
  AppendHex(out, View().last(3));
  return out;
}

Result<void> Hash::UnmarshalText(std::string_view text) { return hexutil::UnmarshalFixedText("Hash", text, b); }

Result<void> Hash::UnmarshalJSON(std::string_view raw) {
  return hexutil::UnmarshalFixedJSON("common.Hash", raw, b);
}

std::string Hash::Format(char verb, bool alternate) const {
  return FormatVerb(verb, alternate, View(), Hex(), "hash");
}

Result<void> Hash::Scan(const AnyValue& src) { return ScanFixed(src, "Hash", *this); }

Result<void> Hash::UnmarshalGraphQL(const AnyValue& input) { return GraphQLText(input, "Hash", *this); }

std::string Address::LowerHex() const {
  std::string out = "0x";
  AppendHex(out, View());
  return out;
}

std::string Address::Hex() const {
  std::string out = LowerHex();
  // The digest is taken of the 40 ASCII lower-case digits after "0x", not of the 20 raw bytes.
  auto digest = crypto::Keccak256Digest(AsBytes(std::string_view(out).substr(2)));
  for (size_t i = 0; i < 40; ++i) {
    char& c = out[2 + i];
    // Digit i uses nibble i of the digest, high nibble first: digit 0 takes the top of byte 0 and
    // digit 1 its bottom. A letter a–f is upper-cased when that nibble is 8 or more, and 0–9 never
    // change.
    uint8_t nibble = (i % 2 == 0) ? digest[i / 2] >> 4 : digest[i / 2] & 0x0f;
    if (c >= 'a' && c <= 'f' && nibble > 7) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Result<void> Address::UnmarshalText(std::string_view text) {
  return hexutil::UnmarshalFixedText("Address", text, b);
}

Result<void> Address::UnmarshalJSON(std::string_view raw) {
  return hexutil::UnmarshalFixedJSON("common.Address", raw, b);
}

std::string Address::Format(char verb, bool alternate) const {
  // Only v, s and q show the checksum; the bad-verb form is never computed.
  bool checksum = verb == 'v' || verb == 's' || verb == 'q';
  return FormatVerb(verb, alternate, View(), checksum ? Hex() : std::string(), "address");
}

Result<void> Address::Scan(const AnyValue& src) { return ScanFixed(src, "Address", *this); }

Result<void> Address::UnmarshalGraphQL(const AnyValue& input) { return GraphQLText(input, "Address", *this); }

std::string UnprefixedAddress::MarshalText() const { return Bytes2Hex(View()); }

Result<void> UnprefixedAddress::UnmarshalText(std::string_view text) {
  return hexutil::UnmarshalFixedUnprefixedText("UnprefixedAddress", text, b);
}

Result<void> UnprefixedAddress::UnmarshalJSON(std::string_view raw) {
  // A non-string JSON value is a type error. A string is unquoted first, so escapes are resolved
  // before the hex digits are read.
  if (!IsJSONString(raw)) return Unexpected(NewJSONTypeError(JSONKind(raw), "common.UnprefixedAddress"));
  ASSIGN_OR_RETURN(std::string text, UnquoteJSONString(raw));
  return UnmarshalText(text);
}

bool IsHexAddress(std::string_view s) noexcept {
  // Only one prefix is stripped: 40 digits with or without it pass, while "0x0x" and 40 digits, or
  // 42 bare digits, fail.
  if (Has0xPrefix(s)) s.remove_prefix(2);
  if (s.size() != 2 * AddressLength) return false;
  for (char c : s) {
    if (!IsHexCharacter(c)) return false;
  }
  return true;
}

}  // namespace quenbar::common
