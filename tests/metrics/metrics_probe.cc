// A small program for the metrics tests: it reports how the switches came
// out of its own environment and arguments, and exercises the meter worker
// in a real process, where exit and static destructors can race it.
//
//   metrics_probe [args...]            prints the switches and metric kinds
//   metrics_probe stress [args...]     also marks and ticks meters from
//                                      several threads, then returns from
//                                      main while they are still running
#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace m = quenbar::metrics;

// Made by a static initialiser, as packages register their metrics, before
// main() has seen its arguments.
static const std::shared_ptr<m::Meter> kStaticMeter = m::NewRegisteredMeter("probe/static", nullptr);

int main(int argc, char** argv) {
  const bool stress = argc > 1 && std::string_view(argv[1]) == "stress";
  auto counter = m::NewCounter();
  counter->Inc(3);
  auto meter = m::NewMeter();
  meter->Mark(2);
  auto timer = m::NewTimer();
  timer->Update(std::chrono::milliseconds(1));
  std::printf("enabled=%d expensive=%d static=%s counter=%lld meter=%lld timer=%lld worker=%d\n",
              m::Enabled(), m::EnabledExpensive(),
              dynamic_cast<m::StandardMeter*>(kStaticMeter.get()) != nullptr ? "working" : "inert",
              static_cast<long long>(counter->Snapshot().Count()),
              static_cast<long long>(meter->Snapshot().Count()),
              static_cast<long long>(timer->Snapshot()->Count()), m::detail::ArbiterStarted());
  std::fflush(stdout);
  if (!stress) return 0;

  // Threads that keep marking, ticking, snapshotting, registering and
  // stopping while main returns and the process exits under them.
  std::atomic<int> laps = 0;
  for (int t = 0; t < 4; ++t) {
    std::thread([t, &laps, meter, timer] {
      auto& registry = m::DefaultRegistry();
      for (int i = 0;; ++i) {
        meter->Mark(1);
        timer->Update(std::chrono::microseconds(i % 100));
        if (t == 0) m::detail::TickMeters();
        if (i % 64 == 0) {
          auto own = m::NewMeter();
          own->Mark(1);
          (void)registry.GetAll();
          own->Stop();
        }
        if (i == 1000) laps.fetch_add(1);
      }
    }).detach();
  }
  while (laps.load() < 4) std::this_thread::yield();
  return 0;
}
