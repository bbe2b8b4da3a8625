// A freezer that can be wiped and reopened empty at run time, safely against
// crashes: Reset moves the whole directory to "<dir>.tmp" and removes that,
// and an opening removes a leftover "<dir>.tmp" of an interrupted reset first.
//
// Every other operation is forwarded to the current freezer under a shared
// lock that Reset takes exclusively, so no operation sees a freezer that is
// half closed or half reopened. Lock order: this lock, then the freezer's.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/rawdb/freezer.h"

namespace quenbar::rawdb {

inline constexpr std::string_view ChainFreezerName = "chain";
inline constexpr std::string_view StateFreezerName = "state";
inline constexpr uint32_t stateHistoryTableSize = 2'000'000'000;

// The table sets of the two freezers, kind -> stored without compression.
[[nodiscard]] const FreezerTables& chainFreezerNoSnappy();
[[nodiscard]] const FreezerTables& stateFreezerNoSnappy();

class ResettableFreezer final : public ethdb::AncientReader, public ethdb::AncientWriter {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ResettableFreezer>> NewResettableFreezer(
      const std::string& datadir, std::string_view metricsNamespace, bool readonly, uint32_t maxTableSize,
      const FreezerTables& tables);

  // Wipes all data and reopens the freezer empty. On failure the old
  // freezer stays in place, closed.
  Result<void> Reset();
  Result<void> Close();

  Result<bool> HasAncient(std::string_view kind, uint64_t number) override;
  Result<common::Bytes> Ancient(std::string_view kind, uint64_t number) override;
  Result<std::vector<common::Bytes>> AncientRange(std::string_view kind, uint64_t start, uint64_t count,
                                                  uint64_t maxBytes) override;
  Result<uint64_t> Ancients() override;
  Result<uint64_t> Tail() override;
  Result<uint64_t> AncientSize(std::string_view kind) override;
  Result<void> ReadAncients(const ethdb::AncientReadFunc& fn) override;
  Result<int64_t> ModifyAncients(const ethdb::AncientWriteFunc& fn) override;
  Result<uint64_t> TruncateHead(uint64_t items) override;
  Result<uint64_t> TruncateTail(uint64_t tail) override;
  Result<void> Sync() override;
  Result<void> MigrateTable(std::string_view kind, const ethdb::AncientConvertFunc& convert) override;

 private:
  using Opener = std::function<Result<std::unique_ptr<Freezer>>()>;
  ResettableFreezer(std::unique_ptr<Freezer> f, Opener opener, std::string datadir)
      : freezer_(std::move(f)), opener_(std::move(opener)), datadir_(std::move(datadir)) {}

  std::unique_ptr<Freezer> freezer_;
  Opener opener_;
  std::string datadir_;  // cleaned
  std::shared_mutex lock_;
};

// The state freezer in ancientDir/"state": five tables of state history,
// metrics under "eth/db/state".
[[nodiscard]] Result<std::unique_ptr<ResettableFreezer>> NewStateFreezer(const std::string& ancientDir,
                                                                         bool readonly);

// "<parent>/<last element>.tmp" of a cleaned path.
[[nodiscard]] std::string tmpName(std::string_view path);
// Removes the leftover "<dir>.tmp" of an interrupted reset, if any.
Result<void> cleanup(std::string_view path);

}  // namespace quenbar::rawdb
