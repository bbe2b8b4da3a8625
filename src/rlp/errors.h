// Error values and value kinds of package rlp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace quenbar::rlp {

// Kind of an encoded value: a single byte below 0x80 that is its own
// encoding, a byte string with a header, or a list.
enum class Kind : int8_t { Byte = 0, String = 1, List = 2 };

// "Byte", "String", "List", or "Unknown(n)".
[[nodiscard]] std::string KindString(Kind k);

// End of the current list: what a reader sees when a list's items are used up.
inline constexpr ErrorKind EOL{"rlp: end of list"};

inline constexpr ErrorKind ErrExpectedString{"rlp: expected String or Byte"};
inline constexpr ErrorKind ErrExpectedList{"rlp: expected List"};
inline constexpr ErrorKind ErrCanonInt{"rlp: non-canonical integer format"};
inline constexpr ErrorKind ErrCanonSize{"rlp: non-canonical size information"};
inline constexpr ErrorKind ErrElemTooLarge{"rlp: element is larger than containing list"};
inline constexpr ErrorKind ErrValueTooLarge{"rlp: value size exceeds available input length"};
inline constexpr ErrorKind ErrMoreThanOneValue{"rlp: input contains more than one value"};
inline constexpr ErrorKind ErrNotInList{"rlp: call of ListEnd outside of any list"};
inline constexpr ErrorKind ErrNotAtEOL{"rlp: call of ListEnd not positioned at EOL"};
inline constexpr ErrorKind ErrUintOverflow{"rlp: uint overflow"};
inline constexpr ErrorKind ErrDecodeIntoNil{"rlp: pointer given to Decode must not be nil"};
inline constexpr ErrorKind ErrUint256Large{"rlp: value too large for uint256"};
inline constexpr ErrorKind ErrNegativeBigInt{"rlp: cannot encode negative big.Int"};

// End of input before a value starts, and in the middle of one.
inline constexpr ErrorKind ErrEOF{"EOF"};
inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

// Lists may nest this deep. Every decoder of a nested value recurses once per
// level, so an input of a few kilobytes of list headers would otherwise run
// the stack out; no value the system stores nests more than a few levels.
inline constexpr size_t MaxListDepth = 1024;
inline constexpr ErrorKind ErrTooDeep{"rlp: lists nested more than 1024 levels deep"};

}  // namespace quenbar::rlp
