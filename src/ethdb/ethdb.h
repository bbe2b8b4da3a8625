// The interfaces through which every component reads and writes stored data:
// a key-value store with write batches, ordered iterators and read-only
// snapshots, and a database that adds the operations of an append-only
// ancient store.
//
// Keys and values are byte strings. Stores keep private copies of what they
// are handed; views they hand out say how long they live.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "rlp/encbuffer.h"

namespace quenbar::ethdb {

// The value size at which writers write a batch out.
inline constexpr int BatchFlushSize = 100 * 1024;

class KeyValueReader {
 public:
  virtual ~KeyValueReader() = default;
  // A new copy of the value; an error for a missing key.
  [[nodiscard]] virtual Result<common::Bytes> Get(common::BytesView key) = 0;
  [[nodiscard]] virtual Result<bool> Has(common::BytesView key) = 0;
};

class KeyValueWriter {
 public:
  virtual ~KeyValueWriter() = default;
  virtual Result<void> Delete(common::BytesView key) = 0;
  virtual Result<void> Put(common::BytesView key, common::BytesView value) = 0;
};

// Writes collected in memory and applied to a store together.
class Batch : public KeyValueWriter {
 public:
  // Applies the recorded writes, in recording order, to `w`; stops at the
  // first error.
  virtual Result<void> Replay(KeyValueWriter& w) = 0;
  // Forgets the recorded writes.
  virtual void Reset() = 0;
  // Bytes recorded so far (keys and values).
  [[nodiscard]] virtual int ValueSize() const = 0;
  // Applies the recorded writes to the store; they stay recorded.
  virtual Result<void> Write() = 0;
};

class Batcher {
 public:
  virtual ~Batcher() = default;
  [[nodiscard]] virtual std::unique_ptr<Batch> NewBatch() = 0;
  [[nodiscard]] virtual std::unique_ptr<Batch> NewBatchWithSize(int size) = 0;
};

// Walks key-value pairs in ascending key order. Used by one thread at a time.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Moves to the next entry; false once past the last.
  virtual bool Next() = 0;
  // The current key and value; absent before the first entry and past the
  // last. The views live until the next Next or Release.
  [[nodiscard]] virtual std::optional<common::BytesView> Key() const = 0;
  [[nodiscard]] virtual std::optional<common::BytesView> Value() const = 0;
  // The error that stopped the iteration, if any.
  [[nodiscard]] virtual Result<void> Error() const = 0;
  // Drops what the iterator holds; Next returns false afterwards.
  virtual void Release() = 0;
};

class Iteratee {
 public:
  virtual ~Iteratee() = default;
  // The entries whose keys begin with `prefix`, from prefix+start on.
  [[nodiscard]] virtual std::unique_ptr<Iterator> NewIterator(common::BytesView prefix,
                                                              common::BytesView start) = 0;
};

// A frozen read-only view of a store.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  [[nodiscard]] virtual Result<common::Bytes> Get(common::BytesView key) = 0;
  [[nodiscard]] virtual Result<bool> Has(common::BytesView key) = 0;
  virtual void Release() = 0;
};

class KeyValueStore : public KeyValueReader, public KeyValueWriter, public Batcher, public Iteratee {
 public:
  virtual Result<void> Close() = 0;
  virtual Result<void> Compact(common::BytesView start, common::BytesView limit) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Snapshot>> NewSnapshot() = 0;
  [[nodiscard]] virtual Result<std::string> Stat(std::string_view property) = 0;
};

// Reads of an ancient store: `kind` names a table, `number` an item.
class AncientReaderOp {
 public:
  virtual ~AncientReaderOp() = default;
  [[nodiscard]] virtual Result<common::Bytes> Ancient(std::string_view kind, uint64_t number) = 0;
  // Up to `count` items from `start`, at most `maxBytes` in total (0: no limit).
  [[nodiscard]] virtual Result<std::vector<common::Bytes>> AncientRange(std::string_view kind, uint64_t start,
                                                                        uint64_t count, uint64_t maxBytes) = 0;
  [[nodiscard]] virtual Result<uint64_t> AncientSize(std::string_view kind) = 0;
  [[nodiscard]] virtual Result<uint64_t> Ancients() = 0;
  [[nodiscard]] virtual Result<bool> HasAncient(std::string_view kind, uint64_t number) = 0;
  [[nodiscard]] virtual Result<uint64_t> Tail() = 0;
};

// Writes of an ancient store, valid inside ModifyAncients.
class AncientWriteOp {
 public:
  virtual ~AncientWriteOp() = default;
  // Appends an item given by its RLP encoder.
  virtual Result<void> Append(std::string_view kind, uint64_t number,
                              const std::function<Result<void>(rlp::EncoderBuffer&)>& item) = 0;
  virtual Result<void> AppendRaw(std::string_view kind, uint64_t number, common::BytesView item) = 0;
};

using AncientReadFunc = std::function<Result<void>(AncientReaderOp&)>;
using AncientWriteFunc = std::function<Result<void>(AncientWriteOp&)>;
using AncientConvertFunc = std::function<Result<common::Bytes>(common::BytesView)>;

class AncientReader : public AncientReaderOp {
 public:
  // Runs `fn` with a consistent view of the ancient store.
  virtual Result<void> ReadAncients(const AncientReadFunc& fn) = 0;
};

// The write side of an ancient store.
class AncientWriter {
 public:
  virtual ~AncientWriter() = default;
  // Runs `fn` as one write; the result is the size written.
  virtual Result<int64_t> ModifyAncients(const AncientWriteFunc& fn) = 0;
  virtual Result<uint64_t> TruncateHead(uint64_t items) = 0;
  virtual Result<uint64_t> TruncateTail(uint64_t items) = 0;
  virtual Result<void> Sync() = 0;
  virtual Result<void> MigrateTable(std::string_view kind, const AncientConvertFunc& convert) = 0;
};

class AncientStater {
 public:
  virtual ~AncientStater() = default;
  [[nodiscard]] virtual Result<std::string> AncientDatadir() = 0;
};

// A key-value store with an ancient store.
class Database : public KeyValueStore, public AncientReader, public AncientWriter, public AncientStater {};

}  // namespace quenbar::ethdb
