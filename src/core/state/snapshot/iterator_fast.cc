// The merged iterator keeps one live iterator per layer, sorted by current
// hash with the newer layer first on ties, and never builds the union of
// the layers' keys: after each step only the advanced iterator is moved to
// its place by bisection, and only iterators standing on the same hash as a
// newer one are advanced past it.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include <fmt/core.h>

#include "core/state/snapshot/iterator.h"

namespace quenbar::snapshot {

int fastIterator::weightedIterator::Cmp(const weightedIterator& o) const {
  int c = it->Hash().Cmp(o.it->Hash());
  if (c != 0) return c;
  if (priority < o.priority) return -1;
  if (priority > o.priority) return 1;
  return 0;
}

Result<std::unique_ptr<fastIterator>> fastIterator::New(Tree& tree, const common::Hash& root,
                                                        const common::Hash& account, const common::Hash& seek,
                                                        bool accountMode) {
  std::shared_ptr<snapshot> current;
  {
    std::shared_lock lock(tree.lock_);
    if (auto it = tree.layers_.find(root); it != tree.layers_.end()) current = it->second;
  }
  if (!current) return Unexpected(common::Error::New(fmt::format("unknown snapshot: {:x}", root)));

  auto fi = std::unique_ptr<fastIterator>(new fastIterator());
  for (int depth = 0; current; ++depth) {
    if (accountMode) {
      fi->iterators_.push_back({current->AccountIterator(seek), depth});
    } else {
      // Lower layers than the one that destructed the account hold only
      // slots of its earlier life.
      auto [it, destructed] = current->StorageIterator(account, seek);
      fi->iterators_.push_back({std::move(it), depth});
      if (destructed) break;
    }
    current = current->Parent();
  }
  fi->init();
  return fi;
}

void fastIterator::init() {
  std::unordered_map<common::Hash, size_t> positioned;
  for (size_t i = 0; i < iterators_.size(); ++i) {
    while (true) {
      weightedIterator& cand = iterators_[i];
      if (!cand.it->Next()) {
        if (auto r = cand.it->Error(); !r && !fail_) fail_ = std::move(r).error();
        cand.it->Release();
        if (i != iterators_.size() - 1) iterators_[i] = std::move(iterators_.back());
        iterators_.pop_back();
        --i;  // wraps at 0; the loop's increment brings it back
        break;
      }
      // A lone iterator (the usual storage walk over the disk layer alone)
      // has nothing to clash with.
      if (iterators_.size() == 1) break;
      common::Hash hash = cand.it->Hash();
      auto [slot, fresh] = positioned.try_emplace(hash, i);
      if (fresh) break;
      size_t holder = slot->second;
      // The newer layer keeps the hash; the older one moves past it.
      if (iterators_[holder].priority < cand.priority) continue;
      std::swap(iterators_[holder], iterators_[i]);
    }
  }
  std::sort(iterators_.begin(), iterators_.end(),
            [](const weightedIterator& a, const weightedIterator& b) { return a.Cmp(b) < 0; });
  initiated_ = false;
}

bool fastIterator::readFront(bool& present) {
  // Read into the current value's own storage: cur_ counts only once Next
  // has returned true.
  bool has = iterators_.front().it->ReadValue(cur_);
  if (auto r = iterators_.front().it->Error(); !r) {
    fail_ = std::move(r).error();
    return false;
  }
  // An empty value is a deletion recorded in that layer, like an absent one.
  present = has && !cur_.empty();
  return true;
}

bool fastIterator::Next() {
  if (fail_ || iterators_.empty()) return false;
  if (!initiated_) {
    initiated_ = true;
    bool present = false;
    if (!readFront(present)) return false;
    if (present) return true;
  }
  while (true) {
    if (!next(0)) return false;
    if (fail_) return false;
    bool present = false;
    if (!readFront(present)) return false;
    if (present) return true;
  }
}

bool fastIterator::next(size_t idx) {
  LayerIterator& it = *iterators_[idx].it;
  if (!it.Next()) {
    // An iterator that stopped on an error (a layer gone stale, a failing
    // store) ends the walk: dropping it would skip its entries silently.
    if (auto r = it.Error(); !r && !fail_) fail_ = std::move(r).error();
    it.Release();
    iterators_.erase(iterators_.begin() + static_cast<ptrdiff_t>(idx));
    return !iterators_.empty();
  }
  if (idx == iterators_.size() - 1) return true;

  common::Hash cur = it.Hash();
  int prio = iterators_[idx].priority;
  int c = cur.Cmp(iterators_[idx + 1].it->Hash());
  if (c < 0) return true;
  if (c == 0 && prio < iterators_[idx + 1].priority) {
    next(idx + 1);
    return true;
  }
  // Out of place while the rest is sorted: find the first position n at
  // or after idx whose successor sorts after cur.
  ptrdiff_t clash = -1;
  size_t lo = 0, hi = iterators_.size();
  auto pred = [&](size_t n) {
    if (n < idx) return false;
    if (n == iterators_.size() - 1) return true;
    int d = cur.Cmp(iterators_[n + 1].it->Hash());
    if (d < 0) return true;
    if (d > 0) return false;
    clash = static_cast<ptrdiff_t>(n + 1);
    return prio < iterators_[n + 1].priority;
  };
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  move(idx, lo);
  if (clash != -1) next(static_cast<size_t>(clash));
  return true;
}

void fastIterator::move(size_t from, size_t to) {
  std::rotate(iterators_.begin() + static_cast<ptrdiff_t>(from), iterators_.begin() + static_cast<ptrdiff_t>(from) + 1,
              iterators_.begin() + static_cast<ptrdiff_t>(to) + 1);
}

Result<void> fastIterator::Error() const {
  if (fail_) return Unexpected(*fail_);
  return {};
}

common::Hash fastIterator::Hash() const { return iterators_.front().it->Hash(); }

void fastIterator::Release() {
  for (auto& w : iterators_) w.it->Release();
  iterators_.clear();
}

void fastIterator::Debug() const {
  std::string line;
  for (const auto& w : iterators_) line += fmt::format("[p={} v={}] ", w.priority, w.it->Hash()[0]);
  line += "\n";
  std::fputs(line.c_str(), stdout);
}

}  // namespace quenbar::snapshot
