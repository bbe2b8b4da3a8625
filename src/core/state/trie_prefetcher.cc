#include "core/state/trie_prefetcher.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "metrics/metrics.h"

namespace quenbar::state {

namespace {

// A trie's identifier: its owner, then its root.
std::string trieID(const common::Hash& owner, const common::Hash& root) {
  std::string id;
  id.reserve(2 * common::HashLength);
  id.append(owner.b.begin(), owner.b.end());
  id.append(root.b.begin(), root.b.end());
  return id;
}

}  // namespace

// --- subfetcher ----------------------------------------------------------------

subfetcher::subfetcher(std::shared_ptr<Database> db, const common::Hash& state, const common::Hash& owner,
                       const common::Hash& root, const common::Address& addr)
    : db_(std::move(db)), state_(state), owner_(owner), root_(root), addr_(addr) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    // Out of threads: like a trie that cannot be opened, its requests
    // become misses and the state opens the trie itself.
    log::Warn("Trie prefetcher failed opening trie", "root", root_, "err", e.what());
    busy_ = false;
    term_ = true;
  }
}

subfetcher::~subfetcher() {
  abort();
  if (thread_.joinable()) thread_.join();
}

void subfetcher::schedule(std::vector<common::Bytes> keys) {
  {
    std::lock_guard l(lock_);
    tasks_.insert(tasks_.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    wake_ = true;
  }
  cv_.notify_all();
}

std::unique_ptr<Trie> subfetcher::peek() {
  std::unique_lock l(lock_);
  if (!term_ && !stop_) {
    CopyRequest req;
    copies_.push_back(&req);
    cv_.notify_all();
    cv_.wait(l, [&] { return req.done || term_; });
    if (req.done) return std::move(req.reply);
    // The worker ended before it took the request.
    copies_.erase(std::find(copies_.begin(), copies_.end(), &req));
  }
  // A stopped worker no longer touches its trie once it is idle.
  cv_.wait(l, [&] { return !busy_ || term_; });
  return trie_ ? db_->CopyTrie(*trie_) : nullptr;
}

void subfetcher::abort() {
  std::unique_lock l(lock_);
  stop_ = true;
  cv_.notify_all();
  // An idle worker sees the request only when it is next scheduled, which
  // a caller taking over the trie need not wait for: the thread is joined
  // by the destructor.
  cv_.wait(l, [&] { return !busy_ || term_; });
}

size_t subfetcher::queued() {
  std::lock_guard l(lock_);
  return tasks_.size();
}

size_t subfetcher::wasted() const {
  std::unordered_set<std::string> unused = seen_;
  for (const auto& key : used) unused.erase(std::string(key.begin(), key.end()));
  return unused.size();
}

void subfetcher::answerCopy(std::unique_lock<std::mutex>& l) {
  CopyRequest* req = copies_.front();
  copies_.pop_front();
  const bool wasBusy = std::exchange(busy_, true);
  l.unlock();
  std::unique_ptr<Trie> copied = db_->CopyTrie(*trie_);
  l.lock();
  busy_ = wasBusy;
  req->reply = std::move(copied);
  req->done = true;
  cv_.notify_all();
}

void subfetcher::load(const common::Bytes& key) {
  std::string k(key.begin(), key.end());
  if (seen_.contains(k)) {
    ++dups_;
    return;
  }
  // Only the nodes on the way matter: results and errors are dropped, the
  // state reads again through the trie it is handed.
  if (key.size() == common::AddressLength) {
    (void)trie_->GetAccount(common::BytesToAddress(key));
  } else {
    (void)trie_->GetStorage(addr_, key);
  }
  seen_.insert(std::move(k));
}

void subfetcher::loop() {
  auto opened = owner_.IsZero() ? db_->OpenTrie(root_) : db_->OpenStorageTrie(state_, addr_, root_, nullptr);
  std::unique_lock l(lock_);
  auto end = [&] {
    busy_ = false;
    term_ = true;
    cv_.notify_all();
  };
  if (!opened) {
    log::Warn("Trie prefetcher failed opening trie", "root", root_, "err", opened.error());
    end();
    return;
  }
  trie_ = std::move(*opened);
  busy_ = false;
  cv_.notify_all();
  while (true) {
    cv_.wait(l, [&] { return stop_ || wake_ || !copies_.empty(); });
    if (stop_) break;
    if (!copies_.empty()) {
      answerCopy(l);
      continue;
    }
    wake_ = false;
    busy_ = true;
    std::vector<common::Bytes> tasks;
    tasks.swap(tasks_);
    l.unlock();
    for (size_t i = 0; i < tasks.size(); ++i) {
      l.lock();
      if (stop_) {
        // The unloaded keys, this one included, go back into the queue.
        tasks_.insert(tasks_.end(), std::make_move_iterator(tasks.begin() + static_cast<ptrdiff_t>(i)),
                      std::make_move_iterator(tasks.end()));
        end();
        return;
      }
      if (!copies_.empty()) answerCopy(l);
      l.unlock();
      load(tasks[i]);
    }
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
  end();
}

// --- triePrefetcher ------------------------------------------------------------

triePrefetcher::triePrefetcher(std::shared_ptr<Database> db, const common::Hash& root, std::string_view ns)
    : db_(std::move(db)), root_(root), fetchers_(std::in_place) {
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
    fetcher->abort();
    if (!metrics::Enabled()) continue;
    const bool account = fetcher->root() == root_;
    const Meters& m = *meters_;
    (account ? m.accountLoad : m.storageLoad)->Mark(static_cast<int64_t>(fetcher->loaded()));
    (account ? m.accountDup : m.storageDup)->Mark(fetcher->duplicates());
    (account ? m.accountSkip : m.storageSkip)->Mark(static_cast<int64_t>(fetcher->queued()));
    (account ? m.accountWaste : m.storageWaste)->Mark(static_cast<int64_t>(fetcher->wasted()));
  }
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
    for (auto& [id, fetcher] : *fetchers_) out->fetches_->emplace(id, fetcher->peek());
  }
  return out;
}

void triePrefetcher::prefetch(const common::Hash& owner, const common::Hash& root, const common::Address& addr,
                              std::vector<common::Bytes> keys) {
  if (fetches_ || !fetchers_) return;
  auto [it, added] = fetchers_->try_emplace(trieID(owner, root));
  if (added) it->second = std::make_unique<subfetcher>(db_, root_, owner, root, addr);
  it->second->schedule(std::move(keys));
}

std::unique_ptr<Trie> triePrefetcher::trie(const common::Hash& owner, const common::Hash& root) {
  const std::string id = trieID(owner, root);
  std::unique_ptr<Trie> out;
  if (fetches_) {
    if (auto it = fetches_->find(id); it != fetches_->end() && it->second) out = db_->CopyTrie(*it->second);
  } else if (fetchers_) {
    if (auto it = fetchers_->find(id); it != fetchers_->end()) {
      it->second->abort();
      out = it->second->peek();
    }
  }
  if (!out) meters_->deliveryMiss->Mark(1);
  return out;
}

void triePrefetcher::used(const common::Hash& owner, const common::Hash& root, std::vector<common::Bytes> keys) {
  if (fetches_ || !fetchers_) return;
  if (auto it = fetchers_->find(trieID(owner, root)); it != fetchers_->end()) it->second->used = std::move(keys);
}

}  // namespace quenbar::state
