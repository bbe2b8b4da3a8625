// Splitting RLP items off a byte string, as the node decoder and the state
// trie's slot reader need it.
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "common/error.h"

namespace quenbar::trie {

enum class Kind { kByte, kString, kList };

struct Item {
  Kind kind;
  common::BytesView content;  // without header; for kByte the byte itself
  common::BytesView rest;
};

// The first item of `in`.
[[nodiscard]] Result<Item> Split(common::BytesView in);
// The first item when it is a string or a single byte.
[[nodiscard]] Result<Item> SplitString(common::BytesView in);
// The first item when it is a list.
[[nodiscard]] Result<Item> SplitList(common::BytesView in);
// The number of consecutive items in `in`.
[[nodiscard]] Result<size_t> CountValues(common::BytesView in);

}  // namespace quenbar::trie
