// The preimages of hashed trie keys, held in memory and written to the store
// in one batch, under "secure-key-" and the hash, once they pass 4 MiB or
// when a flush is forced.
#pragma once

#include <optional>
#include <shared_mutex>

#include "common/bytes.h"
#include "common/display.h"
#include "common/error.h"
#include "common/types.h"
#include "triedb/database/database.h"

namespace quenbar::ethdb {
class KeyValueStore;
}

namespace quenbar::triedb {

// Held bytes above which a non-forced flush writes.
inline constexpr double kPreimageFlushThreshold = 4 * 1024 * 1024;

class preimageStore {
 public:
  // `disk` must outlive the store.
  explicit preimageStore(ethdb::KeyValueStore& disk) : disk_(disk) {}

  // Keeps every entry whose hash is not held yet; a held hash keeps its
  // first preimage and is not counted again.
  void insertPreimage(const database::Preimages& preimages);
  // The held preimage, else whatever the store has (absent when missing).
  [[nodiscard]] std::optional<common::Bytes> preimage(const common::Hash& hash) const;
  // Writes every held preimage when they exceed the threshold or `force` is
  // set, and forgets them once written. On a failed write they stay held.
  Result<void> commit(bool force);
  // The bytes held: preimage length plus 32 per entry.
  [[nodiscard]] common::StorageSize size() const;

 private:
  mutable std::shared_mutex lock_;
  ethdb::KeyValueStore& disk_;
  database::Preimages preimages_;
  double preimagesSize_ = 0;
};

}  // namespace quenbar::triedb
