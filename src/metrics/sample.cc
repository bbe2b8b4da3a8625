/*
 * Implements the samples behind histograms: an exponentially decaying reservoir, its snapshot's
 * statistics, and shared percentile arithmetic. UpdateAt keys each value by exp(alpha·seconds
 * since t0_)/u, with u uniform, so later values get larger keys. It keeps them in a min-heap of at
 * most reservoir_size items, evicting the smallest key once full. Once an update falls past t1_,
 * keys are rescaled to a new origin so the exponent stays bounded. Snapshots copy the kept values
 * under the lock, then sort and compute on their own copy.
 */
#include "metrics/sample.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "common/error.h"
#include "metrics/switches.h"

namespace quenbar::metrics {

namespace {

constexpr auto kRescaleThreshold = std::chrono::hours(1);

double Seconds(std::chrono::system_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process-wide generator of samples that have none of their own.
double SharedUniform() {
  static std::mutex* const mu = new std::mutex;
  static std::mt19937_64* const gen = new std::mt19937_64(std::random_device{}());
  std::lock_guard lock(*mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(*gen);
}

}  // namespace

// Sorts the caller's vector in place and takes position p·(n+1), counted from 1, interpolating
// between neighbours. For {10,20,30,40}: p 0.5 gives 2.5, so 20 plus half of 10 is 25; p 0.1 gives
// 0.5, below 1, so 10; p 0.9 gives 4.5, at least n, so 40.
std::vector<double> CalculatePercentiles(std::vector<int64_t>& values, std::span<const double> ps) {
  std::vector<double> scores(ps.size());
  const size_t n = values.size();
  // Empty input gives one zero per requested fraction.
  if (n == 0) return scores;
  std::sort(values.begin(), values.end());
  for (size_t i = 0; i < ps.size(); ++i) {
    const double pos = ps[i] * static_cast<double>(n + 1);
    if (pos < 1.0) {
      scores[i] = static_cast<double>(values.front());
    } else if (pos >= static_cast<double>(n)) {
      scores[i] = static_cast<double>(values.back());
    } else {
      const double lower = static_cast<double>(values[static_cast<size_t>(pos) - 1]);
      const double upper = static_cast<double>(values[static_cast<size_t>(pos)]);
      scores[i] = lower + (pos - std::floor(pos)) * (upper - lower);
    }
  }
  return scores;
}

StandardSampleSnapshot::StandardSampleSnapshot(int64_t count, std::vector<int64_t> values)
    : count_(count), values_(std::move(values)) {
  if (values_.empty()) return;
  max_ = values_.front();
  min_ = values_.front();
  for (int64_t v : values_) {
    max_ = std::max(max_, v);
    min_ = std::min(min_, v);
    sum_ += v;
  }
  // The mean is over kept values only, while count_ counts every update.
  mean_ = static_cast<double>(sum_) / static_cast<double>(values_.size());
}

double StandardSampleSnapshot::Percentile(double p) {
  const double ps[] = {p};
  return CalculatePercentiles(values_, ps)[0];
}

std::vector<double> StandardSampleSnapshot::Percentiles(std::span<const double> ps) {
  return CalculatePercentiles(values_, ps);
}

double StandardSampleSnapshot::Variance() {
  // Computed on the first call and cached. Dividing by n gives the population variance: {2,4} has
  // mean 3 and variance (1+1)/2 = 1.
  if (!variance_) {
    double sum = 0;
    for (int64_t v : values_) {
      const double d = static_cast<double>(v) - mean_;
      sum += d * d;
    }
    variance_ = values_.empty() ? 0.0 : sum / static_cast<double>(values_.size());
  }
  return *variance_;
}

double StandardSampleSnapshot::StdDev() { return std::sqrt(Variance()); }

ExpDecaySample::ExpDecaySample(int reservoir_size, double alpha)
    : alpha_(alpha),
      reservoir_size_(static_cast<size_t>(reservoir_size)),
      t0_(Clock::now()),
      t1_(t0_ + kRescaleThreshold) {
  if (reservoir_size < 1) common::Fatalf("metrics: reservoir size {} is below 1", reservoir_size);
  heap_.reserve(reservoir_size_);
}

ExpDecaySample& ExpDecaySample::SetRand(Int63 rand) {
  std::lock_guard lock(mu_);
  rand_ = std::move(rand);
  return *this;
}

double ExpDecaySample::Uniform() {
  if (!rand_) return SharedUniform();
  for (;;) {
    // 63 random bits over 2^63; a draw that rounds up to 1 is drawn again.
    const double u = static_cast<double>(rand_()) / 9223372036854775808.0;
    if (u != 1.0) return u;
  }
}

void ExpDecaySample::Clear() {
  std::lock_guard lock(mu_);
  count_ = 0;
  // Clear also moves the origin, so new keys start again from exp(0)/u.
  t0_ = Clock::now();
  t1_ = t0_ + kRescaleThreshold;
  heap_.clear();
}

std::unique_ptr<SampleSnapshot> ExpDecaySample::Snapshot() const {
  std::vector<int64_t> values;
  std::lock_guard lock(mu_);
  values.reserve(heap_.size());
  for (const Item& item : heap_) values.push_back(item.v);
  return std::make_unique<StandardSampleSnapshot>(count_, std::move(values));
}

void ExpDecaySample::UpdateAt(Clock::time_point t, int64_t v) {
  std::lock_guard lock(mu_);
  ++count_;
  // Evicting before the push keeps the heap at most reservoir_size_ items; the new item enters
  // even if its key is smaller than the one dropped.
  if (heap_.size() == reservoir_size_) PopMin();
  // With alpha 0.015, 100 s after t0_ and u 0.5, the key is exp(1.5)/0.5, about 8.96.
  Push(Item{std::exp(alpha_ * Seconds(t - t0_)) / Uniform(), v});
  // Every key is multiplied by the same positive factor exp(-alpha·shift), which keeps their order
  // but brings their size back to the new origin.
  if (t > t1_) {
    const Clock::time_point old_t0 = t0_;
    t0_ = t;
    t1_ = t + kRescaleThreshold;
    std::vector<Item> items;
    items.swap(heap_);
    heap_.reserve(reservoir_size_);
    const double scale = std::exp(-alpha_ * Seconds(t0_ - old_t0));
    for (Item item : items) {
      item.k *= scale;
      Push(item);
    }
  }
}

void ExpDecaySample::Push(Item item) {
  heap_.push_back(item);
  size_t i = heap_.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    // Min-heap on k: the item rises while its parent's key is larger.
    if (!(heap_[parent].k > heap_[i].k)) break;
    std::swap(heap_[parent], heap_[i]);
    i = parent;
  }
}

void ExpDecaySample::PopMin() {
  // Moves the last item to the root and sifts it down toward the smaller child. It is called only
  // when the heap holds reservoir_size_ items, at least 1.
  std::swap(heap_.front(), heap_.back());
  heap_.pop_back();
  const size_t n = heap_.size();
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && !(heap_[child + 1].k > heap_[child].k)) ++child;
    if (!(heap_[i].k > heap_[child].k)) break;
    std::swap(heap_[i], heap_[child]);
    i = child;
  }
}

std::shared_ptr<Sample> NewExpDecaySample(int reservoir_size, double alpha) {
  // With collection off, a NilSample is returned without checking reservoir_size.
  if (!Enabled()) return std::make_shared<NilSample>();
  return std::make_shared<ExpDecaySample>(reservoir_size, alpha);
}

}  // namespace quenbar::metrics
