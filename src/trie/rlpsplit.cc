/*
 * Split reads the RLP header at the front of its input and yields the item's kind, its content and
 * the bytes after it, refusing truncated input and non-canonical headers; the other three
 * functions build on it.
 */
#include "trie/rlpsplit.h"

namespace quenbar::trie {

Result<Item> Split(common::BytesView in) {
  if (in.empty()) return Unexpected(Error::New("unexpected EOF"));
  uint8_t b = in[0];
  // A byte below 0x80, such as 0x7f, is its own item with no header.
  if (b < 0x80) return Item{Kind::kByte, in.first(1), in.subspan(1)};
  Kind kind = b < 0xc0 ? Kind::kString : Kind::kList;
  uint8_t base = kind == Kind::kString ? 0x80 : 0xc0;
  size_t head = 1;
  uint64_t size = b - base;
  // Headers 0xb8 to 0xbf and 0xf8 to 0xff carry k = size - 55 length bytes; 0xb9 gives 57 - 55 =
  // 2.
  if (size >= 56) {
    size_t k = size - 55;
    if (in.size() < 1 + k) return Unexpected(Error::New("unexpected EOF"));
    if (in[1] == 0) return Unexpected(Error::New("rlp: non-canonical size information"));
    size = 0;
    for (size_t i = 0; i < k; ++i) size = size << 8 | in[1 + i];
    if (size < 56) return Unexpected(Error::New("rlp: non-canonical size information"));
    head += k;
  }
  // head is at most in.size() here, so the subtraction cannot wrap.
  if (size > in.size() - head) return Unexpected(Error::New("rlp: value size exceeds available input length"));
  // A lone byte below 0x80 must be written bare, not as 0x81 followed by it.
  if (kind == Kind::kString && size == 1 && in[head] < 0x80) {
    return Unexpected(Error::New("rlp: non-canonical size information"));
  }
  return Item{kind, in.subspan(head, size), in.subspan(head + size)};
}

Result<Item> SplitString(common::BytesView in) {
  ASSIGN_OR_RETURN(Item it, Split(in));
  if (it.kind == Kind::kList) return Unexpected(Error::New("rlp: expected String or Byte"));
  return it;
}

Result<Item> SplitList(common::BytesView in) {
  ASSIGN_OR_RETURN(Item it, Split(in));
  if (it.kind != Kind::kList) return Unexpected(Error::New("rlp: expected List"));
  return it;
}

Result<size_t> CountValues(common::BytesView in) {
  size_t n = 0;
  while (!in.empty()) {
    ASSIGN_OR_RETURN(Item it, Split(in));
    in = it.rest;
    ++n;
  }
  return n;
}

}  // namespace quenbar::trie
