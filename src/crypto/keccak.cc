#include "crypto/keccak.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <cryptopp/keccak.h>

#include "common/platform/thread.h"
#include "crypto/keccak_lanes.h"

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

}  // namespace

void CountKeccakCalls(uint64_t n) noexcept {
  constinit thread_local platform::ThreadOwned<ThreadCalls> owned;
  ThreadCalls& calls = owned.Get();
  // Only this thread writes its counter; readers load it.
  calls.n.store(calls.n.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

namespace {
void CountCall() noexcept { CountKeccakCalls(1); }
}  // namespace

// Crypto++'s Keccak-256 pads and squeezes one digest at most; reading any
// length needs the sponge itself, which the library keeps in protected
// members of the class. Squeezing is padding once, then taking the rate part
// of the state and permuting it for the next block; the library permutes
// whenever its rate is filled, so absorbing a block of zeros from the start
// of the block is one bare permutation.
class Sponge : public CryptoPP::Keccak_256 {
 public:
  static constexpr unsigned kRate = 136;

  // Keccak's padding: the domain byte 0x01 after the message, the last bit
  // of the block set, then the permutation.
  void Pad() {
    m_state.BytePtr()[m_counter] ^= 0x01;
    m_state.BytePtr()[kRate - 1] ^= 0x80;
    Permute();
  }
  void Permute() {
    static constexpr uint8_t kZeros[kRate] = {};
    m_counter = 0;
    Update(kZeros, kRate);
  }
  [[nodiscard]] const uint8_t* Block() const { return m_state.BytePtr(); }
};

struct KeccakState::Impl {
  Sponge sponge;
  bool squeezing = false;
  unsigned offset = 0;  // bytes of the current output block already read
};

void KeccakFatal(const char* what) noexcept {
  std::fprintf(stderr, "crypto: %s\n", what);
  std::fflush(stderr);
  std::_Exit(2);
}

namespace {
[[noreturn]] void AbsorbAfterRead() { KeccakFatal("Keccak state used after Read without Reset"); }
}  // namespace

KeccakState::KeccakState() : impl_(std::make_unique<Impl>()) {}
KeccakState::~KeccakState() = default;
KeccakState::KeccakState(KeccakState&&) noexcept = default;
KeccakState& KeccakState::operator=(KeccakState&&) noexcept = default;

void KeccakState::Reset() noexcept {
  impl_->sponge.Restart();
  impl_->squeezing = false;
}

void KeccakState::Write(std::span<const uint8_t> data) noexcept {
  if (impl_->squeezing) AbsorbAfterRead();
  impl_->sponge.Update(data.data(), data.size());
}

void KeccakState::Read(std::span<uint8_t> out) noexcept {
  Impl& s = *impl_;
  if (!s.squeezing) {
    CountCall();
    s.sponge.Pad();
    s.squeezing = true;
    s.offset = 0;
  }
  while (!out.empty()) {
    if (s.offset == Sponge::kRate) {
      s.sponge.Permute();
      s.offset = 0;
    }
    const size_t n = std::min<size_t>(Sponge::kRate - s.offset, out.size());
    std::memcpy(out.data(), s.sponge.Block() + s.offset, n);
    s.offset += static_cast<unsigned>(n);
    out = out.subspan(n);
  }
}

Digest256 KeccakState::Sum() const noexcept {
  if (impl_->squeezing) AbsorbAfterRead();
  CryptoPP::Keccak_256 copy(impl_->sponge);
  CountCall();
  Digest256 d;
  copy.Final(d.data());
  return d;
}

Digest256 Keccak256Digest(std::span<const uint8_t> data) noexcept {
  constinit thread_local platform::ThreadOwned<CryptoPP::Keccak_256> owned;
  CryptoPP::Keccak_256& hasher = owned.Get();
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
