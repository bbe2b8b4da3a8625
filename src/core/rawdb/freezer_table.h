// One freezer table: an append-only sequence of numbered items in plain
// files of one directory. Files of the table named N:
//
//   N.ridx | N.cidx        index (raw | Snappy-compressed table)
//   N.meta                 metadata
//   N.%04d.rdat | .cdat    data files 0000, 0001, ...
//
// index     := tail-marker entry*
// entry     := filenum:u16be offset:u32be                     (6 bytes)
// tail-marker: filenum = the tail data file, offset = the number of items
//              deleted from the tail (the first item the index describes)
// entry k   : item (deleted + k - 1) ends at `offset` of data file `filenum`;
//             it starts at the previous entry's offset when that entry names
//             the same file, else at 0
// data file := payload*                                          (no framing)
// payload   := the item's bytes | one Snappy block (block format)
// metadata  := RLP [version:uint16 = 1, virtualTail:uint64]
//              written over the start of the file; items below virtualTail
//              are hidden (unreadable) even while their bytes are on disk
//
// item count = deleted + index entries - 1. An item never spans two data
// files; a new one starts when the next item would pass the maximum data
// file size. Nothing read from the files is trusted: offsets, lengths and
// Snappy headers are checked before use and reported as ErrCorrupted.
//
// Concurrency: any number of readers (RetrieveItems, size) share the table
// lock; advanceHead, Sync, Close and the truncations take it exclusively.
// Appends (freezerTableBatch) write without the table lock: the freezer's
// write lock admits one writer, and `items` is published only after data and
// index are written and synced, so a reader never sees an item whose bytes
// are not on disk. Lock order: the freezer's write lock, then the table's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/platform/file.h"
#include "log/log.h"
#include "metrics/gauge.h"
#include "metrics/meter.h"

namespace quenbar::rawdb {

inline constexpr ErrorKind errClosed{"closed"};
inline constexpr ErrorKind errOutOfBounds{"out of bounds"};
inline constexpr ErrorKind errTruncationBelowTail{"truncation below tail"};
inline constexpr ErrorKind errTruncationAboveHead{"truncation above head"};
// Bytes on disk that contradict the table's format (the message says which).
inline constexpr ErrorKind ErrCorrupted{"freezer table data is corrupted"};
// Growth the index fields cannot describe: data file numbers above 65535,
// end offsets of 4 GiB or more, more than 2^32 - 1 deleted items.
inline constexpr ErrorKind ErrFormatLimit{"freezer table format limit reached"};

inline constexpr uint16_t freezerVersion = 1;
inline constexpr uint32_t freezerTableSize = 2'000'000'000;
inline constexpr uint64_t indexEntrySize = 6;

struct indexEntry {
  uint32_t filenum = 0;
  uint32_t offset = 0;

  [[nodiscard]] static indexEntry unmarshal(const uint8_t* b) noexcept;
  // Appends the 6-byte form (the low 16 bits of filenum).
  void append(common::Bytes& out) const;
};

struct freezerTableMeta {
  uint16_t Version = freezerVersion;
  uint64_t VirtualTail = 0;
};

// File helpers: created files get permission bits 0644.
[[nodiscard]] Result<platform::File> openFreezerFileForAppend(const std::string& path);
[[nodiscard]] Result<platform::File> openFreezerFileForReadOnly(const std::string& path);
[[nodiscard]] Result<platform::File> openFreezerFileTruncated(const std::string& path);
Result<void> truncateFreezerFile(platform::File& file, uint64_t size);

[[nodiscard]] freezerTableMeta newMetadata(uint64_t tail);
[[nodiscard]] Result<freezerTableMeta> readMetadata(const platform::File& file);
Result<void> writeMetadata(platform::File& file, const freezerTableMeta& meta);
// The stored record, written first when the file is empty and raised to
// `itemOffset` when its virtual tail lies below it.
[[nodiscard]] Result<freezerTableMeta> loadMetadata(platform::File& file, uint64_t itemOffset);

// Rewrites `dst` as what `prefix` writes followed by the bytes of `src` from
// `offset` on, through a synced temporary file renamed into place; the
// directory is synced before it returns.
Result<void> copyFrom(const std::string& src, const std::string& dst, uint64_t offset,
                      const std::function<Result<void>(platform::File&)>& prefix);

class freezerTableBatch;

class freezerTable {
 public:
  // Opens or creates the table in `path` and repairs it after a crash.
  // Read-only tables repair nothing: damage fails the open.
  [[nodiscard]] static Result<std::unique_ptr<freezerTable>> newTable(
      const std::string& path, const std::string& name, std::shared_ptr<metrics::Meter> readMeter,
      std::shared_ptr<metrics::Meter> writeMeter, std::shared_ptr<metrics::Gauge> sizeGauge, uint32_t maxFileSize,
      bool noCompression, bool readonly);

  ~freezerTable();
  freezerTable(const freezerTable&) = delete;
  freezerTable& operator=(const freezerTable&) = delete;

  [[nodiscard]] Result<common::Bytes> Retrieve(uint64_t item);
  // Items start, start+1, ... decompressed. maxBytes 0 means no limit; the
  // first item is returned whole even when it alone exceeds the limit.
  [[nodiscard]] Result<std::vector<common::Bytes>> RetrieveItems(uint64_t start, uint64_t count, uint64_t maxBytes);
  [[nodiscard]] bool has(uint64_t number) const noexcept;
  [[nodiscard]] Result<uint64_t> size();

  // Keeps only the items below `items`.
  Result<void> truncateHead(uint64_t items);
  // Hides the items below `items` and deletes the data files that then hold
  // only hidden items.
  Result<void> truncateTail(uint64_t items);
  // Starts the next data file.
  Result<void> advanceHead();
  [[nodiscard]] std::unique_ptr<freezerTableBatch> newBatch();

  Result<void> Sync();
  Result<void> Close();

  [[nodiscard]] uint64_t items() const noexcept { return items_.load(std::memory_order_acquire); }
  [[nodiscard]] uint64_t itemOffset() const noexcept { return itemOffset_.load(std::memory_order_acquire); }
  [[nodiscard]] uint64_t itemHidden() const noexcept { return itemHidden_.load(std::memory_order_acquire); }
  [[nodiscard]] bool noCompression() const noexcept { return noCompression_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] uint32_t headId() const noexcept { return headId_; }
  [[nodiscard]] uint32_t tailId() const noexcept { return tailId_; }

  // Data file handles. Callers hold the table lock exclusively (or own the
  // table before it is shared).
  [[nodiscard]] std::string fileName(uint32_t num) const;
  // The number of the data file whose base name is `base`, when it is one
  // of this table's as fileName spells it ("t.0007.rdat", not "t.7.rdat";
  // the other compression's extension is not this table's).
  [[nodiscard]] std::optional<uint32_t> dataFileNumber(std::string_view base) const;
  // Paths of the index and metadata files.
  [[nodiscard]] std::string indexName() const;
  [[nodiscard]] std::string metaName() const;
  Result<void> releaseFilesAfter(uint32_t num, bool remove);
  void releaseFilesBefore(uint32_t num, bool remove);

 private:
  friend class freezerTableBatch;
  friend class Freezer;

  freezerTable() = default;

  Result<void> repair();
  Result<void> preopen();
  Result<platform::File*> openFile(uint32_t num, bool forAppend);
  void releaseFile(uint32_t num);
  [[nodiscard]] Result<uint64_t> sizeNolock() const;
  [[nodiscard]] Result<indexEntry> readIndexEntry(uint64_t pos) const;
  // The bytes of a raw run and the on-disk size of each item in it.
  Result<void> retrieveItems(uint64_t start, uint64_t count, uint64_t maxBytes, common::Bytes& out,
                             std::vector<uint64_t>& sizes);
  [[nodiscard]] bool closedNolock() const noexcept {
    return !index_.IsOpen() || !meta_.IsOpen() || head_ == nullptr || !head_->IsOpen();
  }
  // Closes every file after a failure that left the files and the counters
  // out of step; the table then reports "closed" until it is reopened (and
  // repaired).
  void closeAfterFailure() noexcept;
  Result<void> closeNolock();

  std::atomic<uint64_t> items_{0};
  std::atomic<uint64_t> itemOffset_{0};
  std::atomic<uint64_t> itemHidden_{0};

  bool noCompression_ = false;
  bool readonly_ = false;
  uint32_t maxFileSize_ = 0;
  std::string name_;
  std::string path_;

  platform::File* head_ = nullptr;  // points into files_
  platform::File index_;
  platform::File meta_;
  std::map<uint32_t, std::unique_ptr<platform::File>> files_;
  uint32_t headId_ = 0;
  uint32_t tailId_ = 0;
  int64_t headBytes_ = 0;

  std::shared_ptr<metrics::Meter> readMeter_;
  std::shared_ptr<metrics::Meter> writeMeter_;
  std::shared_ptr<metrics::Gauge> sizeGauge_;
  log::Logger logger_ = log::Root();

  mutable std::shared_mutex lock_;
};

// A table with inert metrics and 2,000,000,000-byte data files.
[[nodiscard]] Result<std::unique_ptr<freezerTable>> newFreezerTable(const std::string& path, const std::string& name,
                                                                    bool noCompression, bool readonly);

}  // namespace quenbar::rawdb
