#include "core/state/trie_prefetcher.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/platform/process.h"
#include "crypto/crypto.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace quenbar::state {

// --- KeyList -------------------------------------------------------------------

KeyList::KeyList(std::initializer_list<common::BytesView> keys) {
  size_t bytes = 0;
  for (common::BytesView k : keys) bytes += k.size();
  reserve(keys.size(), bytes);
  for (common::BytesView k : keys) push_back(k);
}

void KeyList::reserve(size_t keys, size_t bytes) {
  ends_.reserve(keys);
  bytes_.reserve(bytes);
}

void KeyList::push_back(common::BytesView key) {
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  ends_.push_back(end());
}

uint32_t KeyList::end() const {
  // A list holds a block's keys, some megabytes; the positions are kept
  // in 32 bits.
  if (bytes_.size() > UINT32_MAX) common::Fatalf("prefetcher key list of {} bytes", bytes_.size());
  return static_cast<uint32_t>(bytes_.size());
}

void KeyList::append(const KeyList& other, size_t from) {
  if (from >= other.size()) return;
  const uint32_t begin = from == 0 ? 0 : other.ends_[from - 1];
  const uint32_t shift = end() - begin;
  bytes_.insert(bytes_.end(), other.bytes_.begin() + begin, other.bytes_.end());
  (void)end();
  ends_.reserve(ends_.size() + other.size() - from);
  for (size_t i = from; i < other.size(); ++i) ends_.push_back(other.ends_[i] + shift);
}

// --- hashSet -------------------------------------------------------------------

namespace {

size_t slotOf(const common::Hash& h, size_t mask) noexcept { return std::hash<common::Hash>()(h) & mask; }

}  // namespace

bool hashSet::insert(const common::Hash& h) {
  if (h.IsZero()) {
    if (hasZero_) return false;
    hasZero_ = true;
    ++size_;
    return true;
  }
  // At most half full, so that a probe ends soon.
  if (2 * (size_ + 1) > slots_.size()) rehash(std::max<size_t>(16, 2 * slots_.size()));
  const size_t mask = slots_.size() - 1;
  for (size_t i = slotOf(h, mask);; i = (i + 1) & mask) {
    if (slots_[i] == h) return false;
    if (slots_[i].IsZero()) {
      slots_[i] = h;
      ++size_;
      return true;
    }
  }
}

bool hashSet::contains(const common::Hash& h) const noexcept {
  if (h.IsZero()) return hasZero_;
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slotOf(h, mask);; i = (i + 1) & mask) {
    if (slots_[i] == h) return true;
    if (slots_[i].IsZero()) return false;
  }
}

void hashSet::reserve(size_t n) {
  size_t slots = std::max<size_t>(16, slots_.size());
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

void hashSet::rehash(size_t slots) {
  std::vector<common::Hash> old(slots);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const common::Hash& h : old) {
    if (h.IsZero()) continue;
    size_t i = slotOf(h, mask);
    while (!slots_[i].IsZero()) i = (i + 1) & mask;
    slots_[i] = h;
  }
}

// --- fetchPool -------------------------------------------------------------------

fetchPool::fetchPool(size_t limit) : limit_(limit) {}

fetchPool::~fetchPool() {
  Stop();
  for (auto& t : threads_) t.join();
}

bool fetchPool::Grow() {
  // Only the prefetcher's thread starts workers; the lock is for the
  // workers reading the queue.
  if (threads_.size() >= limit_) return true;
  try {
    std::lock_guard l(mu_);
    if (stop_) return true;
    threads_.emplace_back([this] { loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void fetchPool::Submit(subfetcher* f) {
  bool wake = false;
  {
    std::lock_guard l(mu_);
    queue_.push_back(f);
    // A worker that is awake takes the next subfetcher when it is through
    // with its own: a waiting one is woken only while the queue holds more
    // than the workers already woken can take. A transaction's end hands
    // over a hundred tries at once, and waking a worker for each cost the
    // state's thread a system call each.
    if (idle_ > waking_ && queue_.size() > waking_) {
      ++waking_;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

void fetchPool::Stop() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
}

void fetchPool::loop() {
  // Loading ahead is speculative: it takes the processor time the state's
  // thread, which runs the transactions, leaves over.
  platform::LowerThreadPriority();
  std::unique_lock l(mu_);
  for (;;) {
    while (!stop_ && queue_.empty()) {
      ++idle_;
      wake_.wait(l);
      --idle_;
      // Every wake-up counts, spurious ones too: a count too low only
      // wakes a worker more, one too high would leave work queued.
      if (waking_ > 0) --waking_;
    }
    if (stop_) return;
    subfetcher* f = queue_.front();
    queue_.pop_front();
    l.unlock();
    f->run();
    l.lock();
  }
}

// --- subfetcher ----------------------------------------------------------------

subfetcher::subfetcher(std::shared_ptr<Database> db, const common::Hash& state, const common::Hash& owner,
                       const common::Hash& root, const common::Address& addr, fetchPool* pool)
    : db_(std::move(db)), state_(state), owner_(owner), root_(root), addr_(addr), pool_(pool) {
  if (pool_ != nullptr) return;
  ownPool_ = std::make_unique<fetchPool>(1);
  pool_ = ownPool_.get();
  if (!pool_->Grow()) fail("cannot start a worker thread");
}

subfetcher::~subfetcher() {
  abort();
  // A worker may still be on its way out of run(): joined before the
  // fields it reads go.
  ownPool_.reset();
}

void subfetcher::give(std::unique_ptr<Trie> t) {
  std::lock_guard l(lock_);
  trie_ = std::move(t);
  opened_ = given_ = true;
}

void subfetcher::schedule(KeyList keys) {
  bool submit = false;
  {
    std::lock_guard l(lock_);
    if (tasks_.empty()) {
      tasks_ = std::move(keys);
    } else {
      tasks_.append(keys);
    }
    // A running worker takes the new keys when it is through with the ones
    // it holds; a queued one takes them all when it starts.
    if (!queued_ && !running_ && !stop_ && !term_) submit = queued_ = true;
  }
  if (submit) pool_->Submit(this);
}

bool subfetcher::open(std::unique_lock<std::mutex>& l) {
  if (!opened_) {
    l.unlock();
    auto opened = owner_.IsZero() ? db_->OpenTrie(root_) : db_->OpenStorageTrie(state_, addr_, root_, nullptr);
    if (!opened) log::Warn("Trie prefetcher failed opening trie", "root", root_, "err", opened.error());
    l.lock();
    opened_ = true;
    if (opened) trie_ = std::move(*opened);
  }
  return trie_ != nullptr;
}

std::unique_ptr<Trie> subfetcher::peek() { return deliver(false); }

std::unique_ptr<Trie> subfetcher::take() {
  abort();
  return deliver(true);
}

std::unique_ptr<Trie> subfetcher::deliver(bool take) {
  std::unique_lock l(lock_);
  for (;;) {
    if (running_) {
      // The worker copies its trie between two keys.
      CopyRequest req;
      copies_.push_back(&req);
      cv_.notify_all();
      cv_.wait(l, [&] { return req.done || !running_; });
      if (req.done) return std::move(req.reply);
      // The worker stopped before it took the request.
      copies_.erase(std::find(copies_.begin(), copies_.end(), &req));
      continue;
    }
    if (!held_) break;
    cv_.wait(l, [&] { return !held_; });
  }
  // No worker runs it: the caller opens (if no worker did yet) and copies
  // the trie, holding it against a worker that would start meanwhile.
  held_ = true;
  std::unique_ptr<Trie> out;
  if (!open(l)) {
    term_ = true;  // like a worker whose trie could not be opened
  } else if (take) {
    out = std::move(trie_);
    // A given trie cannot be opened again: later requests are misses.
    opened_ = given_;
  } else {
    l.unlock();
    out = db_->CopyTrie(*trie_);
    l.lock();
  }
  held_ = false;
  cv_.notify_all();
  return out;
}

void subfetcher::abort() {
  std::unique_lock l(lock_);
  stop_ = true;
  cv_.notify_all();
  // A running worker sees the request before its next key; an idle or
  // queued subfetcher has nothing in flight.
  cv_.wait(l, [&] { return !running_; });
  term_ = true;
}

bool subfetcher::requestStop() {
  std::lock_guard l(lock_);
  stop_ = true;
  return !running_;
}

void subfetcher::fail(std::string_view why) {
  log::Warn("Trie prefetcher failed opening trie", "root", root_, "err", why);
  std::lock_guard l(lock_);
  trie_.reset();
  opened_ = true;
  stop_ = true;
  term_ = true;
}

size_t subfetcher::queued() {
  std::lock_guard l(lock_);
  return tasks_.size();
}

size_t subfetcher::wasted() const {
  std::vector<common::BytesView> views(used.size());
  for (size_t i = 0; i < used.size(); ++i) views[i] = used[i];
  std::vector<common::Hash> hashes(used.size());
  crypto::Keccak256Many(views, hashes);
  hashSet usedLoaded;
  for (const auto& h : hashes) {
    if (seen_.contains(h)) usedLoaded.insert(h);
  }
  return seen_.size() - usedLoaded.size();
}

void subfetcher::answerCopy(std::unique_lock<std::mutex>& l) {
  CopyRequest* req = copies_.front();
  copies_.erase(copies_.begin());
  l.unlock();
  std::unique_ptr<Trie> copied = db_->CopyTrie(*trie_);
  l.lock();
  req->reply = std::move(copied);
  req->done = true;
  cv_.notify_all();
}

void subfetcher::load(common::BytesView key, const common::Hash& keyHash) {
  if (!seen_.insert(keyHash)) {
    ++dups_;
    return;
  }
  // Only the nodes on the way matter: results and errors are dropped, the
  // state reads again through the trie it is handed.
  if (key.size() == common::AddressLength) {
    (void)trie_->GetAccountHashed(common::BytesToAddress(key), keyHash);
  } else {
    (void)trie_->GetStorageHashed(addr_, key, keyHash);
  }
}

void subfetcher::run() {
  std::unique_lock l(lock_);
  queued_ = false;
  cv_.wait(l, [&] { return !held_; });
  if (stop_ || term_) return;
  running_ = true;
  auto end = [&] {
    running_ = false;
    term_ = true;
    cv_.notify_all();
  };
  if (!open(l)) {
    end();
    return;
  }
  for (;;) {
    if (stop_) {
      end();
      return;
    }
    if (!copies_.empty()) {
      answerCopy(l);
      continue;
    }
    if (tasks_.empty()) break;
    KeyList tasks;
    std::swap(tasks, tasks_);
    l.unlock();
    // The tries are keyed by the keys' Keccak-256: hashed side by side in
    // one batch, several times faster than one after the other.
    std::vector<common::BytesView> views(tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) views[i] = tasks[i];
    std::vector<common::Hash> hashes(tasks.size());
    crypto::Keccak256Many(views, hashes);
    // Sized once for the list: a block's accounts or a contract's slots
    // arrive in one list, and growing the set on the way rehashed it
    // again and again.
    seen_.reserve(seen_.size() + tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      l.lock();
      if (stop_) {
        // The unloaded keys, this one included, go back into the queue.
        tasks_.append(tasks, i);
        end();
        return;
      }
      if (!copies_.empty()) answerCopy(l);
      l.unlock();
      load(views[i], hashes[i]);
    }
    l.lock();
  }
  // Idle: the next schedule submits it again.
  running_ = false;
  cv_.notify_all();
}

// --- triePrefetcher ------------------------------------------------------------

triePrefetcher::triePrefetcher(std::shared_ptr<Database> db, const common::Hash& root, std::string_view ns,
                               std::unique_ptr<Trie> accounts)
    : db_(std::move(db)),
      root_(root),
      fetchers_(std::in_place),
      // Loading is reading and decoding nodes: one worker per processor the
      // process may use keeps them busy without making them take turns.
      pool_(std::make_unique<fetchPool>(platform::UsableProcessors())),
      accounts_(std::move(accounts)) {
  const std::string prefix = "trie/prefetch/" + std::string(ns);
  auto meter = [&](std::string_view suffix) { return metrics::GetOrRegisterMeter(prefix + std::string(suffix), nullptr); };
  auto m = std::make_shared<Meters>();
  m->deliveryMiss = meter("/deliverymiss");
  m->accountLoad = meter("/account/load");
  m->accountDup = meter("/account/dup");
  m->accountSkip = meter("/account/skip");
  m->accountWaste = meter("/account/waste");
  m->storageLoad = meter("/storage/load");
  m->storageDup = meter("/storage/dup");
  m->storageSkip = meter("/storage/skip");
  m->storageWaste = meter("/storage/waste");
  meters_ = std::move(m);
}

triePrefetcher::triePrefetcher(std::shared_ptr<Database> db, const common::Hash& root,
                               std::shared_ptr<const Meters> m)
    : db_(std::move(db)), root_(root), fetches_(std::in_place), meters_(std::move(m)) {}

triePrefetcher::~triePrefetcher() { close(); }

void triePrefetcher::close() {
  if (!fetchers_) return;
  for (auto& [id, fetcher] : *fetchers_) {
    fetcher.abort();
    if (!metrics::Enabled()) continue;
    const bool account = fetcher.root() == root_;
    const Meters& m = *meters_;
    (account ? m.accountLoad : m.storageLoad)->Mark(static_cast<int64_t>(fetcher.loaded()));
    (account ? m.accountDup : m.storageDup)->Mark(fetcher.duplicates());
    (account ? m.accountSkip : m.storageSkip)->Mark(static_cast<int64_t>(fetcher.queued()));
    (account ? m.accountWaste : m.storageWaste)->Mark(static_cast<int64_t>(fetcher.wasted()));
  }
  // Every subfetcher has stopped: the workers only drain the queue now.
  pool_.reset();
  fetchers_.reset();
}

std::unique_ptr<triePrefetcher> triePrefetcher::copy() {
  std::unique_ptr<triePrefetcher> out(new triePrefetcher(db_, root_, meters_));
  if (fetches_) {
    for (const auto& [id, t] : *fetches_) {
      if (t) out->fetches_->emplace(id, db_->CopyTrie(*t));
    }
  } else if (fetchers_) {
    // The workers keep running; the copy holds what they loaded so far.
    for (auto& [id, fetcher] : *fetchers_) out->fetches_->emplace(id, fetcher.peek());
  }
  return out;
}

void triePrefetcher::prefetch(const common::Hash& owner, const common::Hash& root, const common::Address& addr,
                              KeyList keys) {
  if (fetches_ || !fetchers_) return;
  auto [it, added] = fetchers_->try_emplace(trieID{owner, root}, db_, root_, owner, root, addr, pool_.get());
  if (added && accounts_ && owner.IsZero() && root == root_) it->second.give(std::move(accounts_));
  if (added && stopped_) {
    // Loading has stopped for this trie: it only queues its keys. Never
    // submitted, so nothing waits.
    it->second.abort();
  } else if (added && !pool_->Grow()) {
    // A worker for each new trie until there is one per processor.
    it->second.fail("cannot start a worker thread");
  }
  it->second.schedule(std::move(keys));
}

std::unique_ptr<Trie> triePrefetcher::trie(const common::Hash& owner, const common::Hash& root) {
  const trieID id{owner, root};
  std::unique_ptr<Trie> out;
  if (fetches_) {
    if (auto it = fetches_->find(id); it != fetches_->end() && it->second) out = db_->CopyTrie(*it->second);
  } else if (fetchers_) {
    if (auto it = fetchers_->find(id); it != fetchers_->end()) out = it->second.take();
  }
  if (!out) meters_->deliveryMiss->Mark(1);
  return out;
}

void triePrefetcher::used(const common::Hash& owner, const common::Hash& root, KeyList keys) {
  if (fetches_ || !fetchers_) return;
  if (auto it = fetchers_->find(trieID{owner, root}); it != fetchers_->end()) it->second.used = std::move(keys);
}

bool triePrefetcher::requestStop(const common::Hash& owner, const common::Hash& root) {
  if (fetches_ || !fetchers_) return true;
  auto it = fetchers_->find(trieID{owner, root});
  return it == fetchers_->end() || it->second.requestStop();
}

void triePrefetcher::stopLoading() {
  if (!fetchers_ || stopped_) return;
  stopped_ = true;
  for (auto& [id, fetcher] : *fetchers_) (void)fetcher.requestStop();
  pool_->Stop();
}

bool triePrefetcher::countsUse() { return metrics::Enabled(); }

}  // namespace quenbar::state
