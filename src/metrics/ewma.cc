/*
 * Keeps a decaying event rate. Update adds to uncounted_; Tick drains it into an instant rate per
 * nanosecond and blends that into rate_; Snapshot scales the result to per second.
 */
#include "metrics/ewma.h"

namespace quenbar::metrics {

namespace {
constexpr double kTickNanoseconds = 5e9;
}  // namespace

EWMASnapshot StandardEWMA::Snapshot() const { return {rate_.load() * 1e9}; }

void StandardEWMA::Tick() {
  const int64_t count = uncounted_.exchange(0);
  // Example: 25 events give 5e-9 per nanosecond, which Snapshot reports as 5 per second.
  const double instant = static_cast<double>(count) / kTickNanoseconds;
  auto step = [&] {
    const double rate = rate_.load();
    rate_.store(rate + alpha_ * (instant - rate));
  };
  if (init_.load()) {
    step();
    return;
  }
  std::lock_guard lock(mu_);
  if (init_.load()) {
    step();  // another first tick finished meanwhile
  } else {
    init_.store(true);
    rate_.store(instant);
  }
}

std::shared_ptr<EWMA> NewEWMA(double alpha) { return std::make_shared<StandardEWMA>(alpha); }
std::shared_ptr<EWMA> NewEWMA1() { return NewEWMA(kAlpha1); }
std::shared_ptr<EWMA> NewEWMA5() { return NewEWMA(kAlpha5); }
std::shared_ptr<EWMA> NewEWMA15() { return NewEWMA(kAlpha15); }

}  // namespace quenbar::metrics
