#include "crypto/keccak.h"

#include <atomic>

#include <cryptopp/keccak.h>

namespace quenbar::crypto {

namespace {
std::atomic<uint64_t> g_calls{0};
}

struct KeccakState::Impl {
  CryptoPP::Keccak_256 hasher;
};

KeccakState::KeccakState() : impl_(std::make_unique<Impl>()) {}
KeccakState::~KeccakState() = default;
KeccakState::KeccakState(KeccakState&&) noexcept = default;
KeccakState& KeccakState::operator=(KeccakState&&) noexcept = default;

void KeccakState::Reset() noexcept { impl_->hasher.Restart(); }

void KeccakState::Write(std::span<const uint8_t> data) noexcept {
  impl_->hasher.Update(data.data(), data.size());
}

void KeccakState::Read(uint8_t* out) noexcept {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  impl_->hasher.Final(out);  // Final also restarts the hasher.
}

Digest256 KeccakState::Sum() const noexcept {
  CryptoPP::Keccak_256 copy(impl_->hasher);
  g_calls.fetch_add(1, std::memory_order_relaxed);
  Digest256 d;
  copy.Final(d.data());
  return d;
}

Digest256 Keccak256Digest(std::span<const uint8_t> data) noexcept {
  thread_local CryptoPP::Keccak_256 hasher;
  g_calls.fetch_add(1, std::memory_order_relaxed);
  Digest256 out;
  hasher.Update(data.data(), data.size());
  hasher.Final(out.data());
  return out;
}

uint64_t KeccakCallCount() noexcept { return g_calls.load(std::memory_order_relaxed); }

}  // namespace quenbar::crypto
