// The package's measurements, registered when the program starts (inert
// while metrics are off). The last word of a name says what is counted: hit,
// miss, inex (found not to exist), read and write (bytes), depth (diff layers
// passed below the top before the hit); truehit, falsehit and miss of the
// bloom meters say whether a positive filter answer was confirmed by a layer,
// contradicted by all of them, or the answer was negative.
#pragma once

#include <memory>

#include "metrics/metrics.h"

namespace quenbar::snapshot::metric {

using MeterPtr = std::shared_ptr<metrics::Meter>;
using CounterPtr = std::shared_ptr<metrics::Counter>;

extern const MeterPtr generatedAccount, recoveredAccount, wipedAccount, missallAccount;
extern const MeterPtr generatedStorage, recoveredStorage, wipedStorage, missallStorage, danglingStorage;
extern const MeterPtr proofSuccess, proofFailure;
extern const CounterPtr accountProve, accountTrieRead, accountSnapRead, accountWrite;
extern const CounterPtr storageProve, storageTrieRead, storageSnapRead, storageWrite, storageClean;

extern const MeterPtr cleanAccountHit, cleanAccountMiss, cleanAccountInex, cleanAccountRead, cleanAccountWrite;
extern const MeterPtr cleanStorageHit, cleanStorageMiss, cleanStorageInex, cleanStorageRead, cleanStorageWrite;
extern const MeterPtr dirtyAccountHit, dirtyAccountMiss, dirtyAccountInex, dirtyAccountRead, dirtyAccountWrite;
extern const MeterPtr dirtyStorageHit, dirtyStorageMiss, dirtyStorageInex, dirtyStorageRead, dirtyStorageWrite;
extern const std::shared_ptr<metrics::Histogram> dirtyAccountHitDepth, dirtyStorageHitDepth;
extern const MeterPtr flushAccountItem, flushAccountSize, flushStorageItem, flushStorageSize;
extern const std::shared_ptr<metrics::ResettingTimer> bloomIndexTimer;
extern const std::shared_ptr<metrics::GaugeFloat64> bloomErrorGauge;
extern const MeterPtr bloomAccountTrueHit, bloomAccountFalseHit, bloomAccountMiss;
extern const MeterPtr bloomStorageTrueHit, bloomStorageFalseHit, bloomStorageMiss;

}  // namespace quenbar::snapshot::metric
