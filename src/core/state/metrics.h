// The world state's measurements: durations of its work (taken only while
// the expensive metrics are on, so that they cost nothing otherwise).
#pragma once

#include <chrono>
#include <cstdint>

namespace quenbar::state {

// Whether the costly extra measurements are on.
[[nodiscard]] bool expensiveMetrics() noexcept;

// Measures from construction to AddTo, only while expensive metrics are on.
class Stopwatch {
 public:
  Stopwatch() noexcept : on_(expensiveMetrics()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  void AddTo(std::chrono::nanoseconds& total) const noexcept {
    if (on_) total += std::chrono::steady_clock::now() - start_;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quenbar::state

namespace quenbar::state {

// Marks the commit meters with the counts of one commit.
void markCommitMeters(int accountUpdated, int storageUpdated, int accountDeleted, int storageDeleted,
                      int accountTrieUpdated, int accountTrieDeleted, int storageTriesUpdated,
                      int storageTriesDeleted);
// Records one storage wipe of a destructed account.
void markSlotDeletion(bool aborted, int64_t slots, double size, std::chrono::nanoseconds elapsed);

}  // namespace quenbar::state
