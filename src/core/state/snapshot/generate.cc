// The generation worker: the account pass with a storage pass per contract,
// the flush check that persists progress and answers an interrupting
// requester, and the start of a generation (also by Tree::Rebuild).
#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/schema.h"
#include "core/state/snapshot/generate.h"
#include "core/state/snapshot/metrics.h"
#include "core/types/hashes.h"
#include "log/log.h"
#include "metrics/switches.h"
#include "triedb/triedb.h"

namespace quenbar::snapshot {

namespace {

using Clock = std::chrono::steady_clock;

// Formats bytes as hex for the log line of checkAndFlush by appending them to an empty string.
std::string plainHex(common::BytesView b) {
  std::string out;
  common::AppendHex(out, b);
  return out;
}

// True only when the marker holds at least a full hash and starts with the account. A 64-byte
// marker (account then slot) matches its account; an absent or 31-byte marker matches nothing.
bool sameAccount(const std::optional<common::Bytes>& marker, const common::Hash& account) {
  return marker && marker->size() >= common::HashLength &&
         std::equal(account.b.begin(), account.b.end(), marker->begin());
}

}  // namespace

bool timersOn() {
  // A function-local static is set once, on the first call, so later changes of the metrics switch
  // are not seen.
  static const bool on = metrics::Enabled();
  return on;
}

std::optional<common::Bytes> increaseKey(common::Bytes key) {
  // Walks from the last byte; a byte that wraps from 0xff to 0 carries into the one before.
  // Example: {0x01, 0xff} gives {0x02, 0x00}; {0xff, 0xff} wraps every byte and gives nullopt, as
  // does an empty key, which skips the loop.
  for (size_t i = key.size(); i-- > 0;) {
    if (++key[i] != 0) return key;
  }
  return std::nullopt;
}

Result<trie::Trie> Generator::openTrie(const trie::ID& id, generatorStats& stats) {
  // Starting from errMissingTrie makes a layer without a trie database take the same logged path
  // as a failed open.
  Result<trie::Trie> tr = Unexpected(errMissingTrie);
  if (layer_.triedb_) tr = trie::Trie::New(id, layer_.triedb_);
  if (!tr) {
    stats.Log("Trie missing, state snapshotting paused", layer_.Root(), layer_.Marker());
    return Unexpected(errMissingTrie);
  }
  return tr;
}

std::shared_ptr<diskLayer> generateSnapshot(ethdb::KeyValueStore& diskdb, triedb::Database* triedb, int cacheMiB,
                                            const common::Hash& root) {
  generatorStats stats;
  // The root and an empty progress record go out in one batch before the layer exists; a failed
  // write is fatal through log::Crit.
  auto batch = diskdb.NewBatch();
  rawdb::WriteSnapshotRoot(*batch, root);
  journalProgress(*batch, common::Bytes{}, nullptr);
  if (auto r = batch->Write(); !r) log::Crit("Failed to write initialized state marker", "err", r.error());

  auto cache = std::make_shared<bytecache::Cache>(static_cast<size_t>(cacheMiB) * 1024 * 1024);
  // The empty marker, unlike an absent one, leaves genPending_ open and makes read answer
  // ErrNotCoveredYet for every key.
  auto base = std::make_shared<diskLayer>(diskdb, triedb, std::move(cache), root, common::Bytes{});
  diskLayer* layer = base.get();
  // The worker captures a plain pointer, so it holds no ownership of the layer; the stats copy is
  // moved into run, hence the mutable lambda.
  base->StartGenerator([layer, stats](GeneratorControl& control) mutable {
    Generator(*layer, control).run(std::move(stats));
  });
  log::Debug("Start snapshot generation", "root", root);
  return base;
}

void Generator::run(generatorStats stats) {
  std::optional<common::Bytes> marker = layer_.Marker();
  std::optional<common::Bytes> accMarker;
  // The first HashLength bytes of a non-empty marker name the account to resume at; an empty
  // marker leaves accMarker absent and the pass starts at the beginning.
  if (marker && !marker->empty()) accMarker = common::Bytes(marker->begin(), marker->begin() + common::HashLength);
  stats.Log("Resuming state snapshot generation", layer_.Root(), marker);

  Result<void> res;
  {
    // The context lives only in this block, so its iterators are closed before the worker answers
    // anyone.
    generatorContext ctx(stats, *layer_.diskdb_, accMarker, marker);
    res = generateAccounts(ctx, accMarker);
    if (res) {
      // Completion is recorded in the same batch as the last entries, so it is persisted only
      // together with them.
      journalProgress(*ctx.batch, std::nullopt, &stats);
      if (auto w = ctx.batch->Write(); !w) {
        log::Error("Failed to flush batch", "err", w.error());
        res = std::move(w);
      } else {
        ctx.batch->Reset();
      }
    }
  }
  if (!res) {
    // Interrupted at a flush: the requester is waiting. Failed: the next
    // requester gets the statistics, and no retry happens before it.
    if (!res.error().Is(errAborted)) control_.WaitRequest();
    control_.Answer(std::move(stats));
    return;
  }
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - stats.start).count();
  log::Info("Generated state snapshot", "accounts", stats.accounts, "slots", stats.slots, "storage",
            common::StorageSize{stats.storage}, "dangling", stats.dangling, "elapsed", common::PrettyDuration{took});
  {
    // The marker is cleared under the layer lock before genPending_ is closed, so a caller
    // released from WaitGenerated already reads with no coverage limit.
    std::unique_lock lock(layer_.lock_);
    layer_.genMarker_.reset();
    // The completed run answers none; the records written after it keep
    // its final counts.
    layer_.genStats_ = std::move(stats);
    layer_.genPending_->Close();
  }
  // Even a finished worker waits for StopGeneration's request; answering nullopt makes it keep the
  // genStats_ stored here.
  control_.WaitRequest();
  control_.Answer(std::nullopt);
}

Result<void> Generator::checkAndFlush(generatorContext& ctx, common::BytesView current) {
  // Requested is read once, so the same answer decides both the flush and the abort below.
  bool requested = control_.Requested();
  if (ctx.batch->ValueSize() > ethdb::BatchFlushSize || requested) {
    std::optional<common::Bytes> marker = layer_.Marker();
    common::BytesView m = marker ? common::BytesView(*marker) : common::BytesView{};
    // A backwards position is only logged; it is still written as the marker.
    if (std::lexicographical_compare(current.begin(), current.end(), m.begin(), m.end())) {
      log::Error("Snapshot generator went backwards", "current", plainHex(current), "genMarker", plainHex(m));
    }
    common::Bytes position(current.begin(), current.end());
    // The progress record rides in the data's batch, and the in-memory marker moves only after
    // Write succeeds; a failed write returns with the marker unchanged.
    journalProgress(*ctx.batch, position, &ctx.stats);
    RETURN_IF_ERROR(ctx.batch->Write());
    ctx.batch->Reset();
    {
      std::unique_lock lock(layer_.lock_);
      layer_.genMarker_ = position;
    }
    // Aborting after the flush leaves the persisted marker at `position`, where the next run
    // resumes.
    if (requested) {
      ctx.stats.Log("Aborting state snapshot generation", layer_.Root(), position);
      return Unexpected(errAborted);
    }
    // A store iterator never lives across more than one flush.
    ctx.reopenIterator("account");
    ctx.reopenIterator("storage");
  }
  // A progress line at most every eight seconds.
  if (Clock::now() - ctx.logged > std::chrono::seconds(8)) {
    ctx.stats.Log("Generating state snapshot", layer_.Root(), common::Bytes(current.begin(), current.end()));
    ctx.logged = Clock::now();
  }
  return {};
}

Result<void> Generator::generateStorages(generatorContext& ctx, const common::Hash& stateRoot,
                                         const common::Hash& account, const common::Hash& storageRoot,
                                         const std::optional<common::Bytes>& storeMarker) {
  auto onStorage = [&](common::BytesView key, common::BytesView val, bool write, bool del) -> Result<void> {
    // The destructor records the time on every return path, and runs after checkAndFlush returns,
    // so flush time is included.
    struct WriteTimer {
      Clock::time_point start;
      ~WriteTimer() {
        if (timersOn()) metric::storageWrite->Inc(sinceNanos(start));
      }
    } t{timersOn() ? Clock::now() : Clock::time_point{}};
    common::Hash slot = common::BytesToHash(key);
    // A deletion returns before counting or the flush check.
    if (del) {
      rawdb::DeleteStorageSnapshot(*ctx.batch, account, slot);
      metric::wipedStorage->Mark(1);
      return {};
    }
    if (write) {
      rawdb::WriteStorageSnapshot(*ctx.batch, account, slot, val);
      metric::generatedStorage->Mark(1);
    } else {
      metric::recoveredStorage->Mark(1);
    }
    // One prefix byte, two hashes and the value: a 32-byte value adds 1 + 64 + 32 = 97.
    ctx.stats.storage += static_cast<double>(1 + 2 * common::HashLength + val.size());
    ++ctx.stats.slots;
    // Account hash then slot hash, 64 bytes: the marker form that run splits back at HashLength on
    // resume.
    std::array<uint8_t, 2 * common::HashLength> position;
    std::copy(account.b.begin(), account.b.end(), position.begin());
    std::copy(slot.b.begin(), slot.b.end(), position.begin() + common::HashLength);
    return checkAndFlush(ctx, position);
  };

  // The store prefix plus the account hash confines the scanned flat entries to this account's
  // slots.
  common::Bytes prefix(rawdb::SnapshotStoragePrefix.begin(), rawdb::SnapshotStoragePrefix.end());
  prefix.insert(prefix.end(), account.b.begin(), account.b.end());
  trie::ID id = trie::StorageTrieID(stateRoot, account, storageRoot);
  std::optional<common::Bytes> origin = storeMarker;
  // The leaves read ahead for this trie, when the account walk has them
  // all; the ranges below take them in place of a walk of their own.
  std::optional<storageAhead> pre;
  // TakeStorage hands leaves over once; they are used only when complete and read for this storage
  // root, else the ranges walk the trie themselves.
  if (ahead_ != nullptr) pre = ahead_->TakeStorage(account);
  // Clears storageLeaves_ on every return, errors included, so it never points at `pre` after it
  // is gone.
  struct LeavesScope {
    const storageAhead*& slot;
    ~LeavesScope() { slot = nullptr; }
  } leavesScope{storageLeaves_};
  if (pre && pre->complete && pre->root == storageRoot) storageLeaves_ = &*pre;
  while (true) {
    ASSIGN_OR_RETURN(RangeOutcome out,
                     generateRange(ctx, id, prefix, "storage", origin, storageCheckRange, onStorage, nullptr));
    if (out.exhausted) return {};
    // The next range starts just after the last key; no last key, or an increaseKey overflow at
    // all 0xff, ends the pass.
    origin = out.last ? increaseKey(*out.last) : std::nullopt;
    if (!origin) return {};
  }
}

Result<void> Generator::generateAccounts(generatorContext& ctx, std::optional<common::Bytes> accMarker) {
  auto onAccount = [&](common::BytesView key, common::BytesView val, bool write, bool del) -> Result<void> {
    common::Hash account = common::BytesToHash(key);
    // Storage iteration runs in step with the accounts, so slots of accounts sorting before this
    // one are dropped first.
    RETURN_IF_ERROR(ctx.removeStorageBefore(account));

    auto start = timersOn() ? Clock::now() : Clock::time_point{};
    if (del) {
      rawdb::DeleteAccountSnapshot(*ctx.batch, account);
      metric::wipedAccount->Mark(1);
      if (timersOn()) metric::accountWrite->Inc(sinceNanos(start));
      // Only a failed write matters here: the position was checked just now.
      if (auto r = ctx.removeStorageAt(account); !r && !r.error().Is(errInvalidIteratorPosition)) return r;
      return {};
    }
    auto acc = types::DecodeFullAccount(val);
    // An undecodable account is fatal through log::Crit.
    if (!acc) log::Crit("Invalid account encountered during snapshot creation", "err", acc.error());

    std::optional<common::Bytes> marker = layer_.Marker();
    // The account named by accMarker is neither written nor counted; accMarker is reset at the end
    // of each call, so only the first account of the pass can match.
    bool atMarker = accMarker && sameAccount(accMarker, account);
    if (!atMarker) {
      size_t dataLen;
      if (write) {
        common::Bytes slim = types::SlimAccountRLP(*acc);
        rawdb::WriteAccountSnapshot(*ctx.batch, account, slim);
        metric::generatedAccount->Mark(1);
        dataLen = slim.size();
      } else {
        metric::recoveredAccount->Mark(1);
        dataLen = val.size();
        // A recovered account's full encoding is counted a hash shorter for an empty code hash and
        // again for an empty storage root.
        if (acc->CodeHash && common::BytesView(*acc->CodeHash).size() == common::HashLength &&
            common::BytesToHash(*acc->CodeHash) == types::EmptyCodeHash) {
          dataLen -= common::HashLength;
        }
        if (acc->Root == types::EmptyRootHash) dataLen -= common::HashLength;
      }
      ctx.stats.storage += static_cast<double>(1 + common::HashLength + dataLen);
      ++ctx.stats.accounts;
    }
    // A resumed run inside this account's storage keeps its slot position.
    bool inStorage = atMarker && marker && marker->size() > common::HashLength && sameAccount(marker, account);
    // Resuming inside this account's storage keeps the 64-byte marker; flushing the 32-byte
    // account key instead would sort before it and log "went backwards".
    common::Bytes position = inStorage ? *marker : account.Bytes();
    RETURN_IF_ERROR(checkAndFlush(ctx, position));
    if (timersOn()) metric::accountWrite->Inc(sinceNanos(start));

    if (acc->Root == types::EmptyRootHash) {
      // The account has no storage, so any stored slots of it are deleted.
      if (auto r = ctx.removeStorageAt(account); !r && !r.error().Is(errInvalidIteratorPosition)) return r;
    } else {
      std::optional<common::Bytes> storeMarker;
      // The slot part of the marker, after the account's HashLength bytes.
      if (inStorage) storeMarker = common::Bytes(marker->begin() + common::HashLength, marker->end());
      RETURN_IF_ERROR(generateStorages(ctx, layer_.Root(), account, acc->Root, storeMarker));
    }
    accMarker.reset();
    return {};
  };

  int max = accMarker ? 1 : accountCheckRange;
  std::optional<common::Bytes> origin = accMarker;
  common::Bytes prefix(rawdb::SnapshotAccountPrefix.begin(), rawdb::SnapshotAccountPrefix.end());
  // Stored accounts are slim; proving needs the trie's full encoding.
  ValueConverter toFull = [](common::BytesView slim) { return types::FullAccountRLP(slim); };
  while (true) {
    ASSIGN_OR_RETURN(RangeOutcome out, generateRange(ctx, trie::StateTrieID(layer_.Root()), prefix, "account",
                                                     origin, max, onAccount, toFull));
    origin = out.last ? increaseKey(*out.last) : std::nullopt;
    // Storage entries still left after the last account are removed as dangling.
    if (!origin || out.exhausted) return ctx.removeStorageLeft();
    // Only the first, resumed range is limited to one account.
    max = accountCheckRange;
  }
}

void Tree::Rebuild(const common::Hash& root) {
  std::unique_lock lock(lock_);
  // Under the tree lock: the recovery number and disabled flag are deleted, the layers dropped,
  // and a fresh generating disk layer installed at `root`.
  rawdb::DeleteSnapshotRecoveryNumber(*diskdb_);
  rawdb::DeleteSnapshotDisabled(*diskdb_);
  dropLayers(false);
  log::Info("Rebuilding state snapshot");
  layers_.emplace(root, generateSnapshot(*diskdb_, triedb_, config_.CacheSize, root));
}

}  // namespace quenbar::snapshot
