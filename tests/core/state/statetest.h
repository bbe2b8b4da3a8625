// Shared pieces of the world-state tests: a state over a fresh in-memory
// store (hash-keyed, or over a node database of any configuration with an
// optional snapshot tree), a store that records how it was written, and
// access to the state's per-block records.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/rawdb/database.h"
#include "core/state/database.h"
#include "core/state/snapshot/snapshot.h"
#include "core/state/statedb.h"
#include "core/types/hashes.h"
#include "core/types/log.h"
#include "crypto/crypto.h"
#include "ethdb/ethdb.h"
#include "ethdb/memorydb/memorydb.h"
#include "trie/triestate/state.h"
#include "triedb/triedb.h"
#include "memory_store.h"

namespace quenbar::state {

// Reads the state's private records.
struct StateDBTestPeer {
  static const journal::DirtyMap& dirties(const StateDB& s) { return s.journal_.dirties(); }
  static size_t journalLength(const StateDB& s) { return s.journal_.length(); }
  static const auto& accounts(const StateDB& s) { return s.accounts_; }
  static const auto& storages(const StateDB& s) { return s.storages_; }
  static const auto& accountsOrigin(const StateDB& s) { return s.accountsOrigin_; }
  static const auto& storagesOrigin(const StateDB& s) { return s.storagesOrigin_; }
  static const auto& destructs(const StateDB& s) { return s.stateObjectsDestruct_; }
  static std::vector<common::Address> dirtySet(const StateDB& s) {
    std::vector<common::Address> out;
    for (const auto& [a, obj] : s.stateObjects_)
      if (obj.dirty_) out.push_back(a);
    return out;
  }
  // Records the new values of accounts and slots as if a snapshot tree
  // were attached.
  static void recordFlat(StateDB& s) { s.recordFlat_ = true; }
  static const accessList& accesses(const StateDB& s) { return s.accessList_; }
  static const transientStorage& transients(const StateDB& s) { return s.transientStorage_; }
  static bool hasObject(const StateDB& s, const common::Address& a) { return s.stateObjects_.contains(a); }
  // Records destructions and wipes old storage as under the path-keyed scheme.
  static void wipeUnderHashScheme(StateDB& s) { s.wipeUnderHashScheme_ = true; }
  static auto slowDeleteStorage(StateDB& s, const common::Address& addr, const common::Hash& root) {
    return s.slowDeleteStorage(addr, crypto::Keccak256Hash(addr.View()), root);
  }
  static auto fastDeleteStorage(StateDB& s, const common::Address& addr, const common::Hash& root) {
    return s.fastDeleteStorage(crypto::Keccak256Hash(addr.View()), root);
  }
  static void setOnCommit(StateDB& s, std::function<void(const std::shared_ptr<triestate::Set>&)> fn) {
    s.onCommit_ = std::move(fn);
  }
};

}  // namespace quenbar::state

namespace quenbar::statetest {

// A key-value store that logs its writes: "put <key hex>" for a direct
// write, "batch <n>" for a batch of n writes applied at once, and counts
// its reads. Reads come from worker threads too (a block that changes slots
// of stored tries loads them side by side), so the count is atomic.
class RecordingStore final : public MemoryStore {
 public:
  std::vector<std::string> log;
  std::atomic<int> gets = 0;

  Result<common::Bytes> Get(common::BytesView key) override {
    ++gets;
    return inner.Get(key);
  }
  Result<void> Put(common::BytesView key, common::BytesView value) override {
    log.push_back("put " + common::Bytes2Hex(key));
    return inner.Put(key, value);
  }
  std::unique_ptr<ethdb::Batch> NewBatch() override;
  std::unique_ptr<ethdb::Batch> NewBatchWithSize(int) override { return NewBatch(); }
};

// A fresh in-memory store, its hash-keyed trie node database and the
// caching state database over both.
struct Env {
  explicit Env(std::shared_ptr<RecordingStore> s = std::make_shared<RecordingStore>())
      : store(std::move(s)),
        disk(rawdb::NewDatabase(store)),
        triedb(triedb::NewDatabase(*disk, nullptr)),
        db(state::NewDatabaseWithNodeDB(*disk, triedb)) {}

  std::shared_ptr<RecordingStore> store;
  std::unique_ptr<ethdb::Database> disk;
  std::shared_ptr<triedb::Database> triedb;
  std::shared_ptr<state::Database> db;

  // A state at `root` (the empty state by default); fails the test program
  // when the state cannot be opened.
  [[nodiscard]] std::unique_ptr<state::StateDB> Open(const common::Hash& root = types::EmptyRootHash) const;
  // A new caching database and node database over the same store, sharing
  // nothing cached in memory.
  [[nodiscard]] Env Reopened() const { return Env(store); }
};

// A kind of node database a state runs over, with or without a snapshot
// tree beside it.
struct Mode {
  const char* name;
  const triedb::Config* config;
  bool snapshots = false;
  [[nodiscard]] bool verkle() const { return config->IsVerkle; }
};
// The hash-keyed and path-keyed schemes and Verkle, each without and with a
// snapshot tree.
[[nodiscard]] const std::vector<Mode>& Modes();

// A node database of its own, configured by `config` (which must outlive
// it), over a fresh in-memory store (or over `store`, which then records its
// writes), and optionally a snapshot tree over the same store.
struct Chain {
  Chain(const triedb::Config* config, bool snapshots, std::shared_ptr<RecordingStore> store = nullptr);
  explicit Chain(const Mode& m, std::shared_ptr<RecordingStore> store = nullptr)
      : Chain(m.config, m.snapshots, std::move(store)) {}

  // A state at `root`; null, failing the test, when it cannot be opened.
  [[nodiscard]] std::unique_ptr<state::StateDB> Open(const common::Hash& root) const;

  std::unique_ptr<ethdb::Database> store;
  std::shared_ptr<state::Database> db;
  std::shared_ptr<snapshot::Tree> tree;
};

[[nodiscard]] common::Address Addr(uint64_t n);
[[nodiscard]] common::Hash Slot(uint64_t n);
[[nodiscard]] common::Hash HashOf(std::string_view hex);
[[nodiscard]] std::shared_ptr<types::Log> NewLog(const common::Address& address, common::Bytes data = {});

}  // namespace quenbar::statetest
