// Reading the account trie and the contracts' storage tries ahead of the
// generation passes. A pass spends most of its time waiting for trie node
// reads; the reads of different storage tries share nothing, so a pool walks
// them side by side while the pass writes the batch before them.
#include <algorithm>

#include "common/workers/workers.h"
#include "core/state/snapshot/generate.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "triedb/triedb.h"

namespace quenbar::snapshot {

namespace {

// The leaves of one storage trie from its beginning, up to the cap. A
// failure (a missing node, a trie that cannot be opened) only leaves the
// result incomplete: the storage pass then walks the trie itself and
// reports what it meets.
storageAhead walkStorage(triedb::Database* db, const common::Hash& stateRoot, const common::Hash& account,
                         const common::Hash& root) {
  storageAhead out;
  out.root = root;
  auto tr = trie::Trie::New(trie::StorageTrieID(stateRoot, account, root), db);
  if (!tr) return out;
  auto nodeIt = tr->NodeIterator({});
  if (!nodeIt) return out;
  trie::Iterator it = trie::NewIterator(std::move(*nodeIt));
  while (it.Next()) {
    if (out.keys.size() == accountReadAhead::storageCap) return out;
    out.keys.push_back(std::move(it.Key));
    out.vals.push_back(std::move(it.Value));
  }
  out.complete = it.Err.has_value();
  return out;
}

}  // namespace

accountReadAhead::accountReadAhead(trie::Iterator iter, const common::Hash& stateRoot, triedb::Database* db,
                                   std::optional<common::Bytes> last)
    : iter_(std::move(iter)), stateRoot_(stateRoot), db_(db), last_(std::move(last)) {
  walker_ = std::thread([this] { walk(); });
  storageReader_ = std::thread([this] { readStorage(); });
}

accountReadAhead::~accountReadAhead() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true, std::memory_order_relaxed);
  }
  cv_.notify_all();
  walker_.join();
  storageReader_.join();
}

// Batches waiting at each stage: enough to keep the next stage busy without
// holding much memory.
constexpr size_t kQueued = 2;

void accountReadAhead::walk() {
  for (;;) {
    Batch b;
    while (b.keys.size() < batchAccounts && b.contracts.size() < batchContracts &&
           !stop_.load(std::memory_order_relaxed)) {
      if (!iter_.Next()) {
        b.end = true;
        b.err = std::move(iter_.Err);
        break;
      }
      bool past = last_ && lessBytes(*last_, iter_.Key);
      if (!past && iter_.Key.size() == common::HashLength) {
        // A leaf that does not decode gets no storage here; the pass stops
        // the process on it.
        if (auto sroot = types::FullAccountStorageRoot(iter_.Value); sroot && *sroot != types::EmptyRootHash) {
          b.contracts.emplace_back(common::BytesToHash(iter_.Key), *sroot);
        }
      }
      b.keys.push_back(std::move(iter_.Key));
      b.vals.push_back(std::move(iter_.Value));
      if (past) {
        // The consumer stops at this leaf.
        b.end = true;
        break;
      }
    }
    if (!handOn(walked_, std::move(b))) return;
  }
}

bool accountReadAhead::handOn(std::deque<Batch>& queue, Batch b) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_ || queue.size() < kQueued; });
  if (stop_) return false;
  const bool end = b.end;
  queue.push_back(std::move(b));
  cv_.notify_all();
  return !end;
}

void accountReadAhead::readStorage() {
  for (;;) {
    Batch b;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !walked_.empty(); });
      if (stop_) return;
      b = std::move(walked_.front());
      walked_.pop_front();
      cv_.notify_all();
    }
    b.storage.resize(b.contracts.size());
    workers::ParallelFor(b.contracts.size(), [&](size_t i) {
      const auto& [account, root] = b.contracts[i];
      b.storage[i] = {account, walkStorage(db_, stateRoot_, account, root)};
    });
    if (!handOn(ready_, std::move(b))) return;
  }
}

bool accountReadAhead::Next(common::BytesView& key, common::BytesView& value, Result<void>& err) {
  while (next_ >= current_.keys.size()) {
    if (current_.end) {
      err = current_.err;
      return false;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !ready_.empty(); });
    current_ = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    next_ = 0;
    nextStorage_ = 0;
  }
  key = current_.keys[next_];
  value = current_.vals[next_];
  ++next_;
  return true;
}

std::optional<storageAhead> accountReadAhead::TakeStorage(const common::Hash& account) {
  // The pass asks in account order: skip those it passed over.
  while (nextStorage_ < current_.storage.size() && current_.storage[nextStorage_].first < account) ++nextStorage_;
  if (nextStorage_ == current_.storage.size() || current_.storage[nextStorage_].first != account) {
    return std::nullopt;
  }
  return std::move(current_.storage[nextStorage_++].second);
}

}  // namespace quenbar::snapshot
