// Histograms: the distribution of a stream of values, kept by a sample.
#pragma once

#include <memory>
#include <string_view>

#include "metrics/sample.h"

namespace quenbar::metrics {

class Registry;

class Histogram : public Metric {
 public:
  virtual void Clear() = 0;
  [[nodiscard]] virtual std::unique_ptr<HistogramSnapshot> Snapshot() const = 0;
  virtual void Update(int64_t v) = 0;
};

class StandardHistogram final : public Histogram {
 public:
  explicit StandardHistogram(std::shared_ptr<Sample> sample) : sample_(std::move(sample)) {}
  void Clear() override { sample_->Clear(); }
  std::unique_ptr<HistogramSnapshot> Snapshot() const override { return sample_->Snapshot(); }
  void Update(int64_t v) override { sample_->Update(v); }

 private:
  std::shared_ptr<Sample> sample_;
};

class NilHistogram final : public Histogram {
 public:
  void Clear() override {}
  std::unique_ptr<HistogramSnapshot> Snapshot() const override { return std::make_unique<EmptySnapshot>(); }
  void Update(int64_t) override {}
};

// A histogram over `sample`, or a NilHistogram while collection is off.
[[nodiscard]] std::shared_ptr<Histogram> NewHistogram(std::shared_ptr<Sample> sample);
// NewHistogram, registered under `name` (default registry when `r` is
// null); returned even when the name was taken.
[[nodiscard]] std::shared_ptr<Histogram> NewRegisteredHistogram(std::string_view name, Registry* r,
                                                                std::shared_ptr<Sample> sample);

}  // namespace quenbar::metrics
