#include "common/workers/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/error.h"
#include "common/platform/process.h"

namespace quenbar::workers {

namespace {

// One ParallelFor call: indices are handed out under the pool's lock.
struct Batch {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  size_t next = 0;   // next index to hand out
  size_t done = 0;   // indices finished
  bool background = false;
  std::condition_variable finished;
};

void RunOne(const Batch& b, size_t i) noexcept {
  try {
    (*b.fn)(i);
  } catch (const std::exception& e) {
    common::Fatal(fmt::format("trie: hashing worker failed: {}", e.what()));
  } catch (...) {
    common::Fatal("trie: hashing worker failed");
  }
}

class Pool {
 public:
  Pool() {
    // Sized from the affinity mask: under `taskset -c 0` extra workers would
    // only take turns on the one core and add switching; the caller is the
    // last worker. Under an address-space limit, the workers' stacks leave
    // the heap its room.
    const size_t wanted = std::min<size_t>(platform::UsableProcessors(), 16) - 1;
    const size_t threads = platform::ThreadsWithinAddressSpace(wanted);
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      // A thread the system will not give (a thread or memory limit) only
      // means fewer workers; with none at all the caller hashes alone.
      try {
        workers_.emplace_back([this] { Loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void Run(size_t n, const std::function<void(size_t)>& fn, bool background) {
    Batch b;
    b.fn = &fn;
    b.n = n;
    b.background = background;
    std::unique_lock lock(mu_);
    (background ? background_ : queue_).push_back(&b);
    wake_.notify_all();
    // Work on this batch alongside the workers, then wait for the indices
    // they took.
    while (b.next < b.n) {
      size_t i = b.next++;
      if (b.next == b.n) Dequeue(&b);
      lock.unlock();
      RunOne(b, i);
      lock.lock();
      ++b.done;
    }
    b.finished.wait(lock, [&] { return b.done == b.n; });
  }

 private:
  void Dequeue(Batch* b) {
    std::deque<Batch*>& q = b->background ? background_ : queue_;
    q.erase(std::find(q.begin(), q.end(), b));
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty() || !background_.empty(); });
      if (stop_) return;
      Batch* b = !queue_.empty() ? queue_.front() : background_.front();
      size_t i = b->next++;
      if (b->next == b->n) Dequeue(b);
      lock.unlock();
      RunOne(*b, i);
      lock.lock();
      if (++b->done == b->n) b->finished.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Batch*> queue_;  // batches with indices left to hand out
  std::deque<Batch*> background_;  // the same, taken only when queue_ is empty
  std::vector<std::thread> workers_;
  bool stop_ = false;
};

thread_local unsigned oneWorker = 0;

Pool& ThePool() {
  static Pool pool;
  return pool;
}

void RunBatch(size_t n, const std::function<void(size_t)>& fn, bool background) {
  if (n == 0) return;
  if (oneWorker > 0) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  ThePool().Run(n, fn, background);
}

}  // namespace

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) { RunBatch(n, fn, false); }

void ParallelForInBackground(size_t n, const std::function<void(size_t)>& fn) { RunBatch(n, fn, true); }

OneWorker::OneWorker() { ++oneWorker; }
OneWorker::~OneWorker() { --oneWorker; }

}  // namespace quenbar::workers
