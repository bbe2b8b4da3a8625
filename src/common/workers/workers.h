// A small process-wide pool of worker threads for fan-outs that share
// nothing (the trie hasher's subtrees, storage tries, genesis accounts).
// Threads are started on first use and live until the process ends; the
// calling thread works on its own batch too, so a batch finishes even when
// every worker is busy (or there are none: a one-processor machine, an
// address-space limit with no room for their stacks, or a system that
// refused to start threads).
#pragma once

#include <cstddef>
#include <functional>

namespace quenbar::workers {

// Runs fn(0) … fn(n-1) concurrently and returns when all have returned.
// Calls must not throw: an exception escaping fn is a broken invariant and
// stops the process with its message (exit status 2).
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// The same for work that nothing waits on yet (tables built ahead of their
// use): a worker takes an index of such a batch only when no other batch has
// one left, so the work the caller waits for first is not queued behind it.
// The calling thread still works on its own batch.
void ParallelForInBackground(size_t n, const std::function<void(size_t)>& fn);

// While one is alive on a thread, ParallelFor called from that thread runs
// fn(0) … fn(n-1) itself, in order: for tests that hold what the workers
// compute to what one worker does.
class OneWorker {
 public:
  OneWorker();
  ~OneWorker();
  OneWorker(const OneWorker&) = delete;
  OneWorker& operator=(const OneWorker&) = delete;
};

}  // namespace quenbar::workers
