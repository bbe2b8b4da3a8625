#include "crypto/keccak.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <cryptopp/keccak.h>

namespace quenbar::crypto {

namespace {

// Calls are counted per thread and summed when asked: one shared counter,
// bumped by every hashing thread, is a contended cache line on the hottest
// path of a parallel trie build.
struct CallRegistry {
  std::mutex mu;
  std::vector<const std::atomic<uint64_t>*> live;
  uint64_t retired = 0;  // calls of threads that have ended
};

CallRegistry& Registry() {
  static auto* registry = new CallRegistry;  // outlives every thread
  return *registry;
}

struct ThreadCalls {
  std::atomic<uint64_t> n{0};
  ThreadCalls() {
    std::lock_guard lock(Registry().mu);
    Registry().live.push_back(&n);
  }
  ~ThreadCalls() {
    std::lock_guard lock(Registry().mu);
    Registry().retired += n.load(std::memory_order_relaxed);
    std::erase(Registry().live, &n);
  }
};

void CountCall() noexcept {
  thread_local ThreadCalls calls;
  // Only this thread writes its counter; readers load it.
  calls.n.store(calls.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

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
  CountCall();
  impl_->hasher.Final(out);  // Final also restarts the hasher.
}

Digest256 KeccakState::Sum() const noexcept {
  CryptoPP::Keccak_256 copy(impl_->hasher);
  CountCall();
  Digest256 d;
  copy.Final(d.data());
  return d;
}

Digest256 Keccak256Digest(std::span<const uint8_t> data) noexcept {
  thread_local CryptoPP::Keccak_256 hasher;
  CountCall();
  Digest256 out;
  hasher.Update(data.data(), data.size());
  hasher.Final(out.data());
  return out;
}

uint64_t KeccakCallCount() noexcept {
  CallRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  uint64_t sum = r.retired;
  for (const auto* n : r.live) sum += n->load(std::memory_order_relaxed);
  return sum;
}

}  // namespace quenbar::crypto
