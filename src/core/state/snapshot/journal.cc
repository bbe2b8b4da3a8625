// The snapshot journal: the diff layers of one chain, kept in the store under
// "SnapshotJournal" so that they outlive the process. A plain concatenation
// of RLP items, no enclosing list:
//
//   journal  = version diskRoot layer*          ; layers from the bottom up
//   version  = uint (0)                         ; 0x80
//   diskRoot = bytes32
//   layer    = root destructs accounts storage
//   destructs = [ [hash: bytes32] ... ]
//   accounts  = [ [hash: bytes32, blob: bytes] ... ]   ; empty blob: deleted
//   storage   = [ [hash: bytes32, keys: [bytes32 ...], vals: [bytes ...]] ... ]
//
// The order of the entries inside the three lists follows the layer's maps
// and means nothing; a layer without changes is its root and 0xc0 0xc0 0xc0.
// Only the chain below the requested root is written; other branches are not.
// Tree::Load (load.cc) reads it back.
#include <mutex>

#include <fmt/core.h>

#include "core/rawdb/accessors.h"
#include "core/state/snapshot/layers.h"
#include "log/log.h"

namespace quenbar::snapshot {

namespace {

constexpr uint64_t journalVersion = 0;

}  // namespace

Result<common::Hash> Tree::Journal(const common::Hash& root) {
  std::shared_ptr<snapshot> layer;
  {
    std::shared_lock lock(lock_);
    if (auto it = layers_.find(root); it != layers_.end()) layer = it->second;
  }
  if (!layer) return Unexpected(common::Error::New(fmt::format("snapshot [{:#x}] missing", root)));

  std::unique_lock lock(lock_);
  rlp::EncoderBuffer buf;
  buf.WriteUint64(journalVersion);
  auto base = disklayer();
  common::Hash diskRoot = base ? base->Root() : common::Hash{};
  if (diskRoot.IsZero()) return Unexpected(common::Error::New("invalid disk root"));
  buf.WriteBytes(diskRoot.View());
  ASSIGN_OR_RETURN(common::Hash based, layer->Journal(buf));
  rawdb::WriteSnapshotJournal(*diskdb_, buf.ToBytes());
  return based;
}

Result<common::Hash> diskLayer::Journal(rlp::EncoderBuffer& /*buf*/) {
  // Journalling stops this layer's generator for good; the layer stays at
  // its marker and keeps the counts for whatever writes the record next (a
  // flush restarts generation on the layer it makes, with those counts).
  std::optional<generatorStats> stats = StopGeneration();
  std::shared_lock lock(lock_);
  if (stats && genMarker_) stats->Log("Journalling in-progress snapshot", root_, genMarker_);
  if (stale_) return Unexpected(ErrSnapshotStale);
  // Stored even when no generation ran, so that a record always exists.
  journalProgress(*diskdb_, genMarker_, stats ? &*stats : nullptr);
  log::Debug("Journalled disk layer", "root", root_);
  return root_;
}

Result<common::Hash> diffLayer::Journal(rlp::EncoderBuffer& buf) {
  ASSIGN_OR_RETURN(common::Hash base, Parent()->Journal(buf));

  std::shared_lock lock(lock_);
  if (stale_) return Unexpected(ErrSnapshotStale);
  buf.WriteBytes(root_.View());

  size_t destructs = buf.List();
  for (const auto& hash : destructSet_) {
    size_t entry = buf.List();
    buf.WriteBytes(hash.View());
    buf.ListEnd(entry);
  }
  buf.ListEnd(destructs);

  size_t accounts = buf.List();
  for (const auto& [hash, blob] : accountData_) {
    size_t entry = buf.List();
    buf.WriteBytes(hash.View());
    buf.WriteBytes(blob);
    buf.ListEnd(entry);
  }
  buf.ListEnd(accounts);

  size_t storage = buf.List();
  for (const auto& [hash, slots] : storageData_) {
    size_t entry = buf.List();
    buf.WriteBytes(hash.View());
    size_t keys = buf.List();
    for (const auto& [slot, blob] : slots) buf.WriteBytes(slot.View());
    buf.ListEnd(keys);
    size_t vals = buf.List();
    for (const auto& [slot, blob] : slots) buf.WriteBytes(blob);
    buf.ListEnd(vals);
    buf.ListEnd(entry);
  }
  buf.ListEnd(storage);
  log::Debug("Journalled diff layer", "root", root_, "parent", parent_->Root());
  return base;
}

}  // namespace quenbar::snapshot
