/*
 * Buffers appended items for one freezer table and writes them out in commits. Append and
 * AppendRaw check that each item has the next number and Snappy-compress it unless the table is
 * raw. appendItem copies the payload into the data buffer and its end-offset entry into the index
 * buffer. It commits on its own when the buffer passes the limit, or when an item would pass the
 * maximum file size, in which case it also moves the table to its next data file.
 */
#include "core/rawdb/freezer_batch.h"

#include <snappy.h>

#include <limits>

namespace quenbar::rawdb {

std::unique_ptr<freezerTableBatch> freezerTable::newBatch() { return std::make_unique<freezerTableBatch>(*this); }

void freezerTableBatch::reset() {
  dataBuffer_.clear();
  indexBuffer_.clear();
  // The next accepted number equals the table's item count: a table holding 100 items expects item
  // 100 next.
  curItem_ = t_.items();
  totalBytes_ = 0;
}

Result<void> freezerTableBatch::checkNumber(uint64_t item) const {
  if (item != curItem_) {
    return Unexpected(common::Wrapf(errOutOrderInsertion, "{}: have {} want {}", errOutOrderInsertion.Message(), item,
                            curItem_));
  }
  return {};
}

Result<void> freezerTableBatch::Append(uint64_t item, const std::function<Result<void>(rlp::EncoderBuffer&)>& encode) {
  RETURN_IF_ERROR(checkNumber(item));
  encBuffer_.Reset();
  RETURN_IF_ERROR(encode(encBuffer_));
  encoded_.clear();
  encBuffer_.AppendToBytes(encoded_);
  // The view points into encoded_ or snappyDst_ and holds only until the next append; appendItem
  // copies it into dataBuffer_ before returning.
  return appendItem(t_.noCompression() ? common::BytesView(encoded_) : compress(encoded_));
}

Result<void> freezerTableBatch::AppendRaw(uint64_t item, common::BytesView blob) {
  RETURN_IF_ERROR(checkNumber(item));
  return appendItem(t_.noCompression() ? blob : compress(blob));
}

common::BytesView freezerTableBatch::compress(common::BytesView data) {
  size_t max = snappy::MaxCompressedLength(data.size());
  // The buffer only grows, up to the largest bound seen so far; n is the real compressed size.
  if (snappyDst_.size() < max) snappyDst_.resize(max);
  size_t n = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(data.data()), data.size(),
                      reinterpret_cast<char*>(snappyDst_.data()), &n);
  return common::BytesView(snappyDst_).first(n);
}

Result<void> freezerTableBatch::appendItem(common::BytesView data) {
  uint64_t length = data.size();
  // headBytes_ counts the committed bytes of the head file, and dataBuffer_ holds the pending
  // bytes that follow them.
  uint64_t offset = static_cast<uint64_t>(t_.headBytes_) + dataBuffer_.size();
  // Example: maximum 1000, 900 committed, 50 pending and a 100-byte item give 1050, so the 50
  // bytes go to the old file and the item starts at 0 of the next.
  if (offset + length > t_.maxFileSize_) {
    RETURN_IF_ERROR(commit());
    RETURN_IF_ERROR(t_.advanceHead());
    offset = 0;
  }
  // An end offset is 32 bits wide in the index.
  if (offset + length > std::numeric_limits<uint32_t>::max()) {
    return Unexpected(Error::Wrap(ErrFormatLimit, fmt::format("freezer table {}: item {} of {} bytes ends past "
                                                              "4 GiB in its data file", t_.name(), curItem_,
                                                              length)));
  }
  dataBuffer_.insert(dataBuffer_.end(), data.begin(), data.end());
  totalBytes_ += static_cast<int64_t>(length);
  // headId_ is read after any advanceHead, so the entry names the file the item lands in.
  indexEntry{t_.headId_, static_cast<uint32_t>(offset + length)}.append(indexBuffer_);
  ++curItem_;
  if (dataBuffer_.size() > freezerBatchBufferLimit) return commit();
  return {};
}

Result<void> freezerTableBatch::commit() {
  freezerTable& t = t_;
  if (t.closedNolock()) return Unexpected(errClosed);
  // The index size that matches the published items, tail marker included: offset 10 and 15 items
  // give 6 entries, or 36 bytes.
  uint64_t indexSize = (t.items() - t.itemOffset() + 1) * indexEntrySize;
  // A failed write may have left part of its bytes behind; they are cut off
  // again so that the next commit does not append after them (its index
  // entries would point at the wrong bytes). A cut that fails too makes the
  // table unusable until it is reopened and repaired.
  auto fail = [&](Error err) -> Result<void> {
    // headBytes_ is raised only on success, so a failed index write also cuts away the data
    // written just before it.
    if (!t.head_->Truncate(static_cast<uint64_t>(t.headBytes_)) || !t.index_.Truncate(indexSize)) {
      // Readers hold the shared lock, so the close waits for them to finish.
      std::unique_lock lock(t.lock_);
      t.closeAfterFailure();
    }
    return Unexpected(std::move(err));
  };
  if (auto r = t.head_->Write(dataBuffer_); !r) return fail(r.error());
  if (auto r = t.head_->Sync(); !r) return fail(r.error());
  size_t dataSize = dataBuffer_.size();
  dataBuffer_.clear();
  if (auto r = t.index_.Write(indexBuffer_); !r) return fail(r.error());
  if (auto r = t.index_.Sync(); !r) return fail(r.error());
  size_t indexBytes = indexBuffer_.size();
  indexBuffer_.clear();

  t.headBytes_ += static_cast<int64_t>(dataSize);
  t.items_.store(curItem_, std::memory_order_release);
  t.sizeGauge_->Inc(static_cast<int64_t>(dataSize + indexBytes));
  t.writeMeter_->Mark(static_cast<int64_t>(dataSize + indexBytes));
  return {};
}

}  // namespace quenbar::rawdb
