// The append buffer of one freezer table. Items are compressed (for a
// Snappy table) into a data buffer and their 6-byte index entries into an
// index buffer; a commit writes and syncs the data, then writes and syncs the
// index, and only then publishes the new item count. A crash therefore leaves
// at most data without index entries, or entries without complete data, both
// of which the table's repair cuts away.
//
// Used by one writer at a time (the freezer's write lock), without the table
// lock; the table must outlive the batch.
#pragma once

#include <cstdint>
#include <functional>

#include "core/rawdb/freezer_table.h"
#include "rlp/encbuffer.h"

namespace quenbar::rawdb {

inline constexpr ErrorKind errOutOrderInsertion{"the append operation is out-order"};
// A table batch commits once its pending payload passes this size.
inline constexpr size_t freezerBatchBufferLimit = 2 * 1024 * 1024;

class freezerTableBatch {
 public:
  explicit freezerTableBatch(freezerTable& t) : t_(t) { reset(); }

  // Appends the item given by its RLP encoder; `item` must be the next number.
  Result<void> Append(uint64_t item, const std::function<Result<void>(rlp::EncoderBuffer&)>& encode);
  Result<void> AppendRaw(uint64_t item, common::BytesView blob);
  // Drops what is buffered and starts from the table's current item count.
  void reset();
  // Writes out and syncs what is buffered, then publishes the item count.
  Result<void> commit();

  [[nodiscard]] uint64_t curItem() const noexcept { return curItem_; }
  [[nodiscard]] int64_t totalBytes() const noexcept { return totalBytes_; }
  [[nodiscard]] freezerTable& table() const noexcept { return t_; }

 private:
  Result<void> checkNumber(uint64_t item) const;
  Result<void> appendItem(common::BytesView data);
  common::BytesView compress(common::BytesView data);

  freezerTable& t_;
  common::Bytes snappyDst_;  // reusable Snappy output
  rlp::EncoderBuffer encBuffer_;
  common::Bytes encoded_;
  common::Bytes dataBuffer_;
  common::Bytes indexBuffer_;
  uint64_t curItem_ = 0;
  int64_t totalBytes_ = 0;
};

}  // namespace quenbar::rawdb
