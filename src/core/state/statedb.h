// The world state of one chain state: a cache of account objects over the
// account trie, with a change journal for reverting within a transaction,
// per-block records of what changed (for the flat snapshot and for the
// state-change set of the trie node database), logs, preimages, the gas
// refund counter, the access list and the transient storage.
//
// A state is used by one thread at a time and takes no locks. Read and write
// errors met below it are not returned by the operation that met them: the
// state keeps the first one (Error()) and Commit refuses to run.
//
// Transaction and block life cycle:
//   New (opens the state at a root), then per transaction SetTxContext,
//   Prepare, changes, Snapshot/RevertToSnapshot, Finalise or
//   IntermediateRoot (ends the transaction), ... , and Commit, which ends
//   the block and the state's use: the next block opens a new state at the
//   committed root.
//
// After a successful Commit every use of the state is refused. The first
// records ErrUsedAfterCommit, wrapped in a message naming the block and its
// root, as the state's error (Error()); reads then answer as after a read
// error (zero, absent, empty), never with a value of the committed block or
// from before it; writes change nothing that reads give back; and a later
// Commit refuses ("commit aborted due to earlier error: ...") and writes
// nothing. A use is any call below except these, which stay as they were
// and record nothing: Error(), Database(), TxIndex(), the block's logs
// (GetLogs, Logs) and preimages (Preimages()), StopPrefetcher (nothing runs
// after a commit) and the duration and count fields. So the account and
// slot queries and changes, SetStorage, the self-destructs, CreateAccount,
// the access list, transient storage, refund, Prepare, SetTxContext,
// AddLog, AddPreimage, Reserve, Snapshot and RevertToSnapshot (a revert
// after the commit is refused, never a stop), Finalise, IntermediateRoot
// (the zero hash), Commit, the dumps (nothing collected), Copy (a copy
// refused alike) and StartPrefetcher are uses. After a failed commit the
// state is partly committed and not to be used further.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/types.h"
#include "core/state/access_list.h"
#include "core/state/database.h"
#include "core/state/dump.h"
#include "core/state/journal.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/state_object.h"
#include "core/state/trie_prefetcher.h"
#include "core/types/access_list.h"
#include "core/types/log.h"
#include "core/types/state_account.h"
#include "core/vm/interface.h"
#include "crypto/keccak.h"
#include "trie/trienode/node.h"
#include "uint256/uint256.h"

namespace quenbar::triestate {
class Set;
}

namespace quenbar::state {

// The address whose touch survives a revert (see stateObject::touch).
inline constexpr common::Address ripemd = [] {
  common::Address a;
  a.b[19] = 0x03;
  return a;
}();

// A storage wipe is abandoned once its accumulated size exceeds this
// (512 MiB), bounding the memory of one wipe.
inline constexpr double storageDeleteLimit = 536870912;

// A state used after its successful commit (see the life cycle above).
inline constexpr common::ErrorKind ErrUsedAfterCommit{"state used after its commit"};

using LogList = std::vector<std::shared_ptr<types::Log>>;

class StateDB final : public vm::StateDB {
 public:
  StateDB(const StateDB&) = delete;
  StateDB& operator=(const StateDB&) = delete;
  ~StateDB() override;

  // --- plumbing
  // The first read or write error met, if any.
  [[nodiscard]] const std::optional<common::Error>& Error() const noexcept { return dbErr_; }
  [[nodiscard]] const std::shared_ptr<state::Database>& Database() const noexcept { return db_; }
  [[nodiscard]] int TxIndex() const noexcept { return txIndex_; }
  void SetTxContext(const common::Hash& thash, int ti) {
    if (refusedAfterCommit()) return;
    thash_ = thash;
    txIndex_ = ti;
  }

  // Starts loading changed tries on worker threads until the next
  // IntermediateRoot or StopPrefetcher (a running one is stopped first);
  // only a state with a snapshot layer prefetches.
  void StartPrefetcher(std::string_view ns);
  // Stops and joins the workers; nothing when none runs.
  void StopPrefetcher();

  // --- logs, preimages, refund
  void AddLog(std::shared_ptr<types::Log> log) override;
  // The logs of one transaction, with the block fields set on each.
  LogList GetLogs(const common::Hash& hash, uint64_t blockNumber, const common::Hash& blockHash);
  // Every log of every transaction (transactions in unspecified order).
  [[nodiscard]] LogList Logs() const;
  void AddPreimage(const common::Hash& hash, common::BytesView preimage) override;
  [[nodiscard]] const std::unordered_map<common::Hash, common::Bytes>& Preimages() const noexcept {
    return preimages_;
  }
  void AddRefund(uint64_t gas) override;
  void SubRefund(uint64_t gas) override;
  [[nodiscard]] uint64_t GetRefund() const override { return refusedAfterCommit() ? 0 : refund_; }

  // --- account queries (a missing or deleted account reads as empty)
  [[nodiscard]] bool Exist(const common::Address& addr) override;
  [[nodiscard]] bool Empty(const common::Address& addr) override;
  [[nodiscard]] uint256::Int GetBalance(const common::Address& addr) override;
  [[nodiscard]] uint64_t GetNonce(const common::Address& addr) override;
  [[nodiscard]] common::Hash GetStorageRoot(const common::Address& addr);
  [[nodiscard]] common::Bytes GetCode(const common::Address& addr) override;
  [[nodiscard]] int GetCodeSize(const common::Address& addr) override;
  [[nodiscard]] common::Hash GetCodeHash(const common::Address& addr) override;
  [[nodiscard]] common::Hash GetState(const common::Address& addr, const common::Hash& key) override;
  [[nodiscard]] common::Hash GetCommittedState(const common::Address& addr, const common::Hash& key) override;
  [[nodiscard]] bool HasSelfDestructed(const common::Address& addr) override;

  // --- account changes
  // Room for `accounts` more accounts' objects and change counts, for a
  // caller about to create that many (a genesis allocation): the maps are
  // sized once instead of rehashing a million entries as they grow.
  void Reserve(size_t accounts);
  void AddBalance(const common::Address& addr, const uint256::Int& amount) override;
  void SubBalance(const common::Address& addr, const uint256::Int& amount) override;
  void SetBalance(const common::Address& addr, const uint256::Int& amount);
  void SetNonce(const common::Address& addr, uint64_t nonce) override;
  void SetCode(const common::Address& addr, common::BytesView code) override;
  void SetState(const common::Address& addr, const common::Hash& key, const common::Hash& value) override;
  // Gives the account fresh storage for the rest of the block: its stored
  // slots are dropped and each pair of `storage` is set as by SetState. A
  // slot this block has already read or written keeps its value unless the
  // map sets it (a slot written earlier in the same transaction survives);
  // any other slot not in the map reads as zero. The commit writes exactly
  // the slots that reads see: a dropped stored slot does not come back.
  // Verkle: a tree cannot list an account's slots, so only the storage of
  // an account this state made (absent when it made its object) can be
  // dropped; for any other, the call sets the state's error. Destroying
  // such an account by SelfDestruct, CreateAccount over it or deletion as
  // empty is refused likewise, at the root computation that would write it.
  void SetStorage(const common::Address& addr, const std::unordered_map<common::Hash, common::Hash>& storage);
  void SelfDestruct(const common::Address& addr) override;
  // SelfDestruct only for an account created in the current transaction
  // (EIP-6780).
  void Selfdestruct6780(const common::Address& addr) override;
  // A new empty account that keeps the balance of a live one it replaces.
  void CreateAccount(const common::Address& addr) override;
  void SetTransientState(const common::Address& addr, const common::Hash& key, const common::Hash& value) override;
  [[nodiscard]] common::Hash GetTransientState(const common::Address& addr, const common::Hash& key) const override {
    return refusedAfterCommit() ? common::Hash{} : transientStorage_.Get(addr, key);
  }

  // --- transaction preparation and the access list
  void Prepare(bool eip2930, bool eip3651, const common::Address& sender, const common::Address& coinbase,
               const common::Address* dst, std::span<const common::Address> precompiles,
               const types::AccessList& list) override;
  void AddAddressToAccessList(const common::Address& addr) override;
  void AddSlotToAccessList(const common::Address& addr, const common::Hash& slot) override;
  [[nodiscard]] bool AddressInAccessList(const common::Address& addr) const override {
    return !refusedAfterCommit() && accessList_.ContainsAddress(addr);
  }
  [[nodiscard]] std::pair<bool, bool> SlotInAccessList(const common::Address& addr,
                                                       const common::Hash& slot) const override {
    return refusedAfterCommit() ? std::pair{false, false} : accessList_.Contains(addr, slot);
  }

  // --- copies and revisions
  // An independent state over the same database, meant to be made at a
  // transaction boundary (after Finalise). The journal is not copied: the
  // changes of an unfinished transaction arrive in the copy as pending, and
  // the copy's Finalise does not see them, so its self-destructed and
  // touched empty accounts are not removed as the original's are. A copy of
  // a Verkle state also keeps the objects of the accounts the state made:
  // loaded again, their storage could no longer be wiped (see SetStorage).
  [[nodiscard]] std::unique_ptr<StateDB> Copy() const;
  [[nodiscard]] int Snapshot() override;
  // Undoes every change since the revision; an id that is not an open
  // revision is a broken invariant.
  void RevertToSnapshot(int revid) override;

  // --- dumps (dump.h): the walk needs an uncommitted account trie
  // The key to continue from; empty when the walk reached the end.
  common::Bytes DumpToCollector(DumpCollector& collector, const DumpConfig* conf = nullptr);
  [[nodiscard]] state::Dump RawDump(const DumpConfig* conf = nullptr);
  // The document as JSON indented by four spaces.
  [[nodiscard]] std::string Dump(const DumpConfig* conf = nullptr);
  void IterativeDump(const DumpConfig* conf, JSONStreamWriter& output);

  // --- ending a transaction, hashing, committing
  void Finalise(bool deleteEmptyObjects);
  [[nodiscard]] common::Hash IntermediateRoot(bool deleteEmptyObjects);
  // Commits the block; the root, or the first error (zero root then).
  // A successful commit ends the state's use (see the life cycle above).
  [[nodiscard]] Result<common::Hash> Commit(uint64_t block, bool deleteEmptyObjects);

  // Time spent (only while expensive metrics are on).
  std::chrono::nanoseconds AccountReads{0}, AccountHashes{0}, AccountUpdates{0}, AccountCommits{0};
  std::chrono::nanoseconds StorageReads{0}, StorageHashes{0}, StorageUpdates{0}, StorageCommits{0};
  std::chrono::nanoseconds SnapshotAccountReads{0}, SnapshotStorageReads{0}, SnapshotCommits{0}, TrieDBCommits{0};
  // Account-trie and storage-trie writes and deletions since the last
  // metered commit.
  int AccountUpdated = 0, StorageUpdated = 0, AccountDeleted = 0, StorageDeleted = 0;

 private:
  friend class stateObject;
  friend class journal;
  friend struct StateDBTestPeer;
  friend Result<std::unique_ptr<StateDB>> New(const common::Hash& root, std::shared_ptr<state::Database> db,
                                              std::shared_ptr<snapshot::Tree> snaps);

  using SlotMap = std::unordered_map<common::Hash, common::Bytes>;
  using IncompleteSet = std::unordered_set<common::Address>;
  struct revision {
    int id;
    size_t journalIndex;
  };
  // The outcome of wiping the old storage of one destructed account.
  struct Wipe {
    bool aborted = false;
    double size = 0;
    SlotMap slots;
    std::shared_ptr<trienode::NodeSet> nodes;
  };

  StateDB() = default;

  stateObject* getStateObject(const common::Address& addr);
  stateObject* getDeletedStateObject(const common::Address& addr);
  stateObject* getOrNewStateObject(const common::Address& addr);
  // The new object and the live one it replaced (or null).
  std::pair<stateObject*, stateObject*> createObject(const common::Address& addr);
  // The same with the lookup of the address done: `prev` is what
  // getDeletedStateObject gave.
  std::pair<stateObject*, stateObject*> createObject(const common::Address& addr, stateObject* prev);
  void setError(common::Error err);
  void clearJournalAndRefund();

  // Gives every object that lacks it the hash of its address, the hashes
  // computed in batches side by side.
  static void hashAddresses(std::span<stateObject* const> objs);
  // IntermediateRoot; with `commitStorage` (Commit's own call) the storage
  // tries written side by side are committed right after they are hashed,
  // and their objects' commit() hands on the outcome.
  common::Hash intermediateRoot(bool deleteEmptyObjects, bool commitStorage);
  // Writes the unwritten slots of the live objects among `objs` into their
  // storage tries and returns the tries still to hash. Tries written side
  // by side are hashed there too (or with `commitAhead` committed), and
  // their objects take the new roots.
  std::vector<std::pair<stateObject*, Trie*>> updateStorageTries(std::span<stateObject* const> objs,
                                                                 bool commitAhead);
  // Hands the records of one object's storage update to the state.
  void takeSlotRecords(stateObject& obj, stateObject::SlotRecords& rec);
  // Hashes the storage tries of the objects and gives each its root.
  void hashStorageTries(std::span<const std::pair<stateObject*, Trie*>> tries);
  void updateStateObject(stateObject& obj);
  // Puts the prior values Commit's account writes set aside into
  // accountsOrigin_, in the order they were written (an entry already there
  // stays).
  void takeAccountOrigins();
  void deleteStateObject(stateObject& obj);
  // After a successful commit: whether the state refuses the call, and if
  // so the refusal recorded as its error (when it has none yet).
  [[nodiscard]] bool refusedAfterCommit() const {
    if (!usedAfterCommit_) [[likely]] return false;
    if (!dbErr_) dbErr_ = *usedAfterCommit_;
    return true;
  }
  // Ends the state's use with `refusal`: the objects and the account trie
  // are set aside (freed with the state, not walked now), a trie that
  // refuses every access with `refusal` takes the account trie's place, and
  // the snapshot layer and the per-transaction records go. What a missed
  // refusal reads is then nothing of the committed block.
  void endUse(common::Error refusal);
  // Verkle: zeroes the old leaves of the accounts destructed or deleted
  // since the last root computation, before anything new is written.
  void wipeVerkleStorage(std::span<stateObject* const> objs);
  [[nodiscard]] static common::Error verkleUnlistedStorage(const common::Address& addr);

  Result<IncompleteSet> handleDestruction(trienode::MergedNodeSet& nodes);
  Result<Wipe> deleteStorage(const common::Address& addr, const common::Hash& addrHash, const common::Hash& root);
  Result<Wipe> fastDeleteStorage(const common::Hash& addrHash, const common::Hash& root);
  Result<Wipe> slowDeleteStorage(const common::Address& addr, const common::Hash& addrHash,
                                 const common::Hash& root);
  static std::unordered_set<common::Hash> convertAccountSet(
      const std::unordered_map<common::Address, std::shared_ptr<const types::StateAccount>>& set,
      const ObjectMap& objects);

  std::shared_ptr<state::Database> db_;
  std::unique_ptr<triePrefetcher> prefetcher_;
  std::unique_ptr<Trie> trie_;
  crypto::KeccakState hasher_;
  // The record updateStateObject writes, reused from account to account.
  types::StateAccount accountScratch_;
  std::shared_ptr<snapshot::Tree> snaps_;
  std::shared_ptr<snapshot::Snapshot> snap_;
  common::Hash originalRoot_;
  // The account trie was opened empty and has not been committed: every
  // account in it has a live object, so others need no trie lookup.
  bool trieStartedEmpty_ = false;
  // The account trie holds writes not committed at originalRoot_ (a root
  // computation wrote accounts since the state was opened or committed).
  bool trieWritten_ = false;
  // The new values of written accounts and slots (`accounts_`, `storages_`)
  // are read only by a snapshot update and by the path-keyed scheme's
  // storage wiping; without either they are not recorded.
  bool recordFlat_ = true;
  // The prior values of written accounts and slots (`accountsOrigin_`,
  // `storagesOrigin_`) go to the node database with the commit; the
  // hash-keyed one never reads them. Commit turns this off while it
  // writes when nothing will read them, and drops those recorded before.
  bool recordOrigins_ = true;
  // Tests only: destructions are recorded and old storage wiped under the
  // hash-keyed scheme too, where the node database deletes nothing and
  // needs neither, so a wipe can be compared with tries built by hand.
  bool wipeUnderHashScheme_ = false;

  // Per block.
  std::unordered_map<common::Hash, common::Bytes> accounts_;
  std::unordered_map<common::Hash, SlotMap> storages_;
  std::unordered_map<common::Address, common::Bytes> accountsOrigin_;
  std::unordered_map<common::Address, SlotMap> storagesOrigin_;
  // While Commit runs, the prior values of the accounts it writes wait here
  // rather than in accountsOrigin_: a genesis writes a million accounts,
  // whose map nodes (about 70 MB) would sit beside the account trie's
  // commit, while the map built at the end takes memory that commit has
  // freed. Each address with an index into `values` when its prior value is
  // present; absent (empty) otherwise.
  struct PendingOrigins {
    std::vector<common::Address> addrs;
    std::vector<std::pair<size_t, common::Bytes>> values;
  };
  std::optional<PendingOrigins> pendingOrigins_;

  ObjectMap stateObjects_;
  // The object looked up or made last, while it is in the map: operations
  // come in runs on one account, and a lookup in a map of a million objects
  // is a cache miss. Whatever takes an object out of the map forgets it.
  stateObject* lastObject_ = nullptr;
  // The pending and dirty address sets are the objects' flags.
  std::unordered_map<common::Address, std::shared_ptr<const types::StateAccount>> stateObjectsDestruct_;

  // Recorded by const uses too (a read after the commit).
  mutable std::optional<common::Error> dbErr_;
  // Set by a successful commit: the error every later use records.
  std::optional<common::Error> usedAfterCommit_;
  // What a successful commit set aside. The objects go first: a Verkle
  // object's storage trie is a view of the account trie.
  struct SetAside {
    std::unique_ptr<Trie> trie;
    ObjectMap objects;
  };
  std::unique_ptr<SetAside> setAside_;
  uint64_t refund_ = 0;
  common::Hash thash_;
  int txIndex_ = 0;
  std::unordered_map<common::Hash, LogList> logs_;
  unsigned logSize_ = 0;
  std::unordered_map<common::Hash, common::Bytes> preimages_;

  accessList accessList_;
  transientStorage transientStorage_;

  journal journal_;
  std::vector<revision> validRevisions_;
  int nextRevisionId_ = 0;

  std::function<void(const std::shared_ptr<triestate::Set>&)> onCommit_;
};

// Opens the state with root `root` over `db`; `snaps` may be null (no flat
// snapshot). Fails with the error of opening the account trie.
[[nodiscard]] Result<std::unique_ptr<StateDB>> New(const common::Hash& root, std::shared_ptr<Database> db,
                                                   std::shared_ptr<snapshot::Tree> snaps);

}  // namespace quenbar::state
