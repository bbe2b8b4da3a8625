// Generation of the flat snapshot from the state trie, and the recomputation
// of a trie root from flat data. Package-internal; tests of the package use it.
//
// A generation run walks the account trie in ranges of accounts and every
// storage trie in ranges of slots. A range whose flat entries are proven
// against the trie by an edge proof is kept as it is; any other range is
// walked in the trie and reconciled entry by entry. All writes go through one
// batch that also carries the progress record, so the persisted marker never
// runs ahead of the data, and the layer's in-memory marker moves only after a
// successful write.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "core/state/snapshot/iterator.h"
#include "core/state/snapshot/layers.h"
#include "ethdb/memorydb/memorydb.h"
#include "trie/iterator.h"
#include "trie/trie.h"

namespace quenbar::snapshot {

// Accounts per account range; a resumed run first proves the interrupted
// account alone.
inline constexpr int accountCheckRange = 128;
// Slots per storage range.
inline constexpr int storageCheckRange = 1024;

inline constexpr ErrorKind errMissingTrie{"missing trie"};
// The flat data iterator stands before the start of the range it serves.
inline constexpr ErrorKind errInvalidIterationPosition{"invalid iteration position"};
// removeStorageAt met the storage of an earlier account.
inline constexpr ErrorKind errInvalidIteratorPosition{"invalid iterator position"};
// A requester interrupted the run at a flush; the worker answers it.
inline constexpr ErrorKind errAborted{"aborted"};

// The working state of one generation run: its batch and the two forward
// iterators over the flat data already stored. Owned by the worker alone.
class generatorContext {
 public:
  // Opens the account iterator at `accountStart` and the storage iterator at
  // `storageStart` (keys without their one-byte prefix; absent: from the
  // beginning). `stats` and `db` must outlive the context.
  generatorContext(generatorStats& stats, ethdb::KeyValueStore& db, const std::optional<common::Bytes>& accountStart,
                   const std::optional<common::Bytes>& storageStart);
  ~generatorContext();
  generatorContext(const generatorContext&) = delete;
  generatorContext& operator=(const generatorContext&) = delete;

  // "account" selects the account iterator, every other kind the storage one.
  [[nodiscard]] holdableIterator& iterator(std::string_view kind) {
    return kind == "account" ? *account_ : *storage_;
  }
  void openIterator(std::string_view kind, common::BytesView start);
  // After a flush: the same next entry, served by a fresh store iterator.
  void reopenIterator(std::string_view kind);
  void close();

  // Deletes the storage entries of accounts sorting before `account`
  // (counted as dangling).
  Result<void> removeStorageBefore(const common::Hash& account);
  // Deletes the storage entries of `account`; errInvalidIteratorPosition when
  // the iterator stands at an earlier account's storage.
  Result<void> removeStorageAt(const common::Hash& account);
  // Deletes every storage entry left (counted as dangling).
  Result<void> removeStorageLeft();

  generatorStats& stats;
  ethdb::KeyValueStore& db;
  std::unique_ptr<ethdb::Batch> batch;
  std::chrono::steady_clock::time_point logged;  // the last progress line

 private:
  // Puts a deletion into the batch and writes the batch once it is large.
  Result<void> deleteEntry(common::BytesView key);

  std::unique_ptr<holdableIterator> account_, storage_;
  memorydb::Database empty_;  // the source of an exhausted iterator
};

// The outcome of proving one range of flat data against its trie.
struct proofResult {
  std::vector<common::Bytes> keys;  // key suffixes, ascending
  std::vector<common::Bytes> vals;  // aligned with keys (accounts in full form)
  bool diskMore = false;            // the store holds more under the prefix
  bool trieMore = false;            // the trie holds more after the last key
  std::optional<Error> proofErr;    // why the range is not proven
  std::optional<trie::Trie> tr;     // the trie opened for the proof

  [[nodiscard]] bool valid() const { return !proofErr; }
  [[nodiscard]] std::optional<common::Bytes> last() const {
    if (keys.empty()) return std::nullopt;
    return keys.back();
  }
};

// One entry of a generation pass: write and delete both false confirm the
// stored entry; `value` is empty for a deletion.
using onStateCallback =
    std::function<Result<void>(common::BytesView key, common::BytesView value, bool write, bool del)>;
// Turns a stored value into the trie's form before proving.
using ValueConverter = std::function<Result<common::Bytes>(common::BytesView)>;

// The leaves of one storage trie, read ahead of its storage pass.
struct storageAhead {
  common::Hash root;                // the storage root walked
  bool complete = false;            // every leaf is here: the walk neither failed nor passed the cap
  std::vector<common::Bytes> keys;  // ascending
  std::vector<common::Bytes> vals;
};

// Reads the account trie ahead of the account pass on a thread of its own,
// in batches, and on a second thread walks the storage tries of each batch's
// contracts on the worker pool. The pass takes the leaves in the walk's order and the
// storage leaves by account, so its writes, flushes and interruptions
// happen exactly where they would without it: only the reads move ahead.
// The threads read the trie database and nothing else; they are stopped and
// joined by the destructor. `db` must outlive the object; one consumer.
class accountReadAhead {
 public:
  // Walks `iter` (over the state `stateRoot`) and stops after the first
  // leaf past `last` when given, so that the consumer sees it.
  accountReadAhead(trie::Iterator iter, const common::Hash& stateRoot, triedb::Database* db,
                   std::optional<common::Bytes> last);
  ~accountReadAhead();
  accountReadAhead(const accountReadAhead&) = delete;
  accountReadAhead& operator=(const accountReadAhead&) = delete;

  // The next leaf, as trie::Iterator gives it: false at the end, with the
  // walk's error in `err`. The views stay valid until the next call.
  bool Next(common::BytesView& key, common::BytesView& value, Result<void>& err);
  // The storage leaves read for `account` of the current batch, handed
  // over once; absent when none were read.
  std::optional<storageAhead> TakeStorage(const common::Hash& account);

  // Contracts per batch, and accounts per batch at most.
  static constexpr size_t batchContracts = 64;
  static constexpr size_t batchAccounts = 2048;
  // Storage leaves kept for one trie; a larger trie is walked by its pass.
  static constexpr size_t storageCap = storageCheckRange;

 private:
  struct Batch {
    std::vector<common::Bytes> keys, vals;
    std::vector<std::pair<common::Hash, common::Hash>> contracts;  // account and storage root, ascending
    std::vector<std::pair<common::Hash, storageAhead>> storage;    // aligned with contracts
    bool end = false;  // no batch follows
    Result<void> err;  // the walk's error at the end
  };
  // The two stages: the account walk, then the storage walks of its batches.
  void walk();
  void readStorage();
  // Waits for room in the next stage's queue and hands the batch on; false
  // once stopped or when the batch is the last.
  bool handOn(std::deque<Batch>& queue, Batch b);

  trie::Iterator iter_;  // the walker's
  common::Hash stateRoot_;
  triedb::Database* db_;
  std::optional<common::Bytes> last_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> walked_;  // walked, storage not yet read
  std::deque<Batch> ready_;
  std::atomic<bool> stop_{false};  // written under mu_; the walk also polls it

  Batch current_;  // the consumer's
  size_t next_ = 0;
  size_t nextStorage_ = 0;
  std::thread walker_, storageReader_;
};

// Whether a range step needs no further range, and the range's last key.
struct RangeOutcome {
  bool exhausted = false;
  std::optional<common::Bytes> last;
};

// The generation worker of one disk layer: the passes, the range step and
// the flush check. `layer` and `control` must outlive it.
class Generator {
 public:
  Generator(diskLayer& layer, GeneratorControl& control) : layer_(layer), control_(control) {}

  // The worker body: runs to completion, failure or interruption and
  // answers exactly one requester.
  void run(generatorStats stats);

  Result<void> generateAccounts(generatorContext& ctx, std::optional<common::Bytes> accMarker);
  Result<void> generateStorages(generatorContext& ctx, const common::Hash& stateRoot, const common::Hash& account,
                                const common::Hash& storageRoot, const std::optional<common::Bytes>& storeMarker);
  Result<void> checkAndFlush(generatorContext& ctx, common::BytesView current);

  Result<proofResult> proveRange(generatorContext& ctx, const trie::ID& id, common::BytesView prefix,
                                 std::string_view kind, const std::optional<common::Bytes>& origin, int max,
                                 const ValueConverter& convert);
  Result<RangeOutcome> generateRange(generatorContext& ctx, const trie::ID& id, common::BytesView prefix,
                                     std::string_view kind, const std::optional<common::Bytes>& origin, int max,
                                     const onStateCallback& onState, const ValueConverter& convert);

 private:
  // The trie of `id`, or errMissingTrie (logged with the progress).
  Result<trie::Trie> openTrie(const trie::ID& id, generatorStats& stats);

  diskLayer& layer_;
  GeneratorControl& control_;
  // The account walk's read-ahead while an account range is walked, and
  // the leaves read ahead for the storage pass running now.
  accountReadAhead* ahead_ = nullptr;
  const storageAhead* storageLeaves_ = nullptr;
};

// A disk layer at `root` whose generation has begun on its own worker: the
// root and an empty progress record are stored first. `diskdb` and `triedb`
// must outlive the layer.
[[nodiscard]] std::shared_ptr<diskLayer> generateSnapshot(ethdb::KeyValueStore& diskdb, triedb::Database* triedb,
                                                          int cacheMiB, const common::Hash& root);

// Statistics of one trie-root regeneration, shared by the account walk, the
// storage checks running beside it and the reporter; every access locks.
class generateStats {
 public:
  generateStats() : start_(std::chrono::steady_clock::now()) {}

  void progressAccounts(const common::Hash& account, uint64_t done);
  void finishAccounts(uint64_t done);
  void progressContract(const common::Hash& account, const common::Hash& slot, uint64_t done);
  void finishContract(const common::Hash& account, uint64_t done);

  // "Iterating state snapshot" with the counts and an estimate of the time
  // left; "Iterated snapshot" at the end of a run without failure.
  void report(const log::Logger& logger = log::Root());
  void reportDone(const log::Logger& logger = log::Root());

  [[nodiscard]] uint64_t accounts();
  [[nodiscard]] uint64_t slots();
  // Storage walks with a progress update and no finish yet.
  [[nodiscard]] size_t running();

 private:
  std::shared_mutex lock_;
  common::Hash head_;
  std::chrono::steady_clock::time_point start_;
  uint64_t accounts_ = 0;
  uint64_t slots_ = 0;
  std::unordered_map<common::Hash, std::chrono::steady_clock::time_point> slotsStart_;
  std::unordered_map<common::Hash, common::Hash> slotsHead_;
};

// One leaf handed to a trie builder. The value is a view: into the
// sender's buffer on Send, into the channel's batch on Receive.
struct trieKV {
  common::Hash key;
  common::BytesView value;
};

// Leaves from the iterating thread to a trie builder, in order. Handed over
// in batches, so that iteration and hashing overlap without a thread switch
// per leaf. A batch packs its keys and values into a few buffers that a
// ring of batches reuses, so a leaf costs no allocation once the ring is
// warm; a thread keeps one batch from channel to channel, so that the many
// small tries built on it (each fits one batch) start warm too.
class LeafChannel {
 public:
  LeafChannel();
  ~LeafChannel();
  LeafChannel(const LeafChannel&) = delete;
  LeafChannel& operator=(const LeafChannel&) = delete;

  // Producer side: one thread, the one that made the channel. The value is
  // copied.
  void Send(const trieKV& kv);
  void Close();
  // Whether the next Send hands a batch to the consumer (and may wait for
  // it): until then a consumer need not be running.
  [[nodiscard]] bool HandsOver() const { return ring_[sent_ % slots].keys.size() + 1 >= batchSize; }
  // Consumer side: false once closed and drained. The value's view stays
  // valid until the next call.
  bool Receive(trieKV& out);

  // Packed leaves: value i is values[ends[i-1], ends[i]).
  struct Batch {
    std::vector<common::Hash> keys;
    common::Bytes values;
    std::vector<uint32_t> ends;
    void clear() {
      keys.clear();
      values.clear();
      ends.clear();
    }
  };

 private:
  static constexpr size_t batchSize = 256;
  static constexpr size_t maxBatches = 4;
  // Batches handed over and not yet released by the consumer stay below
  // maxBatches + 1 (the one it reads); one more is being filled.
  static constexpr size_t slots = maxBatches + 2;

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Batch, slots> ring_;
  size_t sent_ = 0;      // batches handed over; the producer fills ring_[sent_ % slots]
  size_t released_ = 0;  // batches the consumer is done with; it reads ring_[released_ % slots]
  bool closed_ = false;
  bool producerWaits_ = false, consumerWaits_ = false;
  // The consumer's place: whether it holds batch released_, and the next leaf in it.
  bool reading_ = false;
  size_t next_ = 0;
};

// Builds a trie from the leaves until the channel closes and returns its
// root; stores its nodes through `db` when given.
using trieGeneratorFn = std::function<common::Hash(ethdb::KeyValueWriter* db, std::string_view scheme,
                                                   const common::Hash& owner, LeafChannel& in)>;
// Recomputes one account's storage root.
using leafCallbackFn = std::function<Result<common::Hash>(ethdb::KeyValueWriter* db, const common::Hash& account,
                                                          const common::Hash& codeHash, generateStats* stats)>;

// The stack-trie builder: nodes are written with the scheme's key layout.
common::Hash stackTrieGenerate(ethdb::KeyValueWriter* db, std::string_view scheme, const common::Hash& owner,
                               LeafChannel& in);

// The root of the entries of `it` (accounts when `account` is zero, else
// that account's slots), returned also beside a failure. In account mode a
// leaf callback recomputes every contract's storage root on up to one
// worker per processor and compares it with the account's. The iterator's
// own error is the caller's to check. Every worker has ended on return.
[[nodiscard]] std::pair<common::Hash, Result<void>> generateTrieRoot(ethdb::KeyValueWriter* db,
                                                                     std::string_view scheme, Iterator& it,
                                                                     const common::Hash& account,
                                                                     const trieGeneratorFn& generatorFn,
                                                                     const leafCallbackFn& leafCallback,
                                                                     generateStats* stats, bool report);

// Whether generation times its steps: with metrics off the timers' counters
// are inert, and reading the clock several times per entry is a visible
// part of a run. Settled once, like the metrics switch.
[[nodiscard]] bool timersOn();

// Byte-wise order of keys, shorter first on a common prefix.
[[nodiscard]] inline bool lessBytes(common::BytesView a, common::BytesView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Nanoseconds since `start`, for the step timers.
[[nodiscard]] inline int64_t sinceNanos(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// The first 8 bytes of a key read big-endian: its position in the key space
// for the time estimates of the progress lines (0 for a shorter key).
[[nodiscard]] inline uint64_t keyPosition(common::BytesView key) {
  uint64_t w = 0;
  if (key.size() < 8) return 0;
  for (size_t i = 0; i < 8; ++i) w = w << 8 | key[i];
  return w;
}

// Keys per millisecond plus one, as the time estimates divide by it. It
// saturates instead of wrapping to zero: a run that reached the very end of
// the key space at once would otherwise divide by zero.
[[nodiscard]] inline uint64_t keySpeed(uint64_t done, uint64_t elapsedMs) {
  uint64_t speed = done / (elapsedMs + 1);
  return speed == UINT64_MAX ? speed : speed + 1;
}

// Adds one to the big-endian key in place; absent when it overflows (all
// 0xff, or empty).
[[nodiscard]] std::optional<common::Bytes> increaseKey(common::Bytes key);

}  // namespace quenbar::snapshot
