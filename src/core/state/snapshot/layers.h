// The package's own view of its layers: the interface both kinds implement,
// the diff layer over its parent with the cumulative bloom filter, the disk
// layer over the store and the clean cache, and the handle of a disk layer's
// generator. Tests of the package use it; nothing outside the package does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bloomfilter/bloomfilter.h"
#include "common/bytecache/bytecache.h"
#include "core/state/snapshot/snapshot.h"
#include "log/log.h"
#include "rlp/encbuffer.h"

namespace quenbar::snapshot {

// Sizing of the accumulator and of the diff layers' filters.
inline constexpr uint64_t aggregatorMemoryLimit = 4 * 1024 * 1024;
// An account or slot write costs about 42 bytes (32 of key, some of value).
inline constexpr uint64_t aggregatorItemLimit = aggregatorMemoryLimit / 42;
inline constexpr double bloomTargetError = 0.02;
// ceil(aggregatorItemLimit * ln(bloomTargetError) / ln(1 / 2^ln 2)).
inline constexpr uint64_t bloomSize = 813129;
// round(bloomSize / aggregatorItemLimit * ln 2).
inline constexpr uint64_t bloomFuncs = 6;

// Offsets into a hash at which the filters' 64-bit keys are read, drawn once
// per process (destruct and account offsets never equal).
struct BloomOffsets {
  unsigned destruct, account, storage;
};
[[nodiscard]] const BloomOffsets& bloomHasherOffsets();
[[nodiscard]] uint64_t destructBloomHash(const common::Hash& h);
[[nodiscard]] uint64_t accountBloomHash(const common::Hash& h);
[[nodiscard]] uint64_t storageBloomHash(const common::Hash& account, const common::Hash& slot);

// The slim account of an encoding read from a layer: none for an empty one.
[[nodiscard]] Result<std::optional<types::SlimAccount>> decodeAccount(Result<common::Bytes> data);

// Progress of a generation run, handed from a stopped generator to the next.
struct generatorStats {
  uint64_t origin = 0;  // base position of the time estimate
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  uint64_t accounts = 0;  // written or confirmed
  uint64_t slots = 0;     // written or confirmed
  uint64_t dangling = 0;  // storage entries of no account, deleted
  double storage = 0;     // estimated bytes of flat data

  // One progress line at information level, with the position of `marker`
  // and, once it has moved, an estimate of the time left.
  void Log(std::string_view msg, const common::Hash& root, const std::optional<common::Bytes>& marker,
           const log::Logger& logger = log::Root()) const;
};

// Closed once, when the generation of a disk layer (and of the layers that
// replace it) completes.
class PendingSignal {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Stores the generator progress record: the marker (absent when generation
// is done) and the counters of `stats` (zero without).
void journalProgress(ethdb::KeyValueWriter& db, const std::optional<common::Bytes>& marker,
                     const generatorStats* stats);

// The worker of a disk layer's generation and the queue through which a
// requester stops it. A run answers exactly one requester: with its
// statistics when interrupted or failed, with none when it completed.
// Requests after that answer return none at once, so a tree whose generator
// was stopped by a journal does not wait for a worker that is gone.
class GeneratorControl {
 public:
  GeneratorControl() = default;
  // Stops the worker if it still runs and joins it.
  ~GeneratorControl();
  GeneratorControl(const GeneratorControl&) = delete;
  GeneratorControl& operator=(const GeneratorControl&) = delete;

  // Runs `body` on a new worker thread; once per control.
  void Start(std::function<void(GeneratorControl&)> body);

  // Requester: waits for the worker's answer.
  std::optional<generatorStats> Interrupt();
  // Interrupt, then join the worker.
  void Stop();

  // Worker: whether a requester waits (without blocking), waiting for one,
  // and the one answer of the run.
  [[nodiscard]] bool Requested();
  void WaitRequest();
  void Answer(std::optional<generatorStats> stats);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool answered_ = false;
  std::optional<generatorStats> reply_;
  std::thread worker_;
};

// The body of a generator that holds its place at the marker: it answers
// its one requester with the statistics it was given. A flush restarts the
// generator of the disk layer it replaces with it.
void idleGenerator(GeneratorControl& control, generatorStats stats);

class LayerIterator;

// The interface both layers implement.
class snapshot : public Snapshot {
 public:
  // The layer below; null for the disk layer.
  [[nodiscard]] virtual std::shared_ptr<snapshot> Parent() = 0;
  // A new diff layer on top; takes the maps over.
  [[nodiscard]] virtual std::shared_ptr<diffLayer> Update(const common::Hash& root, DestructSet destructs,
                                                          AccountData accounts, StorageData storage) = 0;
  // Appends this layer's journal (and its parents', first) to `buf`; returns
  // the disk layer's root.
  virtual Result<common::Hash> Journal(rlp::EncoderBuffer& buf) = 0;
  [[nodiscard]] virtual bool Stale() = 0;
  [[nodiscard]] virtual std::unique_ptr<LayerIterator> AccountIterator(const common::Hash& seek) = 0;
  // The iterator and whether the account was destructed in this layer.
  [[nodiscard]] virtual std::pair<std::unique_ptr<LayerIterator>, bool> StorageIterator(
      const common::Hash& account, const common::Hash& seek) = 0;
};

class diskLayer final : public snapshot, public std::enable_shared_from_this<diskLayer> {
 public:
  // `genMarker` absent: the flat snapshot in `diskdb` is complete. `cache`
  // is shared with the layers that replace this one.
  diskLayer(ethdb::KeyValueStore& diskdb, triedb::Database* triedb, std::shared_ptr<bytecache::Cache> cache,
            const common::Hash& root, std::optional<common::Bytes> genMarker);

  [[nodiscard]] common::Hash Root() const override { return root_; }
  [[nodiscard]] Result<std::optional<types::SlimAccount>> Account(const common::Hash& hash) override;
  [[nodiscard]] Result<common::Bytes> AccountRLP(const common::Hash& hash) override;
  [[nodiscard]] Result<common::Bytes> Storage(const common::Hash& accountHash,
                                              const common::Hash& storageHash) override;
  [[nodiscard]] std::shared_ptr<snapshot> Parent() override { return nullptr; }
  [[nodiscard]] std::shared_ptr<diffLayer> Update(const common::Hash& root, DestructSet destructs,
                                                  AccountData accounts, StorageData storage) override;
  Result<common::Hash> Journal(rlp::EncoderBuffer& buf) override;
  [[nodiscard]] bool Stale() override;
  [[nodiscard]] std::unique_ptr<LayerIterator> AccountIterator(const common::Hash& seek) override;
  [[nodiscard]] std::pair<std::unique_ptr<LayerIterator>, bool> StorageIterator(const common::Hash& account,
                                                                                const common::Hash& seek) override;
  // Empties the clean cache.
  void Release();

  // The generation marker; absent when complete.
  [[nodiscard]] std::optional<common::Bytes> Marker();
  // Gives the layer a generator (its worker starts with `body`).
  void StartGenerator(std::function<void(GeneratorControl&)> body);
  // Stops the layer's generator, if one still runs, and returns the
  // statistics of its generation: the worker's answer, else those the layer
  // keeps (none for a layer that no generation ever reached).
  std::optional<generatorStats> StopGeneration();
  // Blocks until generation has completed; returns at once for a layer that
  // was complete when made.
  void WaitGenerated();

 private:
  friend class Tree;
  friend class JournalTestPeer;
  friend class Generator;
  friend class GeneratorTestPeer;
  friend Result<std::shared_ptr<diskLayer>> diffToDisk(const std::shared_ptr<diffLayer>& bottom);
  friend std::shared_ptr<diskLayer> generateSnapshot(ethdb::KeyValueStore&, triedb::Database*, int,
                                                     const common::Hash&);

  // The read of one key: `key` is the cache key (account hash, or account
  // and slot hash), `storeKey` the store's.
  Result<common::Bytes> read(common::BytesView key, common::BytesView storeKey, bool account);

  ethdb::KeyValueStore* diskdb_;
  triedb::Database* triedb_;
  std::shared_ptr<bytecache::Cache> cache_;
  common::Hash root_;
  std::shared_mutex lock_;
  bool stale_ = false;                       // guarded by lock_
  std::optional<common::Bytes> genMarker_;  // guarded by lock_
  // The statistics of this layer's generation while no worker holds them:
  // those a stopped worker answered with (a journal stops it for good),
  // those read back with the progress record, the final ones of a completed
  // run, those a flush carried over. Every progress record written without
  // a worker to ask carries on from them, so that the counts of one
  // generation never go back. Guarded by lock_.
  std::optional<generatorStats> genStats_;
  std::shared_ptr<PendingSignal> genPending_;  // shared with the layers that replace this one
  // Last, so that destroying the layer stops and joins its worker first.
  std::shared_ptr<GeneratorControl> genAbort_;
};

class diffLayer final : public snapshot, public std::enable_shared_from_this<diffLayer> {
 public:
  // A layer on `parent` (a disk or diff layer), rebloomed at once.
  diffLayer(std::shared_ptr<snapshot> parent, const common::Hash& root, DestructSet destructs, AccountData accounts,
            StorageData storage);

  [[nodiscard]] common::Hash Root() const override { return root_; }
  [[nodiscard]] Result<std::optional<types::SlimAccount>> Account(const common::Hash& hash) override;
  [[nodiscard]] Result<common::Bytes> AccountRLP(const common::Hash& hash) override;
  [[nodiscard]] Result<common::Bytes> Storage(const common::Hash& accountHash,
                                              const common::Hash& storageHash) override;
  [[nodiscard]] std::shared_ptr<snapshot> Parent() override;
  [[nodiscard]] std::shared_ptr<diffLayer> Update(const common::Hash& root, DestructSet destructs,
                                                  AccountData accounts, StorageData storage) override;
  Result<common::Hash> Journal(rlp::EncoderBuffer& buf) override;
  [[nodiscard]] bool Stale() override { return stale_.load(); }
  [[nodiscard]] std::unique_ptr<LayerIterator> AccountIterator(const common::Hash& seek) override;
  [[nodiscard]] std::pair<std::unique_ptr<LayerIterator>, bool> StorageIterator(const common::Hash& account,
                                                                                const common::Hash& seek) override;

  // Merges this layer into its parent diff layer (recursively down to the
  // disk layer) and returns the merged layer; the parent becomes stale.
  [[nodiscard]] std::shared_ptr<snapshot> flatten();
  // The sorted hashes of the accounts touched here, deleted ones included.
  [[nodiscard]] std::shared_ptr<const std::vector<common::Hash>> AccountList();
  // The sorted slot hashes of an account (null when the layer has no slots
  // of it) and whether the account was destructed here.
  [[nodiscard]] std::pair<std::shared_ptr<const std::vector<common::Hash>>, bool> StorageList(
      const common::Hash& account);
  // Rebuilds the filter against `origin`: the parent's filter plus this
  // layer's keys.
  void rebloom(const std::shared_ptr<diskLayer>& origin);

  [[nodiscard]] uint64_t Memory();
  [[nodiscard]] std::shared_ptr<diskLayer> Origin();

 private:
  friend class Tree;
  friend class LayerBenchPeer;
  friend class diffAccountIterator;
  friend class diffStorageIterator;
  friend Result<std::shared_ptr<diskLayer>> diffToDisk(const std::shared_ptr<diffLayer>& bottom);
  diffLayer() = default;

  Result<common::Bytes> accountRLP(const common::Hash& hash, int depth);
  Result<common::Bytes> storage(const common::Hash& account, const common::Hash& slot, int depth);
  void setParent(std::shared_ptr<snapshot> parent);

  std::shared_ptr<diskLayer> origin_;  // guarded by lock_
  std::shared_ptr<snapshot> parent_;   // guarded by lock_
  uint64_t memory_ = 0;                // guarded by lock_
  common::Hash root_;
  std::atomic<bool> stale_{false};
  DestructSet destructSet_;
  std::shared_ptr<const std::vector<common::Hash>> accountList_;
  AccountData accountData_;
  std::unordered_map<common::Hash, std::shared_ptr<const std::vector<common::Hash>>> storageList_;
  StorageData storageData_;
  std::optional<bloomfilter::Filter> diffed_;
  mutable std::shared_mutex lock_;
};

// Writes the bottom diff layer (whose parent is the disk layer) into the
// disk layer and returns the disk layer that replaces it. The old disk layer
// is stale afterwards, also when a batch write failed: the store then holds
// a partial flush and no snapshot root, and the error is returned.
[[nodiscard]] Result<std::shared_ptr<diskLayer>> diffToDisk(const std::shared_ptr<diffLayer>& bottom);

}  // namespace quenbar::snapshot
