// The kinds of metric and their snapshots.
//
// Every metric is reached through a shared pointer to its kind (Counter,
// Gauge, Meter, ...). Each kind has a working form, used while collection is
// on, and an inert form (Nil...) that accepts every operation and records
// nothing. Simple kinds snapshot into small values; the sample-based kinds
// into objects owned by the taker, because asking them for percentiles or a
// variance sorts values or fills caches (one snapshot, one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace quenbar::metrics {

// Base of the ten kinds a registry accepts.
class Metric {
 public:
  virtual ~Metric() = default;
};

// A metric that can stop its background work (meters and timers).
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

// The snapshot of a sample or histogram.
class HistogramSnapshot {
 public:
  virtual ~HistogramSnapshot() = default;
  // Updates counted, kept or not.
  [[nodiscard]] virtual int64_t Count() const = 0;
  [[nodiscard]] virtual int64_t Max() const = 0;
  [[nodiscard]] virtual double Mean() const = 0;
  [[nodiscard]] virtual int64_t Min() const = 0;
  // Sorts the kept values ascending.
  [[nodiscard]] virtual double Percentile(double p) = 0;
  [[nodiscard]] virtual std::vector<double> Percentiles(std::span<const double> ps) = 0;
  // Values kept.
  [[nodiscard]] virtual int Size() const = 0;
  [[nodiscard]] virtual double StdDev() = 0;
  [[nodiscard]] virtual int64_t Sum() const = 0;
  // Population variance of the kept values; computed once, then kept.
  [[nodiscard]] virtual double Variance() = 0;
  // A copy of the kept values.
  [[nodiscard]] virtual std::vector<int64_t> Values() const = 0;
};
using SampleSnapshot = HistogramSnapshot;

// A timer's histogram snapshot with its meter's rates (events per second).
class TimerSnapshot : public HistogramSnapshot {
 public:
  [[nodiscard]] virtual double Rate1() const = 0;
  [[nodiscard]] virtual double Rate5() const = 0;
  [[nodiscard]] virtual double Rate15() const = 0;
  [[nodiscard]] virtual double RateMean() const = 0;
};

// Every duration of one resetting-timer period, in nanoseconds.
class ResettingTimerSnapshot {
 public:
  virtual ~ResettingTimerSnapshot() = default;
  [[nodiscard]] virtual int Count() const = 0;
  // Sorts the values on first use.
  [[nodiscard]] virtual int64_t Max() = 0;
  [[nodiscard]] virtual double Mean() const = 0;
  [[nodiscard]] virtual int64_t Min() = 0;
  [[nodiscard]] virtual std::vector<double> Percentiles(std::span<const double> ps) = 0;
};

// The snapshot of every inert form: all zeros, no values; Percentiles gives
// one zero per requested fraction.
class EmptySnapshot final : public TimerSnapshot {
 public:
  int64_t Count() const override { return 0; }
  int64_t Max() const override { return 0; }
  double Mean() const override { return 0; }
  int64_t Min() const override { return 0; }
  double Percentile(double) override { return 0; }
  std::vector<double> Percentiles(std::span<const double> ps) override {
    return std::vector<double>(ps.size());
  }
  int Size() const override { return 0; }
  double StdDev() override { return 0; }
  int64_t Sum() const override { return 0; }
  double Variance() override { return 0; }
  std::vector<int64_t> Values() const override { return {}; }
  double Rate1() const override { return 0; }
  double Rate5() const override { return 0; }
  double Rate15() const override { return 0; }
  double RateMean() const override { return 0; }
};

}  // namespace quenbar::metrics
