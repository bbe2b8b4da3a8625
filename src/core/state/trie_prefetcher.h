// The trie prefetcher: while a block's transactions run, workers load the
// trie nodes of the keys the state changed, so that its root computation
// finds the account trie and the storage tries already warm.
//
// The state hands over changed keys at each transaction's end (prefetch),
// each trie has a subfetcher that opens its own copy of the trie and reads
// each key once, in the order the keys were handed over. The root
// computation asks for a trie (trie): its subfetcher is stopped first and
// hands the trie itself over, so no trie is ever touched by two threads
// and the state owns the loaded nodes alone. used()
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
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/types.h"
#include "core/state/database.h"

namespace quenbar::metrics {
class Meter;
}

namespace quenbar::state {

class subfetcher;

// Keys handed to the prefetcher, packed one after the other into one
// buffer: a block hands over a hundred thousand slot keys, and a byte
// string per key cost the state's thread an allocation to make and the
// worker one to free, each.
class KeyList {
 public:
  KeyList() = default;
  KeyList(std::initializer_list<common::BytesView> keys);

  // Room for `keys` keys of `bytes` bytes together.
  void reserve(size_t keys, size_t bytes);
  void push_back(common::BytesView key);
  // Appends the keys of `other` from the `from`th on.
  void append(const KeyList& other, size_t from = 0);

  [[nodiscard]] size_t size() const noexcept { return ends_.size(); }
  [[nodiscard]] bool empty() const noexcept { return ends_.empty(); }
  // The ith key; valid until the list changes.
  [[nodiscard]] common::BytesView operator[](size_t i) const noexcept {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }

 private:
  // The size of bytes_; stops the process past 4 GiB.
  [[nodiscard]] uint32_t end() const;

  common::Bytes bytes_;
  std::vector<uint32_t> ends_;  // where each key ends in bytes_
};

// A set of Keccak-256 values in one open-addressing table. The values are
// uniformly spread already, so their first eight bytes place them. A
// trie's keys number from a few (a contract's changed slots) to some
// thousands (a block's accounts); a node per key cost the worker an
// allocation and the closing prefetcher a free for each.
class hashSet {
 public:
  // False when `h` was in the set already.
  bool insert(const common::Hash& h);
  // Room for `n` values in all without growing on the way.
  void reserve(size_t n);
  [[nodiscard]] bool contains(const common::Hash& h) const noexcept;
  [[nodiscard]] size_t size() const noexcept { return size_; }

 private:
  void rehash(size_t slots);

  // The zero hash marks a free slot; the zero value itself is kept aside.
  std::vector<common::Hash> slots_;
  size_t size_ = 0;
  bool hasZero_ = false;
};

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

  // Starts one more worker unless there are `limit` already or the pool
  // was stopped. False when the system refused a thread (a thread or
  // memory limit).
  [[nodiscard]] bool Grow();
  void Submit(subfetcher* f);
  // Asks the workers to end once through with the subfetcher each runs,
  // without waiting for them; nothing queued is run any more.
  void Stop();

 private:
  void loop();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<subfetcher*> queue_;
  size_t idle_ = 0;    // workers waiting for the queue
  size_t waking_ = 0;  // of those, woken by Submit and not yet running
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

  // Loads into `t` instead of opening the trie: a trie holding more than
  // `root` (writes not yet committed) cannot be opened from the database,
  // only copied. Before the first schedule.
  void give(std::unique_ptr<Trie> t);
  // Queues keys: 20-byte keys are read as accounts, others as slots of
  // `addr`. Keys queued after the subfetcher ended stay queued.
  void schedule(KeyList keys);
  // A copy of the trie; null when it cannot be opened. A running worker
  // makes the copy between two keys.
  [[nodiscard]] std::unique_ptr<Trie> peek();
  // Stops loading (abort) and hands over the trie itself; null when it
  // cannot be opened. The caller is then the only owner of the loaded
  // nodes: its writes change them in place instead of copying each node
  // on the way, and its commit frees the ones it replaces, where a copy
  // left them all to the closing prefetcher's thread to free one after
  // the other. A later peek or take opens the trie anew, or, when the
  // subfetcher was given its trie, gets none: a trie opened at `root`
  // would lack what the given one held.
  [[nodiscard]] std::unique_ptr<Trie> take();
  // Stops loading: on return no worker touches the trie or the figures;
  // keys not loaded stay queued. Harmless when repeated.
  void abort();
  // The first half of abort: asks a running worker to stop before its
  // next key, without waiting for it. False while a worker still runs it
  // (abort would wait).
  bool requestStop();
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
  KeyList used;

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
  void load(common::BytesView key, const common::Hash& keyHash);
  // peek, or with `take` the trie itself once no worker runs it.
  std::unique_ptr<Trie> deliver(bool take);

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
  bool given_ = false;    // the trie was given (base), never opened here
  KeyList tasks_;
  bool queued_ = false;   // submitted to the pool and not yet taken
  bool running_ = false;  // a worker runs it
  bool held_ = false;     // a caller opens or copies the trie
  bool stop_ = false;
  bool term_ = false;     // ended: no worker runs it again
  // Oldest first; a vector, since an empty deque already holds two blocks.
  std::vector<CopyRequest*> copies_;

  // The running worker's alone. Keys are known by their Keccak-256, which
  // the worker computes anyway (the tries are keyed by it).
  hashSet seen_;
  int dups_ = 0;

  // Last: a pool of its own, for a subfetcher made without one; its worker
  // stops before the fields above go.
  std::unique_ptr<fetchPool> ownPool_;
};

class triePrefetcher {
 public:
  // An active prefetcher for the state at `root`; its meters are named
  // after `ns`. `accounts`, when given, is the state's own account trie
  // (a copy), which already holds writes not committed at `root`: the
  // account trie is loaded into it rather than opened at `root`, so that
  // the trie handed back holds those writes.
  triePrefetcher(std::shared_ptr<Database> db, const common::Hash& root, std::string_view ns,
                 std::unique_ptr<Trie> accounts = nullptr);
  // Stops the workers.
  ~triePrefetcher();
  triePrefetcher(const triePrefetcher&) = delete;
  triePrefetcher& operator=(const triePrefetcher&) = delete;

  // Stops every subfetcher, joins the workers and marks the meters; the
  // prefetcher is not used afterwards.
  void close();
  // An inactive copy with copies of the tries loaded so far.
  [[nodiscard]] std::unique_ptr<triePrefetcher> copy();
  void prefetch(const common::Hash& owner, const common::Hash& root, const common::Address& addr, KeyList keys);
  // The loaded trie, or null. Its subfetcher stops and hands it over
  // (take): the caller owns it alone, and asking again gets the trie
  // opened anew.
  [[nodiscard]] std::unique_ptr<Trie> trie(const common::Hash& owner, const common::Hash& root);
  void used(const common::Hash& owner, const common::Hash& root, KeyList keys);
  // Asks the trie's worker to stop, without waiting for it; false while
  // the worker is still in the middle of a key, so that trie() would wait.
  // The workers run at the lowest priority, and the system may hold one
  // back there for a long time: a caller taking many tries takes the ones
  // that are ready first, and the others once their workers had that time
  // to end their keys. Other tries go on loading meanwhile.
  bool requestStop(const common::Hash& owner, const common::Hash& root);
  // Asks every worker to stop and the pool to end, without waiting: once
  // the state has taken every trie it takes, the workers end while it
  // writes and hashes, not while it closes the prefetcher. Keys not loaded
  // stay queued (skipped at close); tries prefetched afterwards only queue
  // theirs.
  void stopLoading();
  // Whether used() reports count for anything. They only make the waste
  // figures, which are marked while metrics are on (a switch fixed for the
  // process's life): without metrics a caller need not collect them.
  [[nodiscard]] static bool countsUse();

 private:
  // A trie's identifier: its owner (zero for the account trie) and root.
  struct trieID {
    common::Hash owner;
    common::Hash root;
    friend bool operator==(const trieID&, const trieID&) = default;
  };
  struct trieIDHash {
    size_t operator()(const trieID& id) const noexcept {
      return std::hash<common::Hash>()(id.owner) ^ std::hash<common::Hash>()(id.root);
    }
  };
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
  std::optional<std::unordered_map<trieID, std::unique_ptr<Trie>, trieIDHash>> fetches_;
  // Only in an active prefetcher until close: one subfetcher per trie, held
  // in the map's nodes (which never move).
  std::optional<std::unordered_map<trieID, subfetcher, trieIDHash>> fetchers_;
  // The subfetchers' workers, while active.
  std::unique_ptr<fetchPool> pool_;
  // stopLoading was called.
  bool stopped_ = false;
  // The account trie to load into, until its subfetcher is made.
  std::unique_ptr<Trie> accounts_;
  std::shared_ptr<const Meters> meters_;
};

}  // namespace quenbar::state
