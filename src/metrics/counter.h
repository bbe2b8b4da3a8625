// Counters: a signed 64-bit count changed atomically.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "metrics/metric.h"

namespace quenbar::metrics {

class Registry;

struct CounterSnapshot {
  int64_t count = 0;
  [[nodiscard]] int64_t Count() const noexcept { return count; }
};

class Counter : public Metric {
 public:
  virtual void Clear() = 0;
  virtual void Dec(int64_t i) = 0;
  virtual void Inc(int64_t i) = 0;
  [[nodiscard]] virtual CounterSnapshot Snapshot() const = 0;
};

struct CounterFloat64Snapshot {
  double count = 0;
  [[nodiscard]] double Count() const noexcept { return count; }
};

// A floating counter; a kind the registry knows, with no implementation.
class CounterFloat64 : public Metric {
 public:
  virtual void Clear() = 0;
  virtual void Dec(double v) = 0;
  virtual void Inc(double v) = 0;
  [[nodiscard]] virtual CounterFloat64Snapshot Snapshot() const = 0;
};

class StandardCounter final : public Counter {
 public:
  void Clear() override { count_.store(0, std::memory_order_relaxed); }
  void Dec(int64_t i) override { count_.fetch_sub(i, std::memory_order_relaxed); }
  void Inc(int64_t i) override { count_.fetch_add(i, std::memory_order_relaxed); }
  CounterSnapshot Snapshot() const override { return {count_.load(std::memory_order_relaxed)}; }

 private:
  std::atomic<int64_t> count_{0};
};

class NilCounter final : public Counter {
 public:
  void Clear() override {}
  void Dec(int64_t) override {}
  void Inc(int64_t) override {}
  CounterSnapshot Snapshot() const override { return {}; }
};

// A working counter at zero, or a NilCounter while collection is off.
[[nodiscard]] std::shared_ptr<Counter> NewCounter();
// NewCounter, registered under `name` (in the default registry when
// `r` is null). A taken name leaves the registry as it was; the caller still
// gets its own counter.
[[nodiscard]] std::shared_ptr<Counter> NewRegisteredCounter(std::string_view name, Registry* r);

}  // namespace quenbar::metrics
