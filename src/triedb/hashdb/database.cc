/*
 * Implements the hash-keyed node database. update inserts the nodes of each set into the dirty
 * map, copying encodings into 64 KiB blocks of its own or taking over a set's blocks, counting
 * references from cached parents and linking account leaves to storage roots; each new entry is
 * appended to a doubly linked flush list. node reads from the clean cache, then from the dirty map
 * under a shared lock, then from the store, and only a store hit fills the clean cache. Commit
 * writes children before parents, and replaying each written batch through cleaner removes exactly
 * the stored entries; Cap writes from the oldest end and removes entries once its whole batch is
 * written. Block live counts tie memory to entries: a block is freed with its last entry, except
 * the current copy block, which is rewound.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <fmt/chrono.h>

#include "common/bytecache/bytecache.h"
#include "core/rawdb/accessors.h"
#include "core/types/hashes.h"
#include "core/types/state_account.h"
#include "ethdb/ethdb.h"
#include "log/log.h"
#include "metrics/meter.h"
#include "metrics/timer.h"
#include "rlp/raw.h"
#include "trie/trienode/node.h"
#include "triedb/hashdb/hashdb.h"

namespace quenbar::hashdb {

using common::Hash;
using Clock = std::chrono::steady_clock;

namespace {

// The children of one node: at most 16 by hash, plus the storage roots of
// the accounts it holds.
using Children = boost::container::small_vector<Hash, 17>;

std::chrono::nanoseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

common::PrettyDuration Pretty(std::chrono::nanoseconds d) { return common::PrettyDuration{d.count()}; }

using MeterPtr = std::shared_ptr<metrics::Meter>;
using TimerPtr = std::shared_ptr<metrics::ResettingTimer>;

MeterPtr Meter(std::string_view name) { return metrics::NewRegisteredMeter(name, nullptr); }
TimerPtr Timer(std::string_view name) { return metrics::NewRegisteredResettingTimer(name, nullptr); }

// Registered when the program starts, in this order.
struct Meters {
  MeterPtr cleanHit = Meter("hashdb/memcache/clean/hit");
  MeterPtr cleanMiss = Meter("hashdb/memcache/clean/miss");
  MeterPtr cleanRead = Meter("hashdb/memcache/clean/read");
  MeterPtr cleanWrite = Meter("hashdb/memcache/clean/write");
  MeterPtr dirtyHit = Meter("hashdb/memcache/dirty/hit");
  MeterPtr dirtyMiss = Meter("hashdb/memcache/dirty/miss");
  MeterPtr dirtyRead = Meter("hashdb/memcache/dirty/read");
  MeterPtr dirtyWrite = Meter("hashdb/memcache/dirty/write");
  TimerPtr flushTime = Timer("hashdb/memcache/flush/time");
  MeterPtr flushNodes = Meter("hashdb/memcache/flush/nodes");
  MeterPtr flushBytes = Meter("hashdb/memcache/flush/bytes");
  TimerPtr gcTime = Timer("hashdb/memcache/gc/time");
  MeterPtr gcNodes = Meter("hashdb/memcache/gc/nodes");
  MeterPtr gcBytes = Meter("hashdb/memcache/gc/bytes");
  TimerPtr commitTime = Timer("hashdb/memcache/commit/time");
  MeterPtr commitNodes = Meter("hashdb/memcache/commit/nodes");
  MeterPtr commitBytes = Meter("hashdb/memcache/commit/bytes");
};
const Meters meters;

int64_t Len(size_t n) { return static_cast<int64_t>(n); }


}  // namespace

// Moves the nodes of a written batch out of the dirty cache; runs inside
// Commit's lock and takes none.
class Database::cleaner final : public ethdb::KeyValueWriter {
 public:
  explicit cleaner(Database& db) : db_(db) {}

  // Runs once per put as a written batch is replayed, so exactly the nodes now stored leave the
  // dirty cache and their stored bytes enter the clean cache.
  Result<void> Put(common::BytesView key, common::BytesView value) override {
    Hash hash = common::BytesToHash(key);
    auto it = db_.dirties_.find(hash);
    if (it == db_.dirties_.end()) return {};  // put twice into one batch
    db_.removeDirty(it);
    if (db_.cleans_ != nullptr) {
      db_.cleans_->Set(hash.View(), value);
      meters.cleanWrite->Mark(Len(value.size()));
    }
    return {};
  }

  // Commit's batches hold only puts.
  Result<void> Delete(common::BytesView) override { common::Fatal("not implemented"); }

 private:
  Database& db_;
};

class Database::reader final : public database::Reader {
 public:
  // Holds a reference to the database and binds no root; every reader of this database reads the
  // same dirty and clean caches.
  explicit reader(const Database& db) : db_(db) {}

  // Owner and path do not matter where nodes are keyed by hash.
  Result<common::Bytes> Node(const Hash&, common::BytesView, const Hash& hash) const override {
    return db_.node(hash);
  }

 private:
  const Database& db_;
};

Database::Database(ethdb::Database& diskdb, const Config* config, std::shared_ptr<const ChildResolver> resolver)
    : diskdb_(diskdb), resolver_(std::move(resolver)) {
  // A positive CleanCacheSize sizes the byte cache; otherwise cleans_ stays null and every
  // clean-cache step below is skipped.
  if (config == nullptr) config = &Defaults;
  if (config->CleanCacheSize > 0) {
    cleans_ = std::make_unique<bytecache::Cache>(static_cast<size_t>(config->CleanCacheSize));
  }
}

Database::~Database() {
  for (block& b : blocks_) delete[] b.data;
}

std::unique_ptr<Database> New(ethdb::Database& diskdb, const Config* config,
                              std::shared_ptr<const ChildResolver> resolver) {
  return std::make_unique<Database>(diskdb, config, std::move(resolver));
}

double Database::cachedNodeSize() noexcept { return static_cast<double>(sizeof(cachedNode)); }

template <class F>
void Database::forChildren(const cachedNode& n, F&& fn) const {
  for (const Hash& child : n.external) fn(child);
  resolver_->ForEach(n.node.view(), fn);
}

Database::Mark Database::markNow() const { return {dirties_.size(), dirtiesSize_, Clock::now()}; }

Database::Totals Database::dropSince(const Mark& mark) const {
  return {Since(mark.start), mark.nodes - dirties_.size(), mark.size - dirtiesSize_};
}

Database::Totals Database::finish(const Mark& mark, Totals& totals, std::string_view msg, std::string_view nodesKey,
                      std::string_view sizeKey, std::string_view timeKey) {
  Totals done = dropSince(mark);
  totals.time += done.time;
  totals.nodes += done.nodes;
  totals.size += done.size;
  log::Debug(msg, "nodes", done.nodes, "size", common::StorageSize{done.size}, "time", Pretty(done.time),
             nodesKey, totals.nodes, sizeKey, common::StorageSize{totals.size}, timeKey, Pretty(totals.time),
             "livenodes", dirties_.size(), "livesize", common::StorageSize{dirtiesSize_});
  return done;
}

double Database::dirtyTotal() const noexcept {
  // Example: 10 entries of 100 bytes with two links give 10 * 132 + 64 + 10 * sizeof(cachedNode).
  return dirtiesSize_ + childrenSize_ + cachedNodeSize() * static_cast<double>(dirties_.size());
}

namespace {
// The size of the blocks the database copies encodings into (a larger
// encoding gets a block of its own).
constexpr size_t kOwnBlock = size_t{64} << 10;
}  // namespace

uint32_t Database::adoptBlock(uint8_t* data, size_t size) {
  uint32_t index;
  // Freed slots are reused before blocks_ grows, so the indices held in blobs stay valid; live
  // starts at 0 and each entry placed in the block raises it.
  if (!unusedBlocks_.empty()) {
    index = unusedBlocks_.back();
    unusedBlocks_.pop_back();
  } else {
    index = static_cast<uint32_t>(blocks_.size());
    blocks_.emplace_back();
  }
  blocks_[index] = block{data, size, 0};
  return index;
}

void Database::freeBlock(uint32_t index) noexcept {
  delete[] blocks_[index].data;
  blocks_[index] = block{};
  unusedBlocks_.push_back(index);
}

void Database::releaseBlob(const blob& b) noexcept {
  // Example: a taken block holding three entries is freed at the third release; the current copy
  // block is rewound instead, since insert keeps writing into it.
  if (--blocks_[b.block].live > 0) return;
  if (b.block == own_) {
    ownUsed_ = 0;  // empty again: copies start over at its beginning
  } else {
    freeBlock(b.block);
  }
}

void Database::insert(const Hash& hash, common::BytesView encoding) {
  auto [it, added] = dirties_.try_emplace(hash);
  // An equal hash is taken as an equal encoding, so the first copy stands and the duplicate adds
  // neither references nor a flush-list place.
  if (!added) return;
  const size_t n = encoding.size();
  // Example: with 65,000 of 65,536 bytes used, a 600-byte node starts a new 64 KiB block; a 100
  // KiB node gets a block of exactly its size.
  if (own_ == kNoBlock || ownUsed_ + n > blocks_[own_].size) {
    // The full block stays until its last entry leaves.
    if (own_ != kNoBlock && blocks_[own_].live == 0) freeBlock(own_);
    const size_t size = std::max(kOwnBlock, n);
    own_ = adoptBlock(new uint8_t[size], size);
    ownUsed_ = 0;
  }
  uint8_t* at = blocks_[own_].data + ownUsed_;
  std::copy(encoding.begin(), encoding.end(), at);
  ownUsed_ += n;
  ++blocks_[own_].live;
  it->second.node = blob{at, static_cast<uint32_t>(n), own_};
  this->added(*it);
}

void Database::insertInBlock(const Hash& hash, common::BytesView at, uint32_t index) {
  auto [it, added] = dirties_.try_emplace(hash);
  if (!added) return;
  // No copy: the entry points into the taken block, and raising its count keeps the block until
  // this entry leaves; update frees taken blocks left at 0.
  ++blocks_[index].live;
  it->second.node = blob{at.data(), static_cast<uint32_t>(at.size()), index};
  this->added(*it);
}

void Database::added(dirtyEntry& e) {
  cachedNode& entry = e.second;
  meters.dirtyWrite->Mark(Len(entry.node.size));
  // flushPrev is set before the append; while the list is empty newest_ may still name a removed
  // entry, so it is read only when oldest_ is set.
  if (!oldest_.IsZero()) entry.flushPrev = newest_;
  // A node is never its own descendant, so the new entry counts no parent.
  forChildren(entry, [this](const Hash& child) {
    // Only children already cached are counted; update inserts children before parents so that
    // they are.
    if (auto c = dirties_.find(child); c != dirties_.end()) ++c->second.parents;
  });
  if (oldest_.IsZero()) {
    // unordered_map elements keep their addresses across rehashing, so the list can point at
    // entries directly.
    oldest_ = newest_ = &e;
  } else {
    newest_.get()->second.flushNext = &e;
    newest_ = &e;
  }
  dirtiesSize_ += static_cast<double>(common::HashLength + entry.node.size);
}

Result<common::Bytes> Database::node(const Hash& hash) const {
  if (hash.IsZero()) return Unexpected(ErrNotFound);
  common::Bytes out;
  if (cleans_ != nullptr && cleans_->GetInto(hash.View(), out)) {
    meters.cleanHit->Mark(1);
    meters.cleanRead->Mark(Len(out.size()));
    return out;
  }
  {
    std::shared_lock lock(lock_);
    if (auto it = dirties_.find(hash); it != dirties_.end()) {
      meters.dirtyHit->Mark(1);
      common::BytesView n = it->second.node.view();
      meters.dirtyRead->Mark(Len(n.size()));
      // Copied before the shared lock ends: afterwards a Commit, Cap or Dereference may free the
      // block the view points into.
      return common::Bytes(n.begin(), n.end());
    }
  }
  meters.dirtyMiss->Mark(1);
  out = rawdb::ReadLegacyTrieNode(diskdb_, hash);
  // The store answers an unknown hash with no bytes, taken here as not found.
  if (out.empty()) return Unexpected(ErrNotFound);
  if (cleans_ != nullptr) {
    cleans_->Set(hash.View(), out);
    meters.cleanMiss->Mark(1);
    meters.cleanWrite->Mark(Len(out.size()));
  }
  return out;
}

Result<std::shared_ptr<database::Reader>> Database::Reader(const Hash& root) {
  // Only the root node is checked; nodes below it are read as the trie asks for them.
  if (auto n = node(root); !n) {
    return Unexpected(common::Wrapf(n.error(), "state {} is not available, {}", root.Hex(), n.error().Message()));
  }
  return std::make_shared<reader>(*this);
}

void Database::Reference(const Hash& child, const Hash& parent) {
  std::unique_lock lock(lock_);
  reference(child, parent);
}

// Runs with lock_ held exclusively, by Reference or by update.
void Database::reference(const Hash& child, const Hash& parent) {
  auto it = dirties_.find(child);
  if (it == dirties_.end()) return;  // already stored, or never inserted
  if (parent.IsZero()) {
    ++it->second.parents;  // the meta root counts every call
    return;
  }
  // A parent outside the dirty cache cannot hold a link: nothing would ever
  // release it.
  auto p = dirties_.find(parent);
  if (p == dirties_.end()) return;
  links& external = p->second.external;
  if (std::find(external.begin(), external.end(), child) != external.end()) return;
  ++it->second.parents;
  external.push_back(child);
  childrenSize_ += common::HashLength;
}

void Database::Dereference(const Hash& root) {
  if (root.IsZero()) {
    log::Error("Attempted to dereference the trie cache meta root");
    return;
  }
  std::unique_lock lock(lock_);
  // What this call drops is added to gc_, which Commit reports and resets.
  Mark mark = markNow();
  dereference(root);
  Totals done = finish(mark, gc_, "Dereferenced trie from memory database", "gcnodes", "gcsize", "gctime");
  meters.gcTime->Update(done.time);
  meters.gcBytes->Mark(static_cast<int64_t>(done.size));
  meters.gcNodes->Mark(static_cast<int64_t>(done.nodes));
}

void Database::dereference(const Hash& hash) {
  auto it = dirties_.find(hash);
  if (it == dirties_.end()) return;
  cachedNode& n = it->second;
  // Example: root R counted once and child C counted only by R: R falls to 0 and is removed, then
  // C falls from 1 to 0 and goes too; with a second parent C would stay at 1. A count already at 0
  // counts as falling to 0.
  if (n.parents > 0) --n.parents;
  if (n.parents > 0) return;

  unlinkFlushList(*it);
  Children children;
  // Children are collected before the recursion; each loses the one reference this node held.
  forChildren(n, [&](const Hash& child) { children.push_back(child); });
  for (const Hash& child : children) dereference(child);
  // The children are other entries (a hash is never its own descendant), so
  // `it` is still valid.
  dirtiesSize_ -= static_cast<double>(common::HashLength + n.node.size);
  childrenSize_ -= static_cast<double>(common::HashLength * n.external.size());
  releaseBlob(n.node);
  dirties_.erase(it);
}

Database::flushLink::operator Hash() const noexcept { return e_ != nullptr ? e_->first : Hash{}; }

void Database::unlinkFlushList(dirtyEntry& e) {
  const cachedNode& n = e.second;
  // Head, tail or middle; a middle entry has both neighbours. When the only entry leaves, oldest_
  // becomes none while newest_ keeps naming it, which added never reads in that state.
  if (oldest_.get() == &e) {
    oldest_ = n.flushNext;
    if (!oldest_.IsZero()) oldest_.get()->second.flushPrev = {};
  } else if (newest_.get() == &e) {
    newest_ = n.flushPrev;
    if (!newest_.IsZero()) newest_.get()->second.flushNext = {};
  } else {
    n.flushPrev.get()->second.flushNext = n.flushNext;
    n.flushNext.get()->second.flushPrev = n.flushPrev;
  }
}

void Database::removeDirty(dirtyMap::iterator it) {
  // Used for entries that are stored, by cleaner during Commit and by Cap; the entry's children
  // keep their counts.
  unlinkFlushList(*it);
  dirtiesSize_ -= static_cast<double>(common::HashLength + it->second.node.size);
  childrenSize_ -= static_cast<double>(common::HashLength * it->second.external.size());
  releaseBlob(it->second.node);
  dirties_.erase(it);
}

Result<void> Database::Cap(common::StorageSize limit) {
  std::unique_lock lock(lock_);
  auto batch = diskdb_.NewBatch();
  Mark mark = markNow();

  // The estimate falls by each written entry's full accounting as dirtyTotal counts it, so the
  // loop stops at the first entry that would bring it to the limit or below. Example: 1.2 MB
  // against a 1 MB limit writes the oldest entries until about 0.2 MB of their accounting is
  // covered.
  double size = dirtyTotal();
  flushLink stop = oldest_;
  while (size > limit.bytes && !stop.IsZero()) {
    const cachedNode& n = stop.get()->second;
    rawdb::WriteLegacyTrieNode(*batch, stop.get()->first, n.node.view());
    // Large flushes go out in pieces; if a later write fails, earlier pieces stay stored while
    // every entry stays cached.
    if (batch->ValueSize() >= ethdb::BatchFlushSize) {
      if (auto r = batch->Write(); !r) {
        log::Error("Failed to write flush list to disk", "err", r.error());
        return r;
      }
      batch->Reset();
    }
    size -= static_cast<double>(common::HashLength + n.node.size) + cachedNodeSize();
    size -= static_cast<double>(common::HashLength * n.external.size());
    stop = n.flushNext;
  }
  if (auto r = batch->Write(); !r) {
    log::Error("Failed to write flush list to disk", "err", r.error());
    return r;
  }
  // Only now that everything is stored may the entries leave the cache.
  while (oldest_ != stop) removeDirty(dirties_.find(oldest_.get()->first));
  // Cap moves nothing into the clean cache; its work is added to flush_ for Commit's report.
  Totals done = finish(mark, flush_, "Persisted nodes from memory database", "flushnodes", "flushsize", "flushtime");
  meters.flushTime->Update(done.time);
  meters.flushBytes->Mark(static_cast<int64_t>(done.size));
  meters.flushNodes->Mark(static_cast<int64_t>(done.nodes));
  return {};
}

Result<void> Database::Commit(const Hash& root, bool report) {
  std::unique_lock lock(lock_);
  Mark mark = markNow();
  auto batch = diskdb_.NewBatch();
  cleaner c(*this);
  // queuedRound marks nodes already in this Commit's batch; round 0 is never used for a Commit,
  // which matches the value new entries start with.
  if (++commitRound_ == 0) {
    // The round number wrapped: no entry may look queued in the new round.
    for (auto& [hash, n] : dirties_) n.queuedRound = 0;
    commitRound_ = 1;
  }

  // If the walk fails, batches it wrote already have been replayed, so those nodes are stored and
  // gone from the dirty cache while the pending rest stay cached.
  if (auto r = commit(root, *batch, c); !r) {
    log::Error("Failed to commit trie from trie database", "err", r.error());
    return r;
  }
  if (auto r = batch->Write(); !r) {
    log::Error("Failed to write trie to disk", "err", r.error());
    return r;
  }
  RETURN_IF_ERROR(batch->Replay(c));
  batch->Reset();

  Totals done = dropSince(mark);
  meters.commitTime->Update(done.time);
  meters.commitBytes->Mark(static_cast<int64_t>(done.size));
  meters.commitNodes->Mark(static_cast<int64_t>(done.nodes));
  // The reported totals include Cap's flushes since the previous Commit; gc_ and flush_ then start
  // over.
  log::Root().Write(report ? log::LevelInfo : log::LevelDebug, "Persisted trie from memory database", "nodes",
                    done.nodes + flush_.nodes, "size", common::StorageSize{done.size + flush_.size}, "time",
                    Pretty(done.time + flush_.time), "gcnodes", gc_.nodes, "gcsize",
                    common::StorageSize{gc_.size}, "gctime", Pretty(gc_.time), "livenodes", dirties_.size(),
                    "livesize", common::StorageSize{dirtiesSize_});
  gc_ = {};
  flush_ = {};
  return {};
}

Result<void> Database::commit(const Hash& hash, ethdb::Batch& batch, cleaner& c) {
  auto it = dirties_.find(hash);
  // Nodes written by an earlier batch of this walk are already gone from dirties_ and return here
  // as well.
  if (it == dirties_.end()) return {};  // stored already, or not a stored node
  cachedNode& n = it->second;
  // A node shared by several parents goes into the pending batch once; its
  // subtree needs no second walk either.
  if (n.queuedRound == commitRound_) return {};

  Children children;
  forChildren(n, [&](const Hash& child) { children.push_back(child); });
  // Post-order: children reach the batch first, so no written batch holds a parent whose children
  // are still only pending.
  for (const Hash& child : children) RETURN_IF_ERROR(commit(child, batch, c));

  // Replays in the children's walk removed only entries of written batches,
  // never this one, and erasing other entries keeps `n` valid.
  rawdb::WriteLegacyTrieNode(batch, hash, n.node.view());
  n.queuedRound = commitRound_;
  if (batch.ValueSize() >= ethdb::BatchFlushSize) {
    RETURN_IF_ERROR(batch.Write());
    RETURN_IF_ERROR(batch.Replay(c));
    batch.Reset();
  }
  return {};
}

Result<void> Database::Update(const Hash&, const Hash& parent, uint64_t, const trienode::MergedNodeSet& nodes,
                              const std::shared_ptr<triestate::Set>&) {
  // The const overload always copies encodings; the rvalue overload may take over the blocks of
  // sets nobody else holds.
  return update(parent, nodes, false);
}

Result<void> Database::Update(const Hash&, const Hash& parent, uint64_t, trienode::MergedNodeSet&& nodes,
                              const std::shared_ptr<triestate::Set>&) {
  return update(parent, nodes, true);
}

Result<void> Database::update(const Hash& parent, const trienode::MergedNodeSet& nodes, bool take) {
  // A missing parent is logged but does not stop the update.
  if (parent != types::EmptyRootHash && !node(parent)) log::Error("parent state is not present");

  std::unique_lock lock(lock_);
  // Storage tries first, the account trie last, so that each account leaf's
  // storage root is cached when the leaf is linked to it.
  std::vector<const std::shared_ptr<trienode::NodeSet>*> order;
  order.reserve(nodes.Sets.size());
  const std::shared_ptr<trienode::NodeSet>* accounts = nullptr;
  size_t incoming = 0;
  for (const auto& [owner, set] : nodes.Sets) {
    incoming += set->NodeCount();
    if (owner.IsZero()) {
      accounts = &set;
    } else {
      order.push_back(&set);
    }
  }
  if (accounts != nullptr) order.push_back(accounts);
  // Reserving for every incoming node keeps the map from rehashing mid-insert; deletions and
  // duplicates make this an upper bound.
  dirties_.reserve(dirties_.size() + incoming);

  // Each account leaf links its parent node to the account's storage root;
  // the first that does not decode ends the linking with its error.
  Result<void> linked;
  auto link = [&](const Hash& parent, common::BytesView value) {
    // After the first leaf that fails to decode, later leaves are skipped and that error is
    // returned.
    if (!linked) return;
    Result<Hash> root = types::FullAccountStorageRoot(value);
    if (!root) {
      linked = Unexpected(std::move(root).error());
    } else if (*root != types::EmptyRootHash) {
      reference(*root, parent);
    }
  };
  std::vector<uint32_t> taken;
  bool accountsLinked = false;
  for (const std::shared_ptr<trienode::NodeSet>* set : order) {
    // Children before parents, so each parent counts its cached children.
    if (take && set->use_count() == 1) {
      // Nothing else sees this set: the blocks holding its encodings become
      // the cache's, and the entries point into them.
      size_t first = taken.size();
      const bool isAccounts = set == accounts;
      (*set)->TakeViewsWithOrder(
          [&](std::vector<std::pair<uint8_t*, size_t>>&& blocks) {
            for (auto& [data, size] : blocks) taken.push_back(adoptBlock(data, size));
          },
          [&](std::string_view, const Hash& hash, common::BytesView blob, uint32_t in) {
            if (blob.empty()) return;  // a deletion
            if (in == trienode::NodeSet::kNoBlock) {
              insert(hash, blob);
            } else {
              insertInBlock(hash, blob, taken[first + in]);
            }
          },
          [&](const Hash& parent, common::BytesView value) {
            if (isAccounts) link(parent, value);
          });
      accountsLinked |= isAccounts;
    } else {
      (*set)->ForEachViewWithOrder([this](std::string_view, const Hash& hash, common::BytesView blob) {
        if (!blob.empty()) insert(hash, blob);
      });
    }
  }
  if (accounts != nullptr && !accountsLinked) (*accounts)->ForEachLeafView(link);
  // Blocks whose every node was cached already; the leaves read from them
  // are done with.
  for (uint32_t index : taken) {
    if (blocks_[index].live == 0) freeBlock(index);
  }
  return linked;
}

std::pair<common::StorageSize, common::StorageSize> Database::Size() const {
  std::shared_lock lock(lock_);
  return {common::StorageSize{0}, common::StorageSize{dirtyTotal()}};
}

bool Database::Initialized(const Hash& genesisRoot) const {
  // Only the store is asked, so a genesis still in the dirty cache reads as not initialized.
  return rawdb::HasLegacyTrieNode(diskdb_, genesisRoot);
}

std::string_view Database::Scheme() const noexcept { return rawdb::HashScheme; }

Result<void> Database::Close() {
  if (cleans_ != nullptr) {
    cleans_->Reset();
    cleans_.reset();
  }
  return {};
}

}  // namespace quenbar::hashdb
