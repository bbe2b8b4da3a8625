/*
 * Tests the logging front end through a capturing handler that keeps every handled record in one
 * mutex-guarded list. Capture and its WithAttrs copies share that list, so records from derived
 * loggers land in the same place. The tests check that the root logger drops everything without
 * converting arguments, that critical records reach the handler before the process exits with code
 * 1, and how key/value lists become attributes. They also check value text forms, level filtering
 * with call-site position and time, and that With and New leave the receiver unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "log/log.h"

namespace quenbar::log {
namespace {

// Takes every level at or above `min` and keeps the records.
class Capture final : public Handler {
 public:
  // By default every level is taken. attrs are put in front of each handled record's own
  // attributes. records_ is made once here and only copied by WithAttrs, so a capture and all
  // handlers derived from it fill one list.
  explicit Capture(Level min = LevelTrace, std::vector<Attr> attrs = {})
      : min_(min), attrs_(std::move(attrs)), records_(std::make_shared<Records>()) {}

  bool Enabled(Level level) const override {
    // Stamps the latest check so LevelsRecordPositionAndTime can show that a record's time is
    // taken after Enabled was asked.
    records_->enabled_at = std::chrono::system_clock::now();
    // Compares the numeric levels, so with min LevelWarn the levels test expects Level{3} dropped
    // and Level{9} kept.
    return static_cast<int>(level) >= static_cast<int>(min_);
  }
  Result<void> Handle(const Record& r) override {
    Record copy = r;
    // Handler attributes come before the record's own, which gives the order {"db", "k"} checked
    // in WithLeavesTheReceiverUnchanged.
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    // Only the shared list is locked; several handlers derived by WithAttrs may append to it.
    std::lock_guard lock(records_->mu);
    records_->list.push_back(std::move(copy));
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    // Copying *this keeps min_ and the shared records_ pointer. Only the copy's attrs_ grow, so
    // the receiver's attributes stay as they were.
    auto h = std::make_shared<Capture>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }
  // Returns null; no test here groups through a Capture.
  std::shared_ptr<Handler> WithGroup(std::string_view) const override { return nullptr; }

  struct Records {
    std::mutex mu;
    std::vector<Record> list;
    std::chrono::system_clock::time_point enabled_at;
  };
  // Hands out the shared block so a test can read the records after logging through any derived
  // logger.
  std::shared_ptr<Records> records() const { return records_; }

 private:
  Level min_;
  std::vector<Attr> attrs_;
  std::shared_ptr<Records> records_;  // shared with the handlers made by WithAttrs
};

// Counts how often it is turned into a log value.
struct Probe {
  std::atomic<int>* conversions;
  std::string String() const {
    // Counts each conversion; the root test expects exactly one.
    ++*conversions;
    return "probe";
  }
};

// Checks that the default root handler is off at every level, including levels with no name such
// as 100, and that dropped calls never convert their arguments.
TEST(Log, RootDiscardsEverythingWithoutLookingAtArguments) {
  for (int level : {-8, -4, 0, 4, 8, 12, 100}) {
    EXPECT_FALSE(Root().Enabled(Level{level})) << level;
  }
  std::atomic<int> conversions = 0;
  Probe probe{&conversions};
  Debug("debug", "k", probe);
  Info("info", "k", probe, "odd");
  Warn("warn", probe);
  Error("error", "k", probe);
  Root().Trace("trace", "k", probe);
  Logger child = New("k", probe);  // attributes are taken even on the discarding handler
  child.Info("child", "k", probe);
  EXPECT_EQ(conversions, 1) << "only New converts its pairs; records are dropped before conversion";
}

// "^$" requires stderr to be empty. The cases cover an error value, an empty message, and an odd
// key/value list on a derived logger.
TEST(LogDeathTest, CriticalRecordExitsOneAndPrintsNothing) {
  EXPECT_EXIT(Crit("Failed to store genesis state", "err", Error::New("disk full")),
              ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Crit(""), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(New("db", "main").Crit("odd", "key"), ::testing::ExitedWithCode(1), "^$");
}

TEST(LogDeathTest, CriticalRecordIsHandedOverBeforeExit) {
  // A handler that prints shows that the record reaches it before the exit.
  class Print final : public Handler {
   public:
    // Accepts every level so the critical record is always handled.
    bool Enabled(Level) const override { return true; }
    Result<void> Handle(const Record& r) override {
      // at(0) assumes at least one attribute; the only record here carries err=bad. The level
      // prints as 12, which the expected output takes as the critical level.
      std::fprintf(stderr, "%d %s %s=%s\n", static_cast<int>(r.level), r.message.c_str(),
                   r.attrs.at(0).key.c_str(), r.attrs.at(0).value.String().c_str());
      return {};
    }
    std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
    std::shared_ptr<Handler> WithGroup(std::string_view) const override { return nullptr; }
  };
  Logger l = NewLogger(std::make_shared<Print>());
  // The anchors require exactly this one line on stderr before exit code 1.
  EXPECT_EXIT(l.Crit("stop", "err", "bad"), ::testing::ExitedWithCode(1), "^12 stop err=bad\n$");
}

TEST(LogDeathTest, DiscardHandlerHasNoGroups) {
  // Asking the discard handler for a group must end the process with code 2 and print "not
  // implemented".
  EXPECT_EXIT((void)DiscardHandler()->WithGroup("g"), ::testing::ExitedWithCode(2), "^not implemented\n$");
}

TEST(Log, KeyValueSequencesBecomeAttributes) {
  // A default Value is the absent one that fills in a key left without a value.
  const Value absent;
  const std::string normalized = "Normalized odd number of arguments by adding nil";
  auto capture = std::make_shared<Capture>();
  Logger l = NewLogger(capture);
  // Each call uses a different key/value shape: none, a pair, a lone key, a trailing key, and a
  // non-text key.
  l.Info("none");
  l.Info("pair", "k", 1);
  l.Info("key only", "k");
  l.Info("three", "a", 1, "b");
  l.Info("non-text key", 7, "v");
  const std::vector<std::vector<Attr>> want = {
      {},
      {{"k", Value(1)}},
      {{"k", absent}, {"LOG_ERROR", Value(normalized)}},
      {{"a", Value(1)}, {"b", absent}, {"LOG_ERROR", Value(normalized)}},
      // The non-text key stands alone; "v" then pairs with nothing.
      {{"!BADKEY", Value(7)}, {"!BADKEY", Value("v")}},
  };
  auto records = capture->records();
  // ASSERT so the indexing below stays inside the list.
  ASSERT_EQ(records->list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(records->list[i].attrs, want[i]) << records->list[i].message;
    EXPECT_EQ(records->list[i].level, LevelInfo);
  }
}

TEST(Log, ValuesKeepTheirTypeOrTextForm) {
  common::Hash h;
  // Only the last of the 32 bytes is set, so the hex form is all zeros except a final 1.
  h.b[31] = 1;
  std::optional<int> none;
  std::optional<int> some = 5;
  struct Case {
    Value got;
    std::string text;
  };
  const Case cases[] = {
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(1.5), "1.5"},
      {Value(h), "0x0000000000000000000000000000000000000000000000000000000000000001"},
      {Value(Error::New("boom")), "boom"},
      {Value(none), "<nil>"},
      {Value(some), "5"},
      {Value(nullptr), "<nil>"},
      {Value(std::string("text")), "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.String(), c.text);
  // An empty optional makes an absent value, like a default Value.
  EXPECT_TRUE(Value(none).IsAbsent());
  // An engaged optional compares equal to a value built from what it holds.
  EXPECT_EQ(Value(some), Value(5));
}

TEST(Log, LevelsRecordPositionAndTime) {
  auto capture = std::make_shared<Capture>(LevelWarn);
  Logger l = NewLogger(capture);
  const auto before = std::chrono::system_clock::now();
  l.Trace("t");
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  // __LINE__ + 1 names the line of the l.Error call, which the record's source must carry.
  const int line = __LINE__ + 1;
  l.Error("e");
  // Log and Write both take an explicit level. Level{3} falls below warn and is dropped, while
  // Level{9} is kept.
  l.Log(Level{3}, "three");
  l.Write(Level{9}, "nine");
  auto records = capture->records();
  ASSERT_EQ(records->list.size(), 3u) << "only levels at or above warn are taken";
  EXPECT_EQ(records->list[0].level, LevelWarn);
  EXPECT_EQ(records->list[1].level, LevelError);
  EXPECT_EQ(records->list[2].level, Level{9});
  // The source position is the test's call site, not a line inside the logger.
  EXPECT_EQ(records->list[1].source.line(), static_cast<uint_least32_t>(line));
  EXPECT_NE(std::string(records->list[1].source.file_name()).find("log_test.cc"), std::string::npos);
  EXPECT_GE(records->list[0].time, before);
  EXPECT_GE(records->list[2].time, records->enabled_at) << "time is taken after the enabled check";
}

TEST(Log, WithLeavesTheReceiverUnchanged) {
  auto capture = std::make_shared<Capture>();
  Logger parent = NewLogger(capture);
  // With and New both derive loggers. The grandchild gets "db" through child, and neither parent
  // nor child picks up a later attribute.
  Logger child = parent.With("db", "state");
  Logger grandchild = child.New("n", 2);
  parent.Info("p");
  child.Info("c", "k", "v");
  grandchild.Info("g");
  auto records = capture->records();
  ASSERT_EQ(records->list.size(), 3u);
  EXPECT_EQ(records->list[0].attrs, std::vector<Attr>{});
  EXPECT_EQ(records->list[1].attrs, (std::vector<Attr>{{"db", Value("state")}, {"k", Value("v")}}));
  EXPECT_EQ(records->list[2].attrs, (std::vector<Attr>{{"db", Value("state")}, {"n", Value(2)}}));
}

}  // namespace
}  // namespace quenbar::log
