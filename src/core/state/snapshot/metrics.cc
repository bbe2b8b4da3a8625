/*
 * Creates the snapshot package's measurement objects as namespace-scope constants, each registered
 * under a slash-separated name through the metrics library during dynamic initialization of this
 * translation unit. By name they fall into groups: generation progress and proof outcomes,
 * per-step generation totals, reads of the disk layer (clean) and the diff layers (dirty), flushes
 * into the disk layer, and the bloom filter. Other code in the package only marks them; the flush
 * in tree.cc, for one, marks the flush meters and the clean write meters. Within this file they
 * are initialized top to bottom, but their order against other files' statics is unspecified, so
 * they should be used only after static initialization has finished.
 */
#include "core/state/snapshot/metrics.h"

namespace quenbar::snapshot::metric {

// Registered in this order when the program starts.
const MeterPtr generatedAccount = metrics::GetOrRegisterMeter("state/snapshot/generation/account/generated", nullptr);
const MeterPtr recoveredAccount = metrics::GetOrRegisterMeter("state/snapshot/generation/account/recovered", nullptr);
const MeterPtr wipedAccount = metrics::GetOrRegisterMeter("state/snapshot/generation/account/wiped", nullptr);
const MeterPtr missallAccount = metrics::GetOrRegisterMeter("state/snapshot/generation/account/missall", nullptr);
// The storage meters mirror the account ones, plus dangling, which has no account counterpart.
const MeterPtr generatedStorage = metrics::GetOrRegisterMeter("state/snapshot/generation/storage/generated", nullptr);
const MeterPtr recoveredStorage = metrics::GetOrRegisterMeter("state/snapshot/generation/storage/recovered", nullptr);
const MeterPtr wipedStorage = metrics::GetOrRegisterMeter("state/snapshot/generation/storage/wiped", nullptr);
const MeterPtr missallStorage = metrics::GetOrRegisterMeter("state/snapshot/generation/storage/missall", nullptr);
const MeterPtr danglingStorage = metrics::GetOrRegisterMeter("state/snapshot/generation/storage/dangling", nullptr);
const MeterPtr proofSuccess = metrics::GetOrRegisterMeter("state/snapshot/generation/proof/success", nullptr);
const MeterPtr proofFailure = metrics::GetOrRegisterMeter("state/snapshot/generation/proof/failure", nullptr);
// The generation step totals are counters, not meters, all under a duration/ prefix; storage has
// one more step, clean, than accounts.
const CounterPtr accountProve = metrics::NewRegisteredCounter("state/snapshot/generation/duration/account/prove", nullptr);
const CounterPtr accountTrieRead = metrics::NewRegisteredCounter("state/snapshot/generation/duration/account/trieread", nullptr);
const CounterPtr accountSnapRead = metrics::NewRegisteredCounter("state/snapshot/generation/duration/account/snapread", nullptr);
const CounterPtr accountWrite = metrics::NewRegisteredCounter("state/snapshot/generation/duration/account/write", nullptr);
const CounterPtr storageProve = metrics::NewRegisteredCounter("state/snapshot/generation/duration/storage/prove", nullptr);
const CounterPtr storageTrieRead = metrics::NewRegisteredCounter("state/snapshot/generation/duration/storage/trieread", nullptr);
const CounterPtr storageSnapRead = metrics::NewRegisteredCounter("state/snapshot/generation/duration/storage/snapread", nullptr);
const CounterPtr storageWrite = metrics::NewRegisteredCounter("state/snapshot/generation/duration/storage/write", nullptr);
const CounterPtr storageClean = metrics::NewRegisteredCounter("state/snapshot/generation/duration/storage/clean", nullptr);
// The flush marks cleanAccountWrite and cleanStorageWrite with the size of each written value,
// whether or not the disk layer has a cache; a deleted slot adds nothing to cleanStorageWrite.
const MeterPtr cleanAccountHit = metrics::GetOrRegisterMeter("state/snapshot/clean/account/hit", nullptr);
const MeterPtr cleanAccountMiss = metrics::GetOrRegisterMeter("state/snapshot/clean/account/miss", nullptr);
const MeterPtr cleanAccountInex = metrics::GetOrRegisterMeter("state/snapshot/clean/account/inex", nullptr);
const MeterPtr cleanAccountRead = metrics::GetOrRegisterMeter("state/snapshot/clean/account/read", nullptr);
const MeterPtr cleanAccountWrite = metrics::GetOrRegisterMeter("state/snapshot/clean/account/write", nullptr);
const MeterPtr cleanStorageHit = metrics::GetOrRegisterMeter("state/snapshot/clean/storage/hit", nullptr);
const MeterPtr cleanStorageMiss = metrics::GetOrRegisterMeter("state/snapshot/clean/storage/miss", nullptr);
const MeterPtr cleanStorageInex = metrics::GetOrRegisterMeter("state/snapshot/clean/storage/inex", nullptr);
const MeterPtr cleanStorageRead = metrics::GetOrRegisterMeter("state/snapshot/clean/storage/read", nullptr);
const MeterPtr cleanStorageWrite = metrics::GetOrRegisterMeter("state/snapshot/clean/storage/write", nullptr);
// The dirty group has the same five meters per kind as the clean group, plus the two hit-depth
// histograms below.
const MeterPtr dirtyAccountHit = metrics::GetOrRegisterMeter("state/snapshot/dirty/account/hit", nullptr);
const MeterPtr dirtyAccountMiss = metrics::GetOrRegisterMeter("state/snapshot/dirty/account/miss", nullptr);
const MeterPtr dirtyAccountInex = metrics::GetOrRegisterMeter("state/snapshot/dirty/account/inex", nullptr);
const MeterPtr dirtyAccountRead = metrics::GetOrRegisterMeter("state/snapshot/dirty/account/read", nullptr);
const MeterPtr dirtyAccountWrite = metrics::GetOrRegisterMeter("state/snapshot/dirty/account/write", nullptr);
const MeterPtr dirtyStorageHit = metrics::GetOrRegisterMeter("state/snapshot/dirty/storage/hit", nullptr);
const MeterPtr dirtyStorageMiss = metrics::GetOrRegisterMeter("state/snapshot/dirty/storage/miss", nullptr);
const MeterPtr dirtyStorageInex = metrics::GetOrRegisterMeter("state/snapshot/dirty/storage/inex", nullptr);
const MeterPtr dirtyStorageRead = metrics::GetOrRegisterMeter("state/snapshot/dirty/storage/read", nullptr);
const MeterPtr dirtyStorageWrite = metrics::GetOrRegisterMeter("state/snapshot/dirty/storage/write", nullptr);
// Both depth histograms take the same sample arguments, so their readings can be compared side by
// side.
const std::shared_ptr<metrics::Histogram> dirtyAccountHitDepth = metrics::NewRegisteredHistogram("state/snapshot/dirty/account/hit/depth", nullptr, metrics::NewExpDecaySample(1028, 0.015));
const std::shared_ptr<metrics::Histogram> dirtyStorageHitDepth = metrics::NewRegisteredHistogram("state/snapshot/dirty/storage/hit/depth", nullptr, metrics::NewExpDecaySample(1028, 0.015));
// In a flush, each written account adds 1 to flushAccountItem and its encoded size to
// flushAccountSize: a 70-byte account gives 1 and 70. Each slot written or deleted adds 1 to
// flushStorageItem and its value size to flushStorageSize, which is 0 for a deletion. The slots
// removed under a destructed account add only to flushStorageItem, so an account with 3 stored
// slots gives 3 items and no size. Keys beyond a running generator's marker are skipped and count
// nothing.
const MeterPtr flushAccountItem = metrics::GetOrRegisterMeter("state/snapshot/flush/account/item", nullptr);
const MeterPtr flushAccountSize = metrics::GetOrRegisterMeter("state/snapshot/flush/account/size", nullptr);
const MeterPtr flushStorageItem = metrics::GetOrRegisterMeter("state/snapshot/flush/storage/item", nullptr);
const MeterPtr flushStorageSize = metrics::GetOrRegisterMeter("state/snapshot/flush/storage/size", nullptr);
const std::shared_ptr<metrics::ResettingTimer> bloomIndexTimer = metrics::NewRegisteredResettingTimer("state/snapshot/bloom/index", nullptr);
const std::shared_ptr<metrics::GaugeFloat64> bloomErrorGauge = metrics::NewRegisteredGaugeFloat64("state/snapshot/bloom/error", nullptr);
const MeterPtr bloomAccountTrueHit = metrics::GetOrRegisterMeter("state/snapshot/bloom/account/truehit", nullptr);
const MeterPtr bloomAccountFalseHit = metrics::GetOrRegisterMeter("state/snapshot/bloom/account/falsehit", nullptr);
const MeterPtr bloomAccountMiss = metrics::GetOrRegisterMeter("state/snapshot/bloom/account/miss", nullptr);
const MeterPtr bloomStorageTrueHit = metrics::GetOrRegisterMeter("state/snapshot/bloom/storage/truehit", nullptr);
const MeterPtr bloomStorageFalseHit = metrics::GetOrRegisterMeter("state/snapshot/bloom/storage/falsehit", nullptr);
const MeterPtr bloomStorageMiss = metrics::GetOrRegisterMeter("state/snapshot/bloom/storage/miss", nullptr);

}  // namespace quenbar::snapshot::metric
