// The world state over the path-keyed node database, as a node runs it: a
// store with an ancient directory (so the node database keeps state
// histories in its state freezer), optionally a snapshot tree, and the
// restart of both from their journals over the same store. Beside it a
// plain model of a state (accounts with their slots) and the checks that a
// committed root holds exactly the model's contents.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "core/state/database.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/statedb.h"
#include "ethdb/ethdb.h"
#include "triedb/pathdb/pathdb.h"
#include "triedb/triedb.h"

namespace quenbar::pathstate {

// --- the model

struct Account {
  uint64_t nonce = 0;
  uint64_t balance = 0;
  common::Bytes code;
  std::map<common::Hash, common::Hash> slots;  // no zero values
  bool operator==(const Account&) const = default;
};
using World = std::map<common::Address, Account>;

// One change of a transaction, applied to a state and to the model alike.
struct Op {
  enum Kind {
    Create,   // CreateAccount, then nonce, balance, code and slots as given
    SetSlot,  // SetState of `key` (a zero value deletes the slot)
    SetNonce,
    SetBalance,
    Destroy,     // SelfDestruct
    SetStorage,  // fresh storage holding exactly `slots`
  };
  Kind kind = Create;
  common::Address addr{};
  common::Hash key{}, value{};
  uint64_t nonce = 0, balance = 0;
  common::Bytes code{};
  std::map<common::Hash, common::Hash> slots{};
};
using Tx = std::vector<Op>;
using Block = std::vector<Tx>;

// Applies a transaction to the model, then removes the accounts left empty
// (as Finalise with deleteEmptyObjects does).
void ApplyTx(World& w, const Tx& tx);
void ApplyTx(state::StateDB& s, const Tx& tx);

// The root of a fresh state holding exactly `w`, computed over the
// hash-keyed database in memory: the road the path-keyed one must agree with.
[[nodiscard]] common::Hash RootOf(const World& w);

// Text of the differences between a state as read and the model (empty when
// none), over the accounts `addrs` and the slots `keys`.
[[nodiscard]] std::string Diff(state::StateDB& s, const World& want,
                               const std::vector<common::Address>& addrs,
                               const std::vector<common::Hash>& keys);
// The same, reading one snapshot layer directly; keys that a running
// generation has not covered yet, and a layer gone stale, are skipped.
[[nodiscard]] std::string Diff(snapshot::Snapshot& layer, const World& want,
                               const std::vector<common::Address>& addrs,
                               const std::vector<common::Hash>& keys);

// A block of one or two transactions of random changes to the accounts
// `addrs` and the slots `keys` (values 0 to 2, zero deleting): creations
// with or without code and slots, slot, nonce and balance changes,
// self-destructs and fresh storage. Fresh storage keeps the slots the block
// has already touched; the model keeps it simple: only an account untouched
// in the block gets it.
[[nodiscard]] Block RandomBlock(std::mt19937_64& rng, const std::vector<common::Address>& addrs,
                                const std::vector<common::Hash>& keys);
// The block as text, for failure messages.
[[nodiscard]] std::string Describe(const Block& b);

// --- the node

struct Options {
  bool snapshots = false;
  int64_t buffer = 0;    // the node buffer: 0 writes every flattened layer at once
  uint64_t history = 0;  // state histories kept; 0 keeps all
};

class Node {
 public:
  explicit Node(Options o);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // A state at `root`; with `viaSnapshot` over the snapshot tree too.
  [[nodiscard]] Result<std::unique_ptr<state::StateDB>> Open(const common::Hash& root,
                                                             bool viaSnapshot = true) const;
  // Runs the block on the state at `parent` and commits it (deleting empty
  // accounts) as block `number`.
  [[nodiscard]] Result<common::Hash> Commit(const common::Hash& parent, uint64_t number, const Block& block);
  // Journals the node database (and the snapshot tree, when it holds
  // `head`), closes everything and opens it again from the same store.
  [[nodiscard]] Result<void> Restart(const common::Hash& head);
  // Waits until the snapshot tree's disk layer is generated; false when
  // that takes more than half a minute.
  [[nodiscard]] bool WaitGenerated() const;

  // The checks of one root: read through the tries, through the snapshot
  // tree's layer when it has one, and that layer directly. Empty when all
  // agree with `want`.
  [[nodiscard]] std::string Check(const common::Hash& root, const World& want,
                                  const std::vector<common::Address>& addrs,
                                  const std::vector<common::Hash>& keys);

  triedb::Database& TrieDB() const { return *triedb_; }
  snapshot::Tree* Snapshots() const { return snaps_.get(); }
  ethdb::Database& Disk() const { return *disk_; }

 private:
  void open();

  Options opts_;
  pathdb::Config pathConfig_;
  triedb::Config trieConfig_;
  // The state freezer's directory, in memory where the system offers it
  // (/dev/shm): its syncs then cost nothing, and the scripts are many.
  struct Dir {
    Dir();
    ~Dir();
    std::string path;
  } dir_;
  std::shared_ptr<ethdb::KeyValueStore> store_;
  std::unique_ptr<ethdb::Database> disk_;
  std::shared_ptr<triedb::Database> triedb_;
  std::shared_ptr<state::Database> db_;
  std::shared_ptr<snapshot::Tree> snaps_;
};

}  // namespace quenbar::pathstate
