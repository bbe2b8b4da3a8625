// Crash and write-failure tests of the freezer, each in child processes:
//
//  * a writer killed with SIGKILL at random instants (during appends, syncs,
//    roll-overs, head and tail truncation, index rewrites); after every kill
//    the directory is reopened and every item the writer had reported as
//    written must read back intact, and nothing beyond the head is served.
//    QUENBAR_CRASH_KILLS sets the number of kills (scripts/crashtest N).
//    Every fourth writer kills itself, through the platform's fault hook,
//    at the step of a tail truncation that random kills rarely hit: its
//    new index in place, the data files below the new tail file not yet
//    deleted. The reopened directory holds only the store's own files: no
//    temporary index of a killed rewrite, no data file below a tail file;
//  * a writer whose files may not grow past a size (RLIMIT_FSIZE, so writes
//    fail with EFBIG): append, automatic flush and tail truncation report
//    the error, and a reopen serves every item reported as written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/rawdb/freezer.h"
#include "freezer_testutil.h"
#include "testutil/crash.h"

namespace quenbar::rawdb {
namespace {

using testing::ItemFor;
using testing::TempDir;

const FreezerTables kTables{{"raw", true}, {"snappy", false}};
constexpr uint32_t kMaxFileSize = 2048;

// What the child reports through its pipe: an intent before a call (lower
// case) and its success after it (upper case), with the count it aims at.
void Report(int fd, char op, uint64_t value) { testutil::ReportProgress(fd, op, value); }

Result<int64_t> AppendRows(Freezer& f, uint64_t from, uint64_t to) {
  return f.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    for (uint64_t n = from; n < to; ++n) {
      RETURN_IF_ERROR(op.AppendRaw("raw", n, ItemFor(0, n)));
      RETURN_IF_ERROR(op.AppendRaw("snappy", n, ItemFor(1, n)));
    }
    return {};
  });
}

// The writer's self-kill: at the directory sync that follows the rename of
// a temporary file (an index rewrite put in place), the `indexSwapsLeft`-th
// time; 0 disarms it. Set in the child only.
int indexSwapsLeft = 0;
bool indexRenamed = false;
int DieAfterIndexRename(platform::FaultPoint point, std::string_view path) {
  if (point == platform::FaultPoint::kRename) {
    indexRenamed = platform::IsTempName(platform::BaseName(path));
  } else if (point == platform::FaultPoint::kSync && indexRenamed) {
    indexRenamed = false;
    if (indexSwapsLeft > 0 && --indexSwapsLeft == 0) ::raise(SIGKILL);
  }
  return 0;
}

[[noreturn]] void RunWriter(const std::string& dir, int fd, uint64_t seed, int dieAtIndexSwap) {
  indexSwapsLeft = dieAtIndexSwap;
  if (dieAtIndexSwap > 0) platform::SetFaultHook(DieAfterIndexRename);
  auto opened = Freezer::NewFreezer(dir, "crash/", false, kMaxFileSize, kTables);
  if (!opened) ::_exit(3);
  Freezer& f = **opened;
  Report(fd, 'o', 0);
  std::mt19937_64 rng(seed);
  for (;;) {
    uint64_t head = *f.Ancients(), tail = *f.Tail();
    uint64_t dice = rng() % 10;
    if (dice < 7 || head < tail + 10) {
      uint64_t to = head + 1 + rng() % 8;
      Report(fd, 'a', to);
      if (!AppendRows(f, head, to)) ::_exit(4);
      Report(fd, 'A', to);
    } else if (dice == 7) {
      uint64_t to = head - 1 - rng() % 5;
      Report(fd, 'h', to);
      if (!f.TruncateHead(to)) ::_exit(5);
      Report(fd, 'H', to);
    } else if (head - tail > 120) {
      uint64_t to = head - 40 - rng() % 60;
      Report(fd, 't', to);
      if (!f.TruncateTail(to)) ::_exit(6);
      Report(fd, 'T', to);
    }
  }
}

struct Bounds {
  uint64_t lowHead, highHead, lowTail, highTail;
};

// What a reopened directory may hold: the lock file and, for each table,
// its index, its metadata and exactly the data files from its tail file to
// its head file, both read from the index on disk (the tail marker's file
// number and the last entry's). A data file above the head may remain
// where a head switch or a head truncation was killed: the head takes it
// over, emptied, when it advances to that number again, so such files never
// grow past the highest head the store had. Returns what is wrong, one
// line per fault.
std::string CheckStoreFiles(const std::string& dir) {
  struct Table {
    std::string name, index, ext;
    uint32_t tail = 0, head = 0;
    std::set<uint32_t> data = {};
  };
  std::vector<Table> tables{{"raw", "raw.ridx", "rdat"}, {"snappy", "snappy.cidx", "cdat"}};
  std::string faults;
  for (Table& t : tables) {
    common::Bytes index = testing::ReadFile(dir + "/" + t.index);
    if (index.size() < 6 || index.size() % 6 != 0) {
      faults += t.index + " holds " + std::to_string(index.size()) + " bytes\n";
      continue;
    }
    auto fileOf = [&](size_t at) { return uint32_t{index[at]} << 8 | index[at + 1]; };
    t.tail = fileOf(0);
    t.head = index.size() > 6 ? fileOf(index.size() - 6) : t.tail;
  }
  // A data file's name: <table>.<number of four or more digits>.<extension>.
  struct DataName {
    std::string table, number, ext;
  };
  auto dataName = [](const std::string& name) -> std::optional<DataName> {
    const size_t a = name.find('.'), b = a == std::string::npos ? a : name.find('.', a + 1);
    if (b == std::string::npos || name.find('.', b + 1) != std::string::npos) return std::nullopt;
    DataName d{name.substr(0, a), name.substr(a + 1, b - a - 1), name.substr(b + 1)};
    auto lower = [](const std::string& s) {
      return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
    };
    if (!lower(d.table) || !lower(d.ext) || d.number.size() < 4 ||
        d.number.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return d;
  };
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name == "FLOCK") continue;
    bool own = false;
    const std::optional<DataName> data = dataName(name);
    for (Table& t : tables) {
      if (name == t.index || name == t.name + ".meta") {
        own = true;
      } else if (data && data->table == t.name && data->ext == t.ext) {
        uint32_t num = static_cast<uint32_t>(std::stoul(data->number));
        if (num < t.tail) faults += name + ": a data file below the tail file " + std::to_string(t.tail) + "\n";
        t.data.insert(num);
        own = true;
      }
    }
    if (!own) faults += name + ": not a file of the store\n";
  }
  for (const Table& t : tables) {
    for (uint32_t n = t.tail; n <= t.head; ++n) {
      if (!t.data.contains(n)) faults += t.name + ": data file " + std::to_string(n) + " missing\n";
    }
  }
  return faults;
}

Bounds Replay(const std::vector<testutil::CrashRecord>& records, uint64_t head, uint64_t tail) {
  Bounds b{head, head, tail, tail};
  for (const auto& r : records) {
    switch (r.op) {
      case 'a': b.highHead = std::max(b.highHead, r.value); break;
      case 'A': b.lowHead = r.value; break;
      case 'h': b.lowHead = std::min(b.lowHead, r.value); break;
      case 'H': b.lowHead = r.value; break;
      case 't': b.highTail = std::max(b.highTail, r.value); break;
      case 'T': b.lowTail = std::max(b.lowTail, r.value); break;
      default: break;
    }
  }
  return b;
}

TEST(FreezerCrashTest, KilledWriterLosesNothingReportedAsWritten) {
  const char* env = std::getenv("QUENBAR_CRASH_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 25;
  TempDir dir;
  std::mt19937_64 rng(std::random_device{}());
  uint64_t head = 0, tail = 0, checked = 0, losses = 0;
  auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kills; ++k) {
    uint64_t seed = rng();
    // Every other kill is timed from the writer's start, so that it may fall
    // into the opening's repair; the rest after a random number of the
    // writer's reports, so that on a slow machine too the store grows far
    // enough for tail truncations and their index rewrites. Every fourth
    // writer kills itself at its first, second or third index rewrite; the
    // parent waits for that (bounded by a count of reports, not by a clock).
    bool selfKill = k % 4 == 3;
    int dieAtIndexSwap = selfKill ? 1 + static_cast<int>(rng() % 3) : 0;
    size_t afterReports = selfKill ? 100'000 : k % 2 == 1 ? 1 + rng() % 40 : 0;
    auto child = testutil::RunAndKill([&](int fd) { RunWriter(dir.path(), fd, seed, dieAtIndexSwap); },
                                      static_cast<useconds_t>(1000 + rng() % 30000), afterReports);
    ASSERT_TRUE(child.signalled) << "writer stopped by itself with status " << child.status;
    Bounds b = Replay(child.records, head, tail);

    auto opened = Freezer::NewFreezer(dir.path(), "crash/", false, kMaxFileSize, kTables);
    ASSERT_TRUE(opened) << "kill " << k << ": " << opened.error().Message();
    Freezer& f = **opened;
    head = *f.Ancients();
    tail = *f.Tail();
    if (head < b.lowHead) losses += b.lowHead - head;
    EXPECT_GE(head, b.lowHead) << "kill " << k;
    EXPECT_LE(head, b.highHead) << "kill " << k;
    EXPECT_GE(tail, b.lowTail) << "kill " << k;
    EXPECT_LE(tail, b.highTail) << "kill " << k;
    for (uint64_t n = tail; n < head; ++n) {
      auto raw = f.Ancient("raw", n);
      auto snappy = f.Ancient("snappy", n);
      bool intact = raw && snappy && *raw == ItemFor(0, n) && *snappy == ItemFor(1, n);
      if (!intact) ++losses;
      ASSERT_TRUE(intact) << "kill " << k << ": item " << n << " of [" << tail << ", " << head << ")";
      checked += 2;
    }
    std::string faults = CheckStoreFiles(dir.path());
    EXPECT_EQ(faults, "") << "kill " << k << ": the store's directory holds other files than its own";
    for (const char* kind : {"raw", "snappy"}) {
      auto beyond = f.Ancient(kind, head);
      ASSERT_FALSE(beyond) << "kill " << k << ": item " << head << " beyond the head is served";
      EXPECT_TRUE(beyond.error().Is(errOutOfBounds));
    }
    ASSERT_TRUE(f.Close());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("crash test: %d kills, %llu items checked, %llu losses, %.1f s\n", kills,
              static_cast<unsigned long long>(checked), static_cast<unsigned long long>(losses), seconds);
  EXPECT_EQ(losses, 0u);
}

// The child's verdicts, as its exit status.
enum : int { kAllFailed = 0, kAppendPassed = 10, kFlushPassed = 11, kTruncatePassed = 12, kWrongError = 13, kAppendFailed = 14 };

[[noreturn]] void RunLimitedWriter(const std::string& dir, int fd) {
  ::signal(SIGXFSZ, SIG_IGN);
  auto limit = [](rlim_t bytes) {
    rlimit rl{bytes, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(8);
  };
  // Data files roll over at 1 KiB, so the first file to reach the limit is
  // an index.
  limit(2999);
  auto opened = Freezer::NewFreezer(dir, "limit/", false, 1024, kTables);
  if (!opened) ::_exit(3);
  Freezer& f = **opened;
  auto isEFBIG = [](const Error& e) { return platform::ErrnoOf(e) == EFBIG; };

  // Appends until an index reaches the limit.
  for (int i = 0;; ++i) {
    if (i == 1000) ::_exit(kAppendPassed);
    uint64_t head = *f.Ancients();
    auto r = AppendRows(f, head, head + 1);
    if (!r) {
      if (!isEFBIG(r.error())) ::_exit(kWrongError);
      break;
    }
    Report(fd, 'A', head + 1);
  }
  // Without the limit the store takes appends again where it stopped.
  limit(RLIM_INFINITY);
  for (int i = 0; i < 5; ++i) {
    uint64_t head = *f.Ancients();
    if (!AppendRows(f, head, head + 1)) ::_exit(kAppendFailed);
    Report(fd, 'A', head + 1);
  }
  limit(2999);
  // An item large enough to be flushed before the end of its call.
  uint64_t head = *f.Ancients();
  auto big = f.ModifyAncients([&](ethdb::AncientWriteOp& op) -> Result<void> {
    RETURN_IF_ERROR(op.AppendRaw("raw", head, common::Bytes(3 << 20, 7)));
    return op.AppendRaw("snappy", head, ItemFor(1, head));
  });
  if (big) ::_exit(kFlushPassed);
  if (!isEFBIG(big.error())) ::_exit(kWrongError);
  // A tail truncation past the first data files, whose rewritten index may
  // not grow past 100 bytes.
  limit(100);
  Report(fd, 't', 20);
  auto t = f.TruncateTail(20);
  if (t) ::_exit(kTruncatePassed);
  if (!isEFBIG(t.error())) ::_exit(kWrongError);
  ::_exit(kAllFailed);
}

TEST(FreezerWriteFailureTest, FileSizeLimitFailsWritesAndKeepsWrittenItems) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    RunLimitedWriter(dir.path(), fds[1]);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kAllFailed);
  uint64_t acked = 0, hideTarget = 0;
  testutil::CrashRecord r;
  while (::read(fds[0], &r, sizeof r) == sizeof r) {
    if (r.op == 'A') acked = r.value;
    if (r.op == 't') hideTarget = r.value;
  }
  ::close(fds[0]);
  ASSERT_GT(acked, 10u);

  auto opened = Freezer::NewFreezer(dir.path(), "limit/", false, 1024, kTables);
  ASSERT_TRUE(opened) << opened.error().Message();
  Freezer& f = **opened;
  EXPECT_EQ(*f.Ancients(), acked);  // the failed calls left nothing behind
  uint64_t tail = *f.Tail();
  EXPECT_TRUE(tail == 0 || tail == hideTarget) << tail;
  for (uint64_t n = tail; n < acked; ++n) {
    EXPECT_EQ(*f.Ancient("raw", n), ItemFor(0, n)) << n;
    EXPECT_EQ(*f.Ancient("snappy", n), ItemFor(1, n)) << n;
  }
  EXPECT_FALSE(f.Ancient("raw", acked));
  // The store takes appends again where it stopped.
  ASSERT_TRUE(AppendRows(f, acked, acked + 3));
  EXPECT_EQ(*f.Ancient("snappy", acked + 2), ItemFor(1, acked + 2));
}

}  // namespace
}  // namespace quenbar::rawdb
