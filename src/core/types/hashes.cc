/*
 * Hashing helpers that reuse pooled Keccak states, RLP encoder buffers and byte buffers instead of
 * allocating on each call. Each pooled object is reset or cleared after it is taken, because it
 * may still hold an earlier user's data, and it is given back when done. ScratchBytes,
 * PooledEncoder and PooledBuffer tie that give-back to scope exit. DeriveSha feeds a list to a
 * TrieHasher in the key order the hasher expects, and the typed-record helpers wrap a typed
 * encoding as one RLP string or read one back.
 */
#include "core/types/hashes.h"

#include <limits>

#include "common/freelist.h"
#include "crypto/crypto.h"
#include "rlp/raw.h"

namespace quenbar::types {

namespace {
using KeccakStates = common::FreeList<crypto::KeccakState>;
using EncoderBuffers = common::FreeList<rlp::EncoderBuffer>;
using ByteBuffers = common::FreeList<common::Bytes>;

// A pooled byte buffer, emptied, returned on scope exit.
class ScratchBytes {
 public:
  // Cleared on take: a buffer from the pool keeps the bytes of its last user.
  ScratchBytes() : b_(ByteBuffers::Take()) { b_->clear(); }
  ~ScratchBytes() { ByteBuffers::Give(b_); }
  ScratchBytes(const ScratchBytes&) = delete;
  ScratchBytes& operator=(const ScratchBytes&) = delete;
  common::Bytes& operator*() noexcept { return *b_; }

 private:
  common::Bytes* b_;
};

common::Hash Digest(std::span<const common::BytesView> parts) noexcept {
  crypto::KeccakState* st = KeccakStates::Take();
  // Reset drops whatever the pooled state absorbed during an earlier use.
  st->Reset();
  for (auto p : parts) st->Write(p);
  common::Hash h;
  st->Read(h.b);
  KeccakStates::Give(st);
  return h;
}
}  // namespace

common::Hash HashEncoded(common::BytesView encoded) noexcept {
  common::BytesView parts[] = {encoded};
  return Digest(parts);
}

common::Hash HashEncoded(uint8_t prefix, common::BytesView encoded) noexcept {
  common::BytesView parts[] = {common::BytesView(&prefix, 1), encoded};
  return Digest(parts);
}

namespace detail {
// Reset for the same reason: the pooled buffer may still hold an earlier encoding.
PooledEncoder::PooledEncoder() : w_(EncoderBuffers::Take()) { w_->Reset(); }

void StopUnencodable(const Error& err) { common::Fatal("types: hash of a value that cannot be encoded: " + err.Message()); }
PooledEncoder::~PooledEncoder() { EncoderBuffers::Give(w_); }

common::Hash PooledEncoder::Hash() noexcept {
  ScratchBytes out;
  // The encoding is flattened into one scratch buffer first, because HashEncoded takes a single
  // contiguous view.
  w_->AppendToBytes(*out);
  return HashEncoded(*out);
}

common::Hash PooledEncoder::Hash(uint8_t prefix) noexcept {
  ScratchBytes out;
  w_->AppendToBytes(*out);
  return HashEncoded(prefix, *out);
}
}  // namespace detail

common::Hash DeriveSha(const DerivableList& list, TrieHasher& hasher) {
  hasher.Reset();
  ScratchBytes value;
  common::Bytes key;
  // The RLP of a uint64 is at most nine bytes (one prefix byte plus eight), so key never
  // reallocates inside the loop.
  key.reserve(9);

  // Keys are rlp(i): 0x01..0x7f sort before 0x80 (element 0), which sorts
  // before the two-byte keys of 128 and up, so element 0 goes in between.
  auto update = [&](int i) {
    key.clear();
    rlp::AppendUint64(key, static_cast<uint64_t>(i));
    (*value).clear();
    list.EncodeIndex(i, *value);
    (void)hasher.Update(key, *value);
  };

  // Example: with 200 elements the keys go 0x01..0x7f, then 0x80 for element 0, then
  // 0x8180..0x81c7. With one element, only element 0 is fed.
  for (int i = 1; i < list.Len() && i <= 0x7f; ++i) update(i);
  if (list.Len() > 0) update(0);
  for (int i = 0x80; i < list.Len(); ++i) update(i);
  return hasher.Hash();
}

PooledBuffer::~PooledBuffer() { ByteBuffers::Give(buf_); }

Result<PooledBuffer> getPooledBuffer(uint64_t size) {
  // The limit keeps the size representable as a signed 64-bit length.
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Unexpected(common::Errorf("can't get buffer of size {}", size));
  }
  common::Bytes* b = ByteBuffers::Take();
  // resize keeps the old bytes where the buffer had them: the caller fills all.
  b->resize(static_cast<size_t>(size));
  return PooledBuffer(b);
}

Result<void> writeTypedString(rlp::EncoderBuffer& w,
                              common::FunctionRef<Result<void>(rlp::EncoderBuffer&)> encodeTyped) {
  detail::PooledEncoder typed;
  RETURN_IF_ERROR(encodeTyped(*typed));
  // The buffer starts empty: AppendToBytes appends the finished typed encoding to it, and
  // WriteBytes then writes that as one RLP string.
  ASSIGN_OR_RETURN(PooledBuffer buf, getPooledBuffer(0));
  typed->AppendToBytes(buf.Buffer());
  w.WriteBytes(buf.Buffer());
  return {};
}

Result<void> readTypedBody(rlp::Stream& s, uint64_t size, common::FunctionRef<Result<void>(common::BytesView)> fn) {
  constexpr uint64_t kPooledLimit = 64 * 1024;
  // Small bodies are read into a pooled buffer of exactly `size` bytes. The view passed to fn is
  // valid only during the call, because the buffer goes back to the pool on return.
  if (size <= kPooledLimit) {
    ASSIGN_OR_RETURN(PooledBuffer buf, getPooledBuffer(size));
    RETURN_IF_ERROR(s.ReadBytes(buf.View()));
    return fn(buf.View());
  }
  ASSIGN_OR_RETURN(common::Bytes b, s.Bytes());
  return fn(b);
}

}  // namespace quenbar::types
