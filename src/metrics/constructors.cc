// The constructors of the simple kinds: each reads the switch when called.
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "json/writer.h"
#include "metrics/switches.h"

namespace quenbar::metrics {

namespace {

// Registers m under name, keeping the registry's metric for a taken name.
template <class T>
std::shared_ptr<T> Registered(std::string_view name, Registry* r, std::shared_ptr<T> m) {
  (void)OrDefault(r).Register(name, std::shared_ptr<Metric>(m));
  // The caller gets its own m even when Register kept another metric under the name, so the two
  // may differ.
  return m;
}
}  // namespace

// Each entry becomes a key with a string value, in the container's iteration order; an empty value
// gives {}.
std::string GaugeInfoValue::String() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : *this) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return out;
}

// The kind is fixed here: a counter made while collection is off stays a NilCounter whatever the
// switch does later.
std::shared_ptr<Counter> NewCounter() {
  if (Enabled()) return std::make_shared<StandardCounter>();
  return std::make_shared<NilCounter>();
}
std::shared_ptr<Counter> NewRegisteredCounter(std::string_view name, Registry* r) {
  return Registered(name, r, NewCounter());
}

// Like NewCounter, each constructor below checks Enabled() on every call rather than once.
std::shared_ptr<Gauge> NewGauge() {
  if (Enabled()) return std::make_shared<StandardGauge>();
  return std::make_shared<NilGauge>();
}
std::shared_ptr<Gauge> NewRegisteredGauge(std::string_view name, Registry* r) {
  return Registered(name, r, NewGauge());
}

std::shared_ptr<GaugeFloat64> NewGaugeFloat64() {
  if (Enabled()) return std::make_shared<StandardGaugeFloat64>();
  return std::make_shared<NilGaugeFloat64>();
}
std::shared_ptr<GaugeFloat64> NewRegisteredGaugeFloat64(std::string_view name, Registry* r) {
  return Registered(name, r, NewGaugeFloat64());
}

std::shared_ptr<GaugeInfo> NewGaugeInfo() {
  if (Enabled()) return std::make_shared<StandardGaugeInfo>();
  return std::make_shared<NilGaugeInfo>();
}
std::shared_ptr<GaugeInfo> NewRegisteredGaugeInfo(std::string_view name, Registry* r) {
  return Registered(name, r, NewGaugeInfo());
}

// When collection is off the sample is dropped, since NilHistogram takes none.
std::shared_ptr<Histogram> NewHistogram(std::shared_ptr<Sample> sample) {
  if (Enabled()) return std::make_shared<StandardHistogram>(std::move(sample));
  return std::make_shared<NilHistogram>();
}
std::shared_ptr<Histogram> NewRegisteredHistogram(std::string_view name, Registry* r,
                                                  std::shared_ptr<Sample> sample) {
  return Registered(name, r, NewHistogram(std::move(sample)));
}

}  // namespace quenbar::metrics
