// Timers: a histogram of durations (nanoseconds) paired with a meter of the
// events, and resetting timers, which keep every duration of a period and
// hand them over with each snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/meter.h"

namespace quenbar::metrics {

class Registry;

class Timer : public Metric, public Stoppable {
 public:
  [[nodiscard]] virtual std::unique_ptr<TimerSnapshot> Snapshot() const = 0;
  // Runs f and records how long it took.
  virtual void Time(const std::function<void()>& f) = 0;
  virtual void Update(std::chrono::nanoseconds d) = 0;
  // Records the time since `start`.
  virtual void UpdateSince(std::chrono::steady_clock::time_point start) = 0;
};

// Reservoir of a timer's histogram: 1028 values, alpha 0.015.
inline constexpr int kTimerReservoirSize = 1028;
inline constexpr double kTimerAlpha = 0.015;

class StandardTimer final : public Timer {
 public:
  StandardTimer(std::shared_ptr<Histogram> histogram, std::shared_ptr<Meter> meter)
      : histogram_(std::move(histogram)), meter_(std::move(meter)) {}

  std::unique_ptr<TimerSnapshot> Snapshot() const override;
  // Stops the meter; the histogram keeps taking values.
  void Stop() override { meter_->Stop(); }
  void Time(const std::function<void()>& f) override;
  void Update(std::chrono::nanoseconds d) override;
  void UpdateSince(std::chrono::steady_clock::time_point start) override {
    Update(std::chrono::steady_clock::now() - start);
  }

 private:
  std::shared_ptr<Histogram> histogram_;
  std::shared_ptr<Meter> meter_;
  mutable std::mutex mu_;  // keeps the histogram and the meter in step
};

class NilTimer final : public Timer {
 public:
  std::unique_ptr<TimerSnapshot> Snapshot() const override { return std::make_unique<EmptySnapshot>(); }
  void Stop() override {}
  void Time(const std::function<void()>& f) override { f(); }
  void Update(std::chrono::nanoseconds) override {}
  void UpdateSince(std::chrono::steady_clock::time_point) override {}
};

// A timer over an ExpDecaySample of 1028 values with alpha 0.015 and a
// NewMeter, or a NilTimer while collection is off.
[[nodiscard]] std::shared_ptr<Timer> NewTimer();
// NewTimer, registered under `name` (default registry when `r` is null);
// returned even when the name was taken.
[[nodiscard]] std::shared_ptr<Timer> NewRegisteredTimer(std::string_view name, Registry* r);

class ResettingTimer : public Metric {
 public:
  // Hands over the durations of the period and starts a new one.
  [[nodiscard]] virtual std::unique_ptr<ResettingTimerSnapshot> Snapshot() = 0;
  virtual void Time(const std::function<void()>& f) = 0;
  virtual void Update(std::chrono::nanoseconds d) = 0;
  virtual void UpdateSince(std::chrono::steady_clock::time_point start) = 0;
};

// Initial capacity of a resetting timer's list of durations.
inline constexpr size_t kInitialResettingTimerSliceCap = 10;

class StandardResettingTimer final : public ResettingTimer {
 public:
  StandardResettingTimer() { values_.reserve(kInitialResettingTimerSliceCap); }

  std::unique_ptr<ResettingTimerSnapshot> Snapshot() override;
  void Time(const std::function<void()>& f) override;
  void Update(std::chrono::nanoseconds d) override;
  void UpdateSince(std::chrono::steady_clock::time_point start) override {
    Update(std::chrono::steady_clock::now() - start);
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> values_;
  int64_t sum_ = 0;
};

// The snapshot of an inert resetting timer: zeros, and empty lists (not
// zeros of the requested length) for percentiles.
class NilResettingTimerSnapshot final : public ResettingTimerSnapshot {
 public:
  int Count() const override { return 0; }
  int64_t Max() override { return 0; }
  double Mean() const override { return 0; }
  int64_t Min() override { return 0; }
  std::vector<double> Percentiles(std::span<const double>) override { return {}; }
};

class NilResettingTimer final : public ResettingTimer {
 public:
  std::unique_ptr<ResettingTimerSnapshot> Snapshot() override {
    return std::make_unique<NilResettingTimerSnapshot>();
  }
  void Time(const std::function<void()>& f) override { f(); }
  void Update(std::chrono::nanoseconds) override {}
  void UpdateSince(std::chrono::steady_clock::time_point) override {}
};

// A resetting timer with room for 10 durations, or a NilResettingTimer
// while collection is off.
[[nodiscard]] std::shared_ptr<ResettingTimer> NewResettingTimer();
[[nodiscard]] std::shared_ptr<ResettingTimer> NewRegisteredResettingTimer(std::string_view name, Registry* r);

}  // namespace quenbar::metrics
