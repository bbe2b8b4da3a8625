// The trie's record of stored nodes it read, created and removed, keyed by
// nibble path from the root (the root's path is empty).
//
// A path is in at most one of the created and removed sets: creating a node
// at a removed path cancels the removal, removing one at a created path
// cancels the creation. Only removed paths that were also read count as
// deleted: only those nodes exist in the node database.
//
// A copy shares the reads recorded so far instead of duplicating them: they
// move into a frozen layer that the source and the copy both point to, and
// each goes on recording into a map of its own above it. A trie loaded on
// one thread and handed over as a copy (the prefetcher) thus costs one
// reference, not a second list of every node read. A read answers from the
// newest layer that has the path; the chain is folded into one layer when a
// copy would make it deeper than kMaxLayers, so lookups stay short.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"

namespace quenbar::trie {

class Tracer {
 public:
  Tracer() = default;
  Tracer(Tracer&&) noexcept = default;
  Tracer& operator=(Tracer&&) noexcept = default;
  // Copies go through Copy, which changes how the source stores its reads.
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // A copy with the same record. The reads recorded so far become shared
  // with the copy; not safe beside another use of this tracer (a trie is
  // used by one thread at a time).
  [[nodiscard]] Tracer Copy() const;

  // A node was loaded at `path` with encoding `blob`.
  void OnRead(std::string_view path, common::Bytes blob);
  // A node was created at `path` where there was none.
  void OnInsert(std::string_view path);
  // The node at `path` was removed.
  void OnDelete(std::string_view path);
  void Reset();

  // Whether a node was loaded at `path`.
  [[nodiscard]] bool WasRead(const std::string& path) const;
  // Removed paths that were read, in no defined order.
  [[nodiscard]] std::vector<std::string> DeletedNodes() const;
  // Every path read with the encoding last loaded there; assembled on each
  // call, for tests and inspection.
  [[nodiscard]] std::unordered_map<std::string, common::Bytes> AccessList() const;
  // Whether creations and removals need recording. Until the first read the
  // tree holds no hash reference, so no read can ever follow (reads resolve
  // hash references), and a path never read is never reported as deleted:
  // creations and removals before that point cannot change DeletedNodes.
  [[nodiscard]] bool Tracking() const noexcept { return !reads_.empty() || shared_ != nullptr; }

  [[nodiscard]] const std::unordered_set<std::string>& Inserts() const noexcept { return inserts_; }
  [[nodiscard]] const std::unordered_set<std::string>& Deletes() const noexcept { return deletes_; }

  // The deepest chain of shared layers a copy leaves behind.
  static constexpr size_t kMaxLayers = 8;

 private:
  // Reads frozen by a copy; never changed once shared. Never empty.
  struct Layer {
    std::unordered_map<std::string, common::Bytes> reads;
    std::shared_ptr<const Layer> parent;
    size_t depth = 1;  // layers in the chain, this one included
  };

  std::unordered_set<std::string> inserts_;
  std::unordered_set<std::string> deletes_;
  // Reads since the last copy, then the shared ones below them. Copy
  // freezes reads_ into a new shared layer: the record does not change, so
  // both stay mutable for a const Copy.
  mutable std::unordered_map<std::string, common::Bytes> reads_;
  mutable std::shared_ptr<const Layer> shared_;
};

}  // namespace quenbar::trie
