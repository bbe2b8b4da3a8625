// The stored form of a Merkle Patricia trie node: the one place that writes
// and reads it. The trie's hasher and the stack trie write nodes through the
// writers below; the node decoder and the hash-keyed database's child
// resolver read them through the one scanner.
//
// Grammar (RLP; the published Merkle Patricia trie format):
//   node   = full | short
//   full   = list(ref[0] … ref[15], value)        ; 17 items, slot i for nibble i
//   short  = list(string(compact key), second)    ; 2 items
//   second = value                                ; leaf: the key's flag nibble is 2 or 3
//          | ref                                  ; extension: flag nibble 0 or 1
//   ref    = 0x80                                 ; empty slot
//          | string(32-byte hash)                 ; a node whose encoding is 32 bytes or more
//          | <encoding of the node>               ; embedded: its encoding is under 32 bytes
//   value  = string(value bytes)                  ; 0x80 when absent or empty
// The compact key is the hex-prefix form of the nibble key (encoding.h). A
// one-byte compact key is a flag byte below 0x80 and so stands for itself.
// A node is stored under its hash exactly when its encoding is 32 bytes or
// longer, and the root always is.
//
// A reference in bytes (what a writer takes for a slot and the scanner gives
// back for one) is the ref without its RLP framing: empty for no child, the
// 32 hash bytes, or the embedded node's whole encoding (under 32 bytes, so
// the size alone tells a hash from an embedded node).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "rlp/encbuffer.h"
#include "rlp/raw.h"
#include "trie/encoding.h"

namespace quenbar::trie {

// Bytes of a hash reference: the string header and the hash.
inline constexpr size_t kHashRefSize = 1 + common::HashLength;
// The longest RLP list header.
inline constexpr size_t kMaxListHead = 9;
// Bound on a full node's 16 slots: a ref is at most a hash reference.
inline constexpr size_t kFullSlotsBound = 16 * kHashRefSize;

// True when a node of this encoded size is embedded in its parent rather
// than referred to by hash (the root is hashed whatever its size).
[[nodiscard]] constexpr bool Embedded(size_t encoded_size) noexcept {
  return encoded_size < common::HashLength;
}

// Size of the ref item of a reference in bytes.
[[nodiscard]] constexpr size_t RefSize(common::BytesView ref) noexcept {
  return ref.empty() ? 1 : Embedded(ref.size()) ? ref.size() : kHashRefSize;
}

// Writes the ref item of a reference in bytes (a 32-byte one is a hash);
// returns its end.
inline uint8_t* PutRef(common::BytesView ref, uint8_t* out) noexcept {
  if (ref.empty()) {
    *out = rlp::EmptyString;
    return out + 1;
  }
  if (Embedded(ref.size())) {
    std::memcpy(out, ref.data(), ref.size());
    return out + ref.size();
  }
  *out++ = rlp::EmptyString + common::HashLength;
  std::memcpy(out, ref.data(), common::HashLength);
  return out + common::HashLength;
}

// Size of the key item of a short node over nibble key `hex` (a leaf's ends
// with the terminator).
[[nodiscard]] inline size_t KeyItemSize(common::BytesView hex) noexcept {
  size_t clen = CompactLen(hex.size(), HasTerm(hex));
  return clen == 1 ? 1 : rlp::HeadSize(clen) + clen;
}

// Writes the key item (the compact key as an RLP string); returns its end.
inline uint8_t* PutKeyItem(common::BytesView hex, uint8_t* out) noexcept {
  size_t clen = CompactLen(hex.size(), HasTerm(hex));
  if (clen > 1) out += rlp::PutHead(out, rlp::EmptyString, clen);
  return WriteCompact(hex, out);
}

// Node writers. Each writes one node at `at`: its items start `room` bytes
// after `at` and the list header goes right in front of them, so the items
// are written in one pass without sizing them first. With room
// kMaxListHead nothing moves (the encoding then starts up to 8 bytes after
// `at`); with room 1 the encoding starts at `at`, and items of 56 bytes or
// more are moved up behind their longer header. The buffer needs `room`
// plus the items' size, and at least the encoding's size. Returns the
// encoding.
template <class Items>
common::BytesView PutList(uint8_t* at, size_t room, Items&& items) noexcept {
  uint8_t* content = at + room;
  uint8_t* end = items(content);
  const auto size = static_cast<size_t>(end - content);
  const size_t head = rlp::HeadSize(size);
  if (head > room) {
    std::memmove(at + head, content, size);
    content = at + head;
    end = content + size;
  }
  uint8_t* start = content - head;
  rlp::PutHead(start, rlp::EmptyList, size);
  return {start, static_cast<size_t>(end - start)};
}

// A full node: `slot(i, out)` writes item i (refs 0..15, the value 16) at
// `out` and returns its end.
template <class Slot>
common::BytesView PutFull(uint8_t* at, size_t room, Slot&& slot) noexcept {
  return PutList(at, room, [&slot](uint8_t* out) {
    for (size_t i = 0; i < 17; ++i) out = slot(i, out);
    return out;
  });
}

// A short node over nibble key `hex`: `second(out)` writes the value (leaf)
// or the child's ref (extension) and returns its end.
template <class Second>
common::BytesView PutShort(uint8_t* at, size_t room, common::BytesView hex, Second&& second) noexcept {
  return PutList(at, room, [&](uint8_t* out) { return second(PutKeyItem(hex, out)); });
}

// The start of `buf` after growing it to at least `size` bytes (it never
// shrinks, so a reused buffer is not cleared again).
[[nodiscard]] inline uint8_t* Room(std::vector<uint8_t>& buf, size_t size) {
  if (buf.size() < size) buf.resize(size);
  return buf.data();
}

// The same writers over references in bytes, into `buf` (see Room); the
// view points into buf.
//   a branch with no value of its own, over 16 references;
[[nodiscard]] common::BytesView EncodeBranch(std::span<const common::BytesView, 16> refs,
                                             std::vector<uint8_t>& buf);
//   a leaf: `hex` ends with the terminator;
[[nodiscard]] common::BytesView EncodeLeaf(common::BytesView hex, common::BytesView value,
                                           std::vector<uint8_t>& buf);
//   an extension over a child's reference: `hex` has no terminator.
[[nodiscard]] common::BytesView EncodeExtension(common::BytesView hex, common::BytesView ref,
                                                std::vector<uint8_t>& buf);

// The leaf of a byte key at `depth` nibbles: a short node over the rest of
// the key, terminated, and the value, sized before it is written, so leaves
// can be packed back to back. The compact form of the rest of a byte key is
// one flag byte, which takes an odd nibble, then the key's remaining bytes.
struct LeafAt {
  common::BytesView rest;  // key bytes after the flag byte
  uint8_t flag;
  size_t keySize;  // of the key item
  size_t payload;

  LeafAt(common::BytesView key, size_t depth, common::BytesView value) noexcept
      : rest(key.subspan((depth + 1) / 2)),
        flag(depth % 2 == 1 ? static_cast<uint8_t>(0x30 | (key[depth / 2] & 0x0f)) : uint8_t{0x20}),
        // A lone flag byte is below 0x80: its own string.
        keySize(rest.empty() ? 1 : rlp::HeadSize(1 + rest.size()) + 1 + rest.size()),
        payload(keySize + rlp::StringSize(value)) {}

  [[nodiscard]] size_t Size() const noexcept { return rlp::HeadSize(payload) + payload; }

  // Writes Size() bytes; returns the end.
  uint8_t* Put(common::BytesView value, uint8_t* out) const noexcept {
    out += rlp::PutHead(out, rlp::EmptyList, payload);
    if (!rest.empty()) out += rlp::PutHead(out, rlp::EmptyString, 1 + rest.size());
    *out++ = flag;
    if (!rest.empty()) std::memcpy(out, rest.data(), rest.size());
    return rlp::PutString(out + rest.size(), value);
  }
};

// The scanner: reads the node at the front of `blob` (bytes after its list
// are ignored) in place, without allocating, and reports its parts to a
// visitor in encoding order, as views into the blob:
//   v.Leaf(key, value)     a short node ending in a value; key in compact form
//   v.Extension(key, ref)  a short node over a child's reference in bytes
//   v.Full()               a full node begins; then, in order,
//   v.Slot(i, ref)         its slots 0..15 (an empty ref for an empty slot)
//   v.Value(value)         and its value (empty when none)
// Every embedded node below is checked in full, in slot order, so a blob
// the scanner accepts decodes and the first bad slot is the one reported;
// the visitor sees only the top node (an embedded node is under 32 bytes,
// too short to hold a hash reference). On an error the visitor may have
// seen part of the node. Errors name the decode path, innermost first:
// "<error> (decode path: [3]<-full<-val<-short)"; the RLP reader's errors
// keep their identity.
template <class Visitor>
[[nodiscard]] Result<void> ScanNode(common::BytesView blob, Visitor& v);

// Detail of a decode error: the underlying error and the labels of the
// decode path, innermost first.
struct DecodeError : common::ErrorDetail {
  Error what;
  std::vector<std::string> stack;
  explicit DecodeError(Error w) : what(std::move(w)) {}
};

// Adds a decode-path label (outermost so far) to an error.
[[nodiscard]] Error WrapPath(const Error& err, std::string label);

// The scanner's steps, for ScanNode below; the error texts are made out of
// line.
namespace scan {
[[nodiscard]] Error ListError(const Error& err);
[[nodiscard]] Error CountError(const Error& err);
[[nodiscard]] Error ItemCountError(size_t count);
[[nodiscard]] Error ShortError(const Error& err);
[[nodiscard]] Error LeafValueError(const Error& err);
[[nodiscard]] Error ExtensionError(const Error& err);
[[nodiscard]] Error SlotError(const Error& err, size_t slot);
[[nodiscard]] Error FullError(const Error& err);

// The items of the node's list at the front of `blob`, of which there are
// 2 or 17.
struct Items {
  common::BytesView items;
  size_t count;
};
[[nodiscard]] inline Result<Items> List(common::BytesView blob) {
  if (blob.empty()) return Unexpected(rlp::ErrUnexpectedEOF);
  auto list = rlp::SplitList(blob);
  if (!list) return Unexpected(ListError(list.error()));
  rlp::ValueCount count = rlp::CountValues(list->content);
  if (count.err) return Unexpected(CountError(*count.err));
  if (count.count != 2 && count.count != 17) return Unexpected(ItemCountError(count.count));
  return Items{list->content, count.count};
}

// True when a short node's compact key ends in a value.
[[nodiscard]] constexpr bool LeafKey(common::BytesView compact) noexcept {
  return !compact.empty() && (compact[0] >> 4) >= 2;
}

// The item at the front of `items`, which moves past it: a string's content,
// or a ref as a reference in bytes.
[[nodiscard]] inline Result<common::BytesView> String(common::BytesView& items) {
  ASSIGN_OR_RETURN(rlp::SplitContent it, rlp::SplitString(items));
  items = it.rest;
  return it.content;
}
[[nodiscard]] Result<common::BytesView> Ref(common::BytesView& items);
}  // namespace scan

template <class Visitor>
Result<void> ScanNode(common::BytesView blob, Visitor& v) {
  ASSIGN_OR_RETURN(scan::Items node, scan::List(blob));
  common::BytesView items = node.items;
  if (node.count == 2) {
    auto key = scan::String(items);
    if (!key) return Unexpected(scan::ShortError(key.error()));
    if (scan::LeafKey(*key)) {
      auto value = scan::String(items);
      if (!value) return Unexpected(scan::LeafValueError(value.error()));
      v.Leaf(*key, *value);
      return {};
    }
    auto ref = scan::Ref(items);
    if (!ref) return Unexpected(scan::ExtensionError(ref.error()));
    v.Extension(*key, *ref);
    return {};
  }
  v.Full();
  for (size_t i = 0; i < 16; ++i) {
    auto ref = scan::Ref(items);
    if (!ref) return Unexpected(scan::SlotError(ref.error(), i));
    v.Slot(i, *ref);
  }
  auto value = scan::String(items);
  if (!value) return Unexpected(scan::FullError(value.error()));
  v.Value(*value);
  return {};
}

}  // namespace quenbar::trie
