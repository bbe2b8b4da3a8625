// Gauges: an instantaneous signed integer, a floating value, or a map of
// texts (information gauge).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/metric.h"

namespace quenbar::metrics {

class Registry;

struct GaugeSnapshot {
  int64_t value = 0;
  [[nodiscard]] int64_t Value() const noexcept { return value; }
};

class Gauge : public Metric {
 public:
  virtual void Dec(int64_t i) = 0;
  virtual void Inc(int64_t i) = 0;
  [[nodiscard]] virtual GaugeSnapshot Snapshot() const = 0;
  virtual void Update(int64_t v) = 0;
  // Stores v only when it is strictly greater than the current value.
  virtual void UpdateIfGt(int64_t v) = 0;
};

class StandardGauge final : public Gauge {
 public:
  void Dec(int64_t i) override { value_.fetch_sub(i, std::memory_order_relaxed); }
  void Inc(int64_t i) override { value_.fetch_add(i, std::memory_order_relaxed); }
  GaugeSnapshot Snapshot() const override { return {value_.load(std::memory_order_relaxed)}; }
  void Update(int64_t v) override { value_.store(v, std::memory_order_relaxed); }
  void UpdateIfGt(int64_t v) override {
    int64_t cur = value_.load(std::memory_order_relaxed);
    while (v > cur && !value_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<int64_t> value_{0};
};

class NilGauge final : public Gauge {
 public:
  void Dec(int64_t) override {}
  void Inc(int64_t) override {}
  GaugeSnapshot Snapshot() const override { return {}; }
  void Update(int64_t) override {}
  void UpdateIfGt(int64_t) override {}
};

struct GaugeFloat64Snapshot {
  double value = 0;
  [[nodiscard]] double Value() const noexcept { return value; }
};

class GaugeFloat64 : public Metric {
 public:
  [[nodiscard]] virtual GaugeFloat64Snapshot Snapshot() const = 0;
  virtual void Update(double v) = 0;
};

class StandardGaugeFloat64 final : public GaugeFloat64 {
 public:
  GaugeFloat64Snapshot Snapshot() const override { return {value_.load(std::memory_order_relaxed)}; }
  void Update(double v) override { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class NilGaugeFloat64 final : public GaugeFloat64 {
 public:
  GaugeFloat64Snapshot Snapshot() const override { return {}; }
  void Update(double) override {}
};

// Named texts.
struct GaugeInfoValue : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  // The JSON object of its members as strings, names in ascending order.
  [[nodiscard]] std::string String() const;
};

class GaugeInfoSnapshot {
 public:
  explicit GaugeInfoSnapshot(std::shared_ptr<const GaugeInfoValue> v) : value_(std::move(v)) {}
  [[nodiscard]] const GaugeInfoValue& Value() const noexcept { return *value_; }

 private:
  std::shared_ptr<const GaugeInfoValue> value_;  // never changed once stored
};

class GaugeInfo : public Metric {
 public:
  [[nodiscard]] virtual GaugeInfoSnapshot Snapshot() const = 0;
  virtual void Update(GaugeInfoValue v) = 0;
};

class StandardGaugeInfo final : public GaugeInfo {
 public:
  GaugeInfoSnapshot Snapshot() const override {
    std::lock_guard lock(mu_);
    return GaugeInfoSnapshot(value_);
  }
  void Update(GaugeInfoValue v) override {
    auto stored = std::make_shared<const GaugeInfoValue>(std::move(v));
    std::lock_guard lock(mu_);
    value_ = std::move(stored);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const GaugeInfoValue> value_ = std::make_shared<const GaugeInfoValue>();
};

class NilGaugeInfo final : public GaugeInfo {
 public:
  GaugeInfoSnapshot Snapshot() const override {
    return GaugeInfoSnapshot(std::make_shared<const GaugeInfoValue>());
  }
  void Update(GaugeInfoValue) override {}
};

// Working gauges at zero (an empty map for the information gauge), or the
// inert forms while collection is off; the registered forms register the
// gauge under `name` (default registry when `r` is null) and return it even
// when the name was taken.
[[nodiscard]] std::shared_ptr<Gauge> NewGauge();
[[nodiscard]] std::shared_ptr<Gauge> NewRegisteredGauge(std::string_view name, Registry* r);
[[nodiscard]] std::shared_ptr<GaugeFloat64> NewGaugeFloat64();
[[nodiscard]] std::shared_ptr<GaugeFloat64> NewRegisteredGaugeFloat64(std::string_view name, Registry* r);
[[nodiscard]] std::shared_ptr<GaugeInfo> NewGaugeInfo();
[[nodiscard]] std::shared_ptr<GaugeInfo> NewRegisteredGaugeInfo(std::string_view name, Registry* r);

}  // namespace quenbar::metrics
