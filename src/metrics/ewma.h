// Exponentially weighted moving averages of an event rate, ticked every 5
// seconds by the meter arbiter (meter.h).
//
// Each tick turns the events since the last tick into an instant rate over
// the fixed 5-second interval (whatever time really passed) and moves the
// average towards it by the smoothing factor alpha; the first tick sets the
// average to the instant rate. The factors for the 1-, 5- and 15-minute
// averages are 1 - e^(-5/60/m).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quenbar::metrics {

struct EWMASnapshot {
  double rate = 0;  // events per second
  [[nodiscard]] double Rate() const noexcept { return rate; }
};

class EWMA {
 public:
  virtual ~EWMA() = default;
  [[nodiscard]] virtual EWMASnapshot Snapshot() const = 0;
  virtual void Tick() = 0;
  virtual void Update(int64_t n) = 0;
};

inline constexpr double kAlpha1 = 0.07995558537067671;    // 1 - e^(-5/60/1)
inline constexpr double kAlpha5 = 0.01652854617838251;    // 1 - e^(-5/60/5)
inline constexpr double kAlpha15 = 0.005540151995103271;  // 1 - e^(-5/60/15)

class StandardEWMA final : public EWMA {
 public:
  explicit StandardEWMA(double alpha) : alpha_(alpha) {}

  EWMASnapshot Snapshot() const override;
  // Updates and snapshots may run on any thread; ticks come from one thread
  // at a time, except that concurrent first ticks are serialised.
  void Tick() override;
  void Update(int64_t n) override { uncounted_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> uncounted_{0};
  double alpha_;
  std::atomic<double> rate_{0};  // events per nanosecond
  std::atomic<bool> init_{false};
  std::mutex mu_;  // only around the first tick
};

// Working averages, whatever the switches say.
[[nodiscard]] std::shared_ptr<EWMA> NewEWMA(double alpha);
[[nodiscard]] std::shared_ptr<EWMA> NewEWMA1();
[[nodiscard]] std::shared_ptr<EWMA> NewEWMA5();
[[nodiscard]] std::shared_ptr<EWMA> NewEWMA15();

}  // namespace quenbar::metrics
