#include "crypto/digests.h"

#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

namespace quenbar::crypto {

namespace {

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

}  // namespace quenbar::crypto
