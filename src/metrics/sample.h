// Samples: a bounded reservoir of values standing for a stream, and the
// percentile arithmetic over values.
//
// ExpDecaySample keeps at most `reservoirSize` values, each with the
// priority e^(alpha * s) / u, s being the seconds since the start of the
// current priority scale and u uniform in [0, 1): a new value always enters,
// pushing out the value of least priority, so recent values are favoured
// exponentially (forward decay). The reservoir is a binary min-heap on the
// priority in one vector allocated at creation. Priorities grow with time,
// so at the first update more than an hour after the scale's start every
// priority is scaled down by e^(-alpha * d) and the scale restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "metrics/metric.h"

namespace quenbar::metrics {

class Sample {
 public:
  virtual ~Sample() = default;
  virtual void Clear() = 0;
  [[nodiscard]] virtual std::unique_ptr<SampleSnapshot> Snapshot() const = 0;
  virtual void Update(int64_t v) = 0;
};

// Percentiles of `values` at the fractions `ps`, one result per fraction
// (zeros when there are no values). Sorts `values` ascending in place. For
// a fraction p the position is p * (n + 1), 1-based: below 1 gives the
// smallest value, n or above the largest, and in between the two
// neighbouring values are interpolated linearly.
[[nodiscard]] std::vector<double> CalculatePercentiles(std::vector<int64_t>& values, std::span<const double> ps);

// A snapshot of kept values with their count, extremes and sum.
class StandardSampleSnapshot final : public SampleSnapshot {
 public:
  StandardSampleSnapshot(int64_t count, std::vector<int64_t> values);

  int64_t Count() const override { return count_; }
  int64_t Max() const override { return max_; }
  double Mean() const override { return mean_; }
  int64_t Min() const override { return min_; }
  double Percentile(double p) override;
  std::vector<double> Percentiles(std::span<const double> ps) override;
  int Size() const override { return static_cast<int>(values_.size()); }
  double StdDev() override;
  int64_t Sum() const override { return sum_; }
  double Variance() override;
  std::vector<int64_t> Values() const override { return values_; }

 private:
  int64_t count_;
  std::vector<int64_t> values_;
  int64_t max_ = 0, min_ = 0, sum_ = 0;
  double mean_ = 0;
  std::optional<double> variance_;
};

class ExpDecaySample final : public Sample {
 public:
  using Clock = std::chrono::system_clock;
  // A generator of uniform 63-bit non-negative integers.
  using Int63 = std::function<int64_t()>;

  ExpDecaySample(int reservoir_size, double alpha);

  void Clear() override;
  std::unique_ptr<SampleSnapshot> Snapshot() const override;
  void Update(int64_t v) override { UpdateAt(Clock::now(), v); }
  // Update as of wall-clock time `t`.
  void UpdateAt(Clock::time_point t, int64_t v);
  // Installs a generator of the sample's own in place of the process-wide
  // one; returns the sample.
  ExpDecaySample& SetRand(Int63 rand);

 private:
  struct Item {
    double k;  // priority
    int64_t v;
  };
  void Push(Item item);
  void PopMin();
  double Uniform();

  double alpha_;
  int64_t count_ = 0;
  mutable std::mutex mu_;
  size_t reservoir_size_;
  Clock::time_point t0_, t1_;
  std::vector<Item> heap_;  // min-heap on k; capacity reservoir_size_
  Int63 rand_;
};

class NilSample final : public Sample {
 public:
  void Clear() override {}
  std::unique_ptr<SampleSnapshot> Snapshot() const override { return std::make_unique<EmptySnapshot>(); }
  void Update(int64_t) override {}
};

// An ExpDecaySample, or a NilSample while collection is off.
[[nodiscard]] std::shared_ptr<Sample> NewExpDecaySample(int reservoir_size, double alpha);

}  // namespace quenbar::metrics
