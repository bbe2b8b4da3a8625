// The RLP stream reader: walks an input value by value with a stack of open
// lists, checks that every header is the canonical one, and compares every
// declared size with the enclosing list and the input limit before it reads
// or allocates anything.
//
// Reading a value is two steps: Kind() reads (or returns the cached) header,
// then a reader (Bytes, Uint64, List, ...) consumes the content. A header
// error stays cached: every later read returns it until the stream is reset.
// Inside a list whose items are used up, Kind() reports EOL.
//
// Typed decoding (Decode, DecodeBytes) lives in rlp/decode.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "big/big.h"
#include "common/bytes.h"
#include "common/error.h"
#include "rlp/errors.h"
#include "uint256/uint256.h"

namespace quenbar::rlp {

namespace internal {
struct StreamAccess;
}

// A byte source for streams that do not read from memory (files, pipes).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads between 1 and out.size() bytes into out (out is never empty) and
  // returns their count; ErrEOF at the end of the input.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

struct KindSize {
  Kind kind;
  uint64_t size;  // content size; 0 for a Byte
};

class Stream {
 public:
  // A stream with no input: every read reports ErrEOF.
  Stream() = default;
  // Reads from memory; `input` must outlive the stream. A limit of 0 means
  // the input's own length.
  explicit Stream(common::BytesView input, uint64_t limit = 0) { Reset(input, limit); }
  // Reads from `r` (which must outlive the stream) through a 4096-byte
  // buffer; a limit of 0 means no limit. Without a limit, large values are
  // read in bounded chunks, so a header cannot make the stream allocate more
  // than the input actually delivers.
  Stream(Reader& r, uint64_t limit) { Reset(r, limit); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // The stream keeps a view: a temporary byte string would be gone before
  // the first read.
  explicit Stream(common::Bytes&&, uint64_t = 0) = delete;

  void Reset(common::BytesView input, uint64_t limit = 0);
  void Reset(Reader& r, uint64_t limit);
  void Reset(common::Bytes&&, uint64_t = 0) = delete;

  // Header of the next value, without consuming its content.
  [[nodiscard]] Result<KindSize> Kind();
  // Enters the next value, which must be a list; returns its content size.
  [[nodiscard]] Result<uint64_t> List();
  // Leaves the innermost list, which must be fully consumed.
  [[nodiscard]] Result<void> ListEnd();
  // The innermost list still has content (false outside any list).
  [[nodiscard]] bool MoreDataInList() const noexcept { return !stack_.empty() && stack_.back() > 0; }

  // Content of the next string value.
  [[nodiscard]] Result<common::Bytes> Bytes();
  // Content of the next string value into a buffer of exactly its length.
  [[nodiscard]] Result<void> ReadBytes(std::span<uint8_t> buf);
  // Whole encoding of the next value, its header rewritten canonically.
  [[nodiscard]] Result<common::Bytes> Raw();

  [[nodiscard]] Result<uint64_t> Uint64() { return ReadUint(64); }
  [[nodiscard]] Result<uint64_t> Uint() { return ReadUint(64); }
  [[nodiscard]] Result<uint32_t> Uint32();
  [[nodiscard]] Result<uint16_t> Uint16();
  [[nodiscard]] Result<uint8_t> Uint8();
  [[nodiscard]] Result<bool> Bool();
  // A non-negative integer of any size.
  [[nodiscard]] Result<big::Int> BigInt();
  [[nodiscard]] Result<void> ReadBigInt(big::Int& dst);
  // As ReadBigInt, refusing more than 32 content bytes before reading them.
  [[nodiscard]] Result<void> ReadUint256(uint256::Int& dst);

  // Decodes the next value into target (defined in rlp/decode.h).
  template <class T>
  [[nodiscard]] Result<void> Decode(T& target);
  template <class T>
  [[nodiscard]] Result<void> Decode(T* target);

  // Unsigned integer of at most maxbits bits (8, 16, 32 or 64).
  [[nodiscard]] Result<uint64_t> ReadUint(int maxbits);

 private:
  friend struct internal::StreamAccess;

  bool InList() const noexcept { return !stack_.empty(); }
  void ResetState();
  // Charges n bytes to the innermost list and the limit; clears the cached kind.
  [[nodiscard]] Result<void> WillRead(uint64_t n);
  // Exactly n bytes from the source.
  [[nodiscard]] Result<void> Input(uint8_t* out, size_t n);
  [[nodiscard]] Result<uint8_t> ReadByte();
  [[nodiscard]] Result<void> ReadFull(uint8_t* out, size_t n);
  // n content bytes into a new buffer behind `front` spare bytes.
  [[nodiscard]] Result<common::Bytes> ReadContent(uint64_t n, size_t front);
  // Big-endian unsigned of k (0..8) bytes, with no leading zero byte.
  [[nodiscard]] Result<uint64_t> ReadBigEndian(size_t k);
  [[nodiscard]] Result<KindSize> ReadKind();
  // Magnitude bytes of an integer of at most max_bytes content bytes (0: any).
  [[nodiscard]] Result<void> ReadIntBytes(size_t max_bytes, const ErrorKind* too_large,
                                          common::BytesView& out, common::Bytes& scratch);

  // Input: memory, or a reader behind a buffer.
  common::BytesView mem_;
  size_t pos_ = 0;
  Reader* reader_ = nullptr;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;

  uint64_t remaining_ = 0;  // input still allowed, when limited_
  uint64_t size_ = 0;       // content size of the cached header
  std::optional<Error> kinderr_;
  std::vector<uint64_t> stack_;  // unconsumed content of each open list
  std::array<uint8_t, 32> uintbuf_{};
  int8_t kind_ = -1;  // cached kind, -1 when the next header is unread
  uint8_t byteval_ = 0;
  bool limited_ = false;
};

}  // namespace quenbar::rlp
