/*
 * Builds the timers and their snapshots. A standard timer feeds each duration, as a nanosecond
 * count, to its histogram and marks its meter once, both under one lock; its snapshot forwards the
 * statistics to the histogram snapshot and the rates to the meter snapshot. A resetting timer
 * keeps every duration and its running sum, and Snapshot moves them into a snapshot that sorts
 * them lazily.
 */
#include "metrics/timer.h"

#include <algorithm>

#include "metrics/registry.h"
#include "metrics/switches.h"

namespace quenbar::metrics {

namespace {

// A histogram snapshot with the rates of a meter snapshot.
class StandardTimerSnapshot final : public TimerSnapshot {
 public:
  StandardTimerSnapshot(std::unique_ptr<HistogramSnapshot> h, MeterSnapshot m)
      : h_(std::move(h)), m_(m) {}
  int64_t Count() const override { return h_->Count(); }
  int64_t Max() const override { return h_->Max(); }
  double Mean() const override { return h_->Mean(); }
  int64_t Min() const override { return h_->Min(); }
  double Percentile(double p) override { return h_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) override { return h_->Percentiles(ps); }
  int Size() const override { return h_->Size(); }
  double StdDev() override { return h_->StdDev(); }
  int64_t Sum() const override { return h_->Sum(); }
  double Variance() override { return h_->Variance(); }
  std::vector<int64_t> Values() const override { return h_->Values(); }
  double Rate1() const override { return m_.Rate1(); }
  double Rate5() const override { return m_.Rate5(); }
  double Rate15() const override { return m_.Rate15(); }
  double RateMean() const override { return m_.RateMean(); }

 private:
  std::unique_ptr<HistogramSnapshot> h_;
  MeterSnapshot m_;
};

class StandardResettingTimerSnapshot final : public ResettingTimerSnapshot {
 public:
  StandardResettingTimerSnapshot(std::vector<int64_t> values, double mean)
      : values_(std::move(values)), mean_(mean) {}
  int Count() const override { return static_cast<int>(values_.size()); }
  // Max and Min sort the values on first use; with no values both stay 0.
  int64_t Max() override {
    Calc();
    return max_;
  }
  double Mean() const override { return mean_; }
  int64_t Min() override {
    Calc();
    return min_;
  }
  // CalculatePercentiles sorts values_ in place, so the extremes can be read off afterwards. For
  // durations 10, 20, 30 and p = 0.5 the position is 0.5 * 4 = 2, giving 20.
  std::vector<double> Percentiles(std::span<const double> ps) override {
    threshold_boundaries_ = CalculatePercentiles(values_, ps);
    SetExtremes();
    return threshold_boundaries_;
  }

 private:
  // Sorts at most once; Percentiles also sets the flag because it leaves values_ sorted.
  void Calc() {
    if (calculated_) return;
    std::sort(values_.begin(), values_.end());
    SetExtremes();
  }
  // From values_ sorted ascending.
  void SetExtremes() {
    if (!values_.empty()) {
      min_ = values_.front();
      max_ = values_.back();
    }
    calculated_ = true;
  }

  std::vector<int64_t> values_;
  double mean_;
  int64_t max_ = 0, min_ = 0;
  std::vector<double> threshold_boundaries_;
  bool calculated_ = false;
};

}  // namespace

std::unique_ptr<TimerSnapshot> StandardTimer::Snapshot() const {
  // Taking both snapshots under mu_ keeps their counts in step with concurrent Update calls.
  std::lock_guard lock(mu_);
  auto h = histogram_->Snapshot();
  return std::make_unique<StandardTimerSnapshot>(std::move(h), meter_->Snapshot());
}

void StandardTimer::Time(const std::function<void()>& f) {
  // If f throws, the exception passes on and nothing is recorded.
  const auto start = std::chrono::steady_clock::now();
  f();
  UpdateSince(start);
}

void StandardTimer::Update(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  histogram_->Update(d.count());
  meter_->Mark(1);
}

std::shared_ptr<Timer> NewTimer() {
  if (!Enabled()) return std::make_shared<NilTimer>();
  return std::make_shared<StandardTimer>(NewHistogram(NewExpDecaySample(kTimerReservoirSize, kTimerAlpha)),
                                         NewMeter());
}

std::shared_ptr<Timer> NewRegisteredTimer(std::string_view name, Registry* r) {
  auto t = NewTimer();
  (void)OrDefault(r).Register(name, std::shared_ptr<Metric>(t));
  return t;
}

std::unique_ptr<ResettingTimerSnapshot> StandardResettingTimer::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<int64_t> taken;
  double mean = 0;
  // The mean is taken before the swap: durations 10, 20, 30 give 60 / 3 = 20. The swap hands the
  // whole list to the snapshot and leaves values_ empty, so the reserve restores room for 10; with
  // no values the buffer is kept as it is.
  if (!values_.empty()) {
    mean = static_cast<double>(sum_) / static_cast<double>(values_.size());
    taken.swap(values_);
    values_.reserve(kInitialResettingTimerSliceCap);
  }
  // Resetting the sum makes the next period's mean count only its own durations.
  sum_ = 0;
  return std::make_unique<StandardResettingTimerSnapshot>(std::move(taken), mean);
}

void StandardResettingTimer::Time(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  UpdateSince(start);
}

void StandardResettingTimer::Update(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // The value and the sum change under the same lock, so a snapshot's mean matches its values.
  values_.push_back(d.count());
  sum_ += d.count();
}

std::shared_ptr<ResettingTimer> NewResettingTimer() {
  if (!Enabled()) return std::make_shared<NilResettingTimer>();
  return std::make_shared<StandardResettingTimer>();
}

std::shared_ptr<ResettingTimer> NewRegisteredResettingTimer(std::string_view name, Registry* r) {
  auto t = NewResettingTimer();
  (void)OrDefault(r).Register(name, std::shared_ptr<Metric>(t));
  return t;
}

}  // namespace quenbar::metrics
