// Meters: a count of events and their rates (1-, 5- and 15-minute moving
// averages and the mean since creation).
//
// Marking is one atomic addition. The rate arithmetic runs on the arbiter's
// one worker thread, started by the first meter made while collection is on,
// which ticks every meter in its set each 5 seconds. The worker is detached
// and everything it touches (the arbiter and the meters in its set, which
// the set keeps alive) is never destroyed, so it neither holds the process
// open nor races static destructors at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/ewma.h"
#include "metrics/metric.h"

namespace quenbar::metrics {

class Registry;

struct MeterSnapshot {
  int64_t count = 0;
  double rate1 = 0, rate5 = 0, rate15 = 0, rate_mean = 0;
  [[nodiscard]] int64_t Count() const noexcept { return count; }
  [[nodiscard]] double Rate1() const noexcept { return rate1; }
  [[nodiscard]] double Rate5() const noexcept { return rate5; }
  [[nodiscard]] double Rate15() const noexcept { return rate15; }
  [[nodiscard]] double RateMean() const noexcept { return rate_mean; }
};

class Meter : public Metric, public Stoppable {
 public:
  virtual void Mark(int64_t n) = 0;
  [[nodiscard]] virtual MeterSnapshot Snapshot() const = 0;
};

class StandardMeter final : public Meter {
 public:
  // A meter outside the arbiter's set: nothing ticks it but Tick. NewMeter
  // makes meters that the arbiter ticks.
  StandardMeter();

  void Mark(int64_t n) override { uncounted_.fetch_add(n, std::memory_order_relaxed); }
  MeterSnapshot Snapshot() const override;
  // Only the first call acts: the meter leaves the arbiter's set. It still
  // counts marks, but its rates no longer change.
  void Stop() override;

  // Folds the marks since the last tick into the count, the mean rate and
  // the three averages (the arbiter's work every 5 seconds).
  void Tick();

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> uncounted_{0};
  std::atomic<double> rate_mean_{0};
  StandardEWMA a1_{kAlpha1}, a5_{kAlpha5}, a15_{kAlpha15};
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stopped_{false};
};

class NilMeter final : public Meter {
 public:
  void Mark(int64_t) override {}
  MeterSnapshot Snapshot() const override { return {}; }
  void Stop() override {}
};

// A working meter in the arbiter's set (starting the arbiter's worker on
// first use), or a NilMeter while collection is off.
[[nodiscard]] std::shared_ptr<Meter> NewMeter();
// The meter registered under `name` (default registry when `r` is null),
// made by NewMeter only when the name is free.
[[nodiscard]] std::shared_ptr<Meter> GetOrRegisterMeter(std::string_view name, Registry* r);
[[nodiscard]] inline std::shared_ptr<Meter> NewRegisteredMeter(std::string_view name, Registry* r) {
  return GetOrRegisterMeter(name, r);
}

namespace detail {
// One pass of the arbiter's worker: ticks every meter in the set.
void TickMeters();
// Whether the arbiter's worker has been started.
[[nodiscard]] bool ArbiterStarted();
// Meters in the arbiter's set.
[[nodiscard]] size_t ArbiterMeters();
}  // namespace detail

}  // namespace quenbar::metrics
