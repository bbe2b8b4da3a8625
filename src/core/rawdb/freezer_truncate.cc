// Head and tail truncation of a freezer table. Neither rewrites an item:
// head truncation cuts the index and the head data file; tail truncation
// hides items through the metadata record and deletes whole data files once
// every item in them is hidden, rewriting the index with a new tail marker.
//
// A truncation that fails after the index was changed leaves the files and
// the counters out of step: the table then closes all its files and reports
// "closed"; the next open repairs index and data back into step.
#include <limits>
#include <mutex>

#include "core/rawdb/freezer_table.h"

namespace quenbar::rawdb {

using platform::File;

Result<void> copyFrom(const std::string& src, const std::string& dst, uint64_t offset,
                      const std::function<Result<void>(File&)>& prefix) {
  std::string dir = platform::DirName(dst);
  ASSIGN_OR_RETURN(File tmp, platform::CreateTemp(dir));
  std::string tmpPath = tmp.Path();
  bool renamed = false;
  struct Cleanup {
    File& f;
    const std::string& path;
    bool& renamed;
    ~Cleanup() {
      (void)f.Close();
      if (!renamed) (void)platform::Remove(path);
    }
  } cleanup{tmp, tmpPath, renamed};

  if (prefix) RETURN_IF_ERROR(prefix(tmp));
  {
    ASSIGN_OR_RETURN(File in, File::Open(src, File::Mode::ReadOnly));
    ASSIGN_OR_RETURN(uint64_t size, in.Size());
    common::Bytes buf(1 << 20);
    for (uint64_t pos = offset; pos < size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos));
      RETURN_IF_ERROR(in.ReadAt(std::span(buf).first(n), pos));
      RETURN_IF_ERROR(tmp.Write(std::span(buf).first(n)));
      pos += n;
    }
  }
  // The new file is durable before it replaces the old one, and the rename
  // is durable before the caller deletes anything the old file referred to.
  RETURN_IF_ERROR(tmp.Sync());
  RETURN_IF_ERROR(tmp.Close());
  RETURN_IF_ERROR(platform::Rename(tmpPath, dst));
  renamed = true;
  return platform::SyncDir(dir);
}

Result<void> freezerTable::truncateHead(uint64_t target) {
  std::unique_lock lock(lock_);
  uint64_t existing = items();
  if (existing <= target) return {};
  if (target < itemHidden()) return Unexpected(errTruncationBelowTail);
  if (closedNolock()) return Unexpected(errClosed);
  ASSIGN_OR_RETURN(uint64_t oldSize, sizeNolock());
  if (existing > target + 1) {
    logger_.Warn("Truncating freezer table", "items", existing, "limit", target);
  } else {
    logger_.Debug("Truncating freezer table", "items", existing, "limit", target);
  }

  uint64_t length = target - itemOffset();
  RETURN_IF_ERROR(truncateFreezerFile(index_, (length + 1) * indexEntrySize));
  // From here the index no longer matches `items`.
  auto fail = [&](Error err) -> Result<void> {
    closeAfterFailure();
    return Unexpected(std::move(err));
  };
  if (auto r = index_.Sync(); !r) return fail(r.error());

  indexEntry expected{tailId_, 0};
  if (length > 0) {
    auto e = readIndexEntry(length * indexEntrySize);
    if (!e) return fail(e.error());
    expected = *e;
  }
  if (expected.filenum < tailId_ || expected.filenum > headId_) {
    return fail(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: index entry names data file {} outside "
                                                      "{}..{}", name_, expected.filenum, tailId_, headId_)));
  }
  if (expected.filenum != headId_) {
    releaseFile(expected.filenum);
    auto f = openFile(expected.filenum, true);
    if (!f) return fail(f.error());
    (void)releaseFilesAfter(expected.filenum, true);
    head_ = *f;
    headId_ = expected.filenum;
  }
  auto headSize = head_->Size();
  if (!headSize) return fail(headSize.error());
  if (*headSize < expected.offset) {
    return fail(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: data file {} holds {} bytes, index says {}",
                                                      name_, headId_, *headSize, expected.offset)));
  }
  if (auto r = truncateFreezerFile(*head_, expected.offset); !r) return fail(r.error());
  if (auto r = head_->Sync(); !r) return fail(r.error());
  headBytes_ = expected.offset;
  items_.store(target, std::memory_order_release);

  ASSIGN_OR_RETURN(uint64_t newSize, sizeNolock());
  sizeGauge_->Dec(static_cast<int64_t>(oldSize - newSize));
  return {};
}

Result<void> freezerTable::truncateTail(uint64_t target) {
  std::unique_lock lock(lock_);
  if (itemHidden() >= target) return {};
  if (items() < target) return Unexpected(errTruncationAboveHead);
  if (closedNolock()) return Unexpected(errClosed);
  uint64_t offset = itemOffset();

  auto fileOf = [&](uint64_t item) -> Result<uint32_t> {
    ASSIGN_OR_RETURN(indexEntry e, readIndexEntry((item - offset + 1) * indexEntrySize));
    return e.filenum;
  };
  uint32_t newTailId = headId_;
  if (target != items()) {
    ASSIGN_OR_RETURN(newTailId, fileOf(target));
  }
  ASSIGN_OR_RETURN(uint64_t oldSize, sizeNolock());

  // The first item of the new tail file becomes the deleted-item count. File
  // numbers never decrease along the index, so a binary search finds it.
  uint64_t deleted = target;
  if (newTailId > tailId_) {
    uint64_t lo = offset, hi = target;  // the answer lies in [lo, hi]
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      ASSIGN_OR_RETURN(uint32_t f, fileOf(mid));
      if (f >= newTailId) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    deleted = lo;
    if (deleted > std::numeric_limits<uint32_t>::max()) {
      return Unexpected(Error::Wrap(ErrFormatLimit, fmt::format("freezer table {}: {} deleted items do not fit the "
                                                                "tail marker", name_, deleted)));
    }
  }

  itemHidden_.store(target, std::memory_order_release);
  RETURN_IF_ERROR(writeMetadata(meta_, newMetadata(target)));
  RETURN_IF_ERROR(meta_.Sync());
  if (newTailId == tailId_) return {};
  if (newTailId < tailId_) return Unexpected(common::Errorf("invalid index, tail-file {}, item-file {}", tailId_, newTailId));

  RETURN_IF_ERROR(index_.Close());
  auto fail = [&](Error err) -> Result<void> {
    closeAfterFailure();
    return Unexpected(std::move(err));
  };
  std::string indexPath = indexName();
  auto r = copyFrom(indexPath, indexPath, (deleted - offset + 1) * indexEntrySize, [&](File& f) -> Result<void> {
    common::Bytes marker;
    indexEntry{newTailId, static_cast<uint32_t>(deleted)}.append(marker);
    return f.Write(marker);
  });
  if (!r) return fail(r.error());
  auto idx = openFreezerFileForAppend(indexPath);
  if (!idx) return fail(idx.error());
  index_ = std::move(*idx);
  if (auto s = index_.Sync(); !s) return fail(s.error());

  tailId_ = newTailId;
  itemOffset_.store(deleted, std::memory_order_release);
  releaseFilesBefore(newTailId, true);

  ASSIGN_OR_RETURN(uint64_t newSize, sizeNolock());
  sizeGauge_->Dec(static_cast<int64_t>(oldSize - newSize));
  return {};
}

}  // namespace quenbar::rawdb
