/*
 * Sets up the package's request metrics and a process-wide identifier generator when the program
 * starts. RandomIDGenerator seeds a 64-bit Mersenne Twister once and returns a closure sharing
 * that engine and its mutex; each call fills 16 bytes, which EncodeID writes as trimmed hex. NewID
 * calls the single generator that GlobalGenerator builds, and kGeneratorMade forces that build
 * during static initialization. ErrorQueue is a mutex-guarded first-in, first-out queue of errors.
 */
#include "rpc/rpc.h"

#include <chrono>
#include <random>

#include "common/platform/random.h"
#include "json/writer.h"
#include "metrics/metrics.h"

namespace quenbar::rpc {

namespace {

// Registered when the program starts, inert unless collection is on.
const std::shared_ptr<metrics::Gauge> rpcRequestGauge = metrics::NewRegisteredGauge("rpc/requests", nullptr);
const std::shared_ptr<metrics::Gauge> successfulRequestGauge =
    metrics::NewRegisteredGauge("rpc/success", nullptr);
const std::shared_ptr<metrics::Gauge> failedRequestGauge = metrics::NewRegisteredGauge("rpc/failure", nullptr);
const std::shared_ptr<metrics::Timer> requestTimer = metrics::NewRegisteredTimer("rpc/duration/all", nullptr);

int64_t Seed() {
  uint8_t b[8];
  if (platform::RandomBytes(b)) {
    uint64_t v = 0;
    // The bytes are read big-endian: a first byte of 01 and seven zeros give 2^56.
    for (uint8_t x : b) v = v << 8 | x;
    return static_cast<int64_t>(v);
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The fallback seed is only the nanoseconds within the current second, in [0, 1e9).
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since % std::chrono::seconds(1)).count();
}

const std::function<std::string()>& GlobalGenerator() {
  // Allocated and never deleted, so the generator outlives static destruction.
  static const auto* const gen = new std::function<std::string()>(RandomIDGenerator());
  return *gen;
}

// The process's generator is made when the program starts.
[[maybe_unused]] const bool kGeneratorMade = (GlobalGenerator(), true);

}  // namespace

std::string EncodeID(const std::array<uint8_t, 16>& b) {
  std::string id = "0x";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t x : b) {
    for (uint8_t nibble : {static_cast<uint8_t>(x >> 4), static_cast<uint8_t>(x & 0x0f)}) {
      // Zero nibbles are skipped while only "0x" is written: bytes 00 0a give "0xa".
      if (id.size() == 2 && nibble == 0) continue;  // a leading zero digit
      id += kDigits[nibble];
    }
  }
  // With all 32 nibbles zero, nothing follows "0x", so this yields "0x0".
  if (id.size() == 2) id += '0';
  return id;
}

std::function<std::string()> RandomIDGenerator() {
  struct State {
    std::mutex mu;
    std::mt19937_64 rng;
  };
  auto state = std::make_shared<State>();
  state->rng.seed(static_cast<uint64_t>(Seed()));
  return [state] {
    std::array<uint8_t, 16> b;
    {
      std::lock_guard lock(state->mu);
      for (size_t i = 0; i < b.size(); i += 8) {
        uint64_t v = state->rng();
        // Each draw fills 8 bytes, lowest byte first, so two draws fill all 16.
        for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<uint8_t>(v >> (8 * j));
      }
    }
    return EncodeID(b);
  };
}

std::string NewID() { return GlobalGenerator()(); }

std::string Subscription::MarshalJSON() const {
  std::string out;
  json::AppendString(out, ID);
  return out;
}

void ErrorQueue::Push(Error err) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(err));
}

std::optional<Error> ErrorQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (errors_.empty()) return std::nullopt;
  Error e = std::move(errors_.front());
  errors_.pop_front();
  return e;
}

}  // namespace quenbar::rpc
