// One range of a generation pass: prove the stored flat entries against the
// trie with the proofs of the range's two edges, and when that fails walk
// the trie over the range and reconcile it with the flat entries.
#include <algorithm>
#include <deque>
#include <ranges>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/rawdb/database.h"
#include "core/state/snapshot/generate.h"
#include "core/state/snapshot/metrics.h"
#include "core/types/hashes.h"
#include "log/log.h"
#include "trie/iterator.h"
#include "trie/proof.h"
#include "trie/stacktrie.h"
#include "triedb/triedb.h"

namespace quenbar::snapshot {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// Keys go to the log as "0x" followed by their hex digits, so an empty view logs as just "0x".
std::string hexOf(common::BytesView b) {
  std::string out = "0x";
  common::AppendHex(out, b);
  return out;
}

// An empty prefix matches every key; a key shorter than the prefix never does.
bool startsWith(common::BytesView key, common::BytesView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The nodes of a trie built from the range's flat entries, so that the walk
// of the real trie reads the parts the flat data already describes from
// memory instead of the trie database.
Result<trie::NodeResolver> flatResolver(const proofResult& result) {
  // The resolver's capture of mem keeps this memory store alive after return; the trie database
  // over it is only needed while the nodes are written.
  std::shared_ptr<ethdb::Database> mem = rawdb::NewMemoryDatabase();
  auto tdb = triedb::NewDatabase(*mem, &triedb::HashDefaults);
  auto tr = trie::Trie::NewEmpty(tdb.get());
  for (size_t i = 0; i < result.keys.size(); ++i) RETURN_IF_ERROR(tr.Update(result.keys[i], result.vals[i]));
  ASSIGN_OR_RETURN(trie::CommitResult committed, tr.Commit(false));
  // Nodes are written on top of the empty root at block 0 only when the commit produced a node
  // set.
  if (committed.nodes) {
    RETURN_IF_ERROR(tdb->Update(committed.root, types::EmptyRootHash, 0, trienode::NewWithNodeSet(committed.nodes),
                                nullptr));
    RETURN_IF_ERROR(tdb->Commit(committed.root, false));
  }
  // The scheme is copied out before Close so the resolver can still name it when it reads nodes.
  std::string scheme(tdb->Scheme());
  RETURN_IF_ERROR(tdb->Close());
  return trie::NodeResolver(
      [mem, scheme](const common::Hash& owner, common::BytesView path, const common::Hash& hash) {
        return rawdb::ReadTrieNode(*mem, owner, path, hash, scheme);
      });
}

}  // namespace

// Reads at most max flat entries under prefix, starting at prefix+origin, from the iterator shared
// through ctx, strips the prefix and converts each value, then checks them against the trie. A
// proof failure is recorded in proofErr rather than returned, so the caller can rebuild the range;
// only a misplaced iterator or a trie that cannot be opened is an error.
Result<proofResult> Generator::proveRange(generatorContext& ctx, const trie::ID& id, common::BytesView prefix,
                                          std::string_view kind, const std::optional<common::Bytes>& origin, int max,
                                          const ValueConverter& convert) {
  bool storage = kind == "storage";
  holdableIterator& iter = ctx.iterator(kind);
  common::Bytes min(prefix.begin(), prefix.end());
  if (origin) min.insert(min.end(), origin->begin(), origin->end());

  auto start = Clock::now();
  proofResult result;
  while (iter.Next()) {
    common::BytesView key = *iter.Key();
    // A key below the start means the shared iterator was left behind the range.
    if (lessBytes(key, min)) return Unexpected(errInvalidIterationPosition);
    // The first key outside the prefix is held, so the next range's reader gets it again from
    // Next.
    if (!startsWith(key, prefix)) {
      iter.Hold();
      break;
    }
    // With max=2 and three entries under the prefix, the third is held and diskMore set, so the
    // range ends after the second.
    if (result.keys.size() == static_cast<size_t>(max)) {
      iter.Hold();
      result.diskMore = true;
      break;
    }
    // Keys are kept relative to the prefix, the form the trie and its proofs use.
    result.keys.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    common::BytesView val = *iter.Value();
    if (!convert) {
      result.vals.emplace_back(val.begin(), val.end());
      continue;
    }
    auto converted = convert(val);
    if (converted) {
      result.vals.push_back(std::move(*converted));
    } else {
      // The unconverted value fails the proof and the range is rewritten.
      log::Error("Failed to convert account state data", "err", converted.error());
      result.vals.emplace_back(val.begin(), val.end());
    }
  }
  (storage ? metric::storageSnapRead : metric::accountSnapRead)->Inc(nanos(Clock::now() - start));
  start = Clock::now();
  // Destroyed on every return below, so proof time is counted on each path, failures included.
  struct ProveTimer {
    bool storage;
    Clock::time_point start;
    ~ProveTimer() { (storage ? metric::storageProve : metric::accountProve)->Inc(nanos(Clock::now() - start)); }
  } timer{storage, start};

  // Without origin or more flat data, no trie is opened here and result.tr stays empty.
  if (!origin && !result.diskMore) {
    // Every flat entry of the trie is in hand: its root settles the range.
    trie::StackTrie st;
    for (size_t i = 0; i < result.keys.size(); ++i) {
      if (auto r = st.Update(result.keys[i], result.vals[i]); !r) {
        // A stored empty value: damaged flat data, rewritten from the trie
        // rather than stopping generation for good.
        result.proofErr = std::move(r).error();
        return result;
      }
    }
    common::Hash have = st.Hash();
    if (have != id.Root) {
      result.proofErr = common::Error::New(fmt::format("wrong root: have {:#x} want {:#x}", have, id.Root));
    }
    return result;
  }

  ASSIGN_OR_RETURN(trie::Trie tr, openTrie(id, ctx.stats));
  // Without an origin the left edge is the all-zero key, the lowest a hashed key can be.
  common::Bytes first = origin ? *origin : common::Bytes(common::HashLength, 0);
  memorydb::Database proof;
  if (auto r = tr.Prove(first, proof); !r) {
    log::Debug("Failed to prove range", "kind", kind, "origin", hexOf(first), "err", r.error());
    result.proofErr = std::move(r).error();
    result.tr = std::move(tr);
    return result;
  }
  // With no entries a single edge proof covers the empty range; otherwise the last key is proved
  // as the right edge.
  if (!result.keys.empty()) {
    if (auto r = tr.Prove(result.keys.back(), proof); !r) {
      log::Debug("Failed to prove range", "kind", kind, "last", hexOf(result.keys.back()), "err", r.error());
      result.proofErr = std::move(r).error();
      result.tr = std::move(tr);
      return result;
    }
  }
  // On success this tells whether the trie holds keys past the last flat one.
  auto more = trie::VerifyRangeProof(id.Root, first, result.keys, result.vals, &proof);
  if (more) {
    result.trieMore = *more;
  } else {
    result.proofErr = std::move(more).error();
  }
  // The opened trie travels with the result so a failed range can walk it without opening it
  // again.
  result.tr = std::move(tr);
  return result;
}

// Returns whether the range is exhausted, plus its last key. A proved range passes its flat
// entries to onState unchanged; otherwise the trie is walked from origin and merged with the flat
// entries in key order, and onState is told per key whether to write it or delete it.
Result<RangeOutcome> Generator::generateRange(generatorContext& ctx, const trie::ID& id, common::BytesView prefix,
                                              std::string_view kind, const std::optional<common::Bytes>& origin,
                                              int max, const onStateCallback& onState,
                                              const ValueConverter& convert) {
  bool storage = kind == "storage";
  ASSIGN_OR_RETURN(proofResult result, proveRange(ctx, id, prefix, kind, origin, max, convert));
  std::optional<common::Bytes> last = result.last();
  std::string lastHex = last ? hexOf(*last) : "0x";

  log::Logger logger = origin && !origin->empty()
                           ? log::New("kind", std::string(kind), "prefix", hexOf(prefix), "origin", hexOf(*origin))
                           : log::New("kind", std::string(kind), "prefix", hexOf(prefix));

  if (result.valid()) {
    metric::proofSuccess->Mark(1);
    logger.Trace("Proved state range", "last", lastHex);
    // A proved range rewrites nothing: write and delete are both false for every entry.
    for (size_t i = 0; i < result.keys.size(); ++i) RETURN_IF_ERROR(onState(result.keys[i], result.vals[i], false, false));
    return RangeOutcome{!(result.diskMore || result.trieMore), last};
  }
  logger.Trace("Detected outdated state range", "last", lastHex, "err", *result.proofErr);
  metric::proofFailure->Mark(1);
  if (!origin && !last) (storage ? metric::missallStorage : metric::missallAccount)->Mark(1);

  // Leaves read ahead for this storage trie stand in for the walk: the
  // same leaves in the same order, without reading a node here.
  const storageAhead* pre = storage ? storageLeaves_ : nullptr;
  size_t preNext = 0;
  std::optional<trie::Trie> tr = std::move(result.tr);
  std::optional<trie::Iterator> iter;
  std::optional<accountReadAhead> ahead;
  if (pre) {
    if (origin) {
      // With an origin, the pre-read leaves are entered at the first key not below it, so leaves
      // before the range are skipped.
      preNext = static_cast<size_t>(
          std::lower_bound(pre->keys.begin(), pre->keys.end(), *origin,
                           [](const common::Bytes& a, const common::Bytes& b) { return lessBytes(a, b); }) -
          pre->keys.begin());
    }
  } else {
    trie::NodeResolver resolver;
    if (!result.keys.empty()) {
      ASSIGN_OR_RETURN(resolver, flatResolver(result));
    }
    // The trie is absent when the stack-trie check answered the proof, so it is opened here.
    if (!tr) {
      ASSIGN_OR_RETURN(trie::Trie opened, openTrie(id, ctx.stats));
      tr = std::move(opened);
    }
    ASSIGN_OR_RETURN(trie::NodeIterator nodeIt,
                     tr->NodeIterator(origin ? common::BytesView(*origin) : common::BytesView{}));
    // Nodes the flat-built trie also has are then read from memory rather than the trie database.
    if (resolver) nodeIt.AddResolver(std::move(resolver));
    if (!storage && layer_.triedb_ != nullptr) {
      // Account walks read ahead with the state root and last, so the reader stops at the first
      // leaf past last and reads the storage tries of the accounts it passes.
      ahead.emplace(trie::NewIterator(std::move(nodeIt)), id.StateRoot, layer_.triedb_, last);
    } else {
      iter.emplace(trie::NewIterator(std::move(nodeIt)));
    }
  }
  // The storage passes of this walk's accounts find their leaves here.
  struct AheadScope {
    accountReadAhead*& slot;
    accountReadAhead* saved;
    // Declared after ahead, this is destroyed first, so ahead_ is restored before the read-ahead
    // it pointed to is torn down, on every return.
    ~AheadScope() { slot = saved; }
  } aheadScope{ahead_, ahead_};
  if (ahead) ahead_ = &*ahead;

  common::BytesView leafKey, leafValue;
  Result<void> walkErr;
  // Draws leaves from the pre-read storage leaves, the read-ahead or the plain iterator; walkErr
  // is set only when the iterator-based sources end.
  auto nextLeaf = [&]() -> bool {
    if (pre) {
      if (preNext == pre->keys.size()) return false;
      leafKey = pre->keys[preNext];
      leafValue = pre->vals[preNext];
      ++preNext;
      return true;
    }
    if (ahead) return ahead->Next(leafKey, leafValue, walkErr);
    if (!iter->Next()) {
      walkErr = std::move(iter->Err);
      return false;
    }
    leafKey = iter->Key;
    leafValue = iter->Value;
    return true;
  };

  uint64_t count = 0, created = 0, updated = 0, untouched = 0, deleted = 0;
  Clock::duration inCallbacks{};
  // Time spent in onState is summed so the trie-read metric below counts only the walk itself.
  auto call = [&](common::BytesView key, common::BytesView value, bool write, bool del) -> Result<void> {
    if (!timersOn()) return onState(key, value, write, del);
    auto t = Clock::now();
    auto r = onState(key, value, write, del);
    inCallbacks += Clock::now() - t;
    return r;
  };
  size_t next = 0;  // the first flat entry not yet reconciled
  bool trieMore = false;
  auto start = Clock::now();
  // Merge of trie leaves with flat keys. With flat {a,c} and leaves {b,c}: at b, a is deleted and
  // b written as created; at c the values are compared and c is written only if they differ.
  while (nextLeaf()) {
    // A leaf past the last flat key belongs to the next range, which will prove or walk it.
    if (last && lessBytes(*last, leafKey)) {
      trieMore = true;
      break;
    }
    ++count;
    bool write = true;
    // Every leaf counts as created until a matching flat key moves it to updated or untouched.
    ++created;
    while (next < result.keys.size()) {
      const common::Bytes& flat = result.keys[next];
      if (lessBytes(flat, leafKey)) {
        RETURN_IF_ERROR(call(flat, {}, false, true));
        ++deleted;
        ++next;
        continue;
      }
      if (std::ranges::equal(flat, leafKey)) {
        --created;
        write = !std::ranges::equal(result.vals[next], leafValue);
        ++(write ? updated : untouched);
        ++next;
      }
      break;
    }
    RETURN_IF_ERROR(call(leafKey, leafValue, write, false));
  }
  // A Result<void> that tests false holds the walk's error.
  if (!walkErr) {
    log::Error("State snapshotter failed to iterate trie", "err", walkErr.error());
    return Unexpected(std::move(walkErr).error());
  }
  // Flat entries after the last trie leaf are absent from the trie, so all of them are deleted.
  for (; next < result.keys.size(); ++next) {
    RETURN_IF_ERROR(call(result.keys[next], {}, false, true));
    ++deleted;
  }
  (storage ? metric::storageTrieRead : metric::accountTrieRead)->Inc(nanos(Clock::now() - start - inCallbacks));
  logger.Debug("Regenerated state range", "root", id.Root, "last", lastHex, "count", count, "created", created,
               "updated", updated, "untouched", untouched, "deleted", deleted);
  // The range is done only when neither the trie walk nor the flat store stopped with more left.
  return RangeOutcome{!trieMore && !result.diskMore, last};
}

}  // namespace quenbar::snapshot
