// Hashes of empty things, record hashing and the root hash of ordered lists.
//
//   rlpHash(v)            = Keccak-256(rlp(v))
//   prefixedRlpHash(p, v) = Keccak-256(p || rlp(v))      (typed records, EIP-2718)
//   DeriveSha(list)       = root of the trie that maps rlp(i) to the encoding
//                           of element i, fed in ascending key order
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "common/function_ref.h"
#include "rlp/encbuffer.h"
#include "rlp/stream.h"

namespace quenbar::types {

namespace detail {
// A 64-digit hex literal as a hash, at compile time.
consteval common::Hash HashLiteral(const char (&hex)[65]) {
  common::Hash h;
  for (size_t i = 0; i < common::HashLength; ++i) {
    auto digit = [](char c) -> uint8_t {
      if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
      if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
      throw "not a lower-case hex digit";  // stops compilation
    };
    h.b[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return h;
}
}  // namespace detail

// Keccak-256 of the RLP empty string 0x80: the root of an empty trie.
inline constexpr common::Hash EmptyRootHash =
    detail::HashLiteral("56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
// Keccak-256 of no bytes: the code hash of an account without code.
inline constexpr common::Hash EmptyCodeHash =
    detail::HashLiteral("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
// The empty transaction, receipt and withdrawal lists hash to the empty trie.
inline constexpr common::Hash EmptyTxsHash = EmptyRootHash;
inline constexpr common::Hash EmptyReceiptsHash = EmptyRootHash;
inline constexpr common::Hash EmptyWithdrawalsHash = EmptyRootHash;
// Keccak-256 of the empty RLP list 0xc0: the hash of a block without uncles.
inline constexpr common::Hash EmptyUncleHash =
    detail::HashLiteral("1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347");
// The root of an empty Verkle tree.
inline constexpr common::Hash EmptyVerkleHash{};

// Keccak-256 of bytes already encoded, with a hasher of this thread's pool.
[[nodiscard]] common::Hash HashEncoded(common::BytesView encoded) noexcept;
// Keccak-256 of `prefix` followed by `encoded`.
[[nodiscard]] common::Hash HashEncoded(uint8_t prefix, common::BytesView encoded) noexcept;

// Types that write their own RLP encoding.
template <class T>
concept RlpEncodable = requires(const T& v, rlp::EncoderBuffer& w) {
  { v.EncodeRLP(w) } -> std::same_as<Result<void>>;
};

namespace detail {
// A cleared encoder buffer of this thread's pool, handed back on destruction.
class PooledEncoder {
 public:
  PooledEncoder();
  ~PooledEncoder();
  PooledEncoder(const PooledEncoder&) = delete;
  PooledEncoder& operator=(const PooledEncoder&) = delete;
  rlp::EncoderBuffer& operator*() noexcept { return *w_; }
  rlp::EncoderBuffer* operator->() noexcept { return w_; }
  // The finished encoding's Keccak-256 (with an optional one-byte prefix).
  [[nodiscard]] common::Hash Hash() noexcept;
  [[nodiscard]] common::Hash Hash(uint8_t prefix) noexcept;

 private:
  rlp::EncoderBuffer* w_;
};

// Stops the process: a value the caller vouched for cannot be encoded.
[[noreturn]] void StopUnencodable(const Error& err);
}  // namespace detail

// Keccak-256 of v's RLP encoding. The value must encode: one that cannot
// (only a negative integer field makes one) is a broken precondition and
// stops the process with the encoder's error (exit 2). A value built from
// outside input is hashed with rlpHashChecked.
template <RlpEncodable T>
[[nodiscard]] common::Hash rlpHash(const T& v) {
  detail::PooledEncoder w;
  if (auto r = v.EncodeRLP(*w); !r) detail::StopUnencodable(r.error());
  return w.Hash();
}

// Keccak-256 of v's RLP encoding, or the encoder's error (for instance
// rlp::ErrNegativeBigInt).
template <RlpEncodable T>
[[nodiscard]] Result<common::Hash> rlpHashChecked(const T& v) {
  detail::PooledEncoder w;
  RETURN_IF_ERROR(v.EncodeRLP(*w));
  return w.Hash();
}

// Keccak-256 of `prefix` followed by v's RLP encoding; the value must encode,
// as for rlpHash.
template <RlpEncodable T>
[[nodiscard]] common::Hash prefixedRlpHash(uint8_t prefix, const T& v) {
  detail::PooledEncoder w;
  if (auto r = v.EncodeRLP(*w); !r) detail::StopUnencodable(r.error());
  return w.Hash(prefix);
}

// The hasher of an ordered list; the stack trie implements it.
class TrieHasher {
 public:
  virtual ~TrieHasher() = default;
  // Forgets everything: an empty trie.
  virtual void Reset() = 0;
  // Inserts one pair; keys arrive in ascending byte order. Both views are valid
  // only during the call: a hasher copies what it keeps.
  virtual Result<void> Update(common::BytesView key, common::BytesView value) = 0;
  // The root hash of the pairs inserted since the last Reset.
  virtual common::Hash Hash() = 0;
};

// A list that can be hashed with DeriveSha.
class DerivableList {
 public:
  virtual ~DerivableList() = default;
  [[nodiscard]] virtual int Len() const = 0;
  // Appends the encoding of element i to `out`.
  virtual void EncodeIndex(int i, common::Bytes& out) const = 0;
};

// The root hash of the list: element i is stored under the RLP encoding of i.
// Keys go to the hasher in ascending byte order (0x01..0x7f, 0x80 for element
// 0, then 0x8180 and upward); errors of Update are not looked at.
[[nodiscard]] common::Hash DeriveSha(const DerivableList& list, TrieHasher& hasher);

// A byte buffer of the pool with room for `size` bytes, handed back to the
// pool on destruction. Its contents are whatever it held before: the caller
// fills all of it.
class PooledBuffer {
 public:
  explicit PooledBuffer(common::Bytes* buf) noexcept : buf_(buf) {}
  PooledBuffer(PooledBuffer&& o) noexcept : buf_(std::exchange(o.buf_, nullptr)) {}
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  ~PooledBuffer();
  [[nodiscard]] std::span<uint8_t> View() noexcept { return {buf_->data(), buf_->size()}; }
  [[nodiscard]] common::Bytes& Buffer() noexcept { return *buf_; }

 private:
  common::Bytes* buf_;
};

// Fails with "can't get buffer of size %d" when size exceeds the largest
// signed 64-bit value.
[[nodiscard]] Result<PooledBuffer> getPooledBuffer(uint64_t size);

// Appends the typed form that `encodeTyped` writes (type byte, then the
// payload) as one RLP string, the way a typed value sits inside a list.
[[nodiscard]] Result<void> writeTypedString(rlp::EncoderBuffer& w,
                                            common::FunctionRef<Result<void>(rlp::EncoderBuffer&)> encodeTyped);

// Reads the next value of s, an RLP string of content size `size` (its
// header already read by Kind), and hands its content to `fn`. Contents up
// to 64 KiB go through a pooled buffer; a larger declared size is read in
// the stream's growing chunks, so a header from a reader without limit
// cannot make us allocate what the input never delivers.
[[nodiscard]] Result<void> readTypedBody(rlp::Stream& s, uint64_t size,
                                         common::FunctionRef<Result<void>(common::BytesView)> fn);

}  // namespace quenbar::types
