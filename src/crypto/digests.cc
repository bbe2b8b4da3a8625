/*
 * Computes SHA-256 and RIPEMD-160 with Crypto++. The one-shot functions build a fresh hasher on
 * each call through one template, while SHA256 keeps a Crypto++ hasher behind a pointer to its
 * implementation, so callers reuse it without including the library.
 */
#include "crypto/digests.h"

#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

namespace quenbar::crypto {

namespace {

// N must match the hasher's digest size, since CalculateDigest writes that many bytes into out.
template <class Hasher, size_t N>
std::array<uint8_t, N> Digest(common::BytesView data) noexcept {
  std::array<uint8_t, N> out;
  Hasher h;
  h.CalculateDigest(out.data(), data.data(), data.size());
  return out;
}

}  // namespace

std::array<uint8_t, 32> Sha256(common::BytesView data) noexcept {
  return Digest<CryptoPP::SHA256, 32>(data);
}

std::array<uint8_t, 20> Ripemd160(common::BytesView data) noexcept {
  return Digest<CryptoPP::RIPEMD160, 20>(data);
}

struct SHA256::Impl {
  CryptoPP::SHA256 hasher;
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {}
SHA256::~SHA256() = default;

void SHA256::Reset() noexcept { impl_->hasher.Restart(); }

void SHA256::Write(common::BytesView data) noexcept { impl_->hasher.Update(data.data(), data.size()); }

void SHA256::Read(uint8_t* out) noexcept { impl_->hasher.Final(out); }

}  // namespace quenbar::crypto
