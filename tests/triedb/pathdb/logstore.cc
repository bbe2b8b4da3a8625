/*
 * Implements LogStore, where every write becomes an ops buffer that is framed as one record,
 * appended to the file and synced, and only then applied to the in-memory store. Open reads the
 * whole log and replays records in order. It stops at the first record that is short, fails its
 * check or does not parse, and then truncates the file there. LogBatch collects ops and passes
 * them to commit as a single record, so after a crash a batch comes back whole or not at all.
 * commit holds lock_, so records from concurrent writers do not interleave.
 */
#include "triedb/pathdb/logstore.h"

#include <vector>

#include "common/platform/fs.h"
#include "crypto/crypto.h"

namespace quenbar::pathdb::testing {

namespace {

// Big-endian: 0x01020304 is pushed as 01, 02, 03, 04.
void putUint32(common::Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t getUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// A delete carries no value length, which matches how applyOps parses each op kind.
void appendOp(common::Bytes& ops, char kind, common::BytesView key, common::BytesView value) {
  ops.push_back(static_cast<uint8_t>(kind));
  putUint32(ops, static_cast<uint32_t>(key.size()));
  ops.insert(ops.end(), key.begin(), key.end());
  if (kind == 'P') {
    putUint32(ops, static_cast<uint32_t>(value.size()));
    ops.insert(ops.end(), value.begin(), value.end());
  }
}

// Applies a record's ops to `w`; false when they do not parse.
bool applyOps(common::BytesView ops, ethdb::KeyValueWriter& w) {
  size_t at = 0;
  // Compares the bytes that remain rather than at + n, and returns null when fewer than n are
  // left.
  auto take = [&](size_t n) -> const uint8_t* {
    if (ops.size() - at < n) return nullptr;
    const uint8_t* p = ops.data() + at;
    at += n;
    return p;
  };
  while (at < ops.size()) {
    // The loop guard leaves at least one byte, so kind is never null.
    const uint8_t* kind = take(1);
    const uint8_t* klen = take(4);
    if (klen == nullptr) return false;
    uint32_t kn = getUint32(klen);
    const uint8_t* key = take(kn);
    if (key == nullptr) return false;
    if (*kind == 'P') {
      const uint8_t* vlen = take(4);
      if (vlen == nullptr) return false;
      uint32_t vn = getUint32(vlen);
      const uint8_t* value = take(vn);
      if (value == nullptr) return false;
      (void)w.Put({key, kn}, {value, vn});
    } else if (*kind == 'D') {
      (void)w.Delete({key, kn});
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

class LogStore::LogBatch final : public ethdb::Batch {
 public:
  explicit LogBatch(LogStore& store) : store_(store) {}
  Result<void> Put(common::BytesView key, common::BytesView value) override {
    appendOp(ops_, 'P', key, value);
    // Counts key and value bytes only, not the op framing.
    size_ += static_cast<int>(key.size() + value.size());
    return {};
  }
  Result<void> Delete(common::BytesView key) override {
    appendOp(ops_, 'D', key, {});
    size_ += static_cast<int>(key.size());
    return {};
  }
  Result<void> Replay(ethdb::KeyValueWriter& w) override {
    if (!applyOps(ops_, w)) return Unexpected(common::Errorf("damaged batch"));
    return {};
  }
  void Reset() override {
    ops_.clear();
    size_ = 0;
  }
  int ValueSize() const override { return size_; }
  // ops_ is not cleared here, so Reset is needed before the batch is reused.
  Result<void> Write() override { return store_.commit(ops_); }

 private:
  LogStore& store_;
  common::Bytes ops_;
  int size_ = 0;
};

Result<std::shared_ptr<LogStore>> LogStore::Open(const std::string& path) {
  auto store = std::make_shared<LogStore>();
  ASSIGN_OR_RETURN(store->file_, platform::File::Open(path, platform::File::Mode::Append));
  ASSIGN_OR_RETURN(uint64_t size, store->file_.Size());
  common::Bytes log(size);
  if (size > 0) RETURN_IF_ERROR(store->file_.ReadAt(log, 0));
  size_t good = 0;
  // A record needs its 8 header bytes. With a length of 100 but only 60 bytes after the header,
  // the check below breaks.
  while (log.size() - good >= 8) {
    uint32_t n = getUint32(log.data() + good);
    if (log.size() - good - 8 < n) break;
    common::BytesView ops(log.data() + good + 8, n);
    common::Hash check = crypto::Keccak256Hash(ops);
    // The stored check is the first 4 bytes of Keccak-256 over the ops.
    if (!std::equal(check.b.begin(), check.b.begin() + 4, log.data() + good + 4)) break;
    if (!applyOps(ops, *store->mem_)) break;
    good += 8 + n;
  }
  // Cutting off the bad tail makes the next append follow the last good record.
  if (good != size) {
    RETURN_IF_ERROR(store->file_.Truncate(good));
    RETURN_IF_ERROR(store->file_.Sync());
  }
  return store;
}

Result<void> LogStore::commit(const common::Bytes& ops) {
  std::lock_guard l(lock_);
  common::Bytes record;
  record.reserve(8 + ops.size());
  putUint32(record, static_cast<uint32_t>(ops.size()));
  common::Hash check = crypto::Keccak256Hash(ops);
  record.insert(record.end(), check.b.begin(), check.b.begin() + 4);
  record.insert(record.end(), ops.begin(), ops.end());
  RETURN_IF_ERROR(file_.Write(record));
  // The sync comes before the in-memory apply, so reads never see a write the log could still
  // lose.
  RETURN_IF_ERROR(file_.Sync());
  if (!applyOps(ops, *mem_)) return Unexpected(common::Errorf("damaged batch"));
  return {};
}

Result<void> LogStore::Put(common::BytesView key, common::BytesView value) {
  common::Bytes ops;
  appendOp(ops, 'P', key, value);
  return commit(ops);
}

Result<void> LogStore::Delete(common::BytesView key) {
  common::Bytes ops;
  appendOp(ops, 'D', key, {});
  return commit(ops);
}

std::unique_ptr<ethdb::Batch> LogStore::NewBatch() { return std::make_unique<LogBatch>(*this); }

}  // namespace quenbar::pathdb::testing
