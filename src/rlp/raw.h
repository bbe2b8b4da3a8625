// Helpers on encoded bytes held in memory: split off the first value, count
// values, append an integer, compute encoded sizes. Results are views into
// the input (no copies) and live as long as it does.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "rlp/errors.h"

namespace quenbar::rlp {

struct SplitValue {
  Kind kind;
  common::BytesView content;  // for a Byte, the byte itself
  common::BytesView rest;     // the input after the value
};

struct SplitContent {
  common::BytesView content;
  common::BytesView rest;
};

// The first value of b: its kind, content and what follows it. Fails with
// ErrUnexpectedEOF, ErrCanonSize or ErrValueTooLarge on a bad header.
[[nodiscard]] Result<SplitValue> Split(common::BytesView b);
// Split for a string or single byte; a list fails with ErrExpectedString.
[[nodiscard]] Result<SplitContent> SplitString(common::BytesView b);
// Split for a list (content = the encoded items); anything else fails with
// ErrExpectedList.
[[nodiscard]] Result<SplitContent> SplitList(common::BytesView b);

struct ValueCount {
  // Values up to the end of the input; on error, the values before the
  // malformed one plus one (the malformed one counts).
  size_t count = 0;
  std::optional<Error> err;
};

// Counts the values in b (0 for empty input) walking header by header.
[[nodiscard]] ValueCount CountValues(common::BytesView b);

// Appends the integer encoding of i to b and returns b.
common::Bytes& AppendUint64(common::Bytes& b, uint64_t i);

// Encoded size of a list whose items take content_size bytes.
[[nodiscard]] uint64_t ListSize(uint64_t content_size) noexcept;
// Encoded size of b as a byte string.
[[nodiscard]] uint64_t BytesSize(common::BytesView b) noexcept;

}  // namespace quenbar::rlp
