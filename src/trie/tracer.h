// The trie's record of stored nodes it read, created and removed, keyed by
// nibble path from the root (the root's path is empty).
//
// A path is in at most one of the created and removed sets: creating a node
// at a removed path cancels the removal, removing one at a created path
// cancels the creation. Only removed paths that were also read count as
// deleted: only those nodes exist in the node database.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"

namespace quenbar::trie {

class Tracer {
 public:
  // A node was loaded at `path` with encoding `blob`.
  void OnRead(std::string_view path, common::Bytes blob);
  // A node was created at `path` where there was none.
  void OnInsert(std::string_view path);
  // The node at `path` was removed.
  void OnDelete(std::string_view path);
  void Reset();

  // Removed paths that were read, in no defined order.
  [[nodiscard]] std::vector<std::string> DeletedNodes() const;
  [[nodiscard]] const std::unordered_map<std::string, common::Bytes>& AccessList() const noexcept {
    return access_list_;
  }
  // Whether creations and removals need recording. Until the first read the
  // tree holds no hash reference, so no read can ever follow (reads resolve
  // hash references), and a path never read is never reported as deleted:
  // creations and removals before that point cannot change DeletedNodes.
  [[nodiscard]] bool Tracking() const noexcept { return !access_list_.empty(); }

  [[nodiscard]] const std::unordered_set<std::string>& Inserts() const noexcept { return inserts_; }
  [[nodiscard]] const std::unordered_set<std::string>& Deletes() const noexcept { return deletes_; }

 private:
  std::unordered_set<std::string> inserts_;
  std::unordered_set<std::string> deletes_;
  std::unordered_map<std::string, common::Bytes> access_list_;
};

}  // namespace quenbar::trie
