/*
 * Runs a bounded queue. send waits under mu_ until fewer than threads_ requests are queued, and
 * each worker pops one request and walks its list at stride inc. Both sides wait on changed_, so
 * each change notifies all waiters. The destructor sets closed_, wakes everyone and joins, and
 * workers drain the queue before returning.
 */
#include "core/sender_cacher.h"

#include <algorithm>

#include "common/error.h"

namespace quenbar::core {

// A count of 0 would give a queue limit of 0, and send would then wait for ever.
txSenderCacher::txSenderCacher(size_t threads) : threads_(std::max<size_t>(threads, 1)) {}

txSenderCacher::~txSenderCacher() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  // If start never ran, workers_ is empty and nothing is joined.
  for (auto& w : workers_) w.join();
}

void txSenderCacher::start() {
  std::call_once(started_, [this] {
    workers_.reserve(threads_);
    for (size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { cache(); });
  });
}

void txSenderCacher::send(txSenderCacherRequest request) {
  // A stride of 0 would visit the first transaction for ever.
  if (request.inc < 1) common::Fatal("core: sender cache request with a stride below 1");
  start();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return tasks_.size() < threads_ || closed_; });
  if (closed_) common::Fatal("core: sender cache request after the queue was closed");
  tasks_.push_back(std::move(request));
  lock.unlock();
  changed_.notify_all();
}

void txSenderCacher::cache() {
  for (;;) {
    txSenderCacherRequest request;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !tasks_.empty() || closed_; });
      if (tasks_.empty()) return;  // closed and drained
      request = std::move(tasks_.front());
      tasks_.pop_front();
    }
    changed_.notify_all();  // room in the queue
    const size_t n = request.txs.size();
    for (size_t i = 0; i < n; i += request.inc) {
      (void)types::Sender(request.signer, *request.txs[i]);
      // With n = 10 and inc = 3, i visits 0, 3, 6 and 9, and at i = 9 the check 3 >= 1 ends the
      // loop.
      if (request.inc >= n - i) break;  // also where i + inc would wrap
    }
  }
}

std::unique_ptr<txSenderCacher> newTxSenderCacher(size_t n) {
  auto cacher = std::make_unique<txSenderCacher>(n);
  cacher->start();
  return cacher;
}

}  // namespace quenbar::core
