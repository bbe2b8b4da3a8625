// JSON number tokens (RFC 8259, section 6) and the error values.
#include <charconv>
#include <memory>

#include "json/errors.h"
#include "json/value.h"

namespace quenbar::json {

namespace {

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the integer part (with sign) of a number token, or 0 when the
// token does not start with a valid one.
size_t IntegerPart(std::string_view t) noexcept {
  // Counts an optional minus sign, then a single 0 or a run of digits: "-0" gives 2, and "012"
  // gives 1 because a leading zero ends the part.
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !IsDigit(t[i])) return 0;
  if (t[i] == '0') return i + 1;
  while (i < t.size() && IsDigit(t[i])) ++i;
  return i;
}

}  // namespace

// Accepts only if the integer part, an optional fraction and an optional exponent use up the whole
// token; "012" stops at index 1 and fails the final check.
bool IsNumberToken(std::string_view t) noexcept {
  size_t i = IntegerPart(t);
  if (i == 0) return false;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    // A dot must be followed by at least one digit, so "1." is refused.
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    // An exponent needs a digit after its optional sign, so "1e+" is refused.
    if (i == start) return false;
  }
  return i == t.size();
}

// IntegerPart of an empty token is 0, which equals its size, so emptiness is refused separately.
bool IsIntegerToken(std::string_view t) noexcept { return IntegerPart(t) == t.size() && !t.empty(); }

std::optional<uint64_t> ParseUintToken(std::string_view t) noexcept {
  // A negative token, "-0" included, is refused before conversion.
  if (!IsIntegerToken(t) || t.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // An out-of-range literal such as "18446744073709551616" makes from_chars report an error,
  // giving nullopt.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseIntToken(std::string_view t) noexcept {
  if (!IsIntegerToken(t)) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

Error SyntaxError(size_t offset, std::string_view what) {
  return Error::Wrap(Error(ErrSyntax), fmt::format("json: malformed JSON at offset {}: {}", offset, what));
}

Error SyntaxErrorUnplaced(std::string_view what) {
  return Error::Wrap(Error(ErrSyntax), fmt::format("json: malformed JSON: {}", what));
}

Error WithFieldContext(const Error& err, std::string_view record, std::string_view field) {
  const auto* type_error = err.As<common::JSONTypeError>();
  // An error that is not a type error, or already carries field context, is returned unchanged, so
  // context is added at most once.
  if (type_error == nullptr || err.As<TypeErrorContext>() != nullptr) return err;
  if (record.empty() && field.empty()) return err;
  // Only the part after the last dot names the record: "pkg.Block" becomes "Block".
  if (size_t dot = record.rfind('.'); dot != std::string_view::npos) record.remove_prefix(dot + 1);
  auto detail = std::make_shared<TypeErrorContext>();
  detail->value = type_error->value;
  detail->type = type_error->type;
  detail->record = record;
  detail->field = field;
  std::string message = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                    detail->value, record, field, detail->type);
  return Error::Wrap(err, std::move(message)).WithDetail(std::move(detail));
}

}  // namespace quenbar::json
