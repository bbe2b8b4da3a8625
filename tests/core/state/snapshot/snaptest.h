// Shared fixtures of the snapshot tests: hashes with a chosen order, disk
// layers, draining an iterator.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/rawdb/accessors.h"
#include "core/state/snapshot/iterator.h"
#include "core/state/snapshot/layers.h"
#include "ethdb/memorydb/memorydb.h"
#include "triedb/teststore.h"

namespace quenbar::snapshot::snaptest {

// A hash whose first byte is `first` and last byte `last`: tests choose
// the iteration order by the first byte.
inline common::Hash H(uint8_t first, uint8_t last = 0) {
  common::Hash h;
  h[0] = first;
  h[31] = last;
  return h;
}

inline common::Bytes V(std::string s) { return common::Bytes(s.begin(), s.end()); }

// A disk layer at `root` over `db`, with a clean cache and an optional marker.
inline std::shared_ptr<diskLayer> Disk(ethdb::KeyValueStore& db, const common::Hash& root,
                                       std::optional<common::Bytes> marker = std::nullopt) {
  return std::make_shared<diskLayer>(db, nullptr, std::make_shared<bytecache::Cache>(1 << 20), root,
                                     std::move(marker));
}

// The hashes an iterator yields, with their values.
template <class It, class Get>
std::vector<std::pair<common::Hash, common::Bytes>> Drain(It& it, Get get) {
  std::vector<std::pair<common::Hash, common::Bytes>> out;
  while (it.Next()) {
    common::BytesView v = get(it);
    out.emplace_back(it.Hash(), common::Bytes(v.begin(), v.end()));
  }
  return out;
}

}  // namespace quenbar::snapshot::snaptest
