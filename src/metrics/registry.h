// Registries: metrics by slash-separated name ("state/update/account").
//
// A registry holds only the ten kinds (Counter, CounterFloat64, Gauge,
// GaugeFloat64, GaugeInfo, Healthcheck, Histogram, Meter, Timer,
// ResettingTimer); anything else offered to it is silently left out. A
// factory offered in place of a metric is called only when the name is
// free. Iteration works on a copy, so callbacks run with nothing held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/error.h"
#include "metrics/metric.h"

namespace quenbar::metrics {

// Identity of the error for a name that is already taken; the message is
// "duplicate metric: " and the name, which DuplicateMetric carries.
inline constexpr ErrorKind ErrDuplicateMetric{"duplicate metric"};
struct DuplicateMetric : common::ErrorDetail {
  std::string name;
};

using MetricFactory = std::function<std::shared_ptr<Metric>()>;

// One exported value: absent (a health check without error), an integer, a
// floating value or a text.
using ExportValue = std::variant<std::monostate, int64_t, double, std::string>;
using ExportMap = std::map<std::string, std::map<std::string, ExportValue>>;

class Registry {
 public:
  virtual ~Registry() = default;

  // The metric under `name`, or null.
  [[nodiscard]] virtual std::shared_ptr<Metric> Get(std::string_view name) const = 0;
  // Stores the metric (or the factory's) under a free name;
  // ErrDuplicateMetric for a taken one.
  virtual Result<void> Register(std::string_view name, std::shared_ptr<Metric> m) = 0;
  virtual Result<void> Register(std::string_view name, const MetricFactory& factory) = 0;
  // The metric under `name`; when the name is free, the given one (or the
  // factory's) is stored and returned. A concurrent winner's metric is
  // returned in its place; a value of none of the kinds is returned unstored.
  virtual std::shared_ptr<Metric> GetOrRegister(std::string_view name, std::shared_ptr<Metric> m) = 0;
  virtual std::shared_ptr<Metric> GetOrRegister(std::string_view name, const MetricFactory& factory) = 0;
  // Calls f once per metric, in no defined order, holding nothing.
  virtual void Each(const std::function<void(const std::string&, const std::shared_ptr<Metric>&)>& f) const = 0;
  // The named values of every metric: "count" for counters, "value" for
  // gauges, count, extremes, mean, deviation and percentiles for histograms,
  // and so on; an empty map for the kinds that export nothing.
  [[nodiscard]] virtual ExportMap GetAll() const = 0;
  // Runs Check on every health check.
  virtual void RunHealthchecks() const = 0;
  // Stops the metric if it is stoppable, then removes it.
  virtual void Unregister(std::string_view name) = 0;
};

class StandardRegistry final : public Registry {
 public:
  std::shared_ptr<Metric> Get(std::string_view name) const override;
  Result<void> Register(std::string_view name, std::shared_ptr<Metric> m) override;
  Result<void> Register(std::string_view name, const MetricFactory& factory) override;
  std::shared_ptr<Metric> GetOrRegister(std::string_view name, std::shared_ptr<Metric> m) override;
  std::shared_ptr<Metric> GetOrRegister(std::string_view name, const MetricFactory& factory) override;
  void Each(const std::function<void(const std::string&, const std::shared_ptr<Metric>&)>& f) const override;
  ExportMap GetAll() const override;
  void RunHealthchecks() const override;
  void Unregister(std::string_view name) override;

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<Metric>>;
  // Stores m under a free name; returns the metric now under the name.
  std::shared_ptr<Metric> Store(std::string_view name, std::shared_ptr<Metric> m, bool* stored);
  Map Copy() const;

  mutable std::mutex mu_;
  Map metrics_;
};

// An empty registry.
[[nodiscard]] std::unique_ptr<Registry> NewRegistry();

// The process-wide registries, made on first use and never destroyed.
// Constructors register into DefaultRegistry when given no registry.
[[nodiscard]] Registry& DefaultRegistry();
[[nodiscard]] Registry& EphemeralRegistry();
[[nodiscard]] Registry& AccountingRegistry();

// `r`, or the default registry when it is null.
[[nodiscard]] inline Registry& OrDefault(Registry* r) { return r != nullptr ? *r : DefaultRegistry(); }

inline constexpr ErrorKind ErrUnsupportedValue{"json: unsupported value"};

// The JSON object of GetAll's result: metric names, then value names, in
// ascending order. A value that JSON cannot hold (NaN, an infinity) fails
// with ErrUnsupportedValue ("json: unsupported value: NaN").
[[nodiscard]] Result<std::string> MarshalJSON(const Registry& r);

// Whether m is one of the ten kinds a registry accepts.
[[nodiscard]] bool IsRegistrable(const Metric& m);

}  // namespace quenbar::metrics
