/*
 * Decodes and writes RLP headers directly on in-memory byte views, without a stream. ReadKind
 * turns the first header into a kind, a header length and a content length. It rejects
 * non-canonical size forms and content that would run past the input. Split and its string and
 * list variants cut the input at those two lengths. CountValues repeats ReadKind, stepping from
 * header to header without looking inside any value.
 */
#include "rlp/raw.h"

#include "rlp/encbuffer.h"

namespace quenbar::rlp {
namespace {

struct Header {
  Kind kind;
  uint64_t tagsize;
  uint64_t contentsize;
};

// Big-endian size of k bytes after a long-form prefix.
Result<uint64_t> ReadSize(common::BytesView b, size_t k) {
  if (b.size() < k) return Unexpected(ErrUnexpectedEOF);
  uint64_t s = 0;
  for (size_t i = 0; i < k; ++i) s = (s << 8) | b[i];
  // A long form is only allowed for sizes that do not fit the short one, and
  // its size bytes carry no leading zero.
  if (s < 56 || b[0] == 0) return Unexpected(ErrCanonSize);
  return s;
}

Result<Header> ReadKind(common::BytesView buf) {
  if (buf.empty()) return Unexpected(ErrUnexpectedEOF);
  uint8_t b = buf[0];
  Header h{};
  if (b < 0x80) {
    h = {Kind::Byte, 0, 1};
  } else if (b < 0xB8) {
    h = {Kind::String, 1, uint64_t(b - 0x80)};
    // A single byte below 0x80 must be written as itself.
    if (h.contentsize == 1 && buf.size() > 1 && buf[1] < 0x80) return Unexpected(ErrCanonSize);
  } else if (b < 0xC0) {
    size_t k = b - 0xB7;
    ASSIGN_OR_RETURN(uint64_t size, ReadSize(buf.subspan(1), k));
    h = {Kind::String, 1 + k, size};
  } else if (b < 0xF8) {
    h = {Kind::List, 1, uint64_t(b - 0xC0)};
  } else {
    size_t k = b - 0xF7;
    ASSIGN_OR_RETURN(uint64_t size, ReadSize(buf.subspan(1), k));
    h = {Kind::List, 1 + k, size};
  }
  // tagsize never exceeds buf.size() here, because buf is non-empty and ReadSize confirmed the k
  // size bytes exist, so the subtraction cannot wrap.
  if (h.contentsize > buf.size() - h.tagsize) return Unexpected(ErrValueTooLarge);
  return h;
}

}  // namespace

Result<SplitValue> Split(common::BytesView b) {
  ASSIGN_OR_RETURN(Header h, ReadKind(b));
  return SplitValue{h.kind, b.subspan(h.tagsize, h.contentsize), b.subspan(h.tagsize + h.contentsize)};
}

Result<SplitContent> SplitString(common::BytesView b) {
  ASSIGN_OR_RETURN(SplitValue v, Split(b));
  if (v.kind == Kind::List) return Unexpected(ErrExpectedString);
  return SplitContent{v.content, v.rest};
}

Result<SplitContent> SplitList(common::BytesView b) {
  ASSIGN_OR_RETURN(SplitValue v, Split(b));
  if (v.kind != Kind::List) return Unexpected(ErrExpectedList);
  return SplitContent{v.content, v.rest};
}

ValueCount CountValues(common::BytesView b) {
  ValueCount c;
  while (!b.empty()) {
    auto h = ReadKind(b);
    if (!h) {
      c.count++;
      c.err = std::move(h).error();
      return c;
    }
    // The whole value is skipped using only its header; list items are not counted separately.
    b = b.subspan(h->tagsize + h->contentsize);
    c.count++;
  }
  return c;
}

common::Bytes& AppendUint64(common::Bytes& b, uint64_t i) {
  if (i == 0) {
    b.push_back(0x80);
  } else if (i < 0x80) {
    b.push_back(static_cast<uint8_t>(i));
  } else {
    size_t k = IntSize(i);
    b.push_back(static_cast<uint8_t>(0x80 + k));
    // Writes the low k bytes of i, most significant first, after the prefix byte 0x80+k.
    for (size_t j = k; j-- > 0;) b.push_back(static_cast<uint8_t>(i >> (8 * j)));
  }
  return b;
}

uint64_t ListSize(uint64_t content_size) noexcept { return HeadSize(content_size) + content_size; }

uint64_t BytesSize(common::BytesView b) noexcept {
  // A single byte below 0x80 is its own encoding and has no header.
  if (b.size() == 1 && b[0] < 0x80) return 1;
  return HeadSize(b.size()) + b.size();
}

}  // namespace quenbar::rlp
