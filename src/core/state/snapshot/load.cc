// Opening a persisted snapshot: the disk layer at the stored snapshot root
// with the stored generation marker, and the diff layers of the stored
// journal (format in journal.cc) on top of it. A disk layer that was still
// being generated when the snapshot was persisted resumes its generation
// from the stored marker.
#include <fmt/core.h>

#include "core/rawdb/schema.h"
#include "core/state/snapshot/generate.h"
#include "core/state/snapshot/layers.h"
#include "log/log.h"
#include "rlp/decode.h"
#include "rlp/raw.h"

namespace quenbar::snapshot {

namespace {

struct journalDestruct {
  common::Hash Hash;
  static constexpr auto RLPFields() { return rlp::Fields(rlp::Field("Hash", &journalDestruct::Hash)); }
};

struct journalAccount {
  common::Hash Hash;
  common::Bytes Blob;
  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Hash", &journalAccount::Hash), rlp::Field("Blob", &journalAccount::Blob));
  }
};

struct journalStorage {
  common::Hash Hash;
  std::vector<common::Hash> Keys;
  std::vector<common::Bytes> Vals;
  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Hash", &journalStorage::Hash), rlp::Field("Keys", &journalStorage::Keys),
                       rlp::Field("Vals", &journalStorage::Vals));
  }
};

struct journalGenerator {
  bool Wiping = false;
  bool Done = false;
  common::Bytes Marker;
  uint64_t Accounts = 0;
  uint64_t Slots = 0;
  uint64_t Storage = 0;
  static constexpr auto RLPFields() {
    return rlp::Fields(rlp::Field("Wiping", &journalGenerator::Wiping), rlp::Field("Done", &journalGenerator::Done),
                       rlp::Field("Marker", &journalGenerator::Marker),
                       rlp::Field("Accounts", &journalGenerator::Accounts),
                       rlp::Field("Slots", &journalGenerator::Slots), rlp::Field("Storage", &journalGenerator::Storage));
  }
};

struct JournalLayer {
  common::Hash root;
  DestructSet destructs;
  AccountData accounts;
  StorageData storage;
};

// Takes the next item off `in` and decodes it into `out`.
template <class T>
Result<void> next(common::BytesView& in, T& out) {
  ASSIGN_OR_RETURN(rlp::SplitValue v, rlp::Split(in));
  common::BytesView item = in.first(in.size() - v.rest.size());
  in = v.rest;
  return rlp::DecodeBytes(item, out);
}

// The layers of a journal over the disk root `diskRoot`, or why it cannot
// be used.
Result<std::vector<JournalLayer>> parseJournal(common::BytesView in, const common::Hash& diskRoot) {
  uint64_t version = 0;
  RETURN_IF_ERROR(next(in, version));
  if (version != 0) return Unexpected(common::Error::New(fmt::format("unknown journal version {}", version)));
  common::Hash base;
  RETURN_IF_ERROR(next(in, base));
  if (base != diskRoot) {
    return Unexpected(common::Error::New(fmt::format("journal is based on {:#x}, the disk layer is {:#x}", base, diskRoot)));
  }
  std::vector<JournalLayer> layers;
  // A state may come back to an earlier root (a block undoing the one
  // before), and the tree takes such a layer, so a root may appear again
  // anywhere in the chain, the disk root too; the layer on the disk layer
  // may even carry the disk root (blocks that came back to it, merged into
  // one). Above it, Update refuses a layer on its parent's root, so such a
  // layer marks a journal that is not ours.
  std::optional<common::Hash> parent;
  while (!in.empty()) {
    JournalLayer l;
    std::vector<journalDestruct> destructs;
    std::vector<journalAccount> accounts;
    std::vector<journalStorage> storage;
    RETURN_IF_ERROR(next(in, l.root));
    if (l.root == parent) {
      return Unexpected(common::Error::New(fmt::format("journal layer {:#x} on its own root", l.root)));
    }
    parent = l.root;
    RETURN_IF_ERROR(next(in, destructs));
    RETURN_IF_ERROR(next(in, accounts));
    RETURN_IF_ERROR(next(in, storage));
    for (auto& d : destructs) l.destructs.insert(d.Hash);
    for (auto& a : accounts) l.accounts[a.Hash] = std::move(a.Blob);
    for (auto& s : storage) {
      if (s.Keys.size() != s.Vals.size()) {
        return Unexpected(common::Error::New(fmt::format("storage of {:#x}: {} keys, {} values", s.Hash,
                                                         s.Keys.size(), s.Vals.size())));
      }
      auto& slots = l.storage[s.Hash];
      for (size_t i = 0; i < s.Keys.size(); ++i) slots[s.Keys[i]] = std::move(s.Vals[i]);
    }
    layers.push_back(std::move(l));
  }
  return layers;
}

// The stored generation progress: the marker (absent when generation is
// done) and the counters a resumed run carries on from.
struct storedProgress {
  std::optional<common::Bytes> marker;
  generatorStats stats;
};

// A missing or damaged record trusts nothing: empty marker, no counts. A
// completed generation keeps its counts too, for the records written later.
storedProgress readProgress(ethdb::KeyValueStore& db) {
  auto blob = db.Get(common::AsBytes(rawdb::snapshotGeneratorKey));
  journalGenerator g;
  if (!blob || !rlp::DecodeBytes(*blob, g)) return {common::Bytes{}, {}};
  size_t n = g.Marker.size();
  if (!g.Done && n != 0 && n != common::HashLength && n != 2 * common::HashLength) return {common::Bytes{}, {}};
  storedProgress p;
  if (!g.Done) p.marker = std::move(g.Marker);
  p.stats.accounts = g.Accounts;
  p.stats.slots = g.Slots;
  p.stats.storage = static_cast<double>(g.Storage);
  return p;
}

}  // namespace

Result<std::shared_ptr<Tree>> Tree::Load(const Config& config, ethdb::KeyValueStore& diskdb, triedb::Database* triedb,
                                         size_t cacheBytes) {
  auto stored = diskdb.Get(common::AsBytes(rawdb::SnapshotRootKey));
  if (!stored || stored->size() != common::HashLength) {
    return Unexpected(common::Error::New("missing or corrupted snapshot"));
  }
  common::Hash root = common::BytesToHash(*stored);
  storedProgress progress = readProgress(diskdb);
  auto base = std::make_shared<diskLayer>(diskdb, triedb, std::make_shared<bytecache::Cache>(cacheBytes), root,
                                          progress.marker);
  base->genStats_ = progress.stats;
  auto tree = std::make_shared<Tree>(config, diskdb, triedb, base);

  // The diff layers are a cache of recent blocks: without them the state is
  // still complete on disk, only older.
  if (auto journal = diskdb.Get(common::AsBytes(rawdb::snapshotJournalKey))) {
    if (auto layers = parseJournal(*journal, root); !layers) {
      log::Warn("Discarded snapshot journal", "err", layers.error());
    } else {
      // Registered as Update registers them: a root that comes back names
      // the latest of its layers, which holds the same state.
      std::shared_ptr<snapshot> parent = base;
      for (auto& l : *layers) {
        auto layer = parent->Update(l.root, std::move(l.destructs), std::move(l.accounts), std::move(l.storage));
        tree->layers_[l.root] = layer;
        parent = std::move(layer);
      }
    }
  }

  // Generation stopped by the journal (or by the process ending) goes on
  // from where its progress was stored; without a trie database there is
  // nothing to generate from, and the disk layer stays at its marker. The
  // generator belongs to the disk layer and is stopped and joined with it
  // (or by the tree's destructor), and flushes restart it on the layers
  // that replace it.
  if (progress.marker && triedb) {
    diskLayer* layer = base.get();
    base->StartGenerator([layer, stats = std::move(progress.stats)](GeneratorControl& control) mutable {
      Generator(*layer, control).run(std::move(stats));
    });
  }
  return tree;
}

}  // namespace quenbar::snapshot
