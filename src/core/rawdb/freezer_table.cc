/*
 * Opens, repairs, reads and closes one freezer table. newTable opens the index and metadata files.
 * repair reconciles the index with the head data file and sets the counters, then preopen fills
 * files_ with handles from the tail file to the head file, with head_ on the last. Readers take
 * the shared lock: retrieveItems turns index entries into per-file byte runs and RetrieveItems
 * decompresses them. advanceHead, Sync and Close take the lock exclusively. freezerTableBatch also
 * moves items_, head_, headId_ and headBytes_. The table counts as closed once the index, metadata
 * or head handle is closed.
 */
#include "core/rawdb/freezer_table.h"

#include <snappy.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/ranges.h>

#include "common/display.h"
#include "rlp/encbuffer.h"
#include "rlp/stream.h"

namespace quenbar::rawdb {

using platform::File;

// Big-endian: bytes 00 02 00 00 01 00 give file 2, offset 256.
indexEntry indexEntry::unmarshal(const uint8_t* b) noexcept {
  return {static_cast<uint32_t>(b[0]) << 8 | b[1],
          static_cast<uint32_t>(b[2]) << 24 | static_cast<uint32_t>(b[3]) << 16 |
              static_cast<uint32_t>(b[4]) << 8 | b[5]};
}

void indexEntry::append(common::Bytes& out) const {
  out.insert(out.end(), {static_cast<uint8_t>(filenum >> 8), static_cast<uint8_t>(filenum),
                         static_cast<uint8_t>(offset >> 24), static_cast<uint8_t>(offset >> 16),
                         static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)});
}

// --- File and metadata helpers ------------------------------------------------

Result<File> openFreezerFileForAppend(const std::string& path) { return File::Open(path, File::Mode::Append); }
Result<File> openFreezerFileForReadOnly(const std::string& path) { return File::Open(path, File::Mode::ReadOnly); }
Result<File> openFreezerFileTruncated(const std::string& path) { return File::Open(path, File::Mode::Truncate); }
Result<void> truncateFreezerFile(File& file, uint64_t size) { return file.Truncate(size); }

freezerTableMeta newMetadata(uint64_t tail) { return {freezerVersion, tail}; }

// Any decode failure, including a record cut short by the read, comes back as ErrCorrupted naming
// the file.
Result<freezerTableMeta> readMetadata(const File& file) {
  // A record is at most 13 bytes; what follows it is ignored.
  uint8_t buf[32];
  ASSIGN_OR_RETURN(size_t n, file.ReadSome(buf, 0));
  rlp::Stream s(common::BytesView(buf, n));
  freezerTableMeta meta;
  auto decode = [&]() -> Result<void> {
    RETURN_IF_ERROR(s.List());
    ASSIGN_OR_RETURN(uint64_t version, s.ReadUint(16));
    ASSIGN_OR_RETURN(meta.VirtualTail, s.Uint64());
    meta.Version = static_cast<uint16_t>(version);
    return s.ListEnd();
  };
  if (auto r = decode(); !r) {
    return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("metadata {}: {}", file.Path(), r.error().Message())));
  }
  return meta;
}

// The record is written at offset 0 without truncating the file, so bytes past a shorter new
// record stay in place; readMetadata stops at the end of the list.
Result<void> writeMetadata(File& file, const freezerTableMeta& meta) {
  rlp::EncoderBuffer enc;
  size_t list = enc.List();
  enc.WriteUint64(meta.Version);
  enc.WriteUint64(meta.VirtualTail);
  enc.ListEnd(list);
  return file.WriteAt(enc.ToBytes(), 0);
}

// A stored tail below the deleted count is raised: with tail 5 and 8 items deleted, the tail
// becomes 8, since items below 8 cannot be read anyway.
Result<freezerTableMeta> loadMetadata(File& file, uint64_t itemOffset) {
  ASSIGN_OR_RETURN(uint64_t size, file.Size());
  if (size == 0) {
    freezerTableMeta m = newMetadata(itemOffset);
    RETURN_IF_ERROR(writeMetadata(file, m));
    return m;
  }
  ASSIGN_OR_RETURN(freezerTableMeta m, readMetadata(file));
  if (m.VirtualTail < itemOffset) {
    log::Warn("Updated virtual tail", "have", m.VirtualTail, "now", itemOffset);
    m.VirtualTail = itemOffset;
    RETURN_IF_ERROR(writeMetadata(file, m));
  }
  return m;
}

// --- Opening and repair --------------------------------------------------------

Result<std::unique_ptr<freezerTable>> freezerTable::newTable(const std::string& path, const std::string& name,
                                                              std::shared_ptr<metrics::Meter> readMeter,
                                                              std::shared_ptr<metrics::Meter> writeMeter,
                                                              std::shared_ptr<metrics::Gauge> sizeGauge,
                                                              uint32_t maxFileSize, bool noCompression,
                                                              bool readonly) {
  RETURN_IF_ERROR(platform::MakeDirs(path));
  // The extension follows the compression flag, so opening with the other flag finds a different
  // index file.
  std::string idxName = platform::JoinPath(path, name + (noCompression ? ".ridx" : ".cidx"));
  std::string metaName = platform::JoinPath(path, name + ".meta");
  auto open = readonly ? openFreezerFileForReadOnly : openFreezerFileForAppend;
  ASSIGN_OR_RETURN(File index, open(idxName));
  ASSIGN_OR_RETURN(File meta, open(metaName));

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<freezerTable> t(new freezerTable());
  t->index_ = std::move(index);
  t->meta_ = std::move(meta);
  t->readMeter_ = std::move(readMeter);
  t->writeMeter_ = std::move(writeMeter);
  t->sizeGauge_ = std::move(sizeGauge);
  t->maxFileSize_ = maxFileSize;
  t->noCompression_ = noCompression;
  t->readonly_ = readonly;
  t->name_ = name;
  t->path_ = path;
  t->logger_ = log::New("database", path, "table", name);

  // Closes the index, metadata and any data files that repair or preopen opened before the
  // failure.
  auto fail = [&](Error err) -> Result<std::unique_ptr<freezerTable>> {
    (void)t->closeNolock();
    return Unexpected(std::move(err));
  };
  if (auto r = t->repair(); !r) return fail(r.error());
  // The table's files may be new: their directory entries must survive a
  // crash as much as their contents.
  if (!readonly) {
    if (auto r = platform::SyncDir(path); !r) return fail(r.error());
  }
  // The size needs the counters that repair set, so it is taken after repair.
  auto size = t->sizeNolock();
  if (!size) return fail(size.error());
  t->sizeGauge_->Inc(static_cast<int64_t>(*size));
  return t;
}

Result<std::unique_ptr<freezerTable>> newFreezerTable(const std::string& path, const std::string& name,
                                                      bool noCompression, bool readonly) {
  return freezerTable::newTable(path, name, std::make_shared<metrics::NilMeter>(),
                                std::make_shared<metrics::NilMeter>(), std::make_shared<metrics::NilGauge>(),
                                freezerTableSize, noCompression, readonly);
}

freezerTable::~freezerTable() { (void)closeNolock(); }

// pos is a byte offset into the index, not an entry number.
Result<indexEntry> freezerTable::readIndexEntry(uint64_t pos) const {
  uint8_t buf[indexEntrySize];
  RETURN_IF_ERROR(index_.ReadAt(buf, pos));
  return indexEntry::unmarshal(buf);
}

Result<void> freezerTable::repair() {
  ASSIGN_OR_RETURN(uint64_t size, index_.Size());
  // An empty index gets a zero tail marker: data file 0, no items deleted.
  if (size == 0) RETURN_IF_ERROR(index_.Write(std::vector<uint8_t>(indexEntrySize, 0)));
  // A partial entry from an interrupted write is cut: 20 bytes become 18, or three entries.
  if (size % indexEntrySize != 0) {
    if (readonly_) {
      return Unexpected(
          common::Errorf("index file(path: {}, name: {}) size is not a multiple of {}", path_, name_, indexEntrySize));
    }
    RETURN_IF_ERROR(truncateFreezerFile(index_, size - size % indexEntrySize));
    // An index cut to nothing has lost its tail marker too; without one the
    // item count would wrap below zero.
    if (size < indexEntrySize) RETURN_IF_ERROR(index_.Write(std::vector<uint8_t>(indexEntrySize, 0)));
  }
  // The size is read again because the steps above may have changed it.
  ASSIGN_OR_RETURN(size, index_.Size());

  indexEntry first;
  // If the read fails, the marker stays {0, 0}.
  if (auto e = readIndexEntry(0)) first = *e;
  tailId_ = first.filenum;
  itemOffset_.store(first.offset);

  ASSIGN_OR_RETURN(freezerTableMeta meta, loadMetadata(meta_, first.offset));
  itemHidden_.store(meta.VirtualTail);

  // With only the marker, the expected head is the tail file, empty.
  indexEntry last{tailId_, 0};
  if (size > indexEntrySize) {
    ASSIGN_OR_RETURN(last, readIndexEntry(size - indexEntrySize));
  }
  if (last.offset == 0 && size / indexEntrySize > 1) {
    log::Error("Corrupted index file detected", "lastOffset", last.offset, "indexes", size / indexEntrySize);
  }

  File head;
  auto openHead = [&](uint32_t num) -> Result<void> {
    ASSIGN_OR_RETURN(head, readonly_ ? openFreezerFileForReadOnly(fileName(num))
                                     : openFreezerFileForAppend(fileName(num)));
    return {};
  };
  // The head handle here serves only the repair; it is closed below and preopen reopens it through
  // files_.
  RETURN_IF_ERROR(openHead(last.filenum));
  ASSIGN_OR_RETURN(uint64_t stat, head.Size());

  bool repaired = false;
  uint64_t contentExp = last.offset;
  // Example: the last entry ends at 500 of file 3, which holds 420 bytes. The entry is dropped;
  // the previous one ends at 380 of file 3, below 420, so file 3 is cut to 380 and the loop stops.
  while (contentExp != stat) {
    if (readonly_) {
      return Unexpected(common::Errorf("freezer table(path: {}, name: {}, num: {}) is corrupted", path_, name_, last.filenum));
    }
    repaired = true;
    if (contentExp < stat) {
      logger_.Warn("Truncating dangling head", "indexed", contentExp, "stored", stat);
      RETURN_IF_ERROR(truncateFreezerFile(head, contentExp));
      stat = contentExp;
      break;
    }
    logger_.Warn("Truncating dangling indexes", "indexes", size / indexEntrySize, "indexed", contentExp, "stored",
                 stat);
    RETURN_IF_ERROR(truncateFreezerFile(index_, size - indexEntrySize));
    size -= indexEntrySize;
    indexEntry newLast{tailId_, 0};
    if (size > indexEntrySize) {
      ASSIGN_OR_RETURN(newLast, readIndexEntry(size - indexEntrySize));
    }
    // When the dropped entry was the only one in its file, the new last entry names an earlier
    // file, and that file's size is compared next.
    if (newLast.filenum != last.filenum) {
      RETURN_IF_ERROR(head.Close());
      RETURN_IF_ERROR(openHead(newLast.filenum));
      ASSIGN_OR_RETURN(stat, head.Size());
    }
    last = newLast;
    contentExp = last.offset;
  }
  if (last.filenum < tailId_) {
    return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("freezer table(path: {}, name: {}): last index entry "
                                                            "names data file {} below the tail file {}",
                                                            path_, name_, last.filenum, tailId_)));
  }
  // Syncs so that the truncations above persist before the counters rely on them.
  if (!readonly_) {
    RETURN_IF_ERROR(index_.Sync());
    RETURN_IF_ERROR(head.Sync());
    RETURN_IF_ERROR(meta_.Sync());
  }
  // Deleted items plus entries minus the marker: 10 deleted and a 36-byte index give 10 + 6 - 1 =
  // 15 items.
  items_.store(itemOffset_.load() + size / indexEntrySize - 1);
  headBytes_ = static_cast<int64_t>(stat);
  headId_ = last.filenum;
  RETURN_IF_ERROR(head.Close());
  RETURN_IF_ERROR(preopen());
  if (repaired) {
    logger_.Info("Chain freezer table opened", "items", items(), "deleted", itemOffset(), "hidden", itemHidden(),
                 "tailId", tailId_, "headId", headId_, "size", headBytes_);
  } else {
    logger_.Debug("Chain freezer table opened", "items", items(), "size",
                  common::StorageSize(static_cast<double>(headBytes_)));
  }
  return {};
}

// Releases every cached handle first. openFile returns a cached handle whatever mode is asked, so
// a read-only handle left for the head would never be reopened for appending.
Result<void> freezerTable::preopen() {
  RETURN_IF_ERROR(releaseFilesAfter(0, false));
  releaseFile(0);
  head_ = nullptr;
  // Files before the head are only read, so they are opened read-only.
  for (uint32_t i = tailId_; i < headId_; ++i) RETURN_IF_ERROR(openFile(i, false));
  ASSIGN_OR_RETURN(head_, openFile(headId_, !readonly_));
  return {};
}

// --- Data file handles ---------------------------------------------------------

namespace {
std::string dataFileBase(std::string_view table, uint32_t num, bool noCompression) {
  // Table "headers", file 7, compressed: "headers.0007.cdat"; the width is a minimum, so 12345
  // prints as five digits.
  return fmt::format("{}.{:04d}.{}", table, num, noCompression ? "rdat" : "cdat");
}
}  // namespace

std::string freezerTable::fileName(uint32_t num) const {
  return platform::JoinPath(path_, dataFileBase(name_, num, noCompression_));
}

std::optional<uint32_t> freezerTable::dataFileNumber(std::string_view base) const {
  // The base must continue past the table name with a dot and at least one more character.
  if (!base.starts_with(name_) || base.size() <= name_.size() + 1 || base[name_.size()] != '.') return std::nullopt;
  std::string_view digits = base.substr(name_.size() + 1);
  // The digits end at the next dot, or at the end of the base when there is none.
  digits = digits.substr(0, digits.find('.'));
  uint32_t num = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), num);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Only the exact spelling: padding, extension and nothing after it.
  if (dataFileBase(name_, num, noCompression_) != base) return std::nullopt;
  return num;
}

std::string freezerTable::indexName() const {
  return platform::JoinPath(path_, name_ + (noCompression_ ? ".ridx" : ".cidx"));
}

std::string freezerTable::metaName() const { return platform::JoinPath(path_, name_ + ".meta"); }

Result<File*> freezerTable::openFile(uint32_t num, bool forAppend) {
  // A cached handle is returned whatever forAppend asks for.
  if (auto it = files_.find(num); it != files_.end()) return it->second.get();
  ASSIGN_OR_RETURN(File f, forAppend ? openFreezerFileForAppend(fileName(num)) : openFreezerFileForReadOnly(fileName(num)));
  // The slot is created only after the open succeeds, so a failed open leaves no empty entry.
  auto& slot = files_[num];
  slot = std::make_unique<File>(std::move(f));
  return slot.get();
}

void freezerTable::releaseFile(uint32_t num) {
  auto it = files_.find(num);
  if (it == files_.end()) return;
  // head_ is cleared rather than left pointing at a destroyed handle, so closedNolock reports the
  // table closed.
  if (head_ == it->second.get()) head_ = nullptr;
  (void)it->second->Close();
  files_.erase(it);
}

Result<void> freezerTable::releaseFilesAfter(uint32_t num, bool remove) {
  // Only files numbered strictly above num; close and remove errors are ignored.
  for (auto it = files_.upper_bound(num); it != files_.end();) {
    if (head_ == it->second.get()) head_ = nullptr;
    (void)it->second->Close();
    if (remove) (void)platform::Remove(fileName(it->first));
    it = files_.erase(it);
  }
  return {};
}

void freezerTable::releaseFilesBefore(uint32_t num, bool remove) {
  // Only files numbered strictly below num.
  for (auto it = files_.begin(); it != files_.end() && it->first < num;) {
    if (head_ == it->second.get()) head_ = nullptr;
    (void)it->second->Close();
    if (remove) (void)platform::Remove(fileName(it->first));
    it = files_.erase(it);
  }
}

Result<void> freezerTable::advanceHead() {
  std::unique_lock lock(lock_);
  if (closedNolock()) return Unexpected(errClosed);
  // The index stores file numbers in 16 bits, so once headId_ reaches 65535 no next file can be
  // named.
  if (headId_ >= std::numeric_limits<uint16_t>::max()) {
    return Unexpected(Error::Wrap(ErrFormatLimit, fmt::format("freezer table {}: no data file after number {}",
                                                              name_, headId_)));
  }
  uint32_t next = headId_ + 1;
  // A leftover file of that number from an interrupted head switch is emptied.
  ASSIGN_OR_RETURN(File nf, openFreezerFileTruncated(fileName(next)));
  // The old head's data and the directory entry of the new file are synced before any entry can
  // name the new file.
  RETURN_IF_ERROR(head_->Sync());
  RETURN_IF_ERROR(platform::SyncDir(path_));
  uint32_t old = headId_;
  // releaseFile also clears head_, which is set again below.
  releaseFile(old);
  // The old head stays readable; should it fail to reopen, reads of its items
  // report the missing file rather than touching a stale handle.
  if (auto ro = openFreezerFileForReadOnly(fileName(old))) files_[old] = std::make_unique<File>(std::move(*ro));
  auto& slot = files_[next];
  slot = std::make_unique<File>(std::move(nf));
  head_ = slot.get();
  headBytes_ = 0;
  headId_ = next;
  return {};
}

// --- Reading -------------------------------------------------------------------

bool freezerTable::has(uint64_t number) const noexcept { return number < items() && number >= itemHidden(); }

Result<common::Bytes> freezerTable::Retrieve(uint64_t item) {
  // front exists: retrieveItems returns at least one item whenever it succeeds.
  ASSIGN_OR_RETURN(auto items, RetrieveItems(item, 1, 0));
  return std::move(items.front());
}

Result<void> freezerTable::retrieveItems(uint64_t start, uint64_t count, uint64_t maxBytes, common::Bytes& out,
                                         std::vector<uint64_t>& sizes) {
  std::shared_lock lock(lock_);
  if (closedNolock()) return Unexpected(errClosed);
  // One snapshot of the counters serves the whole read; a commit may raise items_ while it runs.
  uint64_t items = this->items(), hidden = itemHidden(), offset = itemOffset();
  if (start >= items || start < hidden || count == 0) return Unexpected(errOutOfBounds);
  count = std::min(count, items - start);  // never start + count: it may wrap

  // Entries of the items, and the one before the first.
  uint64_t rel = start - offset;
  common::Bytes raw((count + 1) * indexEntrySize);
  RETURN_IF_ERROR(index_.ReadAt(raw, rel * indexEntrySize));
  std::vector<indexEntry> entries(count + 1);
  for (uint64_t i = 0; i <= count; ++i) entries[i] = indexEntry::unmarshal(raw.data() + i * indexEntrySize);
  // The first item the index describes starts at offset 0 of its file,
  // whatever the tail marker's offset field (a deleted-item count) says.
  if (rel == 0) entries[0] = {entries[1].filenum, 0};

  // Items taken under the byte limit, grouped into one read per data file.
  struct Run {
    uint32_t file;
    uint64_t begin, end;
  };
  std::vector<Run> runs;
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const indexEntry& prev = entries[i];
    const indexEntry& cur = entries[i + 1];
    if (cur.filenum < prev.filenum) {
      return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: item {} in data file {} follows "
                                                              "data file {}", name_, start + i, cur.filenum,
                                                              prev.filenum)));
    }
    // An item that begins a new data file starts at offset 0 of that file.
    uint64_t begin = cur.filenum == prev.filenum ? prev.offset : 0;
    if (cur.offset < begin) {
      return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: item {} ends at {} before its "
                                                              "start {}", name_, start + i, cur.offset, begin)));
    }
    uint64_t size = cur.offset - begin;
    // The first item is always taken; a later one stops the loop before the total would pass the
    // limit.
    if (i > 0 && maxBytes != 0 && total + size > maxBytes) break;
    total += size;
    sizes.push_back(size);
    // Items of one file form one run and one read: items ending at 100 and 250 of file 2, then at
    // 40 of file 3, give runs (2, start of the first, 250) and (3, 0, 40).
    if (runs.empty() || runs.back().file != cur.filenum) {
      runs.push_back({cur.filenum, begin, cur.offset});
    } else {
      runs.back().end = cur.offset;
    }
    // After the first item, the check above keeps the total within the limit, so this stops only a
    // first item that alone exceeds it.
    if (maxBytes != 0 && total > maxBytes) break;
  }

  // Never reserve more than the files hold: an index entry is no proof that
  // its bytes exist.
  for (const Run& run : runs) {
    // Readers only look handles up in files_; they never open files, which would change files_
    // under the shared lock.
    auto it = files_.find(run.file);
    if (it == files_.end() || !it->second->IsOpen()) {
      return Unexpected(common::Errorf("missing data file {}", run.file));
    }
    uint64_t length = run.end - run.begin;
    ASSIGN_OR_RETURN(uint64_t fileSize, it->second->Size());
    if (run.end > fileSize) {
      return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: data file {} holds {} bytes, "
                                                              "items reach {}", name_, run.file, fileSize, run.end)));
    }
    size_t at = out.size();
    out.resize(at + length);
    if (auto r = it->second->ReadAt(std::span(out).subspan(at), run.begin); !r) {
      return Unexpected(common::Wrapf(r.error(), "{}, fileid: {}, start: {}, length: {}", r.error().Message(), run.file,
                              run.begin, length));
    }
  }
  // The meter counts on-disk bytes, before decompression.
  readMeter_->Mark(static_cast<int64_t>(total));
  return {};
}

Result<std::vector<common::Bytes>> freezerTable::RetrieveItems(uint64_t start, uint64_t count, uint64_t maxBytes) {
  common::Bytes buf;
  std::vector<uint64_t> sizes;
  RETURN_IF_ERROR(retrieveItems(start, count, maxBytes, buf, sizes));
  std::vector<common::Bytes> out;
  out.reserve(sizes.size());
  uint64_t pos = 0, decoded = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const char* item = reinterpret_cast<const char*>(buf.data() + pos);
    size_t n = sizes[i];
    pos += n;
    size_t length = n;
    // The declared length comes from the Snappy header; an unreadable header gives 0, and the
    // validity check below then reports the item.
    if (!noCompression_ && !snappy::GetUncompressedLength(item, n, &length)) length = 0;
    // The limit is applied a second time to the decompressed sizes: raw items of 30 and 30 bytes
    // that expand to 80 and 80, with a 100-byte limit, return only the first.
    if (i > 0 && maxBytes != 0 && decoded + length > maxBytes) break;
    if (noCompression_) {
      out.emplace_back(buf.begin() + static_cast<ptrdiff_t>(pos - n), buf.begin() + static_cast<ptrdiff_t>(pos));
    } else {
      // The declared length is checked against the block before anything is
      // allocated for it.
      if (!snappy::IsValidCompressedBuffer(item, n)) {
        return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: item {} is not a valid Snappy "
                                                                "block", name_, start + i)));
      }
      common::Bytes plain(length);
      if (!snappy::RawUncompress(item, n, reinterpret_cast<char*>(plain.data()))) {
        return Unexpected(Error::Wrap(ErrCorrupted, fmt::format("freezer table {}: item {} does not decompress",
                                                                name_, start + i)));
      }
      out.push_back(std::move(plain));
    }
    decoded += length;
  }
  return out;
}

// --- Size, sync, close -----------------------------------------------------------

Result<uint64_t> freezerTable::sizeNolock() const {
  // The size counts each data file before the head at the maximum file size, adds the head bytes
  // and the index, and subtracts the end offset recorded for the last hidden item.
  ASSIGN_OR_RETURN(uint64_t indexSize, index_.Size());
  uint64_t hidden = 0, hiddenItems = itemHidden(), offset = itemOffset();
  if (hiddenItems > offset) {
    ASSIGN_OR_RETURN(indexEntry e, readIndexEntry((hiddenItems - offset) * indexEntrySize));
    hidden = e.offset;
  }
  uint64_t total = uint64_t{maxFileSize_} * (headId_ - tailId_) + static_cast<uint64_t>(headBytes_) + indexSize;
  // The subtraction is clamped at zero so that it cannot wrap.
  return total - std::min(hidden, total);
}

Result<uint64_t> freezerTable::size() {
  std::shared_lock lock(lock_);
  return sizeNolock();
}

// All three syncs are tried even after one fails; the first error, in the order index, metadata,
// head, is returned.
Result<void> freezerTable::Sync() {
  std::unique_lock lock(lock_);
  if (closedNolock()) return Unexpected(errClosed);
  auto r1 = index_.Sync();
  auto r2 = meta_.Sync();
  auto r3 = head_->Sync();
  if (!r1) return r1;
  if (!r2) return r2;
  return r3;
}

// Every error is collected and the close carries on; a read-only table skips the syncs.
Result<void> freezerTable::closeNolock() {
  std::vector<std::string> errs;
  auto note = [&](Result<void> r) {
    if (!r) errs.push_back(r.error().Message());
  };
  if (index_.IsOpen()) {
    if (!readonly_) note(index_.Sync());
    note(index_.Close());
  }
  if (meta_.IsOpen()) {
    if (!readonly_) note(meta_.Sync());
    note(meta_.Close());
  }
  if (head_ != nullptr && head_->IsOpen() && !readonly_) note(head_->Sync());
  // The head handle belongs to files_, so this loop closes it; the entries stay in the map with
  // closed handles.
  for (auto& [num, f] : files_) note(f->Close());
  head_ = nullptr;
  if (errs.empty()) return {};
  return Unexpected(common::Errorf("[{}]", fmt::join(errs, " ")));
}

// Nothing is synced and every error is dropped, so this never fails; clearing head_ makes
// closedNolock report the table closed.
void freezerTable::closeAfterFailure() noexcept {
  (void)index_.Close();
  (void)meta_.Close();
  for (auto& [num, f] : files_) (void)f->Close();
  head_ = nullptr;
}

Result<void> freezerTable::Close() {
  std::unique_lock lock(lock_);
  return closeNolock();
}

}  // namespace quenbar::rawdb
