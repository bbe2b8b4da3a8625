/*
 * Implements the writer's byte-level steps: each value's encoding is appended to str_, while List
 * and ListEnd record list headers aside in lheads_ and add their byte count to lhsize_, so Size()
 * is known without assembling the output. CopyTo, and through it ToBytes and AppendToBytes,
 * interleaves each header at its recorded offset. Output may be taken only after every opened list
 * is closed.
 */
#include "rlp/encbuffer.h"

#include <cstring>

#include "common/error.h"

namespace quenbar::rlp {

uint8_t* PutString(uint8_t* out, common::BytesView b) noexcept {
  // A single byte below 0x80 is its own encoding: {0x05} becomes 0x05, but {0x80} becomes 0x81
  // 0x80.
  if (b.size() == 1 && b[0] < 0x80) {
    *out = b[0];
    return out + 1;
  }
  out += PutHead(out, 0x80, b.size());
  if (!b.empty()) std::memcpy(out, b.data(), b.size());
  return out + b.size();
}

size_t PutHead(uint8_t* out, uint8_t base, uint64_t size) noexcept {
  if (size < 56) {
    out[0] = static_cast<uint8_t>(base + size);
    return 1;
  }
  size_t k = IntSize(size);
  out[0] = static_cast<uint8_t>(base + 55 + k);
  // Writes the length big-endian into out[1..k]; for size 1024, k is 2, giving 0xB9 0x04 0x00.
  for (size_t i = 0; i < k; ++i) out[k - i] = static_cast<uint8_t>(size >> (8 * i));
  return 1 + k;
}

void EncoderBuffer::Reset() noexcept {
  str_.clear();
  lheads_.clear();
  lhsize_ = 0;
  open_ = 0;
}

void EncoderBuffer::CheckClosed() const noexcept {
  // An open list has no size yet: its header would be garbage and the output
  // longer than Size().
  if (open_ != 0) common::Fatal("rlp: encoding taken while a list is still open");
}

void EncoderBuffer::Write(common::BytesView encoded) {
  str_.insert(str_.end(), encoded.begin(), encoded.end());
}

void EncoderBuffer::WriteBool(bool v) { str_.push_back(v ? 0x01 : 0x80); }

void EncoderBuffer::WriteUint64(uint64_t v) {
  // Zero is the empty string 0x80, not the byte 0x00.
  if (v == 0) {
    str_.push_back(0x80);
  } else if (v < 0x80) {
    str_.push_back(static_cast<uint8_t>(v));
  } else {
    uint8_t buf[9];
    size_t k = IntSize(v);
    // For example, 1000 has k = 2 and is written as 0x82 0x03 0xE8.
    buf[0] = static_cast<uint8_t>(0x80 + k);
    for (size_t i = 0; i < k; ++i) buf[k - i] = static_cast<uint8_t>(v >> (8 * i));
    str_.insert(str_.end(), buf, buf + 1 + k);
  }
}

void EncoderBuffer::WriteBigInt(const big::Int& v) {
  // Values of up to 64 bits go through WriteUint64 so that they get its zero and single-byte
  // forms.
  if (big::BitLen(v) <= 64) {
    WriteUint64(big::Uint64(v));
    return;
  }
  common::Bytes mag = big::ToBytes(v);
  uint8_t head[9];
  size_t n = PutHead(head, 0x80, mag.size());
  str_.insert(str_.end(), head, head + n);
  str_.insert(str_.end(), mag.begin(), mag.end());
}

void EncoderBuffer::WriteUint256(const uint256::Int& v) {
  size_t bits = uint256::BitLen(v);
  if (bits <= 64) {
    WriteUint64(uint256::Uint64(v));
    return;
  }
  // Here n is 9 to 32 bytes, so the short one-byte header 0x80 + n always applies.
  size_t n = (bits + 7) / 8;
  auto full = uint256::Bytes32(v);
  str_.push_back(static_cast<uint8_t>(0x80 + n));
  str_.insert(str_.end(), full.end() - static_cast<ptrdiff_t>(n), full.end());
}

void EncoderBuffer::WriteBytes(common::BytesView b) {
  if (b.size() == 1 && b[0] <= 0x7F) {
    str_.push_back(b[0]);
    return;
  }
  uint8_t head[9];
  size_t n = PutHead(head, 0x80, b.size());
  str_.insert(str_.end(), head, head + n);
  str_.insert(str_.end(), b.begin(), b.end());
}

size_t EncoderBuffer::List() {
  lheads_.push_back(ListHead{str_.size(), lhsize_, false});
  ++open_;
  return lheads_.size() - 1;
}

void EncoderBuffer::ListEnd(size_t index) {
  if (index >= lheads_.size()) common::Fatal("rlp: ListEnd with an index no List call returned");
  ListHead& lh = lheads_[index];
  if (lh.closed) common::Fatal("rlp: ListEnd of a list that is already closed");
  lh.closed = true;
  --open_;
  // The stored lhsize_ from opening is subtracted: the content is the str_ bytes since the offset
  // plus the headers of the lists closed inside this one.
  lh.size = Size() - lh.offset - lh.size;
  lhsize_ += HeadSize(lh.size);
}

void EncoderBuffer::CopyTo(uint8_t* out) const noexcept {
  CheckClosed();
  size_t strpos = 0;
  size_t pos = 0;
  // Headers are kept in opening order, so at a shared offset an outer list's header comes before
  // an inner one's.
  for (const ListHead& head : lheads_) {
    size_t n = head.offset - strpos;
    if (n > 0) {
      std::memcpy(out + pos, str_.data() + strpos, n);
      pos += n;
      strpos += n;
    }
    pos += PutHead(out + pos, 0xC0, head.size);
  }
  if (strpos < str_.size()) std::memcpy(out + pos, str_.data() + strpos, str_.size() - strpos);
}

common::Bytes EncoderBuffer::ToBytes() const {
  common::Bytes out(Size());
  CopyTo(out.data());
  return out;
}

void EncoderBuffer::AppendToBytes(common::Bytes& dst) const {
  size_t at = dst.size();
  dst.resize(at + Size());
  CopyTo(dst.data() + at);
}

}  // namespace quenbar::rlp
