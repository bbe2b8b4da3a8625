#include "core/genesis.h"

#include <fmt/format.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "params/vars/vars.h"
#include "uint256/uint256.h"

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

using Conf = ctypes::ChainConfigurator;

const genesisT::GenesisAlloc& AllocOf(const genesisT::Genesis& g) {
  static const genesisT::GenesisAlloc kEmpty;
  return g.Alloc ? *g.Alloc : kEmpty;
}

// Applies every account of the allocation to the state: balance, then code
// (also when empty), nonce (also when 0) and storage. Both the hash and the
// flush step go through here, so they reach the same root.
void ApplyAlloc(state::StateDB& statedb, const genesisT::GenesisAlloc& alloc) {
  for (const auto& [address, account] : alloc) {
    if (account.Balance) {
      // The JSON reader refuses balances outside 0 .. 2^256-1, and the
      // command checks the amounts it builds; anything else is a caller bug.
      auto balance = uint256::FromBig(*account.Balance);
      if (!balance) common::Fatalf("genesis: balance of {} does not fit in 256 bits", address.Hex());
      statedb.AddBalance(address, *balance);
    }
    statedb.SetCode(address, account.Code);
    statedb.SetNonce(address, account.Nonce);
    if (account.Storage) {
      for (const auto& [key, value] : *account.Storage) statedb.SetState(address, key, value);
    }
  }
}

Result<std::unique_ptr<state::StateDB>> StateOf(std::shared_ptr<state::Database> sdb,
                                                const genesisT::GenesisAlloc& alloc) {
  ASSIGN_OR_RETURN(auto statedb, state::New(types::EmptyRootHash, std::move(sdb), nullptr));
  ApplyAlloc(*statedb, alloc);
  return statedb;
}

}  // namespace

Result<common::Hash> gaHash(const genesisT::GenesisAlloc& alloc, bool isVerkle) {
  // A Verkle genesis hashes its state as a Verkle tree over the path-keyed
  // node database; neither exists in this build, and a Merkle root in its
  // place would be a wrong genesis hash.
  if (isVerkle) return Unexpected(Error(ErrVerkleGenesis));
  auto db = rawdb::NewMemoryDatabase();
  ASSIGN_OR_RETURN(auto statedb, StateOf(state::NewDatabaseWithConfig(*db, nullptr), alloc));
  // The root is all this step keeps. A commit would hash the same tries
  // (its root is this one) and then also collect every node into node sets
  // and hand them to the node database, which is dropped on return: for a
  // large allocation that is most of the cost. Empty objects are kept, as
  // the commit of the flush keeps them.
  common::Hash root = statedb->IntermediateRoot(false);
  if (const auto& err = statedb->Error()) return Unexpected(*err);
  return root;
}

Result<void> gaFlush(const genesisT::GenesisAlloc& alloc, std::shared_ptr<triedb::Database> tdb,
                     ethdb::Database& db) {
  ASSIGN_OR_RETURN(auto statedb, StateOf(state::NewDatabaseWithNodeDB(db, tdb), alloc));
  ASSIGN_OR_RETURN(common::Hash root, statedb->Commit(0, false));
  if (root != types::EmptyRootHash) {
    RETURN_IF_ERROR(tdb->Commit(root, true));
  }
  std::string spec = json::Marshal(alloc);
  rawdb::WriteGenesisStateSpec(db, root, common::AsBytes(spec));
  return {};
}

types::Block GenesisToBlock(const genesisT::Genesis& g, ethdb::Database* db) {
  const genesisT::GenesisAlloc& alloc = AllocOf(g);
  auto root = gaHash(alloc, g.IsVerkle());
  if (!root) common::Fatal(root.error().Message());
  // Without a store, the flush would commit the same allocation into a new
  // in-memory store that is dropped on return: nothing of it would outlive
  // this call, and outside the Verkle mode (refused above) it reaches the
  // root already computed. For a large allocation it is half the work, so
  // it runs only when a caller's store is there to keep it.
  if (db != nullptr) {
    std::shared_ptr<triedb::Database> tdb = triedb::NewDatabase(*db, nullptr);
    if (auto r = gaFlush(alloc, tdb, *db); !r) common::Fatal(r.error().Message());
  }

  types::Header head;
  head.ParentHash = g.ParentHash;
  head.Coinbase = g.Coinbase;
  head.Root = *root;
  head.Difficulty = g.Difficulty;
  head.Number = big::Int(g.Number);
  head.GasLimit = g.GasLimit;
  head.GasUsed = g.GasUsed;
  head.Time = g.Timestamp;
  head.Extra = g.ExtraData;
  head.MixDigest = g.Mixhash;
  head.Nonce = types::EncodeNonce(g.Nonce);
  head.BaseFee = g.BaseFee;
  if (head.GasLimit == 0) head.GasLimit = kDefaultGenesisGasLimit;
  if (!head.Difficulty) head.Difficulty = vars::GenesisDifficulty;

  bool withdrawals = false;
  if (const Conf* conf = g.Config.get()) {
    if (conf->IsEnabled(&Conf::GetEIP1559Transition, uint64_t{0}) && !head.BaseFee) {
      head.BaseFee = big::Int(kDefaultGenesisBaseFee);
    }
    auto active = [&](Conf::ActivationGetter byTime, Conf::ActivationGetter byBlock) {
      return conf->IsEnabledByTime(byTime, g.Timestamp) || conf->IsEnabled(byBlock, g.Number);
    };
    if (active(&Conf::GetEIP4895TransitionTime, &Conf::GetEIP4895Transition)) {
      head.WithdrawalsHash = types::EmptyWithdrawalsHash;
      withdrawals = true;
    }
    if (active(&Conf::GetEIP4844TransitionTime, &Conf::GetEIP4844Transition)) {
      head.BlobGasUsed = g.BlobGasUsed.value_or(0);
      head.ExcessBlobGas = g.ExcessBlobGas.value_or(0);
    }
    if (active(&Conf::GetEIP4788TransitionTime, &Conf::GetEIP4788Transition)) {
      head.ParentBeaconRoot = common::Hash{};
    }
  }

  // With no transactions, receipts or withdrawals the list hasher is never
  // asked: NewBlock puts the empty-list hashes in place itself.
  types::Block block = types::NewBlock(head, {}, {}, {}, nullptr);
  if (withdrawals) return block.WithWithdrawals(types::Withdrawals{});
  return block;
}

}  // namespace quenbar::core
