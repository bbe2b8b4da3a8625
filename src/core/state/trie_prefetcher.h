// The trie prefetcher: while a block's transactions run, workers load the
// trie nodes of the keys the state changed, so that its root computation
// finds the account trie and the storage tries already warm.
//
// The state hands over changed keys at each transaction's end (prefetch),
// each trie has a subfetcher that opens its own copy of the trie and reads
// each key once, in the order the keys were handed over. The root
// computation asks for a trie (trie): its subfetcher is stopped first and
// the state gets a copy, so no trie is ever touched by two threads. used()
// reports which loaded keys the state really needed; close() stops every
// subfetcher and, while metrics are on, marks the
// "trie/prefetch/<namespace>/..." meters: keys loaded, duplicates, keys
// still queued (skipped) and keys loaded but not used (waste).
//
// A copy() is inactive: it holds copies of the tries loaded so far, hands
// out a fresh copy of one on each request, and ignores prefetch and used.
//
// Threads: the prefetcher itself is used by the state's thread only. Its
// subfetchers share a pool of workers that the prefetcher owns: a worker
// is started for each new trie while there are fewer than the process's
// usable processors, and a subfetcher with keys waiting is run by one
// worker at a time, which loads its keys until none are left. close() (or
// the destructor) stops every subfetcher and joins the workers. A trie
// that cannot be opened, or whose worker the system will not start, is
// logged as a warning and its requests become delivery misses.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "core/state/database.h"

namespace quenbar::metrics {
class Meter;
}

namespace quenbar::state {

class subfetcher;

// The workers of one prefetcher's subfetchers. Threads are started on
// demand (Grow), up to a limit, and joined by the destructor; subfetchers
// with keys waiting are run in the order they were submitted. Every
// subfetcher submitted must outlive the pool or be stopped (abort) before
// the pool's destructor runs, which joins the workers without running
// anything still queued.
class fetchPool {
 public:
  explicit fetchPool(size_t limit);
  ~fetchPool();
  fetchPool(const fetchPool&) = delete;
  fetchPool& operator=(const fetchPool&) = delete;

  // Starts one more worker unless there are `limit` already. False when
  // the system refused a thread (a thread or memory limit).
  [[nodiscard]] bool Grow();
  void Submit(subfetcher* f);

 private:
  void loop();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<subfetcher*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The loader of one trie.
class subfetcher {
 public:
  // Opens nothing yet: the trie is opened by the worker that first runs
  // it, or by peek. `db` is shared; `pool` runs it and must outlive it;
  // without one the subfetcher has a pool of its own with one worker.
  // `owner` is zero for the account trie, else the hashed address of
  // `addr`.
  subfetcher(std::shared_ptr<Database> db, const common::Hash& state, const common::Hash& owner,
             const common::Hash& root, const common::Address& addr, fetchPool* pool = nullptr);
  ~subfetcher();
  subfetcher(const subfetcher&) = delete;
  subfetcher& operator=(const subfetcher&) = delete;

  // Queues keys: 20-byte keys are read as accounts, others as slots of
  // `addr`. Keys queued after the subfetcher ended stay queued.
  void schedule(std::vector<common::Bytes> keys);
  // A copy of the trie; null when it cannot be opened. A running worker
  // makes the copy between two keys.
  [[nodiscard]] std::unique_ptr<Trie> peek();
  // Stops loading: on return no worker touches the trie or the figures;
  // keys not loaded stay queued. Harmless when repeated.
  void abort();
  // Ends the subfetcher without a trie, as if the trie could not be
  // opened (its worker could not be started).
  void fail(std::string_view why);

  [[nodiscard]] const common::Hash& root() const noexcept { return root_; }

  // Figures for the meters; valid after abort.
  [[nodiscard]] size_t loaded() const noexcept { return seen_.size(); }
  [[nodiscard]] int duplicates() const noexcept { return dups_; }
  [[nodiscard]] size_t queued();
  // Keys loaded but not reported as used.
  [[nodiscard]] size_t wasted() const;

  // The keys the state reported as used; a later report replaces it.
  std::vector<common::Bytes> used;

 private:
  friend class fetchPool;
  friend struct PrefetcherTestPeer;
  struct CopyRequest {
    std::unique_ptr<Trie> reply;
    bool done = false;
  };

  // The worker's part: loads the queued keys until none are left, a stop
  // request arrives, or the trie cannot be opened.
  void run();
  // Opens the trie once; `l` holds lock_, is released while opening and
  // held again on return. False when it cannot be opened.
  bool open(std::unique_lock<std::mutex>& l);
  // Answers the oldest copy request; `l` holds lock_ and holds it again on
  // return.
  void answerCopy(std::unique_lock<std::mutex>& l);
  void load(const common::Bytes& key, const common::Hash& keyHash);

  std::shared_ptr<Database> db_;
  common::Hash state_;
  common::Hash owner_;
  common::Hash root_;
  common::Address addr_;
  fetchPool* pool_;

  // Guarded by lock_. The trie is touched only by whoever runs (a worker)
  // or holds it (a caller opening or copying it), never by both.
  std::mutex lock_;
  std::condition_variable cv_;
  std::unique_ptr<Trie> trie_;
  bool opened_ = false;   // the trie was opened, or failed to open (trie_ null)
  std::vector<common::Bytes> tasks_;
  bool queued_ = false;   // submitted to the pool and not yet taken
  bool running_ = false;  // a worker runs it
  bool held_ = false;     // a caller opens or copies the trie
  bool stop_ = false;
  bool term_ = false;     // ended: no worker runs it again
  // Oldest first; a vector, since an empty deque already holds two blocks.
  std::vector<CopyRequest*> copies_;

  // The running worker's alone. Keys are known by their Keccak-256, which
  // the worker computes anyway (the tries are keyed by it): a set of fixed
  // 32-byte values costs no allocation per key beyond its entry.
  std::unordered_set<common::Hash> seen_;
  int dups_ = 0;

  // Last: a pool of its own, for a subfetcher made without one; its worker
  // stops before the fields above go.
  std::unique_ptr<fetchPool> ownPool_;
};

class triePrefetcher {
 public:
  // An active prefetcher for the state at `root`; its meters are named
  // after `ns`.
  triePrefetcher(std::shared_ptr<Database> db, const common::Hash& root, std::string_view ns);
  // Stops the workers.
  ~triePrefetcher();
  triePrefetcher(const triePrefetcher&) = delete;
  triePrefetcher& operator=(const triePrefetcher&) = delete;

  // Stops every subfetcher, joins the workers and marks the meters; the
  // prefetcher is not used afterwards.
  void close();
  // An inactive copy with copies of the tries loaded so far.
  [[nodiscard]] std::unique_ptr<triePrefetcher> copy();
  void prefetch(const common::Hash& owner, const common::Hash& root, const common::Address& addr,
                std::vector<common::Bytes> keys);
  // The loaded trie (a copy of its own for the caller), or null.
  [[nodiscard]] std::unique_ptr<Trie> trie(const common::Hash& owner, const common::Hash& root);
  void used(const common::Hash& owner, const common::Hash& root, std::vector<common::Bytes> keys);

 private:
  struct Meters {
    std::shared_ptr<metrics::Meter> deliveryMiss;
    std::shared_ptr<metrics::Meter> accountLoad, accountDup, accountSkip, accountWaste;
    std::shared_ptr<metrics::Meter> storageLoad, storageDup, storageSkip, storageWaste;
  };
  triePrefetcher(std::shared_ptr<Database> db, const common::Hash& root, std::shared_ptr<const Meters> m);

  std::shared_ptr<Database> db_;
  common::Hash root_;
  // Only in an inactive copy: the tries it can hand out (null entries
  // included).
  std::optional<std::unordered_map<std::string, std::unique_ptr<Trie>>> fetches_;
  // Only in an active prefetcher until close: one subfetcher per trie.
  std::optional<std::unordered_map<std::string, std::unique_ptr<subfetcher>>> fetchers_;
  // The subfetchers' workers, while active.
  std::unique_ptr<fetchPool> pool_;
  std::shared_ptr<const Meters> meters_;
};

}  // namespace quenbar::state
