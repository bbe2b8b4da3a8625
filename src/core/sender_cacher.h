// Sender recovery spread over worker threads: each request asks for the
// senders of every inc-th transaction of its list, and a worker recovers them
// through types::Sender, which caches each sender on its transaction. One
// list can be divided among several requests that start at different
// positions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/types/block.h"
#include "core/types/transaction.h"

namespace quenbar::core {

struct txSenderCacherRequest {
  std::shared_ptr<const types::Signer> signer;
  types::Transactions txs;
  size_t inc = 1;  // at least 1
};

class txSenderCacher {
 public:
  // A cacher for `threads` workers (at least one) with a queue as long;
  // the workers start on the first request.
  explicit txSenderCacher(size_t threads);
  // Closes the queue and waits for the workers to finish the queued requests.
  ~txSenderCacher();
  txSenderCacher(const txSenderCacher&) = delete;
  txSenderCacher& operator=(const txSenderCacher&) = delete;

  // Queues a request, waiting while the queue is full.
  void send(txSenderCacherRequest request);
  // Starts the workers (once).
  void start();

  [[nodiscard]] size_t threads() const noexcept { return threads_; }

 private:
  // The body of one worker: requests one at a time until the queue closes.
  void cache();

  const size_t threads_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<txSenderCacherRequest> tasks_;  // at most threads_ long
  bool closed_ = false;
  std::once_flag started_;
  std::vector<std::thread> workers_;
};

// A cacher with n workers, all started.
[[nodiscard]] std::unique_ptr<txSenderCacher> newTxSenderCacher(size_t n);

// The package's cacher, made at start-up with one worker per logical
// processor. No road of the command sends it a request, so its workers are
// started only by a first request: a run starts no thread for it, and at exit
// there is nothing to wait for.
extern txSenderCacher SenderCacher;

}  // namespace quenbar::core
