// What the tree needs of generation: the progress record, the progress line
// and the control through which a running generator is stopped.
//
// Progress record, stored under "SnapshotGenerator", the RLP list
//   [Wiping: bool, Done: bool, Marker: bytes, Accounts: uint, Slots: uint, Storage: uint]
// with booleans as the integers 1 and 0, Done exactly when the marker is
// absent (written then as the empty string), and Storage the statistics'
// byte estimate truncated.
#include <fmt/core.h>

#include "common/display.h"
#include "core/rawdb/accessors.h"
#include "core/state/snapshot/generate.h"
#include "log/log.h"

namespace quenbar::snapshot {

void journalProgress(ethdb::KeyValueWriter& db, const std::optional<common::Bytes>& marker,
                     const generatorStats* stats) {
  rlp::EncoderBuffer w;
  size_t list = w.List();
  w.WriteBool(false);
  w.WriteBool(!marker.has_value());
  w.WriteBytes(marker ? common::BytesView(*marker) : common::BytesView{});
  w.WriteUint64(stats ? stats->accounts : 0);
  w.WriteUint64(stats ? stats->slots : 0);
  w.WriteUint64(stats ? static_cast<uint64_t>(stats->storage) : 0);
  w.ListEnd(list);

  std::string progress;
  if (!marker) {
    progress = "done";
  } else if (marker->empty()) {
    progress = "empty";
  } else if (marker->size() == common::HashLength) {
    progress = common::BytesToHash(*marker).Hex();
  } else {
    common::BytesView m(*marker);
    progress = common::BytesToHash(m.first(common::HashLength)).Hex() + ":0x";
    common::AppendHex(progress, m.subspan(common::HashLength));
  }
  log::Debug("Journalled generator progress", "progress", progress);
  rawdb::WriteSnapshotGenerator(db, w.ToBytes());
}

void generatorStats::Log(std::string_view msg, const common::Hash& root, const std::optional<common::Bytes>& marker,
                         const log::Logger& logger) const {
  auto elapsed = std::chrono::steady_clock::now() - start;
  common::PrettyDuration took{std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()};
  common::StorageSize size{storage};
  // Hashed keys spread evenly, so the marker's position tells how far the
  // run is and how fast it moves.
  std::optional<common::PrettyDuration> eta;
  if (marker && !marker->empty()) {
    uint64_t position = keyPosition(*marker);
    uint64_t done = position - origin;
    if (done > 0) {
      auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      uint64_t speed = keySpeed(done, ms);
      eta = common::PrettyDuration{static_cast<int64_t>((UINT64_MAX - position) / speed) * 1'000'000};
    }
  }
  auto line = [&](auto&&... position) {
    auto write = [&](auto&&... head) {
      if (eta) {
        logger.Info(msg, head..., position..., "accounts", accounts, "slots", slots, "storage", size, "dangling",
                    dangling, "elapsed", took, "eta", *eta);
      } else {
        logger.Info(msg, head..., position..., "accounts", accounts, "slots", slots, "storage", size, "dangling",
                    dangling, "elapsed", took);
      }
    };
    if (root.IsZero()) {
      write();
    } else {
      write("root", root);
    }
  };
  if (marker && marker->size() == common::HashLength) {
    line("at", common::BytesToHash(*marker));
  } else if (marker && marker->size() == 2 * common::HashLength) {
    common::BytesView m(*marker);
    line("in", common::BytesToHash(m.first(common::HashLength)), "at",
         common::BytesToHash(m.subspan(common::HashLength)));
  } else {
    line();
  }
}

GeneratorControl::~GeneratorControl() { Stop(); }

void GeneratorControl::Start(std::function<void(GeneratorControl&)> body) {
  if (worker_.joinable()) common::Fatal("generator started twice");
  worker_ = std::thread([this, body = std::move(body)] { body(*this); });
}

std::optional<generatorStats> GeneratorControl::Interrupt() {
  std::unique_lock lock(mu_);
  // No worker, or it has answered its one requester and is ending: there is
  // nobody left to answer.
  if (!worker_.joinable() || answered_) return std::nullopt;
  requested_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return answered_; });
  std::optional<generatorStats> out;
  std::swap(out, reply_);
  return out;
}

void GeneratorControl::Stop() {
  (void)Interrupt();
  if (worker_.joinable()) worker_.join();
}

bool GeneratorControl::Requested() {
  std::lock_guard lock(mu_);
  return requested_;
}

void GeneratorControl::WaitRequest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return requested_; });
}

void GeneratorControl::Answer(std::optional<generatorStats> stats) {
  std::lock_guard lock(mu_);
  if (answered_) common::Fatal("generator answered twice");
  reply_ = std::move(stats);
  answered_ = true;
  cv_.notify_all();
}

void idleGenerator(GeneratorControl& control, generatorStats stats) {
  control.WaitRequest();
  control.Answer(std::move(stats));
}

}  // namespace quenbar::snapshot
