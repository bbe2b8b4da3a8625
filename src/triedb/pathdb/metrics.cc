/*
 * Builds the package's metric handles and registers each meter, timer and histogram under its
 * fixed name, passing a null registry argument. M() keeps the set in a function-local static that
 * make() fills on its first call. The namespace-scope `registered` calls M() during static
 * initialisation, so the names exist before any database is opened. Every later caller gets that
 * same object.
 */
#include "triedb/pathdb/metrics.h"

#include "metrics/sample.h"

namespace quenbar::pathdb {

namespace {

std::shared_ptr<metrics::Meter> meter(std::string_view name) { return metrics::NewRegisteredMeter(name, nullptr); }
std::shared_ptr<metrics::Timer> timer(std::string_view name) {
  return metrics::NewRegisteredTimer(name, nullptr);
}

PathdbMetrics make() {
  PathdbMetrics m;
  m.cleanHit = meter("pathdb/clean/hit");
  m.cleanMiss = meter("pathdb/clean/miss");
  m.cleanRead = meter("pathdb/clean/read");
  m.cleanWrite = meter("pathdb/clean/write");
  m.dirtyHit = meter("pathdb/dirty/hit");
  m.dirtyMiss = meter("pathdb/dirty/miss");
  m.dirtyRead = meter("pathdb/dirty/read");
  m.dirtyWrite = meter("pathdb/dirty/write");
  // Unlike the other entries this is a histogram, so it records a distribution of values over an
  // exponentially decaying sample rather than a rate.
  m.dirtyDepth =
      metrics::NewRegisteredHistogram("pathdb/dirty/depth", nullptr,
                                                 metrics::NewExpDecaySample(1028, 0.015));
  m.cleanFalse = meter("pathdb/clean/false");
  m.dirtyFalse = meter("pathdb/dirty/false");
  m.diskFalse = meter("pathdb/disk/false");
  m.commitTime = timer("pathdb/commit/time");
  m.commitNodes = meter("pathdb/commit/nodes");
  m.commitBytes = meter("pathdb/commit/bytes");
  m.gcNodes = meter("pathdb/gc/nodes");
  m.gcBytes = meter("pathdb/gc/bytes");
  m.diffBytes = meter("pathdb/diff/bytes");
  m.diffNodes = meter("pathdb/diff/nodes");
  m.historyTime = timer("pathdb/history/time");
  m.historyDataBytes = meter("pathdb/history/bytes/data");
  m.historyIndexBytes = meter("pathdb/history/bytes/index");
  return m;
}

// Registered at start-up, before any database exists.
const PathdbMetrics& registered = M();

}  // namespace

// The language runs the static's initialiser once, even under concurrent first calls, so
// `registered` and every caller share one set.
const PathdbMetrics& M() {
  static const PathdbMetrics m = make();
  return m;
}

}  // namespace quenbar::pathdb
