/*
 * Creates the state's meters, gauges and timer once, during static initialisation, and forwards
 * the counts of a commit or of a storage wipe to them. expensiveMetrics reports whether the
 * costlier measurements are on.
 */
#include "core/state/metrics.h"

#include <memory>

#include "metrics/metrics.h"

namespace quenbar::state {

namespace {

// Registered when the program starts; inert while metrics are off.
const std::shared_ptr<metrics::Meter> accountUpdatedMeter = metrics::GetOrRegisterMeter("state/update/account", nullptr);
const std::shared_ptr<metrics::Meter> storageUpdatedMeter = metrics::GetOrRegisterMeter("state/update/storage", nullptr);
const std::shared_ptr<metrics::Meter> accountDeletedMeter = metrics::GetOrRegisterMeter("state/delete/account", nullptr);
const std::shared_ptr<metrics::Meter> storageDeletedMeter = metrics::GetOrRegisterMeter("state/delete/storage", nullptr);
const std::shared_ptr<metrics::Meter> accountTrieUpdatedMeter =
    metrics::GetOrRegisterMeter("state/update/accountnodes", nullptr);
const std::shared_ptr<metrics::Meter> storageTriesUpdatedMeter =
    metrics::GetOrRegisterMeter("state/update/storagenodes", nullptr);
const std::shared_ptr<metrics::Meter> accountTrieDeletedMeter =
    metrics::GetOrRegisterMeter("state/delete/accountnodes", nullptr);
const std::shared_ptr<metrics::Meter> storageTriesDeletedMeter =
    metrics::GetOrRegisterMeter("state/delete/storagenodes", nullptr);

// The largest slot count and size seen in one wipe, fed through UpdateIfGt by markSlotDeletion.
const std::shared_ptr<metrics::Gauge> slotDeletionMaxCount =
    metrics::NewRegisteredGauge("state/delete/storage/max/slot", nullptr);
const std::shared_ptr<metrics::Gauge> slotDeletionMaxSize =
    metrics::NewRegisteredGauge("state/delete/storage/max/size", nullptr);
const std::shared_ptr<metrics::ResettingTimer> slotDeletionTimer =
    metrics::NewRegisteredResettingTimer("state/delete/storage/timer", nullptr);
const std::shared_ptr<metrics::Meter> slotDeletionCount = metrics::GetOrRegisterMeter("state/delete/storage/slot", nullptr);
const std::shared_ptr<metrics::Meter> slotDeletionSize = metrics::GetOrRegisterMeter("state/delete/storage/size", nullptr);
const std::shared_ptr<metrics::Gauge> slotDeletionSkip = metrics::NewRegisteredGauge("state/delete/storage/skip", nullptr);

}  // namespace

// Evaluated at each call; no result is cached here.
bool expensiveMetrics() noexcept { return metrics::EnabledExpensive(); }

// Each count goes to the meter of its own name, in parameter order. The sixth argument is account
// trie deletions, not storage trie updates as the registration order above might suggest.
void markCommitMeters(int accountUpdated, int storageUpdated, int accountDeleted, int storageDeleted,
                      int accountTrieUpdated, int accountTrieDeleted, int storageTriesUpdated,
                      int storageTriesDeleted) {
  accountUpdatedMeter->Mark(accountUpdated);
  storageUpdatedMeter->Mark(storageUpdated);
  accountDeletedMeter->Mark(accountDeleted);
  storageDeletedMeter->Mark(storageDeleted);
  accountTrieUpdatedMeter->Mark(accountTrieUpdated);
  accountTrieDeletedMeter->Mark(accountTrieDeleted);
  storageTriesUpdatedMeter->Mark(storageTriesUpdated);
  storageTriesDeletedMeter->Mark(storageTriesDeleted);
}

// A skipped wipe increments the skip gauge and is still measured like a finished one: its slots,
// size and time are all recorded.
void markSlotDeletion(bool aborted, int64_t slots, double size, std::chrono::nanoseconds elapsed) {
  if (aborted) slotDeletionSkip->Inc(1);
  slotDeletionMaxCount->UpdateIfGt(slots);
  // The size is truncated toward zero, so 1536.7 is recorded as 1536.
  slotDeletionMaxSize->UpdateIfGt(static_cast<int64_t>(size));
  slotDeletionTimer->Update(elapsed);
  slotDeletionCount->Mark(slots);
  slotDeletionSize->Mark(static_cast<int64_t>(size));
}

}  // namespace quenbar::state
