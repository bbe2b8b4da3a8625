/*
 * Implements the Stream reader. Reset selects either a memory view or a buffered Reader, plus a
 * byte limit. Every consuming read passes through WillRead, which charges the bytes to the
 * innermost open list and to the limit, and then through Input, which copies them from memory or
 * from the reader. Kind() reads one header and caches it in kind_, size_ and byteval_. Each value
 * reader (Bytes, ReadUint, List, Raw and the rest) consumes that header's content and clears the
 * cache, so calls alternate header then content. stack_ holds the bytes left in each open list;
 * List pushes an entry and ListEnd pops it.
 */
#include "rlp/stream.h"

#include <algorithm>
#include <cstring>

#include "rlp/encbuffer.h"

namespace quenbar::rlp {
namespace {

// Reader input is buffered like this.
constexpr size_t kReadBufferSize = 4096;
// Without a trustworthy bound, content is read into a buffer that grows by at
// most this much (or by what was already received) per step.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

std::string KindString(Kind k) {
  switch (k) {
    case Kind::Byte:
      return "Byte";
    case Kind::String:
      return "String";
    case Kind::List:
      return "List";
  }
  return fmt::format("Unknown({})", static_cast<int>(k));
}

void Stream::ResetState() {
  stack_.clear();
  size_ = 0;
  // -1 means no header is cached, so the next Kind() reads a fresh one.
  kind_ = -1;
  kinderr_.reset();
  byteval_ = 0;
  uintbuf_.fill(0);
}

void Stream::Reset(common::BytesView input, uint64_t limit) {
  mem_ = input;
  pos_ = 0;
  reader_ = nullptr;
  rpos_ = rend_ = 0;
  // Memory input is always limited. With limit 0 the limit is the input length, so Kind() refuses
  // a header that claims more than the input before anything is allocated.
  remaining_ = limit > 0 ? limit : input.size();
  limited_ = true;
  ResetState();
}

void Stream::Reset(Reader& r, uint64_t limit) {
  mem_ = {};
  pos_ = 0;
  reader_ = &r;
  rbuf_.resize(kReadBufferSize);
  rpos_ = rend_ = 0;
  remaining_ = limit;
  limited_ = limit > 0;
  ResetState();
}

Result<void> Stream::WillRead(uint64_t n) {
  // Clearing the cached kind means every consuming read forces the next Kind() to read a new
  // header.
  kind_ = -1;
  if (InList()) {
    // Only the innermost list is charged: outer lists paid for the whole
    // inner list when it was entered.
    if (n > stack_.back()) return Unexpected(ErrElemTooLarge);
    stack_.back() -= n;
  }
  if (limited_) {
    if (n > remaining_) return Unexpected(ErrValueTooLarge);
    remaining_ -= n;
  }
  return {};
}

Result<void> Stream::Input(uint8_t* out, size_t n) {
  if (reader_ == nullptr) {
    // Written as a subtraction so pos_+n cannot overflow. On a short input pos_ jumps to the end,
    // so later reads fail as well.
    if (n > mem_.size() - pos_) {
      pos_ = mem_.size();
      return Unexpected(ErrUnexpectedEOF);
    }
    if (n > 0) std::memcpy(out, mem_.data() + pos_, n);
    pos_ += n;
    return {};
  }
  while (n > 0) {
    if (rpos_ < rend_) {
      size_t take = std::min(n, rend_ - rpos_);
      std::memcpy(out, rbuf_.data() + rpos_, take);
      rpos_ += take;
      out += take;
      n -= take;
      continue;
    }
    // Large reads bypass the buffer; small ones refill it.
    std::span<uint8_t> dst = n >= rbuf_.size() ? std::span<uint8_t>(out, n) : std::span<uint8_t>(rbuf_);
    auto got = reader_->Read(dst);
    if (!got) {
      // The header promised these bytes, so the reader ending mid-value counts as truncated input,
      // not as a clean end.
      if (got.error().Is(ErrEOF)) return Unexpected(ErrUnexpectedEOF);
      return Unexpected(std::move(got).error());
    }
    // A count of 0 would spin the loop forever, and a count above dst.size() would overrun it, so
    // both are treated as truncation.
    if (*got == 0 || *got > dst.size()) return Unexpected(ErrUnexpectedEOF);
    if (dst.data() == out) {
      out += *got;
      n -= *got;
    } else {
      rpos_ = 0;
      rend_ = *got;
    }
  }
  return {};
}

Result<uint8_t> Stream::ReadByte() {
  RETURN_IF_ERROR(WillRead(1));
  uint8_t b;
  RETURN_IF_ERROR(Input(&b, 1));
  return b;
}

Result<void> Stream::ReadFull(uint8_t* out, size_t n) {
  RETURN_IF_ERROR(WillRead(n));
  return Input(out, n);
}

Result<common::Bytes> Stream::ReadContent(uint64_t n, size_t front) {
  RETURN_IF_ERROR(WillRead(n));
  common::Bytes b;
  if (reader_ == nullptr) {
    // Memory input: the bytes are either there or the read fails, so the
    // allocation never exceeds the input.
    if (n > mem_.size() - pos_) return Unexpected(ErrUnexpectedEOF);
    // The size was compared with the remaining memory just above, so this resize is bounded by the
    // input length.
    b.resize(front + n);
    RETURN_IF_ERROR(Input(b.data() + front, n));
    return b;
  }
  // A reader may end at any point: grow with the bytes that arrive instead of
  // trusting the declared size.
  b.resize(front);
  uint64_t got = 0;
  while (got < n) {
    // For n=200000 the steps are 65536, 65536, then 68928. Each step is at most the bytes already
    // received (or 64 KiB), so the buffer at most doubles per step.
    uint64_t step = std::min<uint64_t>(n - got, std::max<uint64_t>(kReadChunk, got));
    b.resize(front + got + step);
    RETURN_IF_ERROR(Input(b.data() + front + got, step));
    got += step;
  }
  return b;
}

Result<uint64_t> Stream::ReadBigEndian(size_t k) {
  switch (k) {
    case 0:
      // Zero length is the empty string, value 0. No byte is charged, so WillRead does not run and
      // the cached kind has to be cleared by hand.
      kind_ = -1;
      return 0;
    case 1:
      // A single byte gets no leading-zero check here. Callers catch small values instead:
      // ReadKind through size<56, ReadUint through <128.
      return ReadByte();
    default: {
      uint8_t buf[8] = {};
      // The bytes are right-aligned in buf so the loop over all 8 bytes yields the value; for
      // example, k=2 with 0x01 0x00 gives 256.
      RETURN_IF_ERROR(ReadFull(buf + 8 - k, k));
      if (buf[8 - k] == 0) return Unexpected(ErrCanonSize);
      uint64_t v = 0;
      for (uint8_t c : buf) v = (v << 8) | c;
      return v;
    }
  }
}

Result<KindSize> Stream::ReadKind() {
  auto first = ReadByte();
  if (!first) {
    // Past the last top-level value the input simply ends.
    if (!InList() && (first.error().Is(ErrUnexpectedEOF) || first.error().Is(ErrValueTooLarge))) {
      return Unexpected(ErrEOF);
    }
    return Unexpected(std::move(first).error());
  }
  uint8_t b = *first;
  byteval_ = 0;
  if (b < 0x80) {
    byteval_ = b;
    return KindSize{rlp::Kind::Byte, 0};
  }
  if (b < 0xB8) return KindSize{rlp::Kind::String, uint64_t(b - 0x80)};
  if (b < 0xC0) {
    ASSIGN_OR_RETURN(uint64_t size, ReadBigEndian(b - 0xB7));
    if (size < 56) return Unexpected(ErrCanonSize);
    return KindSize{rlp::Kind::String, size};
  }
  if (b < 0xF8) return KindSize{rlp::Kind::List, uint64_t(b - 0xC0)};
  ASSIGN_OR_RETURN(uint64_t size, ReadBigEndian(b - 0xF7));
  if (size < 56) return Unexpected(ErrCanonSize);
  return KindSize{rlp::Kind::List, size};
}

Result<KindSize> Stream::Kind() {
  if (kind_ < 0) {
    // EOL is not cached: kind_ stays -1, so every call reports EOL until ListEnd pops the list.
    if (InList() && stack_.back() == 0) return Unexpected(EOL);
    auto h = ReadKind();
    if (h) {
      size_ = h->size;
      kind_ = static_cast<int8_t>(h->kind);
      kinderr_.reset();
      // Refuse sizes the input cannot hold before anyone allocates for them.
      if (InList() && size_ > stack_.back()) {
        kinderr_ = ErrElemTooLarge;
      } else if (limited_ && size_ > remaining_) {
        kinderr_ = ErrValueTooLarge;
      }
    } else {
      size_ = 0;
      // kind_ becomes 0, not -1, so later calls return the cached error instead of reading another
      // header.
      kind_ = 0;
      kinderr_ = std::move(h).error();
    }
  }
  if (kinderr_) return Unexpected(*kinderr_);
  return KindSize{static_cast<rlp::Kind>(kind_), size_};
}

Result<uint64_t> Stream::List() {
  ASSIGN_OR_RETURN(KindSize h, Kind());
  if (h.kind != rlp::Kind::List) return Unexpected(ErrExpectedList);
  if (stack_.size() >= MaxListDepth) return Unexpected(ErrTooDeep);
  // The outer list is charged the inner list's whole content now, so WillRead only needs to charge
  // the innermost entry. The header bytes were already charged by ReadByte.
  if (InList()) stack_.back() -= h.size;
  stack_.push_back(h.size);
  kind_ = -1;
  size_ = 0;
  return h.size;
}

Result<void> Stream::ListEnd() {
  if (!InList()) return Unexpected(ErrNotInList);
  if (stack_.back() > 0) return Unexpected(ErrNotAtEOL);
  stack_.pop_back();
  kind_ = -1;
  size_ = 0;
  return {};
}

Result<common::Bytes> Stream::Bytes() {
  ASSIGN_OR_RETURN(KindSize h, Kind());
  switch (h.kind) {
    case rlp::Kind::Byte:
      kind_ = -1;
      // A Byte header has no content beyond its single byte, so only the cache is cleared.
      return common::Bytes{byteval_};
    case rlp::Kind::String: {
      ASSIGN_OR_RETURN(common::Bytes b, ReadContent(h.size, 0));
      // For example, 0x81 0x05 is refused because 0x05 must be its own encoding.
      if (h.size == 1 && b[0] < 0x80) return Unexpected(ErrCanonSize);
      return b;
    }
    default:
      return Unexpected(ErrExpectedString);
  }
}

Result<void> Stream::ReadBytes(std::span<uint8_t> buf) {
  ASSIGN_OR_RETURN(KindSize h, Kind());
  switch (h.kind) {
    case rlp::Kind::Byte:
      if (buf.size() != 1)
        return Unexpected(common::Errorf("input value has wrong size 1, want {}", buf.size()));
      buf[0] = byteval_;
      kind_ = -1;
      return {};
    case rlp::Kind::String:
      if (h.size != buf.size()) {
        return Unexpected(common::Errorf("input value has wrong size {}, want {}", h.size, buf.size()));
      }
      RETURN_IF_ERROR(ReadFull(buf.data(), buf.size()));
      if (h.size == 1 && buf[0] < 0x80) return Unexpected(ErrCanonSize);
      return {};
    default:
      return Unexpected(ErrExpectedString);
  }
}

Result<common::Bytes> Stream::Raw() {
  ASSIGN_OR_RETURN(KindSize h, Kind());
  if (h.kind == rlp::Kind::Byte) {
    kind_ = -1;
    return common::Bytes{byteval_};
  }
  // front reserves room for the header in the same buffer, so the content is read in place behind
  // it and the header is written in front afterwards.
  size_t front = HeadSize(h.size);
  ASSIGN_OR_RETURN(common::Bytes b, ReadContent(h.size, front));
  PutHead(b.data(), h.kind == rlp::Kind::String ? 0x80 : 0xC0, h.size);
  return b;
}

Result<uint64_t> Stream::ReadUint(int maxbits) {
  ASSIGN_OR_RETURN(KindSize h, Kind());
  switch (h.kind) {
    case rlp::Kind::Byte:
      // Zero is encoded as the empty string 0x80, so the byte 0x00 is a non-canonical integer.
      if (byteval_ == 0) return Unexpected(ErrCanonInt);
      kind_ = -1;
      return byteval_;
    case rlp::Kind::String: {
      // For example, maxbits 16 allows at most 2 content bytes, so a 3-byte string fails before
      // anything is read.
      if (h.size > uint64_t(maxbits / 8)) return Unexpected(ErrUintOverflow);
      auto v = ReadBigEndian(h.size);
      if (!v) {
        // A leading zero byte in integer content is reported as an integer error rather than a
        // size error.
        if (v.error().Is(ErrCanonSize)) return Unexpected(ErrCanonInt);
        return v;
      }
      // A value below 128 has a one-byte encoding of its own.
      if (h.size > 0 && *v < 128) return Unexpected(ErrCanonSize);
      return v;
    }
    default:
      return Unexpected(ErrExpectedString);
  }
}

Result<uint32_t> Stream::Uint32() {
  ASSIGN_OR_RETURN(uint64_t v, ReadUint(32));
  // ReadUint(32) has already refused more than 4 content bytes, so this cast loses nothing. The
  // same holds for Uint16 and Uint8.
  return static_cast<uint32_t>(v);
}

Result<uint16_t> Stream::Uint16() {
  ASSIGN_OR_RETURN(uint64_t v, ReadUint(16));
  return static_cast<uint16_t>(v);
}

Result<uint8_t> Stream::Uint8() {
  ASSIGN_OR_RETURN(uint64_t v, ReadUint(8));
  return static_cast<uint8_t>(v);
}

Result<bool> Stream::Bool() {
  // 0x80 decodes as false and 0x01 as true. The byte 0x00 already fails in ReadUint, and other
  // values fail below.
  ASSIGN_OR_RETURN(uint64_t v, ReadUint(8));
  switch (v) {
    case 0:
      return false;
    case 1:
      return true;
    default:
      return Unexpected(common::Errorf("rlp: invalid boolean value: {}", v));
  }
}

// Up to 32 content bytes are read into uintbuf_; longer content goes into scratch. out then views
// one of the two, so it is valid only while scratch lives and until the next read into uintbuf_.
Result<void> Stream::ReadIntBytes(size_t max_bytes, const ErrorKind* too_large, common::BytesView& out,
                                  common::Bytes& scratch) {
  ASSIGN_OR_RETURN(KindSize h, Kind());
  if (h.kind == rlp::Kind::List) return Unexpected(ErrExpectedString);
  if (h.kind == rlp::Kind::Byte) {
    uintbuf_[0] = byteval_;
    kind_ = -1;
    out = common::BytesView(uintbuf_.data(), 1);
  } else if (h.size == 0) {
    kind_ = -1;
    out = {};
    return {};
  } else if (h.size <= uintbuf_.size()) {
    RETURN_IF_ERROR(ReadFull(uintbuf_.data(), h.size));
    if (h.size == 1 && uintbuf_[0] < 0x80) return Unexpected(ErrCanonSize);
    out = common::BytesView(uintbuf_.data(), h.size);
  } else {
    // For ReadUint256, max_bytes 32 equals the size of uintbuf_, so any content reaching this
    // branch exceeds 32 bytes and fails before allocating. With max_bytes 0 there is no cap, and
    // too_large is never read.
    if (max_bytes > 0 && h.size > max_bytes) return Unexpected(*too_large);
    ASSIGN_OR_RETURN(scratch, ReadContent(h.size, 0));
    out = scratch;
  }
  // The single byte 0x00 is refused too: zero is the empty string.
  if (out[0] == 0) return Unexpected(ErrCanonInt);
  return {};
}

Result<void> Stream::ReadBigInt(big::Int& dst) {
  common::BytesView mag;
  common::Bytes scratch;
  // mag views uintbuf_ or scratch, and both are still alive when the next line reads it.
  RETURN_IF_ERROR(ReadIntBytes(0, nullptr, mag, scratch));
  dst = big::FromBytes(mag);
  return {};
}

Result<big::Int> Stream::BigInt() {
  big::Int v;
  RETURN_IF_ERROR(ReadBigInt(v));
  return v;
}

Result<void> Stream::ReadUint256(uint256::Int& dst) {
  common::BytesView mag;
  common::Bytes scratch;
  RETURN_IF_ERROR(ReadIntBytes(32, &ErrUint256Large, mag, scratch));
  dst = uint256::FromBytes(mag);
  return {};
}

}  // namespace quenbar::rlp
