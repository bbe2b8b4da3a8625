// The trie prefetcher: while a block's transactions run, workers load the
// trie nodes of the keys the state changed, so that its root computation
// finds the account trie and the storage tries already warm.
//
// The state hands over changed keys at each transaction's end (prefetch),
// one worker per trie (a subfetcher) opens its own copy of the trie and
// reads each key once. The root computation asks for a trie (trie): its
// worker is stopped first and the state gets a copy, so no trie is ever
// touched by two threads. used() reports which loaded keys the state really
// needed; close() stops every worker and, while metrics are on, marks the
// "trie/prefetch/<namespace>/..." meters: keys loaded, duplicates, keys
// still queued (skipped) and keys loaded but not used (waste).
//
// A copy() is inactive: it holds copies of the tries loaded so far, hands
// out a fresh copy of one on each request, and ignores prefetch and used.
//
// Threads: the prefetcher itself is used by the state's thread only. Each
// subfetcher owns one worker thread, which never outlives it: abort (from
// trie, close or the destructor) stops it, and the destructor joins it (a
// closed prefetcher has destroyed its subfetchers). A trie that cannot be
// opened is logged as a warning and its requests become delivery misses.
#pragma once

#include <condition_variable>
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

// The worker of one trie.
class subfetcher {
 public:
  // Starts the worker; `db` is shared with it. `owner` is zero for the
  // account trie, else the hashed address of `addr`.
  subfetcher(std::shared_ptr<Database> db, const common::Hash& state, const common::Hash& owner,
             const common::Hash& root, const common::Address& addr);
  ~subfetcher();
  subfetcher(const subfetcher&) = delete;
  subfetcher& operator=(const subfetcher&) = delete;

  // Queues keys: 20-byte keys are read as accounts, others as slots of
  // `addr`. Keys queued after the worker ended stay queued.
  void schedule(std::vector<common::Bytes> keys);
  // A copy of the worker's trie; null when it has none.
  [[nodiscard]] std::unique_ptr<Trie> peek();
  // Stops the worker: on return it no longer touches its trie or figures
  // (it may still be on its way out; the destructor joins it). Harmless
  // when repeated.
  void abort();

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
  friend struct PrefetcherTestPeer;
  struct CopyRequest {
    std::unique_ptr<Trie> reply;
    bool done = false;
  };

  void loop();
  // Answers the oldest copy request; `l` holds lock_ and holds it again on
  // return.
  void answerCopy(std::unique_lock<std::mutex>& l);
  void load(const common::Bytes& key);

  std::shared_ptr<Database> db_;
  common::Hash state_;
  common::Hash owner_;
  common::Hash root_;
  common::Address addr_;
  std::unique_ptr<Trie> trie_;  // set by the worker once opened

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<common::Bytes> tasks_;
  bool wake_ = false;
  bool stop_ = false;
  bool term_ = false;
  // The worker is opening its trie, loading keys or copying its trie.
  bool busy_ = true;
  std::deque<CopyRequest*> copies_;

  // The worker's alone while it runs.
  std::unordered_set<std::string> seen_;
  int dups_ = 0;

  std::thread thread_;  // last: starts once the fields above exist; none when it could not start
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

  // Stops every worker and marks the meters; the prefetcher is not used
  // afterwards.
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
  // Only in an active prefetcher until close: one worker per trie.
  std::optional<std::unordered_map<std::string, std::unique_ptr<subfetcher>>> fetchers_;
  std::shared_ptr<const Meters> meters_;
};

}  // namespace quenbar::state
