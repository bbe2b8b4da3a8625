/*
 * Provides the shared test helpers: a batch for the recording store that counts its writes and
 * logs them, state openers for Env and Chain, the list of node-database modes, and builders for
 * addresses, slots and logs. RecordingStore::NewBatch hands out the counting batch, so batched
 * writes reach the log only when Write is called. Env::Open stops the process when a state cannot
 * be opened, while Chain::Open fails the test and returns null.
 */
#include "statetest.h"

#include <cstdlib>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/big.h"
#include "triedb/pathdb/pathdb.h"

namespace quenbar::statetest {

namespace {

// Forwards every call to a batch of the store's inner database, so data lands where direct writes
// do; only the log and the count are added.
class RecordingBatch final : public ethdb::Batch {
 public:
  RecordingBatch(RecordingStore& store) : store_(store), inner_(store.inner.NewBatch()) {}
  Result<void> Put(common::BytesView key, common::BytesView value) override {
    ++writes_;
    return inner_->Put(key, value);
  }
  Result<void> Delete(common::BytesView key) override {
    ++writes_;
    return inner_->Delete(key);
  }
  Result<void> Replay(ethdb::KeyValueWriter& w) override { return inner_->Replay(w); }
  void Reset() override {
    // Cleared here so that a reused batch logs only the writes made after the reset.
    writes_ = 0;
    inner_->Reset();
  }
  int ValueSize() const override { return inner_->ValueSize(); }
  Result<void> Write() override {
    // Logged before the inner write runs, so the entry appears even when that write fails; two
    // Puts and a Delete then Write log "batch 3".
    store_.log.push_back(fmt::format("batch {}", writes_));
    return inner_->Write();
  }

 private:
  RecordingStore& store_;
  std::unique_ptr<ethdb::Batch> inner_;
  int writes_ = 0;
};

}  // namespace

std::unique_ptr<ethdb::Batch> RecordingStore::NewBatch() { return std::make_unique<RecordingBatch>(*this); }

std::unique_ptr<state::StateDB> Env::Open(const common::Hash& root) const {
  auto s = state::New(root, db, nullptr);
  if (!s) {
    fmt::print(stderr, "cannot open state {}: {}\n", root.Hex(), s.error().Message());
    std::abort();
  }
  return std::move(*s);
}

const std::vector<Mode>& Modes() {
  // Static storage keeps these configs alive for as long as the Mode pointers to them are used.
  static constexpr triedb::Config path{false, false, nullptr, &pathdb::Defaults};
  static constexpr triedb::Config verkle{false, true, nullptr, &pathdb::Defaults};
  static const std::vector<Mode> modes = {
      {"hash", &triedb::HashDefaults},
      {"hash with a snapshot tree", &triedb::HashDefaults, true},
      {"path", &path},
      {"path with a snapshot tree", &path, true},
      {"verkle", &verkle},
      {"verkle with a snapshot tree", &verkle, true},
  };
  return modes;
}

Chain::Chain(const triedb::Config* config, bool snapshots, std::shared_ptr<RecordingStore> recording)
    : store(recording ? rawdb::NewDatabase(std::move(recording)) : rawdb::NewMemoryDatabase()),
      db(state::NewDatabaseWithConfig(*store, config)),
      tree(snapshots ? snapshot::Tree::New({}, *store, nullptr, types::EmptyRootHash, 1 << 20)
                     : nullptr) {}

std::unique_ptr<state::StateDB> Chain::Open(const common::Hash& root) const {
  auto s = state::New(root, db, tree);
  // Reported with EXPECT rather than ASSERT because this function returns a value; the caller sees
  // null.
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

common::Address Addr(uint64_t n) {
  common::Address a;
  // Writes n big-endian into the last eight bytes; Addr(1) is 0xaa, then zeros, then 0x01 in
  // b[19].
  for (int i = 0; i < 8; ++i) a.b[19 - i] = static_cast<uint8_t>(n >> (8 * i));
  a.b[0] = 0xaa;  // never one of the low addresses with special handling
  return a;
}

common::Hash Slot(uint64_t n) {
  common::Hash h;
  // Same layout without a marker byte: Slot(0x100) has 0x01 in b[30] and zeros everywhere else.
  for (int i = 0; i < 8; ++i) h.b[31 - i] = static_cast<uint8_t>(n >> (8 * i));
  return h;
}

common::Hash HashOf(std::string_view hex) { return common::HexToHash(hex); }

std::shared_ptr<types::Log> NewLog(const common::Address& address, common::Bytes data) {
  auto l = std::make_shared<types::Log>();
  l->Address = address;
  l->Data = std::move(data);
  return l;
}

}  // namespace quenbar::statetest
