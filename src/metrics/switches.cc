#include "metrics/switches.h"

#include <cstdlib>

namespace quenbar::metrics {

namespace {

// Written once by CaptureArguments before any ordinary static initialiser.
const std::vector<std::string>* captured_arguments = nullptr;

// glibc calls the functions of .init_array with (argc, argv, envp). Priority
// 101 is the first one open to programs, so this runs before the default
// priority initialisers of every translation unit.
__attribute__((constructor(101))) void CaptureArguments(int argc, char** argv, char**) {
  auto* args = new std::vector<std::string>();
  for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) args->emplace_back(argv[i]);
  captured_arguments = args;
}

bool IsTrue(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

constexpr const char* kEnabling = "Enabling metrics collection";
constexpr const char* kEnablingExpensive = "Enabling expensive metrics collection";

}  // namespace

const std::vector<std::string>& ProcessArguments() {
  static const std::vector<std::string> none;
  return captured_arguments != nullptr ? *captured_arguments : none;
}

namespace detail {

Switches ResolveSwitches(const std::function<const char*(const char*)>& getenv,
                         std::span<const std::string> args, const log::Logger& logger) {
  Switches s;
  if (const char* v = getenv("RUVIK_METRICS"); v != nullptr && !s.enabled && IsTrue(v)) {
    logger.Info(kEnabling);
    s.enabled = true;
  }
  if (const char* v = getenv("RUVIK_METRICS_EXPENSIVE"); v != nullptr && !s.expensive && IsTrue(v)) {
    logger.Info(kEnablingExpensive);
    s.expensive = true;
  }
  for (const std::string& arg : args) {
    std::string_view name = arg;
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    if (name == "metrics" && !s.enabled) {
      logger.Info(kEnabling);
      s.enabled = true;
    }
    if (name == "metrics.expensive" && !s.expensive) {
      logger.Info(kEnablingExpensive);
      s.expensive = true;
    }
  }
  return s;
}

}  // namespace detail

namespace {
const detail::Switches& Settled() {
  static const detail::Switches switches =
      detail::ResolveSwitches([](const char* name) { return std::getenv(name); }, ProcessArguments(),
                              log::Root());
  return switches;
}
}  // namespace

bool Enabled() { return Settled().enabled; }
bool EnabledExpensive() { return Settled().expensive; }

}  // namespace quenbar::metrics
