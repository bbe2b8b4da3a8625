// One JSON value of a document being read.
//
// A Value is handed to a callback (by Parse, ForEachMember, ForEachElement)
// and is valid only inside it. Reading is forward-only: a value is read once,
// by exactly one of Raw / String / Bool / ForEachMember / ForEachElement /
// Skip / Mismatch; a callback that reads nothing leaves the value to be
// skipped by the caller.
//
// The whole text is checked before any value is read (json/check.h), so a
// document is accepted only when all of it is well-formed JSON, and every
// syntax error is the check's, whatever the callbacks read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/function_ref.h"

namespace quenbar::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kObject, kArray };

// "null", "bool", "number", "string", "object" or "array" (the value part of
// type errors).
[[nodiscard]] std::string_view KindName(Kind k) noexcept;

namespace detail {
struct ValueImpl;
}

class Value {
 public:
  explicit Value(detail::ValueImpl* impl) noexcept : impl_(impl) {}
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool IsNull() const noexcept { return kind() == Kind::kNull; }
  // Objects and arrays open around the value (0 for the root).
  [[nodiscard]] size_t Depth() const noexcept;
  // The document's bytes from the value's first byte to its end.
  [[nodiscard]] size_t BytesToEnd() const noexcept;

  // The exact JSON text of the value: a scalar's token (quotes kept, no
  // unescaping), or the whole text of an object or array, passed over by its
  // brackets. The text points into the document and stays valid until the
  // outermost read ends; it is well-formed JSON.
  [[nodiscard]] Result<std::string_view> Raw();

  // A JSON string's content, unescaped; an escaped lone surrogate
  // ("\ud800", which RFC 8259's grammar allows) becomes U+FFFD. Valid until
  // the read ends.
  [[nodiscard]] Result<std::string_view> String();
  [[nodiscard]] Result<bool> Bool();

  // Each member in document order, the key unescaped as String's.
  using MemberFn = common::FunctionRef<Result<void>(std::string_view key, Value& value)>;
  [[nodiscard]] Result<void> ForEachMember(MemberFn fn);
  using ElementFn = common::FunctionRef<Result<void>(Value& value)>;
  [[nodiscard]] Result<void> ForEachElement(ElementFn fn);

  // Passes over the value, keeping nothing (the check has validated it).
  [[nodiscard]] Result<void> Skip();

  // The value does not fit the target type `type`: the type error is kept as
  // the result of the whole read unless a later, graver error ends it first
  // (the value is skipped and reading goes on).
  [[nodiscard]] Result<void> Mismatch(std::string_view type);
  // The same with an explicit value part (for example "number 300").
  [[nodiscard]] Result<void> MismatchAs(std::string value, std::string_view type);
  // Keeps such a type error without touching the value (already read).
  void NoteTypeError(std::string value, std::string_view type);

  // Error context: the record whose member is being read and its key. The
  // record codec calls these around each member; see FieldScope.
  void EnterField(std::string_view record, std::string_view key) noexcept;
  void LeaveField(std::string_view record) noexcept;
  [[nodiscard]] std::string_view CurrentRecord() const noexcept;
  [[nodiscard]] std::string CurrentField() const;

 private:
  detail::ValueImpl* impl_;
};

struct ParseOptions {
  // The text is the whole of a platform::FileText, whose buffer holds zero
  // padding after it: it is read where it lies instead of being copied (for
  // a document of a hundred megabytes, as much memory again and the time to
  // fill it). Any other text must leave this false.
  bool in_file_text = false;
  // Objects and arrays that stand around the text where it was taken from:
  // a part of a document read apart counts toward the same nesting limit
  // as when it is read in place.
  size_t outer_depth = 0;
};

// The longest text Parse reads (its parser's limit): a longer one is a
// syntax error without an offset, so a caller with a file of that size
// says so first.
inline constexpr size_t kMaxDocumentBytes = 0xFFFFFFFF;

// Checks `text` as one JSON document (json/check.h: a text that is not one
// is refused with the check's error, before any value is read) and hands
// its root to `fn`. Returns the first error that ended the read, otherwise
// the first type error that Mismatch recorded. A parser that cannot get
// memory for the document's index is ErrOutOfMemory. A syntax error of a
// text that lies inside a document being read on this thread (a value
// type's raw text) is placed in the outermost text.
[[nodiscard]] Result<void> Parse(std::string_view text, common::FunctionRef<Result<void>(Value&)> fn,
                                 ParseOptions options = {});

// One reading of a document by ParseEach: `fn` gets the root, as Parse's
// does.
struct Reading {
  common::FunctionRef<Result<void>(Value&)> fn;
  size_t outer_depth = 0;  // as in ParseOptions
};

// Reads `text` with each reading in turn, as one Parse call after another
// would, each from the root with its own type errors, but checks the text
// and finds its structure only once (the check's limit on nesting counts
// from the deepest outer_depth of the readings). The first reading that
// fails ends the call with its error. `inFileText` as in ParseOptions.
[[nodiscard]] Result<void> ParseEach(std::string_view text, std::span<const Reading> readings,
                                     bool inFileText = false);

// Scalar helpers on exact JSON tokens (also usable by value types).
//
// An integer literal without fraction or exponent, in range of uint64_t /
// int64_t; nullopt otherwise.
[[nodiscard]] std::optional<uint64_t> ParseUintToken(std::string_view token) noexcept;
[[nodiscard]] std::optional<int64_t> ParseIntToken(std::string_view token) noexcept;
// True for a token that is a JSON number by RFC 8259.
[[nodiscard]] bool IsNumberToken(std::string_view token) noexcept;
// True for a JSON number token without fraction and exponent.
[[nodiscard]] bool IsIntegerToken(std::string_view token) noexcept;

}  // namespace quenbar::json
