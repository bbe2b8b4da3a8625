// The RLP writer: values are appended to one byte string while list headers
// are kept aside and interleaved only on output, so closing a list never moves
// bytes.
//
// Grammar of the output (the published RLP definition):
//   item    = string | list
//   string  = 0x00..0x7f                       ; one byte below 0x80, itself
//           | (0x80 + n) bytes[n]              ; n < 56
//           | (0xb7 + k) be(n)[k] bytes[n]     ; n >= 56, k = length of be(n)
//   list    = (0xc0 + n) items[n]              ; n = byte size of the items
//           | (0xf7 + k) be(n)[k] items[n]
//   integer = string of its minimal big-endian bytes (0 is the empty string)
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "uint256/uint256.h"

namespace quenbar::rlp {

// The encoding of the empty string.
inline constexpr uint8_t EmptyString = 0x80;
inline constexpr uint8_t EmptyList = 0xC0;

class EncoderBuffer {
 public:
  EncoderBuffer() = default;

  // Empties the buffer, keeping its capacity.
  void Reset() noexcept;

  // Appends bytes that already hold encoded values.
  void Write(common::BytesView encoded);
  void WriteBool(bool v);
  void WriteUint64(uint64_t v);
  // The magnitude of a present integer; callers pass non-negative values.
  void WriteBigInt(const big::Int& v);
  void WriteUint256(const uint256::Int& v);
  void WriteBytes(common::BytesView b);
  void WriteString(std::string_view s) { WriteBytes(common::AsBytes(s)); }

  // Opens a list and returns its index for ListEnd. Lists close innermost first.
  [[nodiscard]] size_t List();
  void ListEnd(size_t index);

  // Size of the finished encoding.
  [[nodiscard]] size_t Size() const noexcept { return str_.size() + lhsize_; }
  // Writes the finished encoding into out[0, Size()). Taking the output
  // while a list is still open is a broken invariant and stops the process.
  void CopyTo(uint8_t* out) const noexcept;
  [[nodiscard]] common::Bytes ToBytes() const;
  void AppendToBytes(common::Bytes& dst) const;
  // Hands the finished encoding to sink.Write(common::BytesView) chunk by
  // chunk, without assembling it; the first write error is returned.
  template <class Sink>
  Result<void> WriteTo(Sink& sink) const;

 private:
  struct ListHead {
    size_t offset;  // length of str_ when the list was opened
    size_t size;    // lhsize_ at opening while open; content size once closed
    bool closed;
  };

  void CheckClosed() const noexcept;

  std::vector<uint8_t> str_;
  std::vector<ListHead> lheads_;
  size_t lhsize_ = 0;
  size_t open_ = 0;  // lists opened and not closed yet
};

// Byte count of the minimal big-endian form of i (at least 1).
[[nodiscard]] constexpr size_t IntSize(uint64_t i) noexcept {
  size_t n = 1;
  while (i >>= 8) ++n;
  return n;
}

// Writes the header of a string (base 0x80) or list (base 0xC0) of `size`
// content bytes into out; returns the header length (1 to 9).
size_t PutHead(uint8_t* out, uint8_t base, uint64_t size) noexcept;

// Size of the header for `size` content bytes.
[[nodiscard]] constexpr size_t HeadSize(uint64_t size) noexcept { return size < 56 ? 1 : 1 + IntSize(size); }

// Size of the encoding of b as a byte string: a single byte below 0x80 stands
// for itself, anything else follows a string header.
[[nodiscard]] constexpr size_t StringSize(common::BytesView b) noexcept {
  return b.size() == 1 && b[0] < 0x80 ? 1 : HeadSize(b.size()) + b.size();
}

// Writes the encoding of b as a byte string into out[0, StringSize(b));
// returns its end.
uint8_t* PutString(uint8_t* out, common::BytesView b) noexcept;

template <class Sink>
Result<void> EncoderBuffer::WriteTo(Sink& sink) const {
  CheckClosed();
  auto put = [&sink](common::BytesView b) -> Result<void> {
    if constexpr (std::is_void_v<decltype(sink.Write(b))>) {
      sink.Write(b);
    } else {
      auto r = sink.Write(b);
      if (!r) return Unexpected(std::move(r).error());
    }
    return {};
  };
  size_t strpos = 0;
  uint8_t head[9];
  for (const ListHead& lh : lheads_) {
    if (lh.offset > strpos) {
      RETURN_IF_ERROR(put(common::BytesView(str_.data() + strpos, lh.offset - strpos)));
      strpos = lh.offset;
    }
    RETURN_IF_ERROR(put(common::BytesView(head, PutHead(head, 0xC0, lh.size))));
  }
  if (strpos < str_.size())
    RETURN_IF_ERROR(put(common::BytesView(str_.data() + strpos, str_.size() - strpos)));
  return {};
}

}  // namespace quenbar::rlp
