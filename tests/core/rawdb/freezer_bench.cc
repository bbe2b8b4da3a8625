// Appending 100,000 items of 1 KiB to one freezer table (raw and Snappy)
// with a sync at the end, reading them back, and, for comparison, plain
// writes of the same bytes to one file with one fsync at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "core/rawdb/freezer.h"
#include "freezer_testutil.h"

namespace quenbar::rawdb {
namespace {

constexpr uint64_t kItems = 100'000;
constexpr size_t kItemSize = 1024;

// Half random, half repeated bytes: Snappy has something to find.
const std::vector<common::Bytes>& Items() {
  static const std::vector<common::Bytes> items = [] {
    std::mt19937_64 rng(1);
    std::vector<common::Bytes> out(kItems, common::Bytes(kItemSize));
    for (auto& item : out) {
      for (size_t i = 0; i < kItemSize; ++i) item[i] = i < kItemSize / 2 ? static_cast<uint8_t>(rng()) : 0x42;
    }
    return out;
  }();
  return items;
}

std::unique_ptr<Freezer> OpenBench(const std::string& dir, bool noCompression) {
  auto f = Freezer::NewFreezer(dir, "bench/", false, freezerTableSize, {{"items", noCompression}});
  if (!f) std::abort();
  return std::move(*f);
}

void Fill(Freezer& f) {
  auto r = f.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    for (uint64_t n = 0; n < kItems; ++n) RETURN_IF_ERROR(op.AppendRaw("items", n, Items()[n]));
    return {};
  });
  if (!r || !f.Sync()) std::abort();
}

void BM_FreezerAppend(benchmark::State& state) {
  bool noCompression = state.range(0) == 1;
  Items();
  for (auto _ : state) {
    testing::TempDir dir;
    auto f = OpenBench(dir.path(), noCompression);
    Fill(*f);
    (void)f->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kItemSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
  state.SetLabel(noCompression ? "raw" : "snappy");
}
BENCHMARK(BM_FreezerAppend)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreezerRead(benchmark::State& state) {
  bool noCompression = state.range(0) == 1;
  testing::TempDir dir;
  auto f = OpenBench(dir.path(), noCompression);
  Fill(*f);
  for (auto _ : state) {
    for (uint64_t n = 0; n < kItems; n += 1000) {
      auto items = f->AncientRange("items", n, 1000, 0);
      if (!items) std::abort();
      benchmark::DoNotOptimize(items->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kItemSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
  state.SetLabel(noCompression ? "raw" : "snappy");
}
BENCHMARK(BM_FreezerRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes through write(2) in 2 MiB chunks (the freezer's flush
// size), with one fsync at the end (argument 0) or after every chunk, as the
// freezer's commits do (argument 1).
void BM_PlainWrite(benchmark::State& state) {
  bool syncEveryChunk = state.range(0) == 1;
  Items();
  for (auto _ : state) {
    testing::TempDir dir;
    int fd = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    common::Bytes chunk;
    for (uint64_t n = 0; n < kItems; ++n) {
      chunk.insert(chunk.end(), Items()[n].begin(), Items()[n].end());
      if (chunk.size() >= 2 << 20 || n + 1 == kItems) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        if (syncEveryChunk) ::fsync(fd);
        chunk.clear();
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kItemSize));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
  state.SetLabel(syncEveryChunk ? "fsync per 2 MiB" : "one fsync");
}
BENCHMARK(BM_PlainWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenbar::rawdb
