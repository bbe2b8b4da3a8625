// Trie roots recomputed from flat data: the leaves stream into a stack trie
// on a builder thread while the caller iterates (a trie of fewer leaves than
// one hand-over batch is built on the caller's thread), and in account mode every
// contract's storage root is recomputed on a bounded set of workers beside
// it. Tree::Verify checks a whole state this way.
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/rawdb/accessors.h"
#include "core/state/snapshot/generate.h"
#include "common/platform/process.h"
#include "core/types/state_account.h"
#include "log/log.h"
#include "trie/stacktrie.h"

namespace quenbar::snapshot {

namespace {

using Clock = std::chrono::steady_clock;

// Fixed when the process starts: the bound on concurrent storage checks,
// the processors the process may run on (more workers would only take
// turns on the same cores).
const unsigned processors = static_cast<unsigned>(platform::UsableProcessors());

common::PrettyDuration since(Clock::time_point t) {
  return common::PrettyDuration{std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count()};
}

uint64_t millisSince(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One account's storage check: its hash, code hash and recorded root.
struct StorageCheck {
  common::Hash account, codeHash, want;
};

// Storage checks: at most `n` at a time, each on one of `n` workers, with
// the outcome of every finished check kept in a token. A token taken with an
// error in it is the first failure the account walk sees.
//
// Most checks are short (an account without storage opens an empty range),
// so a thread switch per check would cost more than the check, and a wake-up
// paid by the walk would slow the one thread everything waits for. So one
// idle worker at a time polls the queue for a while instead of sleeping;
// when it takes a check with more queued behind it than the busy workers
// take next, it wakes a sleeper to poll in its place. The walk itself wakes a worker only when no worker
// polls and the queued checks outnumber the busy workers, which take the
// next check when done.
class CheckPool {
 public:
  // `fn` runs one check; it must outlive the pool.
  CheckPool(unsigned n, std::function<std::optional<Error>(const StorageCheck&)> fn)
      : n_(n), fn_(std::move(fn)), tokenCount_(n) {
    for (unsigned i = 0; i < n; ++i) tokens_.emplace_back();
  }
  ~CheckPool() { join(); }

  std::optional<Error> take() {
    if (tokenCount_.load(std::memory_order_acquire) == 0) {
      poll(walkPollFor, [this] { return tokenCount_.load(std::memory_order_acquire) > 0; });
    }
    std::unique_lock lock(mu_);
    if (tokens_.empty()) {
      ++tokenWaiters_;
      tokenCv_.wait(lock, [this] { return !tokens_.empty(); });
      --tokenWaiters_;
    }
    std::optional<Error> token = std::move(tokens_.front());
    tokens_.pop_front();
    tokenCount_.store(tokens_.size(), std::memory_order_release);
    return token;
  }
  void put(std::optional<Error> token) {
    std::lock_guard lock(mu_);
    tokens_.push_back(std::move(token));
    tokenCount_.store(tokens_.size(), std::memory_order_release);
    if (tokenWaiters_ > 0) tokenCv_.notify_one();
  }
  // Queues a check; the caller holds a taken token, which the check returns
  // with its outcome.
  void run(const StorageCheck& check) {
    std::lock_guard lock(mu_);
    tasks_.push_back(check);
    queued_.store(tasks_.size(), std::memory_order_release);
    if (polling_ > 0 || tasks_.size() <= running_) return;
    if (sleeping_ > 0) {
      taskCv_.notify_one();
    } else if (workers_.size() < n_) {
      workers_.emplace_back([this] { work(); });
    }
  }
  // Waits for every running check; the first error among them.
  std::optional<Error> drain() {
    std::optional<Error> first;
    for (unsigned i = 0; i < n_; ++i) {
      auto token = take();
      if (token && !first) first = std::move(token);
    }
    join();
    return first;
  }

 private:
  // How long the polling worker waits for a check before it sleeps: many
  // times the walk's time per account, so that a walk that keeps up never
  // needs to wake one. The walk polls for a token more briefly, as its
  // wait ends with a check that is already running.
  static constexpr auto workerPollFor = std::chrono::microseconds(500);
  static constexpr auto walkPollFor = std::chrono::microseconds(50);

  // Polls `ready` for up to `limit`, giving the processor away between
  // looks; true once it holds.
  template <class Ready>
  static bool poll(std::chrono::microseconds limit, Ready ready) {
    auto until = Clock::now() + limit;
    while (true) {
      // A few cheap looks before each yield: a yield is a system call.
      for (int i = 0; i < 32; ++i) {
        if (ready()) return true;
        spinPause();
      }
      if (Clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (tasks_.empty() && !closed_ && polling_ == 0) {
        ++polling_;
        lock.unlock();
        poll(workerPollFor, [this] {
          return queued_.load(std::memory_order_acquire) > 0 || closing_.load(std::memory_order_acquire);
        });
        lock.lock();
        --polling_;
      }
      if (tasks_.empty() && !closed_) {
        ++sleeping_;
        taskCv_.wait(lock, [this] { return !tasks_.empty() || closed_ || pollWanted_; });
        --sleeping_;
        if (tasks_.empty() && !closed_) {
          pollWanted_ = false;
          continue;
        }
      }
      if (tasks_.empty()) return;
      StorageCheck check = tasks_.front();
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_release);
      // More checks queued than the busy workers (this one included) take
      // next: hand the polling on, so that they find a worker. Otherwise
      // this worker polls again when its check is done, which for most
      // checks is at once.
      if (tasks_.size() > running_ + 1 && polling_ == 0 && sleeping_ > 0) {
        pollWanted_ = true;
        taskCv_.notify_one();
      }
      ++running_;
      lock.unlock();
      std::optional<Error> outcome = fn_(check);
      lock.lock();
      --running_;
      tokens_.push_back(std::move(outcome));
      tokenCount_.store(tokens_.size(), std::memory_order_release);
      if (tokenWaiters_ > 0) tokenCv_.notify_one();
    }
  }
  void join() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closing_.store(true, std::memory_order_release);
      taskCv_.notify_all();
    }
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
  }

  unsigned n_;
  std::function<std::optional<Error>(const StorageCheck&)> fn_;
  std::mutex mu_;
  std::condition_variable tokenCv_;  // the walk waits for a token
  std::condition_variable taskCv_;   // idle workers wait for a check
  std::deque<std::optional<Error>> tokens_;
  std::deque<StorageCheck> tasks_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> queued_{0};  // tasks_.size(), read without the lock while polling
  std::atomic<bool> closing_{false};
  std::atomic<size_t> tokenCount_;  // tokens_.size(), likewise
  unsigned tokenWaiters_ = 0;
  unsigned polling_ = 0;
  unsigned running_ = 0;
  unsigned sleeping_ = 0;
  bool pollWanted_ = false;  // a sleeper is asked to take over the polling
  bool closed_ = false;
};

// The periodic progress line until stopped.
class Reporter {
 public:
  explicit Reporter(generateStats& stats) : thread_([this, &stats] { loop(stats); }) {}
  void stop(bool success) {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      success_ = success;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void loop(generateStats& stats) {
    std::unique_lock lock(mu_);
    while (true) {
      lock.unlock();
      stats.report();
      lock.lock();
      if (cv_.wait_for(lock, std::chrono::seconds(8), [this] { return stopped_; })) break;
    }
    if (success_) stats.reportDone();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool success_ = false;
  std::thread thread_;
};

}  // namespace

void LeafChannel::Send(trieKV kv) {
  sending_.push_back(std::move(kv));
  if (sending_.size() < batchSize) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return batches_.size() < maxBatches; });
  batches_.push_back(std::move(sending_));
  sending_.clear();
  cv_.notify_all();
}

void LeafChannel::Close() {
  std::lock_guard lock(mu_);
  if (!sending_.empty()) batches_.push_back(std::move(sending_));
  sending_.clear();
  closed_ = true;
  cv_.notify_all();
}

bool LeafChannel::Receive(trieKV& out) {
  if (received_ == receiving_.size()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return false;
    receiving_ = std::move(batches_.front());
    batches_.pop_front();
    received_ = 0;
    cv_.notify_all();
  }
  out = std::move(receiving_[received_++]);
  return true;
}

void generateStats::progressAccounts(const common::Hash& account, uint64_t done) {
  std::unique_lock lock(lock_);
  accounts_ += done;
  head_ = account;
}

void generateStats::finishAccounts(uint64_t done) {
  std::unique_lock lock(lock_);
  accounts_ += done;
}

void generateStats::progressContract(const common::Hash& account, const common::Hash& slot, uint64_t done) {
  std::unique_lock lock(lock_);
  slots_ += done;
  slotsHead_[account] = slot;
  slotsStart_.try_emplace(account, Clock::now());
}

void generateStats::finishContract(const common::Hash& account, uint64_t done) {
  std::unique_lock lock(lock_);
  slots_ += done;
  slotsHead_.erase(account);
  slotsStart_.erase(account);
}

uint64_t generateStats::accounts() {
  std::shared_lock lock(lock_);
  return accounts_;
}

uint64_t generateStats::slots() {
  std::shared_lock lock(lock_);
  return slots_;
}

size_t generateStats::running() {
  std::shared_lock lock(lock_);
  return slotsHead_.size();
}

void generateStats::report(const log::Logger& logger) {
  std::shared_lock lock(lock_);
  if (accounts_ == 0) {
    logger.Info("Iterating state snapshot", "accounts", accounts_, "slots", slots_, "elapsed", since(start_));
    return;
  }
  // Accounts are spread evenly over the hash space, so the position of the
  // last one reached tells how far the walk is.
  uint64_t position = keyPosition(head_.View());
  uint64_t done = position / accounts_;
  uint64_t eta = 0;
  if (done > 0) {
    uint64_t left = (UINT64_MAX - position) / accounts_;
    uint64_t speed = keySpeed(done, millisSince(start_));
    eta = left / speed;
    for (const auto& [account, slot] : slotsHead_) {
      uint64_t p = keyPosition(slot.View());
      if (p == 0) continue;
      uint64_t leftSlots = UINT64_MAX - p;
      uint64_t speedSlots = keySpeed(p, millisSince(slotsStart_.at(account)));
      eta = std::max(eta, leftSlots / speedSlots);
    }
  }
  logger.Info("Iterating state snapshot", "accounts", accounts_, "slots", slots_, "elapsed", since(start_), "eta",
              common::PrettyDuration{static_cast<int64_t>(eta) * 1'000'000});
}

void generateStats::reportDone(const log::Logger& logger) {
  std::shared_lock lock(lock_);
  if (slots_ != 0) {
    logger.Info("Iterated snapshot", "accounts", accounts_, "slots", slots_, "elapsed", since(start_));
  } else {
    logger.Info("Iterated snapshot", "accounts", accounts_, "elapsed", since(start_));
  }
}

common::Hash stackTrieGenerate(ethdb::KeyValueWriter* db, std::string_view scheme, const common::Hash& owner,
                               LeafChannel& in) {
  trie::OnTrieNode onNode;
  if (db) {
    std::string s(scheme);
    onNode = [db, owner, s](common::BytesView path, const common::Hash& hash, common::BytesView blob) {
      rawdb::WriteTrieNode(*db, owner, path, hash, blob, s);
    };
  }
  trie::StackTrie st(std::move(onNode));
  trieKV kv;
  while (in.Receive(kv)) (void)st.Update(kv.key.View(), kv.value);
  return st.Hash();
}

std::pair<common::Hash, Result<void>> generateTrieRoot(ethdb::KeyValueWriter* db, std::string_view scheme,
                                                       Iterator& it, const common::Hash& account,
                                                       const trieGeneratorFn& generatorFn,
                                                       const leafCallbackFn& leafCallback, generateStats* stats,
                                                       bool report) {
  bool accountMode = account.IsZero();
  auto* accIt = accountMode ? dynamic_cast<AccountIterator*>(&it) : nullptr;
  auto* slotIt = accountMode ? nullptr : dynamic_cast<StorageIterator*>(&it);
  if (!accIt && !slotIt) common::Fatal("trie root regeneration over an iterator of the wrong kind");

  LeafChannel leaves;
  common::Hash root;
  std::string schemeName(scheme);
  // The builder gets its own thread only once the leaves fill a batch: most
  // storage tries are smaller, and a thread made and ended per contract
  // costs far more than hashing its few leaves on the calling thread.
  std::thread builder;
  std::optional<Reporter> rep;
  if (report && stats) rep.emplace(*stats);
  // Only the account walk with a leaf callback starts storage checks.
  std::optional<CheckPool> checks;
  if (accountMode && leafCallback) {
    checks.emplace(processors, [&leafCallback, db, stats](const StorageCheck& c) -> std::optional<Error> {
      auto got = leafCallback(db, c.account, c.codeHash, stats);
      if (!got) return std::move(got).error();
      if (*got != c.want) {
        return common::Error::New(
            fmt::format("invalid subroot(path {:x}), want {:x}, have {:x}", c.account, c.want, *got));
      }
      return std::nullopt;
    });
  }

  auto stop = [&](std::optional<Error> fail) -> std::pair<common::Hash, Result<void>> {
    leaves.Close();
    if (builder.joinable()) {
      builder.join();
    } else {
      root = generatorFn(db, schemeName, account, leaves);
    }
    std::optional<Error> pending;
    if (checks) pending = checks->drain();
    if (!fail) fail = std::move(pending);
    if (rep) rep->stop(!fail);
    if (fail) return {root, Unexpected(std::move(*fail))};
    return {root, Result<void>{}};
  };

  uint64_t count = 0;
  auto logged = Clock::now();
  while (it.Next()) {
    common::Hash hash = it.Hash();
    common::Bytes leaf;
    if (accountMode && !leafCallback) {
      auto full = types::FullAccountRLP(accIt->Account());
      if (!full) return stop(std::move(full).error());
      leaf = std::move(*full);
    } else if (accountMode) {
      if (auto token = checks->take()) {
        checks->put(std::nullopt);
        return stop(std::move(token));
      }
      auto acc = types::FullAccount(accIt->Account());
      if (!acc) {
        checks->put(std::nullopt);
        return stop(std::move(acc).error());
      }
      common::Hash codeHash = acc->CodeHash ? common::BytesToHash(*acc->CodeHash) : common::Hash{};
      checks->run(StorageCheck{hash, codeHash, acc->Root});
      leaf = types::FullAccountEncoding(*acc);
    } else {
      common::BytesView slot = slotIt->Slot();
      leaf.assign(slot.begin(), slot.end());
    }
    if (!builder.joinable() && leaves.HandsOver()) {
      builder = std::thread([&] { root = generatorFn(db, schemeName, account, leaves); });
    }
    leaves.Send(trieKV{hash, std::move(leaf)});

    ++count;
    if (stats && Clock::now() - logged > std::chrono::seconds(3)) {
      if (accountMode) {
        stats->progressAccounts(hash, count);
      } else {
        stats->progressContract(account, hash, count);
      }
      logged = Clock::now();
      count = 0;
    }
  }
  if (stats && count > 0) {
    if (accountMode) {
      stats->finishAccounts(count);
    } else {
      stats->finishContract(account, count);
    }
  }
  return stop(std::nullopt);
}

Result<void> Tree::Verify(const common::Hash& root) {
  ASSIGN_OR_RETURN(auto accIt, AccountIterator(root, common::Hash{}));
  struct Releaser {
    quenbar::snapshot::Iterator& it;
    ~Releaser() { it.Release(); }
  } release{*accIt};

  generateStats stats;
  leafCallbackFn onAccount = [this, &root](ethdb::KeyValueWriter* db, const common::Hash& account,
                                           const common::Hash&, generateStats* st) -> Result<common::Hash> {
    ASSIGN_OR_RETURN(auto slotIt, StorageIterator(root, account, common::Hash{}));
    auto [storageRoot, err] = generateTrieRoot(db, "", *slotIt, account, stackTrieGenerate, nullptr, st, false);
    // A walk cut short by a failed read would pass off a partial root as
    // the flat data's.
    auto iterErr = slotIt->Error();
    slotIt->Release();
    RETURN_IF_ERROR(err);
    RETURN_IF_ERROR(iterErr);
    return storageRoot;
  };
  auto [got, err] = generateTrieRoot(nullptr, "", *accIt, common::Hash{}, stackTrieGenerate, onAccount, &stats, true);
  RETURN_IF_ERROR(err);
  RETURN_IF_ERROR(accIt->Error());
  if (got != root) {
    return Unexpected(common::Error::New(fmt::format("state root hash mismatch: got {:x}, want {:x}", got, root)));
  }
  return {};
}

}  // namespace quenbar::snapshot
