// Trie roots recomputed from flat data: the leaves stream into a stack trie
// on a builder thread while the caller iterates (a trie of fewer leaves than
// one hand-over batch is built on the caller's thread), and in account mode every
// contract's storage root is recomputed on a bounded set of workers beside
// it. Tree::Verify checks a whole state this way.
#include <atomic>
#include <bit>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/state/snapshot/generate.h"
#include "common/platform/process.h"
#include "common/platform/thread.h"
#include "core/types/state_account.h"
#include "log/log.h"
#include "rlp/encbuffer.h"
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

// Storage checks: at most `bound` started and not yet ended, as the walk
// holds a token for each, on a few workers, with the outcome of every
// failed check kept until the walk or the drain takes it.
//
// Most checks are short (an account without storage opens an empty range),
// and the walk hands one over per account, every microsecond or two. So
// nothing on that path takes a lock or makes a system call: checks go
// through a ring that the walk fills and the workers claim by compare and
// swap, tokens are a counter, and an idle worker spins on the ring for a
// while before it sleeps. Each slot carries a sequence number that says
// whose it is: a claimed check may not be copied out yet when the walk
// comes round to its slot again, as later checks can end first and give
// their tokens back. The walk wakes a sleeper (or starts a worker) only
// when more checks wait than workers spin; a worker wakes the walk only
// when the walk sleeps for want of a token. Two processors are left to the
// walk and the trie builder, so that spinning workers do not take turns
// with them on the same cores.
class CheckPool {
 public:
  // `fn` runs one check; it must outlive the pool.
  CheckPool(unsigned bound, std::function<std::optional<Error>(const StorageCheck&)> fn)
      : bound_(std::max(bound, 1u)),
        maxWorkers_(bound_ > 2 ? bound_ - 2 : 1),
        ownProcessors_(bound_ > 2),
        mask_(std::bit_ceil(2 * bound_) - 1),
        fn_(std::move(fn)),
        ring_(std::make_unique<Slot[]>(mask_ + 1)),
        tokens_(bound_) {
    for (uint32_t i = 0; i <= mask_; ++i) ring_[i].seq.store(i, std::memory_order_relaxed);
  }
  ~CheckPool() { join(); }
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // A token, carrying the error of a failed check when one waits.
  std::optional<Error> take() {
    waitTokens([](uint32_t free) { return free > 0; });
    tokens_.fetch_sub(1, std::memory_order_acq_rel);
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(errMu_);
    if (errors_.empty()) return std::nullopt;
    Error e = std::move(errors_.front());
    errors_.pop_front();
    return e;
  }
  // Gives back a taken token without a check.
  void put() { tokens_.fetch_add(1, std::memory_order_acq_rel); }
  // Queues a check; the caller holds a taken token, which the check gives
  // back when it ends. Walk only.
  void run(const StorageCheck& check) {
    uint32_t t = tail_.load(std::memory_order_relaxed);
    Slot& slot = ring_[t & mask_];
    // The check a lap earlier in this slot was claimed long ago, but its
    // worker may not have copied it out yet.
    for (int i = 0; slot.seq.load(std::memory_order_acquire) != t; ++i) {
      if (i < 64) {
        spinPause();
      } else {
        std::this_thread::yield();
      }
    }
    slot.check = check;
    slot.seq.store(t + 1, std::memory_order_release);
    tail_.store(t + 1, std::memory_order_seq_cst);
    uint32_t waiting = t + 1 - head_.load(std::memory_order_seq_cst);
    if (waiting <= spinning_.load(std::memory_order_seq_cst)) return;
    if (sleeping_.load(std::memory_order_seq_cst) > 0) {
      // One wake-up at a time: the checks queued before the woken worker
      // looks at the ring would each make another wake-up call, mostly for
      // nothing, on the walk's own time.
      if (!wakePending_.exchange(true, std::memory_order_seq_cst)) {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        wake_.notify_one();
      }
    } else if (workers_.size() < maxWorkers_) {
      workers_.emplace_back([this] { work(); });
    }
  }
  // Waits for every running check; the first error among them.
  std::optional<Error> drain() {
    waitTokens([this](uint32_t free) { return free == bound_; });
    join();
    std::lock_guard lock(errMu_);
    if (errors_.empty()) return std::nullopt;
    return std::move(errors_.front());
  }

 private:
  // How long an idle worker spins before it sleeps: many times the walk's
  // time per account, so that a walk that keeps up never wakes one. The
  // walk spins for a token more briefly: a token comes back when a running
  // check ends.
  static constexpr auto workerSpinFor = std::chrono::microseconds(200);
  static constexpr auto walkSpinFor = std::chrono::microseconds(50);
  // A spinning thread that went this long without running (between two
  // rounds of looks, or in a yield that let another thread run) shares its
  // processor; the pool then counts as crowded for a while.
  static constexpr auto preemptedAfter = std::chrono::microseconds(50);
  static constexpr auto crowdedFor = std::chrono::milliseconds(10);

  // Spins until `ready` holds or `limit` has passed; true once it holds.
  //
  // A yield between rounds of looks lets a thread waiting for this
  // processor run: on a loaded machine that may be the very thread this
  // one waits for, which a spinner that never yields keeps off for a whole
  // time slice. But a yield is a system call, and with processors to spare
  // it comes straight back; such yields were most of the pool's system
  // time. So a spinner yields only while the pool is crowded, as seen by a
  // spinner that was kept off its processor, and always with fewer
  // processors than the walk, the builder and a worker (on a single one
  // after every look, as only another thread can make `ready` hold).
  template <class Ready>
  bool spin(std::chrono::microseconds limit, Ready ready) {
    const int looks = bound_ > 1 ? 64 : 1;
    auto now = Clock::now();
    auto until = now + limit;
    while (true) {
      for (int i = 0; i < looks; ++i) {
        if (ready()) return true;
        spinPause();
      }
      auto before = now;
      now = Clock::now();
      if (now - before > preemptedAfter) markCrowded(now);
      if (now >= until) return false;
      if (!ownProcessors_ || now.time_since_epoch().count() < crowdedUntil_.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
        before = now;
        now = Clock::now();
        if (now - before > preemptedAfter) markCrowded(now);
      }
    }
  }

  void markCrowded(Clock::time_point now) {
    crowdedUntil_.store((now + crowdedFor).time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The walk waits until the free tokens satisfy `ready`.
  template <class Ready>
  void waitTokens(Ready ready) {
    auto now = [&] { return ready(tokens_.load(std::memory_order_acquire)); };
    if (now() || spin(walkSpinFor, now)) return;
    // A worker that gives a token back clears the flag as it wakes the
    // walk, so the checks that end before the walk runs again make no
    // further wake-up calls. The walk sleeps on the flag itself, so that
    // the clearing is what ends its sleep. Asleep on the token count, it
    // could miss its last tokens: one given back between its count and its
    // sleep cleared the flag with a wake-up that came too early, and the
    // later ones, finding the flag cleared, sent none.
    while (true) {
      walkSleeps_.store(1, std::memory_order_seq_cst);
      if (ready(tokens_.load(std::memory_order_seq_cst))) break;
      walkSleeps_.wait(1, std::memory_order_seq_cst);
    }
    walkSleeps_.store(0, std::memory_order_relaxed);
  }

  // The next queued check for a worker; false once the pool closes with
  // nothing queued.
  bool claim(StorageCheck& out) {
    spinning_.fetch_add(1, std::memory_order_seq_cst);
    while (true) {
      bool got = false;
      auto ready = [&] {
        uint32_t h = head_.load(std::memory_order_relaxed);
        Slot& slot = ring_[h & mask_];
        uint32_t seq = slot.seq.load(std::memory_order_acquire);
        if (seq == h + 1) {
          if (!head_.compare_exchange_weak(h, h + 1, std::memory_order_relaxed)) return false;
          out = slot.check;
          slot.seq.store(h + mask_ + 1, std::memory_order_release);
          got = true;
          return true;
        }
        // Nothing queued, or another worker took check h meanwhile.
        return seq == h && closed_.load(std::memory_order_acquire);
      };
      if (spin(workerSpinFor, ready)) {
        spinning_.fetch_sub(1, std::memory_order_seq_cst);
        return got;
      }
      // Sleep. The walk stores the tail before it counts the spinners and
      // sleepers, and this worker counts itself a sleeper before it looks
      // at the tail: one of the two sees the other. A wake-up the walk holds
      // back as pending was sent after this worker read `wake_`, or else
      // this worker clears it before it looks at the tail: either its wait
      // ends at once, or it sees the check, or the walk wakes again.
      sleeping_.fetch_add(1, std::memory_order_seq_cst);
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
      uint32_t w = wake_.load(std::memory_order_seq_cst);
      wakePending_.store(false, std::memory_order_seq_cst);
      if (head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_seq_cst) &&
          !closed_.load(std::memory_order_seq_cst)) {
        wake_.wait(w, std::memory_order_seq_cst);
        wakePending_.store(false, std::memory_order_seq_cst);
      }
      spinning_.fetch_add(1, std::memory_order_seq_cst);
      sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  void work() {
    StorageCheck check;
    while (claim(check)) {
      if (std::optional<Error> outcome = fn_(check)) {
        std::lock_guard lock(errMu_);
        errors_.push_back(std::move(*outcome));
        failed_.store(true, std::memory_order_release);
      }
      tokens_.fetch_add(1, std::memory_order_seq_cst);
      if (walkSleeps_.load(std::memory_order_seq_cst) != 0 &&
          walkSleeps_.exchange(0, std::memory_order_seq_cst) != 0) {
        walkSleeps_.notify_one();
      }
    }
  }

  void join() {
    closed_.store(true, std::memory_order_seq_cst);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    workers_.clear();
  }

  const unsigned bound_;
  const unsigned maxWorkers_;
  const bool ownProcessors_;  // a processor for the walk, the builder and each worker
  const uint32_t mask_;
  std::function<std::optional<Error>(const StorageCheck&)> fn_;
  // A slot holds check t when its seq is t + 1, and is free for check t
  // when its seq is t (a lap after its previous check was copied out).
  struct Slot {
    std::atomic<uint32_t> seq;
    StorageCheck check;
  };
  std::unique_ptr<Slot[]> ring_;      // a power-of-two size, at least twice bound_
  std::vector<std::thread> workers_;  // the walk's

  // Each written mostly by one side; kept on lines of their own.
  alignas(64) std::atomic<uint32_t> tail_{0};  // checks queued, written by the walk
  alignas(64) std::atomic<uint32_t> head_{0};  // checks claimed by workers
  alignas(64) std::atomic<uint32_t> tokens_;   // tokens not held by the walk or a check
  std::atomic<uint32_t> walkSleeps_{0};  // a word the walk can sleep on; 1 while it means to
  alignas(64) std::atomic<uint32_t> spinning_{0};  // workers looking for a check
  std::atomic<uint32_t> sleeping_{0};
  std::atomic<uint32_t> wake_{0};  // bumped to wake sleepers
  std::atomic<bool> wakePending_{false};  // a wake-up sent that no sleeper has answered yet
  std::atomic<bool> closed_{false};
  // Until when spinners yield (a steady-clock count), on a line of its own:
  // read at every round, written seldom.
  alignas(64) std::atomic<Clock::rep> crowdedUntil_{0};

  std::mutex errMu_;
  std::deque<Error> errors_;  // failed checks' errors, in the order they ended
  std::atomic<bool> failed_{false};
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

namespace {

// The batch a thread keeps from one channel it made to the next.
constinit thread_local platform::ThreadOwned<LeafChannel::Batch> spareBatch;

}  // namespace

LeafChannel::LeafChannel() {
  ring_[0] = std::move(spareBatch.Get());
  ring_[0].clear();
}

LeafChannel::~LeafChannel() {
  Batch& b = ring_[0];
  b.clear();
  Batch& spare = spareBatch.Get();
  if (b.keys.capacity() >= spare.keys.capacity()) spare = std::move(b);
}

void LeafChannel::Send(const trieKV& kv) {
  Batch& b = ring_[sent_ % slots];
  b.keys.push_back(kv.key);
  b.values.insert(b.values.end(), kv.value.begin(), kv.value.end());
  b.ends.push_back(static_cast<uint32_t>(b.values.size()));
  if (b.keys.size() < batchSize) return;
  {
    std::unique_lock lock(mu_);
    if (sent_ - released_ > maxBatches) {
      producerWaits_ = true;
      cv_.wait(lock, [this] { return sent_ - released_ <= maxBatches; });
      producerWaits_ = false;
    }
    ++sent_;
    if (consumerWaits_) cv_.notify_all();
  }
  // Released by the consumer: the window of batches in use just moved past it.
  ring_[sent_ % slots].clear();
}

void LeafChannel::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (!ring_[sent_ % slots].keys.empty()) ++sent_;
  closed_ = true;
  if (consumerWaits_) cv_.notify_all();
}

bool LeafChannel::Receive(trieKV& out) {
  if (reading_ && next_ == ring_[released_ % slots].keys.size()) {
    std::lock_guard lock(mu_);
    ++released_;
    reading_ = false;
    if (producerWaits_) cv_.notify_all();
  }
  if (!reading_) {
    std::unique_lock lock(mu_);
    if (sent_ == released_ && !closed_) {
      consumerWaits_ = true;
      cv_.wait(lock, [this] { return sent_ != released_ || closed_; });
      consumerWaits_ = false;
    }
    if (sent_ == released_) return false;
    reading_ = true;
    next_ = 0;
  }
  const Batch& b = ring_[released_ % slots];
  size_t begin = next_ == 0 ? 0 : b.ends[next_ - 1];
  out.key = b.keys[next_];
  out.value = common::BytesView(b.values.data() + begin, b.ends[next_] - begin);
  ++next_;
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
  trieKV kv;
  if (!onNode) {
    // Without a writer one stack trie per thread serves every trie built on
    // it, keeping its node pool and buffers: a worker builds thousands of
    // small storage tries.
    constinit thread_local platform::ThreadOwned<trie::StackTrie> owned;
    thread_local bool inUse = false;
    if (!inUse) {
      inUse = true;
      trie::StackTrie& reused = owned.Get();
      reused.Reset();
      while (in.Receive(kv)) (void)reused.Update(kv.key.View(), kv.value);
      common::Hash h = reused.Hash();
      inUse = false;
      return h;
    }
  }
  trie::StackTrie st(std::move(onNode));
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
  // The account walk's encoding buffers, reused from leaf to leaf.
  rlp::EncoderBuffer enc;
  common::Bytes encoded;
  while (it.Next()) {
    common::Hash hash = it.Hash();
    common::BytesView leaf;
    if (accountMode && !leafCallback) {
      auto full = types::FullAccountRLP(accIt->Account());
      if (!full) return stop(std::move(full).error());
      encoded = std::move(*full);
      leaf = encoded;
    } else if (accountMode) {
      if (auto token = checks->take()) {
        checks->put();
        return stop(std::move(token));
      }
      auto acc = types::FullAccount(accIt->Account());
      if (!acc) {
        checks->put();
        return stop(std::move(acc).error());
      }
      common::Hash codeHash = acc->CodeHash ? common::BytesToHash(*acc->CodeHash) : common::Hash{};
      checks->run(StorageCheck{hash, codeHash, acc->Root});
      enc.Reset();
      (void)acc->EncodeRLP(enc);
      encoded.clear();
      enc.AppendToBytes(encoded);
      leaf = encoded;
    } else {
      leaf = slotIt->Slot();
    }
    if (!builder.joinable() && leaves.HandsOver()) {
      builder = std::thread([&] { root = generatorFn(db, schemeName, account, leaves); });
    }
    leaves.Send(trieKV{hash, leaf});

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
