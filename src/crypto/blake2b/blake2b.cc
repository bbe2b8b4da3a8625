#include "crypto/blake2b/blake2b.h"

#include <algorithm>
#include <cstring>

#include "crypto/blake2b/compress.h"

namespace quenbar::blake2b {

namespace {

#if defined(__x86_64__)
bool Supports(const char* feature) {
  __builtin_cpu_init();  // may run before the library's own initialiser
  if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
  if (std::strcmp(feature, "avx") == 0) return __builtin_cpu_supports("avx");
  return __builtin_cpu_supports("sse4.1");
}
#else
bool Supports(const char*) { return false; }
#endif

uint64_t LoadLE64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void PutBE64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t LoadBE64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Members of digest would see its Size() and BlockSize() under the plain names.
constexpr int kBlockSize = BlockSize;
constexpr int kMaxSize = Size;

constexpr uint8_t kMagic[3] = {'b', '2', 'b'};

}  // namespace

const bool useAVX2 = Supports("avx2");
const bool useAVX = Supports("avx");
const bool useSSE4 = Supports("sse4.1");

void f(std::array<uint64_t, 8>& h, const std::array<uint64_t, 16>& m, uint64_t c0, uint64_t c1, uint64_t flag,
       uint64_t rounds) noexcept {
#if defined(__x86_64__)
  if (useAVX2) return fAVX2(h, m, c0, c1, flag, rounds);
  if (useAVX) return fAVX(h, m, c0, c1, flag, rounds);
  if (useSSE4) return fSSE4(h, m, c0, c1, flag, rounds);
#endif
  fGeneric(h, m, c0, c1, flag, rounds);
}

void hashBlocks(std::array<uint64_t, 8>& h, std::array<uint64_t, 2>& c, uint64_t flag,
                common::BytesView blocks) noexcept {
  std::array<uint64_t, 16> m;
  uint64_t c0 = c[0], c1 = c[1];
  for (size_t i = 0; i + kBlockSize <= blocks.size(); i += kBlockSize) {
    c0 += kBlockSize;
    if (c0 < kBlockSize) ++c1;
    for (size_t j = 0; j < 16; ++j) m[j] = LoadLE64(blocks.data() + i + 8 * j);
    f(h, m, c0, c1, flag, 12);
  }
  c[0] = c0;
  c[1] = c1;
}

Result<std::unique_ptr<digest>> newDigest(int hashSize, common::BytesView key) {
  if (hashSize < 1 || hashSize > Size) return Unexpected(errHashSize);
  if (key.size() > static_cast<size_t>(Size)) return Unexpected(errKeySize);
  std::unique_ptr<digest> d(new digest);
  d->size_ = hashSize;
  std::copy(key.begin(), key.end(), d->key_.begin());
  d->keyLen_ = static_cast<int>(key.size());
  d->Reset();
  return d;
}

void digest::Reset() noexcept {
  h_ = iv;
  // RFC 7693's parameter block: digest length, key length, fan-out 1,
  // depth 1, all else zero.
  h_[0] ^= static_cast<uint64_t>(size_) | static_cast<uint64_t>(keyLen_) << 8 | uint64_t{1} << 16 | uint64_t{1} << 24;
  offset_ = 0;
  c_ = {0, 0};
  if (keyLen_ > 0) {
    // The key is the first block: compressed before the first data block,
    // or as the final block when no data follows.
    block_ = key_;
    offset_ = kBlockSize;
  }
}

size_t digest::Write(common::BytesView p) noexcept {
  const size_t n = p.size();
  if (offset_ > 0) {
    const size_t room = static_cast<size_t>(kBlockSize - offset_);
    if (p.size() <= room) {
      std::copy(p.begin(), p.end(), block_.begin() + offset_);
      offset_ += static_cast<int>(p.size());
      return n;
    }
    std::copy_n(p.begin(), room, block_.begin() + offset_);
    hashBlocks(h_, c_, 0, block_);
    offset_ = 0;
    p = p.subspan(room);
  }
  if (p.size() > static_cast<size_t>(kBlockSize)) {
    // Whole blocks straight from the caller's bytes, keeping back at least
    // one byte so the final block can carry the finalization flag.
    size_t whole = p.size() & ~static_cast<size_t>(kBlockSize - 1);
    if (whole == p.size()) whole -= kBlockSize;
    hashBlocks(h_, c_, 0, p.first(whole));
    p = p.subspan(whole);
  }
  if (!p.empty()) {
    std::copy(p.begin(), p.end(), block_.begin());
    offset_ = static_cast<int>(p.size());
  }
  return n;
}

common::Bytes digest::Sum(common::BytesView prefix) const {
  std::array<uint8_t, kBlockSize> last{};
  std::copy_n(block_.begin(), offset_, last.begin());
  // Counted back by the padding, so that after the block adds 128 the
  // counter is the number of bytes written.
  std::array<uint64_t, 2> c = c_;
  const uint64_t pad = static_cast<uint64_t>(kBlockSize - offset_);
  if (c[0] < pad) --c[1];
  c[0] -= pad;
  std::array<uint64_t, 8> h = h_;
  hashBlocks(h, c, ~uint64_t{0}, last);

  common::Bytes out(prefix.begin(), prefix.end());
  out.reserve(prefix.size() + static_cast<size_t>(size_));
  for (int i = 0; i < size_; ++i) out.push_back(static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8))));
  return out;
}

Result<common::Bytes> digest::MarshalBinary() const {
  if (keyLen_ != 0) return Unexpected(Error::New("crypto/blake2b: cannot marshal MACs"));
  common::Bytes b(marshaledSize);
  uint8_t* p = b.data();
  std::copy(std::begin(kMagic), std::end(kMagic), p);
  p += 3;
  for (uint64_t w : h_) PutBE64(p, w), p += 8;
  PutBE64(p, c_[0]), p += 8;
  PutBE64(p, c_[1]), p += 8;
  *p++ = static_cast<uint8_t>(size_);
  p = std::copy(block_.begin(), block_.end(), p);
  *p = static_cast<uint8_t>(offset_);
  return b;
}

Result<void> digest::UnmarshalBinary(common::BytesView b) {
  if (b.size() < 3 || !std::equal(std::begin(kMagic), std::end(kMagic), b.begin())) {
    return Unexpected(Error::New("crypto/blake2b: invalid hash state identifier"));
  }
  // The size and offset bytes are checked too: a digest length outside
  // 1..64 or more than a block pending would make Sum and Write read and
  // write past their buffers.
  if (b.size() != marshaledSize || b[83] < 1 || b[83] > kMaxSize || b[212] > kBlockSize) {
    return Unexpected(Error::New("crypto/blake2b: invalid hash state size"));
  }
  const uint8_t* p = b.data() + 3;
  for (uint64_t& w : h_) w = LoadBE64(p), p += 8;
  c_[0] = LoadBE64(p), p += 8;
  c_[1] = LoadBE64(p), p += 8;
  size_ = *p++;
  std::copy_n(p, kBlockSize, block_.begin());
  offset_ = b[212];
  return {};
}

namespace {

template <int N>
std::unique_ptr<crypto::Hasher> MakeUnkeyed() {
  return std::move(*newDigest(N, {}));  // sizes within 1..64 and no key cannot fail
}

[[maybe_unused]] const bool kRegistered = [] {
  crypto::RegisterHash(crypto::HashAlgorithm::BLAKE2b_256, &MakeUnkeyed<Size256>);
  crypto::RegisterHash(crypto::HashAlgorithm::BLAKE2b_384, &MakeUnkeyed<Size384>);
  crypto::RegisterHash(crypto::HashAlgorithm::BLAKE2b_512, &MakeUnkeyed<Size>);
  return true;
}();

}  // namespace

}  // namespace quenbar::blake2b
