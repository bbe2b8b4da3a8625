// The package's metrics, registered when the program starts.
#pragma once

#include <memory>

#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/timer.h"

namespace quenbar::pathdb {

// Holds shared handles to the registered metrics, so marking through any copy of the struct counts
// toward the same registered meter.
struct PathdbMetrics {
  std::shared_ptr<metrics::Meter> cleanHit, cleanMiss, cleanRead, cleanWrite;
  std::shared_ptr<metrics::Meter> dirtyHit, dirtyMiss, dirtyRead, dirtyWrite;
  std::shared_ptr<metrics::Histogram> dirtyDepth;
  std::shared_ptr<metrics::Meter> cleanFalse, dirtyFalse, diskFalse;
  std::shared_ptr<metrics::Timer> commitTime;
  std::shared_ptr<metrics::Meter> commitNodes, commitBytes, gcNodes, gcBytes, diffBytes, diffNodes;
  std::shared_ptr<metrics::Timer> historyTime;
  std::shared_ptr<metrics::Meter> historyDataBytes, historyIndexBytes;
};

// Returns the single process-wide set; the reference stays valid for the whole life of the
// program.
[[nodiscard]] const PathdbMetrics& M();

}  // namespace quenbar::pathdb
