/*
 * Tests the metrics package in several areas. With collection off, every constructor returns an
 * inert Nil form that still registers and exports zeros. The registry must handle duplicates,
 * factories, unknown metric types and meters stopped on unregister, and export to a map and to
 * sorted JSON. Separate cases check the arithmetic of gauges, meters, moving averages,
 * percentiles, decaying samples and timers, and concurrent use. The collection switches are
 * resolved both in process, through ResolveSwitches with a substitute getenv and a message-keeping
 * logger, and end to end, by spawning the probe program with an exact environment and a deadline.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

// Used by RunProbe to copy the sanitizer settings into the child's environment.
extern char** environ;

namespace quenbar::metrics {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The suite runs with collection off (no switch in its environment).
class Off : public ::testing::Test {
 protected:
  // Skipped when collection is on, because every test in this fixture expects the inert forms.
  void SetUp() override {
    if (Enabled()) GTEST_SKIP() << "RUVIK_METRICS or a metrics argument is set";
  }
};

// Each registering constructor, called with collection off, must return its Nil type and still put
// the metric into the registry under its name.
TEST_F(Off, ConstructorsReturnInertFormsThatStillRegister) {
  auto r = NewRegistry();
  auto counter = NewRegisteredCounter("c", r.get());
  auto gauge = NewRegisteredGauge("g", r.get());
  auto gauge_f = NewRegisteredGaugeFloat64("gf", r.get());
  auto info = NewRegisteredGaugeInfo("gi", r.get());
  auto meter = NewRegisteredMeter("m", r.get());
  // The sample passed in was itself made while collection was off, so it is a NilSample too
  // (checked below).
  auto hist = NewRegisteredHistogram("h", r.get(), NewExpDecaySample(1028, 0.015));
  auto timer = NewRegisteredTimer("t", r.get());
  auto rtimer = NewRegisteredResettingTimer("rt", r.get());

  EXPECT_NE(dynamic_cast<NilCounter*>(counter.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilGauge*>(gauge.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilGaugeFloat64*>(gauge_f.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilGaugeInfo*>(info.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilMeter*>(meter.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilHistogram*>(hist.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilTimer*>(timer.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilResettingTimer*>(rtimer.get()), nullptr);
  EXPECT_NE(dynamic_cast<NilSample*>(NewExpDecaySample(10, 0.1).get()), nullptr);

  counter->Inc(5);
  gauge->Update(7);
  gauge_f->Update(1.5);
  info->Update({{"k", "v"}});
  meter->Mark(3);
  hist->Update(9);
  timer->Update(seconds(1));
  rtimer->Update(seconds(1));
  // Updates on inert metrics must not start the meter worker.
  EXPECT_FALSE(detail::ArbiterStarted()) << "no worker without collection";

  // The export keeps int64 and double apart. Counts, min, max and gauge values are integers;
  // means, deviations, percentiles and rates are doubles.
  const ExportValue zero = int64_t{0}, fzero = 0.0;
  const std::map<std::string, ExportValue> histogram_zeros = {
      {"count", zero}, {"min", zero},     {"max", zero},    {"mean", fzero},  {"stddev", fzero},
      {"median", fzero}, {"75%", fzero}, {"95%", fzero}, {"99%", fzero}, {"99.9%", fzero}};
  // A timer exports the histogram fields plus the four meter rates.
  std::map<std::string, ExportValue> timer_zeros = histogram_zeros;
  for (const char* k : {"1m.rate", "5m.rate", "15m.rate", "mean.rate"}) timer_zeros[k] = fzero;
  // The info gauge and the resetting timer export empty maps even when inert.
  const ExportMap want = {
      {"c", {{"count", zero}}},
      {"g", {{"value", zero}}},
      {"gf", {{"value", fzero}}},
      {"gi", {}},
      {"m", {{"count", zero}, {"1m.rate", fzero}, {"5m.rate", fzero}, {"15m.rate", fzero}, {"mean.rate", fzero}}},
      {"h", histogram_zeros},
      {"t", timer_zeros},
      {"rt", {}},
  };
  EXPECT_EQ(r->GetAll(), want);
  auto text = MarshalJSON(*r);
  ASSERT_TRUE(text);
  // JSON keys are sorted at both levels, and zeros of either type print as 0.
  EXPECT_EQ(*text,
            R"({"c":{"count":0},"g":{"value":0},"gf":{"value":0},"gi":{},)"
            R"("h":{"75%":0,"95%":0,"99%":0,"99.9%":0,"count":0,"max":0,"mean":0,"median":0,"min":0,"stddev":0},)"
            R"("m":{"15m.rate":0,"1m.rate":0,"5m.rate":0,"count":0,"mean.rate":0},"rt":{},)"
            R"("t":{"15m.rate":0,"1m.rate":0,"5m.rate":0,"75%":0,"95%":0,"99%":0,"99.9%":0,"count":0,)"
            R"("max":0,"mean":0,"mean.rate":0,"median":0,"min":0,"stddev":0}})");
  // The inert info gauge's snapshot holds an empty map.
  EXPECT_TRUE(info->Snapshot().Value().empty());

  bool ran = false;
  timer->Time([&] { ran = true; });
  EXPECT_TRUE(ran) << "an inert timer still runs the function";
  ran = false;
  rtimer->Time([&] { ran = true; });
  EXPECT_TRUE(ran);
  const double ps[] = {0.5, 0.9};
  // An inert timer gives one zero per requested fraction.
  EXPECT_EQ(timer->Snapshot()->Percentiles(ps), (std::vector<double>{0, 0}));
  EXPECT_TRUE(rtimer->Snapshot()->Percentiles(ps).empty()) << "inert resetting timer: empty, not zeros";
}

// A meter that only records being stopped.
class StopProbe final : public Meter {
 public:
  // Mark and Snapshot do nothing; only Stop leaves a trace.
  void Mark(int64_t) override {}
  MeterSnapshot Snapshot() const override { return {}; }
  void Stop() override { ++stops; }
  int stops = 0;
};

// Derives from Metric but is none of the ten kinds.
struct Stranger final : Metric {};

// Covers duplicate names, factories, metrics of unknown kind, unregister stopping meters, and
// changes made from inside Each.
TEST(Registry, DuplicatesFactoriesAndStrangers) {
  auto r = NewRegistry();
  auto first = std::make_shared<StandardCounter>();
  auto second = std::make_shared<StandardCounter>();
  ASSERT_TRUE(r->Register("a/b", first));
  auto dup = r->Register("a/b", second);
  // The second registration under a taken name fails, and the first metric stays stored.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrDuplicateMetric));
  EXPECT_EQ(dup.error().Message(), "duplicate metric: a/b");
  // The error carries a DuplicateMetric detail with the name that clashed.
  ASSERT_NE(dup.error().As<DuplicateMetric>(), nullptr);
  EXPECT_EQ(dup.error().As<DuplicateMetric>()->name, "a/b");
  EXPECT_EQ(r->Get("a/b"), first);

  int calls = 0;
  MetricFactory factory = [&] {
    ++calls;
    return std::make_shared<StandardGauge>();
  };
  // A factory under a taken name fails just as a metric does.
  EXPECT_FALSE(r->Register("a/b", factory));
  EXPECT_EQ(r->GetOrRegister("a/b", factory), first);
  EXPECT_EQ(calls, 0) << "a factory is called only for a free name";
  auto made = r->GetOrRegister("g", factory);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->Get("g"), made);

  // A metric of unknown kind makes Register report success while storing nothing, and
  // GetOrRegister hands the argument back unstored.
  auto stranger = std::make_shared<Stranger>();
  EXPECT_TRUE(r->Register("s", stranger)) << "not stored, and no error";
  EXPECT_EQ(r->Get("s"), nullptr);
  EXPECT_EQ(r->GetOrRegister("s", stranger), stranger) << "returned unstored";
  EXPECT_EQ(r->Get("s"), nullptr);

  auto stop = std::make_shared<StopProbe>();
  ASSERT_TRUE(r->Register("m", stop));
  // Unregister calls Stop on a meter it removes. The second call, on a name already gone, stops
  // nothing.
  r->Unregister("m");
  EXPECT_EQ(stop->stops, 1) << "unregistering stops the meter";
  EXPECT_EQ(r->Get("m"), nullptr);
  r->Unregister("m");
  EXPECT_EQ(stop->stops, 1);

  // Callbacks run with nothing held: they may use the registry.
  std::vector<std::string> seen;
  // Unregistering from inside the callback must still let Each visit both remaining names ("m" is
  // gone and "s" was never stored).
  r->Each([&](const std::string& name, const std::shared_ptr<Metric>&) {
    seen.push_back(name);
    r->Unregister(name);
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b", "g"}));
  EXPECT_TRUE(r->GetAll().empty());
}

TEST(Registry, RegisteringConstructorsOnATakenName) {
  auto r = NewRegistry();
  // The registering constructor on a taken name returns a fresh, unregistered counter, while the
  // first stays stored.
  auto kept = NewRegisteredCounter("c", r.get());
  auto own = NewRegisteredCounter("c", r.get());
  EXPECT_NE(own, kept) << "the caller gets its own counter";
  EXPECT_EQ(r->Get("c"), kept);
  auto meter = NewRegisteredMeter("m", r.get());
  // Unlike the counter case, GetOrRegisterMeter returns the meter already registered under "m".
  EXPECT_EQ(GetOrRegisterMeter("m", r.get()), meter) << "a taken name yields the registered meter";
}

TEST(Registry, ExportsWorkingMetrics) {
  auto r = NewRegistry();
  auto c = std::make_shared<StandardCounter>();
  // 5 - 2 leaves a count of 3.
  c->Inc(5);
  c->Dec(2);
  auto g = std::make_shared<StandardGauge>();
  g->Update(-4);
  auto h = std::make_shared<StandardHistogram>(std::make_shared<ExpDecaySample>(100, 0.015));
  for (int64_t v : {1, 2, 3, 4}) h->Update(v);
  auto m = std::make_shared<StandardMeter>();
  m->Mark(10);
  // One tick turns the 10 marks into a 1-minute rate of 10 / 5 s = 2.0.
  m->Tick();
  ASSERT_TRUE(r->Register("c", c));
  ASSERT_TRUE(r->Register("g", g));
  ASSERT_TRUE(r->Register("h", h));
  ASSERT_TRUE(r->Register("m", m));
  ExportMap all = r->GetAll();
  EXPECT_EQ(all["c"], (std::map<std::string, ExportValue>{{"count", int64_t{3}}}));
  EXPECT_EQ(all["g"], (std::map<std::string, ExportValue>{{"value", int64_t{-4}}}));
  EXPECT_EQ(all["h"]["count"], ExportValue(int64_t{4}));
  EXPECT_EQ(all["h"]["min"], ExportValue(int64_t{1}));
  EXPECT_EQ(all["h"]["max"], ExportValue(int64_t{4}));
  // Percentiles follow position p * (n + 1) over the sorted values. For 1..4, the median is at
  // 2.5, giving 2 + 0.5 * (3 - 2) = 2.5. The 75% point is at 3.75, giving 3.75. At 99.9% the
  // position passes n, so the result is the max, 4.
  EXPECT_EQ(all["h"]["mean"], ExportValue(2.5));
  EXPECT_EQ(all["h"]["median"], ExportValue(2.5));
  EXPECT_EQ(all["h"]["75%"], ExportValue(3.75));
  EXPECT_EQ(all["h"]["99.9%"], ExportValue(4.0));
  EXPECT_EQ(all["m"]["count"], ExportValue(int64_t{10}));
  EXPECT_DOUBLE_EQ(std::get<double>(all["m"]["1m.rate"]), 2.0);
  // A meter exports count and the four rates.
  EXPECT_EQ(all["m"].size(), 5u);
}

// Healthy until told otherwise; counts its checks.
class Health final : public Healthcheck {
 public:
  // Only counts checks; the state changes just through Healthy and Unhealthy.
  void Check() override { ++checks; }
  std::optional<common::Error> Error() const override { return err; }
  void Healthy() override { err.reset(); }
  void Unhealthy(common::Error e) override { err = std::move(e); }
  int checks = 0;
  std::optional<common::Error> err;
};

TEST(Registry, JSONForm) {
  auto r = NewRegistry();
  auto c = std::make_shared<StandardCounter>();
  c->Inc(7);
  auto f = std::make_shared<StandardGaugeFloat64>();
  f->Update(0.5);
  auto ok = std::make_shared<Health>();
  auto bad = std::make_shared<Health>();
  // The quotes in the message test escaping in the JSON output.
  bad->Unhealthy(Error::New("disk \"full\""));
  auto info = std::make_shared<StandardGaugeInfo>();
  info->Update({{"b", "2"}, {"a", "<1>"}});
  for (auto [name, m] : std::initializer_list<std::pair<const char*, std::shared_ptr<Metric>>>{
           {"z/count", c}, {"a/float", f}, {"h/ok", ok}, {"h/bad", bad}, {"info", info}}) {
    ASSERT_TRUE(r->Register(name, m));
  }
  auto text = MarshalJSON(*r);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"a/float":{"value":0.5},"h/bad":{"error":"disk \"full\""},"h/ok":{"error":null},)"
            R"("info":{},"z/count":{"count":7}})");
  // MarshalJSON runs each health check once before reading its error.
  EXPECT_EQ(ok->checks, 1) << "exporting a health check runs it";
  r->RunHealthchecks();
  EXPECT_EQ(ok->checks, 2);
  EXPECT_EQ(info->Snapshot().Value().String(), R"({"a":"\u003c1\u003e","b":"2"})");

  // A NaN or infinite float gauge makes MarshalJSON fail with ErrUnsupportedValue naming the
  // value.
  f->Update(std::nan(""));
  auto nan = MarshalJSON(*r);
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().Is(ErrUnsupportedValue));
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  f->Update(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(MarshalJSON(*r).error().Message(), "json: unsupported value: -Inf");
}

TEST(Gauges, Updates) {
  StandardGauge g;
  g.Update(5);
  // UpdateIfGt needs a strictly greater value.
  g.UpdateIfGt(5);
  EXPECT_EQ(g.Snapshot().Value(), 5) << "an equal value changes nothing";
  g.UpdateIfGt(4);
  EXPECT_EQ(g.Snapshot().Value(), 5);
  g.UpdateIfGt(9);
  EXPECT_EQ(g.Snapshot().Value(), 9);
  g.Inc(3);
  g.Dec(20);
  // 9 + 3 - 20 = -8.
  EXPECT_EQ(g.Snapshot().Value(), -8);

  StandardGaugeFloat64 f;
  f.Update(-0.25);
  EXPECT_EQ(f.Snapshot().Value(), -0.25);

  StandardGaugeInfo info;
  EXPECT_TRUE(info.Snapshot().Value().empty());
  info.Update({{"version", "1"}});
  // A snapshot keeps the map it saw; a later Update does not reach it.
  GaugeInfoSnapshot before = info.Snapshot();
  info.Update({{"version", "2"}, {"arch", "x86"}});
  EXPECT_EQ(before.Value(), (GaugeInfoValue{{"version", "1"}})) << "a snapshot keeps the map it saw";
  EXPECT_EQ(info.Snapshot().Value().size(), 2u);
}

TEST(Meter, TicksTurnMarksIntoRates) {
  StandardMeter m;
  m.Mark(4);
  m.Mark(6);
  MeterSnapshot s = m.Snapshot();
  EXPECT_EQ(s.Count(), 10) << "marks count at once";
  // Count moves at Mark, but rates stay 0 until the first tick.
  EXPECT_EQ(s.Rate1(), 0) << "rates wait for the first tick";
  EXPECT_EQ(s.RateMean(), 0);

  m.Tick();
  s = m.Snapshot();
  EXPECT_EQ(s.Count(), 10);
  // The first tick takes the instant rate, 10 events / 5 s = 2.0, for all three windows.
  EXPECT_DOUBLE_EQ(s.Rate1(), 2.0) << "10 events over the fixed 5 seconds";
  EXPECT_DOUBLE_EQ(s.Rate5(), 2.0);
  EXPECT_DOUBLE_EQ(s.Rate15(), 2.0);
  EXPECT_GT(s.RateMean(), 0);

  m.Tick();
  s = m.Snapshot();
  // The second tick sees no new marks, so each rate decays by its alpha. For one minute that is 2
  // * (1 - 0.07995558537067671) = 1.8400888292586466.
  EXPECT_DOUBLE_EQ(s.Rate1(), 1.8400888292586466);
  EXPECT_DOUBLE_EQ(s.Rate5(), 2.0 * (1 - kAlpha5));
  EXPECT_DOUBLE_EQ(s.Rate15(), 2.0 * (1 - kAlpha15));
  EXPECT_EQ(s.Count(), 10);

  m.Stop();
  m.Stop();
  m.Mark(5);
  // Stop may be called twice, and marks keep counting after it.
  EXPECT_EQ(m.Snapshot().Count(), 15) << "a stopped meter still counts";
}

TEST(EWMA, Averages) {
  struct Case {
    std::shared_ptr<EWMA> a;
    double alpha;
  };
  const Case cases[] = {{NewEWMA1(), 0.07995558537067671},
                        {NewEWMA5(), 0.01652854617838251},
                        {NewEWMA15(), 0.005540151995103271}};
  for (const auto& c : cases) {
    // alpha = 1 - exp(-5 / 60 / minutes). The nested test picks 1, 5 or 15 minutes from the
    // alpha's size.
    EXPECT_NEAR(c.alpha, 1 - std::exp(-5.0 / 60.0 / (c.alpha > 0.05 ? 1 : c.alpha > 0.01 ? 5 : 15)), 1e-15);
    c.a->Update(15);
    EXPECT_EQ(c.a->Snapshot().Rate(), 0);
    c.a->Tick();
    // 15 events over 5 s gives 3.0.
    EXPECT_DOUBLE_EQ(c.a->Snapshot().Rate(), 3.0) << "the first tick takes the instant rate";
    c.a->Update(5);
    c.a->Tick();
    // The second tick's instant rate is 5 / 5 = 1, so the average moves alpha of the way from 3
    // toward 1.
    EXPECT_DOUBLE_EQ(c.a->Snapshot().Rate(), 3.0 + c.alpha * (1.0 - 3.0));
  }
}

TEST(Percentiles, Arithmetic) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    std::vector<double> ps, want;
  };
  // For the interpolated case, {10, 20, 30} at 0.3 puts the position at 0.3 * 4 = 1.2, giving 10 +
  // 0.2 * 10 = 12. Positions below 1 give the min and positions of n or more give the max, as in
  // the "bounds" case.
  const Case cases[] = {
      {"no values", {}, {0.5, 0.99, 0.1}, {0, 0, 0}},
      {"four values", {1, 2, 3, 4}, {0.5, 0.1, 0.99, 0.75}, {2.5, 1, 4, 3.75}},
      {"unsorted input", {4, 1, 3, 2}, {0.5, 0.75}, {2.5, 3.75}},
      {"one value", {7}, {0, 0.5, 1}, {7, 7, 7}},
      {"bounds", {10, 20}, {0.0, 1.0 / 3, 2.0 / 3, 1.0}, {10, 10, 20, 20}},
      {"interpolated", {10, 20, 30}, {0.3}, {12}},
      {"negative", {-5, 5}, {0.5}, {0}},
      {"no fractions", {1, 2}, {}, {}},
  };
  for (const auto& c : cases) {
    // A copy is passed so the test can see that the input is sorted in place.
    std::vector<int64_t> values = c.values;
    std::vector<double> got = CalculatePercentiles(values, c.ps);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.name << " " << c.ps[i];
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << c.name << ": sorted in place";
  }
}

TEST(Sample, SnapshotStatistics) {
  ExpDecaySample s(10, 0.015);
  // For 4 and 2, the mean is 3 and the variance is ((4-3)^2 + (2-3)^2) / 2 = 1, a population
  // variance.
  for (int64_t v : {4, 2}) s.Update(v);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap->Count(), 2);
  EXPECT_EQ(snap->Size(), 2);
  EXPECT_EQ(snap->Min(), 2);
  EXPECT_EQ(snap->Max(), 4);
  EXPECT_EQ(snap->Sum(), 6);
  EXPECT_DOUBLE_EQ(snap->Mean(), 3);
  EXPECT_DOUBLE_EQ(snap->Variance(), 1);
  EXPECT_DOUBLE_EQ(snap->StdDev(), 1);

  // Clear resets the count as well as the values, so every statistic reads 0.
  s.Clear();
  auto empty = s.Snapshot();
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(empty->Max(), 0);
  EXPECT_EQ(empty->Min(), 0);
  EXPECT_EQ(empty->Mean(), 0);
  EXPECT_EQ(empty->Variance(), 0);
}

TEST(Sample, ReservoirKeepsTheNewestValue) {
  ExpDecaySample s(1028, 0.015);
  uint64_t state = 1;
  // A fixed linear congruential step makes the reservoir's choices repeatable. Shifting right by
  // one keeps the result non-negative.
  s.SetRand([&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int64_t>(state >> 1);
  });
  // 1029 updates into a reservoir of 1028: Count counts every update, while Size stops at the
  // capacity.
  for (int64_t i = 1; i <= 1029; ++i) s.Update(i);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap->Count(), 1029);
  EXPECT_EQ(snap->Size(), 1028);
  std::vector<int64_t> values = snap->Values();
  EXPECT_NE(std::find(values.begin(), values.end(), 1029), values.end()) << "the latest value enters";

  // Percentiles sort the snapshot's own values; later copies are ascending.
  (void)snap->Percentile(0.5);
  // Values copied after Percentile come out ascending.
  values = snap->Values();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST(Sample, OlderValuesLeaveFirstAcrossARescale) {
  ExpDecaySample s(3, 0.015);
  s.SetRand([] { return int64_t{1} << 62; });  // u = 0.5: order is by time alone
  const auto t0 = std::chrono::system_clock::now();
  s.UpdateAt(t0, 1);
  s.UpdateAt(t0 + seconds(1), 2);
  s.UpdateAt(t0 + hours(2), 3);  // past the hour: priorities rescale
  s.UpdateAt(t0 + hours(2) + seconds(1), 4);
  // With room for three, the oldest value, 1, leaves first, even though 3 and 4 arrive after the
  // rescale.
  auto after_one = s.Snapshot()->Values();
  std::sort(after_one.begin(), after_one.end());
  EXPECT_EQ(after_one, (std::vector<int64_t>{2, 3, 4}));
  // The fifth value pushes out 2, the oldest still held.
  s.UpdateAt(t0 + hours(2) + seconds(2), 5);
  auto after_two = s.Snapshot()->Values();
  std::sort(after_two.begin(), after_two.end());
  EXPECT_EQ(after_two, (std::vector<int64_t>{3, 4, 5}));
  // Count includes the values that were pushed out.
  EXPECT_EQ(s.Snapshot()->Count(), 5);
}

TEST(Timer, RecordsDurationsAndMarks) {
  auto meter = std::make_shared<StandardMeter>();
  // The meter is passed in so its count can be compared with the timer's.
  StandardTimer t(std::make_shared<StandardHistogram>(std::make_shared<ExpDecaySample>(kTimerReservoirSize,
                                                                                       kTimerAlpha)),
                  meter);
  t.Update(std::chrono::milliseconds(2));
  t.Update(std::chrono::milliseconds(4));
  int calls = 0;
  t.Time([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  auto s = t.Snapshot();
  EXPECT_EQ(s->Count(), 3);
  EXPECT_EQ(s->Count(), meter->Snapshot().Count()) << "one mark per duration";
  // Durations are kept in nanoseconds, so 4 ms reads as 4000000.
  EXPECT_EQ(s->Max(), 4000000);
  EXPECT_GE(s->Min(), 0);
  // The empty lambda timed above takes less than 2 ms.
  EXPECT_LT(s->Min(), 2000000);
  EXPECT_EQ(s->Rate1(), 0);
  meter->Tick();
  // Three marks over 5 s gives 0.6.
  EXPECT_DOUBLE_EQ(t.Snapshot()->Rate1(), 3.0 / 5.0);
  t.Stop();
  t.Update(std::chrono::milliseconds(1));
  // Stop leaves the timer recording.
  EXPECT_EQ(t.Snapshot()->Count(), 4) << "a stopped timer keeps taking durations";
}

TEST(ResettingTimer, PeriodsEndAtSnapshots) {
  StandardResettingTimer t;
  // The mean of 30, 10 and 20 ms is 20e6 ns. The 99% position, 0.99 * 4 = 3.96, passes n, so that
  // percentile is the max, 30e6.
  for (int ms : {30, 10, 20}) t.Update(std::chrono::milliseconds(ms));
  auto s = t.Snapshot();
  EXPECT_EQ(s->Count(), 3);
  EXPECT_DOUBLE_EQ(s->Mean(), 20e6);
  EXPECT_EQ(s->Min(), 10000000);
  EXPECT_EQ(s->Max(), 30000000);
  const double ps[] = {0.5, 0.99};
  EXPECT_EQ(s->Percentiles(ps), (std::vector<double>{20e6, 30e6}));

  // Each snapshot ends the period, so the next one starts empty and reads zeros.
  auto second = t.Snapshot();
  EXPECT_EQ(second->Count(), 0);
  EXPECT_EQ(second->Mean(), 0);
  EXPECT_EQ(second->Min(), 0);
  EXPECT_EQ(second->Max(), 0);
  EXPECT_EQ(second->Percentiles(ps), (std::vector<double>{0, 0}));

  t.Update(std::chrono::nanoseconds(7));
  auto third = t.Snapshot();
  // A single value gives every percentile that value.
  EXPECT_EQ(third->Percentiles(ps), (std::vector<double>{7, 7}));
  EXPECT_EQ(third->Min(), 7);
  EXPECT_EQ(third->Max(), 7);
}

// Four threads of 2000 updates each give 8000 per metric. UpdateIfGt leaves the gauge at 1999.
// Names c0 to c6 leave seven registry entries, whichever counter wins each name.
TEST(MetricsThreads, ConcurrentUpdatesTicksAndSnapshots) {
  auto meter = std::make_shared<StandardMeter>();
  StandardCounter counter;
  StandardGauge gauge;
  StandardGaugeInfo info;
  ExpDecaySample sample(64, 0.015);
  StandardResettingTimer rtimer;
  StandardEWMA ewma(kAlpha1);
  auto registry = NewRegistry();
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        meter->Mark(1);
        counter.Inc(1);
        gauge.UpdateIfGt(i);
        sample.Update(i);
        rtimer.Update(std::chrono::nanoseconds(i));
        ewma.Update(1);
        if (i % 100 == 0) {
          info.Update({{"i", std::to_string(i)}});
          (void)info.Snapshot().Value().size();
          (void)registry->GetOrRegister("c" + std::to_string(i % 7), std::make_shared<StandardCounter>());
          (void)registry->GetAll();
          (void)rtimer.Snapshot();
        }
      }
    });
  }
  std::thread ticker([&] {
    // Concurrent first ticks are serialised by the averages' own lock.
    std::thread first([&] { ewma.Tick(); });
    while (!stop.load()) {
      meter->Tick();
      ewma.Tick();
      (void)meter->Snapshot();
      (void)sample.Snapshot()->Percentile(0.5);
    }
    first.join();
  });
  for (auto& th : threads) th.join();
  stop = true;
  ticker.join();
  // A final tick after all joins, before the counts are read.
  meter->Tick();
  EXPECT_EQ(meter->Snapshot().Count(), 8000);
  EXPECT_EQ(counter.Snapshot().Count(), 8000);
  EXPECT_EQ(gauge.Snapshot().Value(), 1999);
  EXPECT_EQ(sample.Snapshot()->Count(), 8000);
  EXPECT_EQ(registry->GetAll().size(), 7u);
}

// Keeps the messages of the records it is given.
class Messages final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  Result<void> Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    // Non-info records get a suffix, so the switches test also shows that announcements are logged
    // at info.
    list_.push_back(r.message + (r.level == log::LevelInfo ? "" : " (not info)"));
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string_view) const override { return nullptr; }
  std::vector<std::string> list() const {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// The announcements expected once per switch that comes on.
constexpr const char* kOn = "Enabling metrics collection";
constexpr const char* kOnExpensive = "Enabling expensive metrics collection";

TEST(Switches, EnvironmentAndArguments) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // program name first
    detail::Switches want;
    std::vector<std::string> announced;
  };
  const std::string prog = "quenbar-genesis";
  const Case cases[] = {
      {"nothing", {}, {prog}, {false, false}, {}},
      {"TRUE", {{"RUVIK_METRICS", "TRUE"}}, {prog}, {true, false}, {kOn}},
      {"1", {{"RUVIK_METRICS", "1"}}, {prog}, {true, false}, {kOn}},
      {"t", {{"RUVIK_METRICS", "t"}}, {prog}, {true, false}, {kOn}},
      {"T", {{"RUVIK_METRICS", "T"}}, {prog}, {true, false}, {kOn}},
      {"true", {{"RUVIK_METRICS", "true"}}, {prog}, {true, false}, {kOn}},
      {"True", {{"RUVIK_METRICS", "True"}}, {prog}, {true, false}, {kOn}},
      {"yes", {{"RUVIK_METRICS", "yes"}}, {prog}, {false, false}, {}},
      {"on", {{"RUVIK_METRICS", "on"}}, {prog}, {false, false}, {}},
      {"2", {{"RUVIK_METRICS", "2"}}, {prog}, {false, false}, {}},
      {"tRUE", {{"RUVIK_METRICS", "tRUE"}}, {prog}, {false, false}, {}},
      {"empty", {{"RUVIK_METRICS", ""}}, {prog}, {false, false}, {}},
      {"false", {{"RUVIK_METRICS", "false"}}, {prog}, {false, false}, {}},
      {"expensive alone", {{"RUVIK_METRICS_EXPENSIVE", "1"}}, {prog}, {false, true}, {kOnExpensive}},
      {"both variables",
       {{"RUVIK_METRICS", "true"}, {"RUVIK_METRICS_EXPENSIVE", "T"}},
       {prog},
       {true, true},
       {kOn, kOnExpensive}},
      {"bare word", {}, {prog, "metrics"}, {true, false}, {kOn}},
      {"one dash", {}, {prog, "-metrics"}, {true, false}, {kOn}},
      {"two dashes", {}, {prog, "--metrics"}, {true, false}, {kOn}},
      {"many dashes", {}, {prog, "-----metrics"}, {true, false}, {kOn}},
      {"with a value", {}, {prog, "--metrics=true"}, {false, false}, {}},
      {"other case", {}, {prog, "--Metrics"}, {false, false}, {}},
      {"longer word", {}, {prog, "--metrics2"}, {false, false}, {}},
      {"dashes only", {}, {prog, "--"}, {false, false}, {}},
      {"expensive word", {}, {prog, "---metrics.expensive"}, {false, true}, {kOnExpensive}},
      {"program name counts", {}, {"metrics"}, {true, false}, {kOn}},
      {"anywhere after other flags", {}, {prog, "--network", "devnet", "metrics"}, {true, false}, {kOn}},
      {"announced once",
       {{"RUVIK_METRICS", "1"}},
       {prog, "--metrics", "-metrics", "--metrics.expensive", "metrics.expensive"},
       {true, true},
       {kOn, kOnExpensive}},
  };
  for (const auto& c : cases) {
    auto messages = std::make_shared<Messages>();
    // This getenv reads only the case's map, so the test process's own environment cannot change
    // the result.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // Announcements go to the capturing logger so each case can compare them.
    detail::Switches got = detail::ResolveSwitches(getenv, c.args, log::NewLogger(messages));
    EXPECT_EQ(got.enabled, c.want.enabled) << c.name;
    EXPECT_EQ(got.expensive, c.want.expensive) << c.name;
    EXPECT_EQ(messages->list(), c.announced) << c.name;
  }
}

TEST(Switches, ArgumentsAreCapturedAtLoad) {
  // Arguments are captured when the program loads; argv[0] is this test binary.
  const auto& args = ProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("metrics_test"), std::string::npos) << args[0];
}

struct ProbeRun {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
};

// Runs the probe with exactly the given environment and arguments.
ProbeRun RunProbe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The probe path from QUENBAR_METRICS_PROBE also serves as argv[0].
  std::vector<std::string> argv_s = {QUENBAR_METRICS_PROBE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment starts as exactly the given strings, so no switch leaks in from the
  // test's environment.
  std::vector<std::string> env_s = env;
  // Keep the sanitizers' settings so that their reports fail the run.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("ASAN_") || kv.starts_with("UBSAN_") || kv.starts_with("TSAN_") ||
        kv.starts_with("LSAN_")) {
      env_s.emplace_back(kv);
    }
  }
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipefd[2];
  // If the pipe fails, the run comes back with status -1 and no output.
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child closes the read end.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so read sees end of file once the child and its copies are
  // gone.
  close(pipefd[1]);
  ProbeRun run;
  // A failed spawn reports status -1 and empty output.
  if (rc != 0) {
    close(pipefd[0]);
    return run;
  }
  // A probe that does not end within the deadline is killed and reported
  // as killed (a meter worker holding the process open would never end).
  const auto deadline = start + std::chrono::seconds(60);
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipefd[0], POLLIN, 0};
    // The time left is recomputed each lap. A timeout or poll error kills the child, so the run
    // reports -1.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    // End of file or a read error ends the loop.
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  // Reaps the child. A death by signal, including the deadline kill, maps to -1.
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Switches, ProcessSwitchesEndToEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> env, args;
    std::string want;
  };
  // The expected line when every switch stays off: inert static meter, zero counts, no worker.
  const std::string off = "enabled=0 expensive=0 static=inert counter=0 meter=0 timer=0 worker=0\n";
  const std::string on = "enabled=1 expensive=0 static=working counter=3 meter=2 timer=1 worker=1\n";
  const Case cases[] = {
      {"off by default", {}, {}, off},
      {"variable", {"RUVIK_METRICS=true"}, {}, on},
      {"unparsable variable", {"RUVIK_METRICS=yes"}, {}, off},
      {"argument", {}, {"--network", "devnet", "--metrics"}, on},
      {"argument with a value", {}, {"--metrics=1"}, off},
      {"expensive only", {"RUVIK_METRICS_EXPENSIVE=1"}, {"metrics.expensive"},
       "enabled=0 expensive=1 static=inert counter=0 meter=0 timer=0 worker=0\n"},
      {"both", {}, {"-metrics", "---metrics.expensive"},
       "enabled=1 expensive=1 static=working counter=3 meter=2 timer=1 worker=1\n"},
  };
  for (const auto& c : cases) {
    ProbeRun run = RunProbe(c.args, c.env);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, c.want) << c.name;
  }
}

TEST(SwitchesThreads, MeterWorkerNeitherHoldsTheProcessNorRacesItsExit) {
  // The worker never ends: a process that waited for it would be killed at
  // the deadline. The stress run exits while threads still mark, tick and
  // register; a sanitizer report would change its status.
  for (const char* mode : {"", "stress"}) {
    std::vector<std::string> args = {"--metrics"};
    // "stress" must come first because the probe checks argv[1]; the later "--metrics" still
    // switches collection on.
    if (*mode != '\0') args.insert(args.begin(), mode);
    ProbeRun run = RunProbe(args, {});
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(run.out, "enabled=1 expensive=0 static=working counter=3 meter=2 timer=1 worker=1\n") << mode;
  }
}

}  // namespace
}  // namespace quenbar::metrics
