/*
 * Implements StandardRegistry as a mutex-guarded hash map from names to metrics, and turns every
 * metric into named values and JSON. Register and GetOrRegister look the name up with Get, then
 * Store inserts with try_emplace, which settles a race for a free name. Each, GetAll and
 * RunHealthchecks iterate a copy taken under the lock, so metric calls and callbacks run with the
 * mutex free. MarshalJSON writes GetAll's result and fails on a floating value JSON cannot hold.
 */
#include "metrics/registry.h"

#include <array>
#include <cmath>

#include "json/writer.h"

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/healthcheck.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/timer.h"

namespace quenbar::metrics {

namespace {

// The DuplicateMetric detail carries the name for callers that inspect the error rather than its
// message.
Error Duplicate(std::string_view name) {
  auto detail = std::make_shared<DuplicateMetric>();
  detail->name = std::string(name);
  return common::Wrapf(ErrDuplicateMetric, "duplicate metric: {}", name).WithDetail(detail);
}

template <class T>
bool Is(const Metric& m) {
  return dynamic_cast<const T*>(&m) != nullptr;
}

// Position matters: ExportHistogram reads the results by index into median, 75%, 95%, 99% and
// 99.9%.
constexpr std::array<double, 5> kExportPercentiles = {0.5, 0.75, 0.95, 0.99, 0.999};

void ExportHistogram(HistogramSnapshot& h, std::map<std::string, ExportValue>& out) {
  // Percentiles is taken first and needs a non-const snapshot, since it sorts the kept values in
  // place.
  const std::vector<double> ps = h.Percentiles(kExportPercentiles);
  out["count"] = h.Count();
  out["min"] = h.Min();
  out["max"] = h.Max();
  out["mean"] = h.Mean();
  out["stddev"] = h.StdDev();
  out["median"] = ps[0];
  out["75%"] = ps[1];
  out["95%"] = ps[2];
  out["99%"] = ps[3];
  out["99.9%"] = ps[4];
}

// The named values of one metric, by the first kind it is.
std::map<std::string, ExportValue> Export(Metric& m) {
  std::map<std::string, ExportValue> out;
  // The chain tests kinds in a fixed order and exports only the first match. GaugeInfo and
  // ResettingTimer match none and export an empty map.
  if (auto* c = dynamic_cast<Counter*>(&m)) {
    out["count"] = c->Snapshot().Count();
  } else if (auto* cf = dynamic_cast<CounterFloat64*>(&m)) {
    out["count"] = cf->Snapshot().Count();
  } else if (auto* g = dynamic_cast<Gauge*>(&m)) {
    out["value"] = g->Snapshot().Value();
  } else if (auto* gf = dynamic_cast<GaugeFloat64*>(&m)) {
    out["value"] = gf->Snapshot().Value();
  } else if (auto* hc = dynamic_cast<Healthcheck*>(&m)) {
    // Exporting runs the health check again, so each GetAll re-checks. A check without error
    // exports the empty alternative, written as null.
    hc->Check();
    std::optional<Error> err = hc->Error();
    out["error"] = err ? ExportValue(err->Message()) : ExportValue();
  } else if (auto* h = dynamic_cast<Histogram*>(&m)) {
    ExportHistogram(*h->Snapshot(), out);
  } else if (auto* me = dynamic_cast<Meter*>(&m)) {
    MeterSnapshot s = me->Snapshot();
    out["count"] = s.Count();
    out["1m.rate"] = s.Rate1();
    out["5m.rate"] = s.Rate5();
    out["15m.rate"] = s.Rate15();
    out["mean.rate"] = s.RateMean();
  } else if (auto* t = dynamic_cast<Timer*>(&m)) {
    // One snapshot serves both the histogram values and the rates, so they describe the same
    // moment.
    auto s = t->Snapshot();
    ExportHistogram(*s, out);
    out["1m.rate"] = s->Rate1();
    out["5m.rate"] = s->Rate5();
    out["15m.rate"] = s->Rate15();
    out["mean.rate"] = s->RateMean();
  }
  return out;
}

}  // namespace

bool IsRegistrable(const Metric& m) {
  return Is<Counter>(m) || Is<CounterFloat64>(m) || Is<Gauge>(m) || Is<GaugeFloat64>(m) ||
         Is<GaugeInfo>(m) || Is<Healthcheck>(m) || Is<Histogram>(m) || Is<Meter>(m) || Is<Timer>(m) ||
         Is<ResettingTimer>(m);
}

std::shared_ptr<Metric> StandardRegistry::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = metrics_.find(std::string(name));
  return it == metrics_.end() ? nullptr : it->second;
}

std::shared_ptr<Metric> StandardRegistry::Store(std::string_view name, std::shared_ptr<Metric> m,
                                                bool* stored) {
  *stored = false;
  // Null or unregistrable values come back unchanged with stored false, without taking the lock.
  if (m == nullptr || !IsRegistrable(*m)) return m;
  std::lock_guard lock(mu_);
  // try_emplace leaves both the existing entry and m alone when the name is taken, so the returned
  // metric is the one actually stored.
  auto [it, inserted] = metrics_.try_emplace(std::string(name), std::move(m));
  *stored = inserted;
  return it->second;
}

Result<void> StandardRegistry::Register(std::string_view name, std::shared_ptr<Metric> m) {
  // A null or unregistrable m passes both checks: Store skips it and Register reports success.
  if (Get(name) != nullptr) return Unexpected(Duplicate(name));
  const bool registrable = m != nullptr && IsRegistrable(*m);
  bool stored = false;
  (void)Store(name, std::move(m), &stored);
  // Registrable but not stored means another thread took the name between Get and Store.
  if (registrable && !stored) return Unexpected(Duplicate(name));  // lost a race
  return {};
}

Result<void> StandardRegistry::Register(std::string_view name, const MetricFactory& factory) {
  if (Get(name) != nullptr) return Unexpected(Duplicate(name));
  return Register(name, factory());
}

std::shared_ptr<Metric> StandardRegistry::GetOrRegister(std::string_view name, std::shared_ptr<Metric> m) {
  if (auto existing = Get(name)) return existing;
  bool stored = false;
  return Store(name, std::move(m), &stored);
}

std::shared_ptr<Metric> StandardRegistry::GetOrRegister(std::string_view name, const MetricFactory& factory) {
  if (auto existing = Get(name)) return existing;
  bool stored = false;
  // factory() runs whenever Get finds nothing, even if a concurrent caller then wins Store; the
  // metric it made is then neither stored nor returned.
  return Store(name, factory(), &stored);
}

StandardRegistry::Map StandardRegistry::Copy() const {
  std::lock_guard lock(mu_);
  // The copy shares the metrics' ownership, so they stay alive through iteration even if
  // unregistered meanwhile.
  return metrics_;
}

void StandardRegistry::Each(
    const std::function<void(const std::string&, const std::shared_ptr<Metric>&)>& f) const {
  for (const auto& [name, m] : Copy()) f(name, m);
}

ExportMap StandardRegistry::GetAll() const {
  ExportMap all;
  // ExportMap is an ordered map, so names come out sorted regardless of the hash map's order.
  for (const auto& [name, m] : Copy()) all[name] = Export(*m);
  return all;
}

void StandardRegistry::RunHealthchecks() const {
  for (const auto& [name, m] : Copy()) {
    if (auto* hc = dynamic_cast<Healthcheck*>(m.get())) hc->Check();
  }
}

void StandardRegistry::Unregister(std::string_view name) {
  std::shared_ptr<Metric> m = Get(name);
  if (m == nullptr) return;
  // Stop runs before erasure, so a meter or timer ends its background work before the registry
  // drops it.
  if (auto* s = dynamic_cast<Stoppable*>(m.get())) s->Stop();
  std::lock_guard lock(mu_);
  metrics_.erase(std::string(name));
}

Result<std::string> MarshalJSON(const Registry& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, values] : r.GetAll()) {
    w.Key(name);
    w.BeginObject();
    for (const auto& [key, v] : values) {
      w.Key(key);
      if (std::holds_alternative<std::monostate>(v)) {
        w.Null();
      } else if (auto* i = std::get_if<int64_t>(&v)) {
        w.Int(*i);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        w.String(*s);
      } else {
        const double f = std::get<double>(v);
        std::string number;
        // When AppendFloat refuses a value, the whole call fails with no partial output, naming it
        // NaN, +Inf or -Inf by its sign.
        if (!json::AppendFloat(number, f)) {
          return Unexpected(common::Wrapf(ErrUnsupportedValue, "json: unsupported value: {}",
                                          std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf"));
        }
        w.Number(number);
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<StandardRegistry>(); }

Registry& DefaultRegistry() {
  // Allocated once and never deleted, so it outlives static destruction; each of the three
  // functions owns a separate registry.
  static Registry* const r = new StandardRegistry;
  return *r;
}
Registry& EphemeralRegistry() {
  static Registry* const r = new StandardRegistry;
  return *r;
}
Registry& AccountingRegistry() {
  static Registry* const r = new StandardRegistry;
  return *r;
}

}  // namespace quenbar::metrics
