// The two process switches of the metrics package.
//
// Collection is off unless the environment variable RUVIK_METRICS holds a
// true boolean ("1", "t", "T", "TRUE", "true", "True") or a process
// argument, stripped of its leading dashes, is exactly "metrics"; the costly
// extra measurements likewise with RUVIK_METRICS_EXPENSIVE and
// "metrics.expensive". The two are independent. While collection is off,
// every metric constructor returns an inert form.
//
// Process arguments: main() does not need to hand them over. On glibc the C
// runtime passes argc and argv to the program's load-time initialisers; this
// package keeps a copy from an initialiser that runs before every ordinary
// static initialiser, so metrics that other packages register from their
// own static initialisers already see the right switch. The switches are
// settled on first read and never change afterwards.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quenbar::metrics {

// Whether collection is on.
[[nodiscard]] bool Enabled();
// Whether the costly extra measurements are on.
[[nodiscard]] bool EnabledExpensive();

// The process arguments, program name first, as the C runtime handed them
// over at load time (empty where it does not).
[[nodiscard]] const std::vector<std::string>& ProcessArguments();

namespace detail {

struct Switches {
  bool enabled = false;
  bool expensive = false;
  friend bool operator==(const Switches&, const Switches&) = default;
};

// The switch rule over an environment lookup (null for an unset variable)
// and the process arguments; each switch that turns on is announced once on
// `logger` at info level.
[[nodiscard]] Switches ResolveSwitches(const std::function<const char*(const char*)>& getenv,
                                       std::span<const std::string> args, const log::Logger& logger);

}  // namespace detail
}  // namespace quenbar::metrics
