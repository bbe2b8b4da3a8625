// The package's start-up file: what the chain package makes when the program
// starts, before main. It is linked whole into every program that uses the
// package (see CMakeLists.txt): nothing refers to these objects by name, so
// as a member of the static library it would be left out and none of them
// would be made.
#include "core/chain_values.h"

#include "common/platform/process.h"
#include "core/sender_cacher.h"
#include "metrics/metrics.h"

namespace quenbar::core {

namespace {

// The chain's metrics, registered in this order when the program starts
// (inert while collection is off). Block processing updates them; a genesis
// computation does not.
const auto headBlockGauge = metrics::NewRegisteredGauge("chain/head/block", nullptr);
const auto headHeaderGauge = metrics::NewRegisteredGauge("chain/head/header", nullptr);
const auto headFastBlockGauge = metrics::NewRegisteredGauge("chain/head/receipt", nullptr);
const auto headFinalizedBlockGauge = metrics::NewRegisteredGauge("chain/head/finalized", nullptr);
const auto headSafeBlockGauge = metrics::NewRegisteredGauge("chain/head/safe", nullptr);
const auto chainInfoGauge = metrics::NewRegisteredGaugeInfo("chain/info", nullptr);
const auto accountReadTimer = metrics::NewRegisteredTimer("chain/account/reads", nullptr);
const auto accountHashTimer = metrics::NewRegisteredTimer("chain/account/hashes", nullptr);
const auto accountUpdateTimer = metrics::NewRegisteredTimer("chain/account/updates", nullptr);
const auto accountCommitTimer = metrics::NewRegisteredTimer("chain/account/commits", nullptr);
const auto storageReadTimer = metrics::NewRegisteredTimer("chain/storage/reads", nullptr);
const auto storageHashTimer = metrics::NewRegisteredTimer("chain/storage/hashes", nullptr);
const auto storageUpdateTimer = metrics::NewRegisteredTimer("chain/storage/updates", nullptr);
const auto storageCommitTimer = metrics::NewRegisteredTimer("chain/storage/commits", nullptr);
const auto snapshotAccountReadTimer = metrics::NewRegisteredTimer("chain/snapshot/account/reads", nullptr);
const auto snapshotStorageReadTimer = metrics::NewRegisteredTimer("chain/snapshot/storage/reads", nullptr);
const auto snapshotCommitTimer = metrics::NewRegisteredTimer("chain/snapshot/commits", nullptr);
const auto triedbCommitTimer = metrics::NewRegisteredTimer("chain/triedb/commits", nullptr);
const auto blockInsertTimer = metrics::NewRegisteredTimer("chain/inserts", nullptr);
const auto blockValidationTimer = metrics::NewRegisteredTimer("chain/validation", nullptr);
const auto blockExecutionTimer = metrics::NewRegisteredTimer("chain/execution", nullptr);
const auto blockWriteTimer = metrics::NewRegisteredTimer("chain/write", nullptr);
const auto blockReorgMeter = metrics::GetOrRegisterMeter("chain/reorg/executes", nullptr);
const auto blockReorgAddMeter = metrics::GetOrRegisterMeter("chain/reorg/add", nullptr);
const auto blockReorgDropMeter = metrics::GetOrRegisterMeter("chain/reorg/drop", nullptr);
const auto blockPrefetchExecuteTimer = metrics::NewRegisteredTimer("chain/prefetch/executes", nullptr);
const auto blockPrefetchInterruptMeter = metrics::GetOrRegisterMeter("chain/prefetch/interrupts", nullptr);

}  // namespace

// Made last of the package's start-up values.
txSenderCacher SenderCacher(platform::UsableProcessors());

}  // namespace quenbar::core
