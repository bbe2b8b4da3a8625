// Health checks: a kind the registry knows and exports; nothing in the
// program implements one.
#pragma once

#include <optional>

#include "common/error.h"
#include "metrics/metric.h"

namespace quenbar::metrics {

class Healthcheck : public Metric {
 public:
  virtual void Check() = 0;
  // The error of the last check, if any.
  [[nodiscard]] virtual std::optional<common::Error> Error() const = 0;
  virtual void Healthy() = 0;
  virtual void Unhealthy(common::Error err) = 0;
};

}  // namespace quenbar::metrics
