/*
 * Keeps working meters' rates moving from one background thread. NewMeter hands each meter to a
 * process-wide arbiter, whose map holds a shared pointer to it. The first Add starts a detached
 * worker that calls Tick on every mapped meter each 5 seconds. Mark only adds to an atomic: Tick
 * folds those marks into the count, the mean rate and the three averages, and Snapshot reads them
 * together with any marks not yet folded.
 */
#include "metrics/meter.h"

#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/error.h"
#include "metrics/registry.h"
#include "metrics/switches.h"

namespace quenbar::metrics {

namespace {

constexpr auto kTickInterval = std::chrono::seconds(5);

// The one arbiter: made on first use and never destroyed, so its worker may
// run while the process exits.
class Arbiter {
 public:
  static Arbiter& Get() {
    static Arbiter* const arbiter = new Arbiter;
    return *arbiter;
  }

  void Add(std::shared_ptr<StandardMeter> m) {
    std::unique_lock lock(mu_);
    // Keyed by the raw pointer so Remove can find the entry from the meter's own this.
    meters_.emplace(m.get(), std::move(m));
    if (!started_) {
      started_ = true;
      std::thread(&Arbiter::Run, this).detach();
    }
  }

  void Remove(StandardMeter* m) {
    // Declared before the lock so it is destroyed after the lock is released: if it held the last
    // reference, the meter's destructor runs with mu_ free.
    std::shared_ptr<StandardMeter> last;  // released after the lock
    std::unique_lock lock(mu_);
    if (auto it = meters_.find(m); it != meters_.end()) {
      last = std::move(it->second);
      meters_.erase(it);
    }
  }

  void TickAll() {
    std::shared_lock lock(mu_);
    for (auto& [ptr, meter] : meters_) ptr->Tick();
  }

  bool Started() {
    std::shared_lock lock(mu_);
    return started_;
  }
  size_t Size() {
    std::shared_lock lock(mu_);
    return meters_.size();
  }

 private:
  [[noreturn]] void Run() {
    auto next = std::chrono::steady_clock::now() + kTickInterval;
    for (;;) {
      std::this_thread::sleep_until(next);
      TickAll();
      // Like a ticker, drop the ticks a slow pass has missed.
      next += kTickInterval;
      // A pass that overruns resets the schedule. With next at 5 s and a pass ending at 17 s, next
      // becomes 10 s, which is already past, so the following pass waits until 22 s instead of
      // firing twice at once.
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now + kTickInterval;
    }
  }

  std::shared_mutex mu_;
  bool started_ = false;
  // The set keeps its meters alive: a meter leaves it only through Stop.
  std::unordered_map<StandardMeter*, std::shared_ptr<StandardMeter>> meters_;
};

}  // namespace

StandardMeter::StandardMeter() : start_(std::chrono::steady_clock::now()) {}

MeterSnapshot StandardMeter::Snapshot() const {
  return {count_.load() + uncounted_.load(), a1_.Snapshot().Rate(), a5_.Snapshot().Rate(),
          a15_.Snapshot().Rate(), rate_mean_.load()};
}

void StandardMeter::Stop() {
  if (!stopped_.exchange(true)) Arbiter::Get().Remove(this);
}

void StandardMeter::Tick() {
  // exchange takes and zeroes the pending marks in one step, so a concurrent Mark lands in this
  // tick or the next, never both.
  const int64_t n = uncounted_.exchange(0);
  const int64_t total = count_.fetch_add(n) + n;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  // Every folded mark divided by seconds since construction: 300 marks after 60 s give 5 per
  // second.
  rate_mean_.store(static_cast<double>(total) / elapsed.count());
  a1_.Update(n);
  a5_.Update(n);
  a15_.Update(n);
  a1_.Tick();
  a5_.Tick();
  a15_.Tick();
}

std::shared_ptr<Meter> NewMeter() {
  // With collection off the NilMeter never reaches the arbiter, so no worker starts.
  if (!Enabled()) return std::make_shared<NilMeter>();
  auto m = std::make_shared<StandardMeter>();
  Arbiter::Get().Add(m);
  return m;
}

std::shared_ptr<Meter> GetOrRegisterMeter(std::string_view name, Registry* r) {
  if (r == nullptr) r = &DefaultRegistry();
  std::shared_ptr<Metric> got = r->GetOrRegister(name, MetricFactory([] { return NewMeter(); }));
  auto meter = std::dynamic_pointer_cast<Meter>(got);
  if (meter == nullptr) common::Fatalf("metrics: {} is registered as another kind than a meter", name);
  return meter;
}

namespace detail {
void TickMeters() { Arbiter::Get().TickAll(); }
bool ArbiterStarted() { return Arbiter::Get().Started(); }
size_t ArbiterMeters() { return Arbiter::Get().Size(); }
}  // namespace detail

}  // namespace quenbar::metrics
