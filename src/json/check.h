// Where a text stops being one JSON document, found in one pass over its
// bytes in fixed memory, fed in pieces of any size.
//
// The rule (RFC 8259): one value with optional white space around it;
// strings of valid UTF-8 without a raw control character, their escapes of
// the right form (a lone surrogate escape, "\ud800", is well-formed); at
// most 1024 objects and arrays nested. The fault is the first byte, in
// document order, at which the text can no longer begin a document (the
// length of the longest prefix that can), with two exceptions that name the
// start of what is wrong rather than the byte where it shows: a literal or
// number token that is not valid ("tru]", "6x", "01") is placed at its
// first byte, and so is a UTF-8 sequence that is not valid. A text that
// ends inside the document faults at its length; the byte that opens the
// 1025th level of nesting is a fault.
//
// Every syntax error of the JSON reader comes from here, so every road that
// reads a document (whole, or in blocks with the check carried across them)
// gives the same message for the same text:
//   json: malformed JSON at offset <offset>: expected <what>
// where <what> names what would have been taken at that byte (for a text
// that ends early, what it still needed "before the end of the text").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace quenbar::json {

// The deepest nesting of objects and arrays a document may have.
inline constexpr size_t kMaxNesting = 1024;

// Where a text stops being one JSON document, and what was expected there.
struct SyntaxFault {
  // The first byte that cannot continue a document; the text's length when
  // it ends too early.
  uint64_t offset;
  // A fixed text naming what was expected there (static storage).
  std::string_view expected;

  // ErrSyntax: "json: malformed JSON at offset <offset>: expected <expected>".
  [[nodiscard]] Error ToError() const;
  friend bool operator==(const SyntaxFault&, const SyntaxFault&) = default;
};

// The check of one document's text fed in pieces of any size. Fixed size,
// no heap: copyable, so a check can be carried across blocks, handed to a
// worker, and compared.
class SyntaxCheck {
 public:
  // Before the first byte of a document, at offset 0.
  SyntaxCheck() noexcept : SyntaxCheck(0) {}
  // The same for a text that stands inside `outerDepth` objects and arrays
  // of a larger document (a part of it read apart): its nesting counts from
  // there, so it meets the limit where the document would.
  explicit SyntaxCheck(size_t outerDepth) noexcept;

  // Feeds the next bytes. False once the text has a fault (in these bytes or
  // before); bytes fed after a fault are not looked at.
  bool Feed(std::string_view bytes) noexcept;
  // Feeds `standIn` (which must not fault: the process stops if it does) and
  // counts it as `length` bytes: for a caller that has the real bytes
  // checked elsewhere (a worker's copy of this check, started where this one
  // stood) and goes on meanwhile. The stand-in must leave the check in the
  // state the real bytes do; a token still open at its end is taken to have
  // begun as far before the end of the real bytes as before the stand-in's.
  bool FeedAs(std::string_view standIn, uint64_t length) noexcept;
  // After the text's last byte: the fault, if any (a text that ends inside
  // the document faults at its length).
  [[nodiscard]] std::optional<SyntaxFault> End() noexcept;

  [[nodiscard]] const std::optional<SyntaxFault>& Fault() const noexcept { return fault_; }
  // Bytes fed (counted) so far.
  [[nodiscard]] uint64_t Offset() const noexcept { return offset_; }
  // Objects and arrays open (not counting the outer depth).
  [[nodiscard]] size_t Depth() const noexcept { return depth_; }
  // The same grammar state (what may come next, the open brackets, inside a
  // string or token or not, ...), offsets aside: two checks in the same
  // state take and refuse the same bytes alike.
  [[nodiscard]] bool SameState(const SyntaxCheck& other) const noexcept;

 private:
  // What the next byte may be.
  enum State : uint8_t {
    kValue,         // a value (the text's start, after ':', after ',' in an array)
    kValueOrClose,  // a value or ']' (after '[')
    kKey,           // a member name (after ',' in an object)
    kKeyOrClose,    // a member name or '}' (after '{')
    kColon,         // ':' (after a member name)
    kNext,          // ',' or the close of the innermost object or array
    kEnd,           // white space only (after the top-level value)
    kString,        // inside a string; key_ tells whether it is a member name
    kEscape,        // after a backslash in a string
    kHex,           // inside "\u", sub_ hex digits still to come
    kUtf8,          // inside a multi-byte UTF-8 sequence, sub_ bytes still to come
    kLiteral,       // inside true, false or null: lit_ which, sub_ bytes matched
    kNumber,        // inside a number, sub_ its grammar state
    kFaulted,
  };

  bool Fail(uint64_t offset, std::string_view expected) noexcept;
  [[nodiscard]] bool TopIsObject() const noexcept {
    return (open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64) & 1) != 0;
  }

  uint64_t offset_ = 0;  // bytes fed so far
  uint64_t start_ = 0;   // where the open token or UTF-8 sequence began
  std::optional<SyntaxFault> fault_;
  uint16_t depth_ = 0;  // objects and arrays open
  uint16_t limit_ = 0;  // the most that may be open (kMaxNesting less the outer depth)
  State state_ = kValue;
  bool key_ = false;  // the string is a member name
  uint8_t sub_ = 0;
  uint8_t lit_ = 0;                       // 0 true, 1 false, 2 null
  uint8_t lo_ = 0, hi_ = 0;               // the range of a UTF-8 sequence's next byte
  uint64_t open_[kMaxNesting / 64] = {};  // bit d: level d + 1 is an object
};

// The whole text at once: nullopt when it is one well-formed document.
// `outerDepth` as in SyntaxCheck's constructor.
[[nodiscard]] std::optional<SyntaxFault> CheckSyntax(std::string_view text, size_t outerDepth = 0) noexcept;

}  // namespace quenbar::json
